#pragma once

// The service's listening endpoint: the Unix socket handed over by the host in PLUGIN_SOCKET, or
// a TCP address in debug mode.

#include <functional>
#include <string>

#include "common/error.hpp"

namespace tolvin {

// A bound, listening, non-blocking stream socket. Owns its descriptor until `release`.
class Listener final {
 public:
  enum class Kind { Unix, Tcp };

  Listener() = default;
  Listener(Kind kind, int fd, std::string address) : kind_(kind), fd_(fd), address_(std::move(address)) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  explicit operator bool() const { return fd_ >= 0; }
  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  // The socket path, or the bound TCP address as "host:port" ("[::1]:port" for IPv6); with port 0
  // configured this shows the port the system chose.
  const std::string& address() const { return address_; }
  // Hands the descriptor to the caller, who closes it from then on.
  int release();

 private:
  Kind kind_ = Kind::Tcp;
  int fd_ = -1;
  std::string address_;
};

struct ListenResult {
  Listener listener;
  std::function<void()> cleanup;  // run once after serving has ended; absent on failure
  Error err;
};

// Listens on the Unix socket named by PLUGIN_SOCKET when it is set and non-empty: whatever stands
// at the path is removed first (WARN "remove stale socket failed" unless it did not exist), the
// socket gets mode 0770 (WARN "chmod socket failed" otherwise), the cleanup action removes the
// path, and INFO "plugin started on unix socket" is logged. Otherwise listens on TCP at
// `tcpAddr` ("host:port", "[v6]:port", ":port" for every interface) with a cleanup that does
// nothing, and logs INFO "plugin started on TCP (debug mode)". A failure to listen returns the
// error with no listener and no cleanup, and logs nothing.
ListenResult newListener(const std::string& tcpAddr);

// The two halves of `newListener`, without its log records.
Result<Listener> listenUnix(const std::string& path);
Result<Listener> listenTCP(const std::string& addr);

// Removes a file or an empty directory at `path`; "remove PATH: REASON" on failure. `missing` is
// set when nothing stood there.
Error removePath(const std::string& path, bool* missing = nullptr);

}  // namespace tolvin
