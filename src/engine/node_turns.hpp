#pragma once

// One change of a node's Caddy at a time. Caddy reloads its whole configuration on every change
// and is away for a moment after each restart, so a sequence that changes a node (install, wait,
// restart; removal; a replay's records, wait and restart) holds the node's turn from its first
// step to its last. Different nodes never wait for each other.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace tolvin {

class NodeTurns final {
 public:
  // Held until destroyed; moving passes it on.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(other.owner_), node_(std::move(other.node_)) {
      other.owner_ = nullptr;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (owner_) owner_->release(node_);
    }

   private:
    friend class NodeTurns;
    Turn(NodeTurns* owner, std::string node) : owner_(owner), node_(std::move(node)) {}
    NodeTurns* owner_;
    std::string node_;
  };

  // Waits until no other holder has `node`'s turn (as long as that holder's sequence takes, which
  // its own time limits bound), then holds it. Keys are compared exactly: pass lower-cased keys.
  [[nodiscard]] Turn take(const std::string& node);

 private:
  void release(const std::string& node);

  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

}  // namespace tolvin
