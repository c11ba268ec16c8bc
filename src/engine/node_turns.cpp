/*
 * Hands out node turns through one shared set of busy keys; all waiters share one condition
 * variable, so release wakes them all.
 */
#include "engine/node_turns.hpp"

namespace tolvin {

NodeTurns::Turn NodeTurns::take(const std::string& node) {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return busy_.count(node) == 0; });
  busy_.insert(node);
  return Turn(this, node);
}

void NodeTurns::release(const std::string& node) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(node);
  }
  freed_.notify_all();
}

}  // namespace tolvin
