#pragma once

// Listening stream sockets: a Unix socket path or a TCP address.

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

// Listening on a Unix stream socket at `path` or on TCP at `addr` ("host:port", "[v6]:port", ":port"
// for every interface). Neither logs; on failure the error "listen unix|tcp ADDR: CALL: REASON".
Result<Listener> listenUnix(const std::string& path);
Result<Listener> listenTCP(const std::string& addr);

// Removes a file or an empty directory at `path`; "remove PATH: REASON" on failure. `missing` is
// set when nothing stood there.
Error removePath(const std::string& path, bool* missing = nullptr);

}  // namespace tolvin
