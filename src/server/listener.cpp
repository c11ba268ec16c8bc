/*
 * Opens the listening sockets that a Listener owns and removes filesystem entries. Both listen
 * functions go through socket, bind and listen, and close the descriptor if a later step fails, so
 * they build a Listener only from a descriptor that already listens. For TCP the address is first
 * split and resolved, then the candidates are tried in order of preference through bindListen.
 * Failures come back as errors that name the address and the reason.
 */
#include "server/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/files.hpp"

namespace tolvin {

// The source is left with fd_ at -1, so its destructor closes nothing and the descriptor keeps a
// single owner.
Listener::Listener(Listener&& other) noexcept
    : kind_(other.kind_), fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  // Without this check a self-move would close the descriptor and then go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    kind_ = other.kind_;
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  return std::exchange(fd_, -1);
}

namespace {

Error sysError(const std::string& op, const std::string& addr, const char* call, int err) {
  return Error::New(op + " " + addr + ": " + call + ": " + std::strerror(err));
}

std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// Splits "host:port", "[host]:port" or ":port".
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    // For "[::1]:80" the bracket is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6. "[::1]" and "[::1]80" are refused.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 literal needs brackets
    port = addr.substr(colon + 1);
  }
  // An empty host is accepted and stands for the wildcard; an empty port, as in "localhost:", is
  // not.
  return !port.empty();
}

// Binds and listens on one resolved address; -1 with errno-style code in `err` and the failing call.
int bindListen(const addrinfo* ai, int& err, const char*& call) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno, call = "socket";
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ai->ai_family == AF_INET6) {
    // A wildcard IPv6 listener also takes IPv4, as ":port" means every interface.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // errno is saved before close, which may overwrite it.
    err = errno, call = "bind";
    ::close(fd);
    return -1;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    err = errno, call = "listen";
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Error removePath(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  int e = removeEntry(path);
  if (e == 0) return {};
  // A missing entry is still returned as an error; the flag lets a caller tell this case from the
  // others.
  if (e == ENOENT) {
    if (missing) *missing = true;
  }
  return Error::New("remove " + path + ": " + std::strerror(e));
}

Result<Listener> listenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte, which the zeroed sa supplies, so one that
  // exactly fills sun_path is refused too.
  if (path.size() >= sizeof sa.sun_path) {
    return {{}, Error::New("listen unix " + path + ": bind: " + std::strerror(EINVAL))};
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, sysError("listen unix", path, "socket", errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return {{}, sysError("listen unix", path, "bind", e)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    // bind has created the socket file by now, so it is removed again. After a failed bind the
    // path is left alone, since what stands there was not made by this call.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return {{}, sysError("listen unix", path, "listen", e)};
  }
  return {Listener(Listener::Kind::Unix, fd, path), {}};
}

Result<Listener> listenTCP(const std::string& addr) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    return {{}, Error::New("listen tcp " + addr + ": address " + addr + ": missing port in address")};
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this flag makes getaddrinfo return wildcard addresses instead of loopback
  // ones.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return {{}, Error::New("listen tcp " + addr + ": lookup: " + ::gai_strerror(rc))};
  }
  // The wildcard listens on IPv6 for both families where it can; a named host takes its first
  // IPv4 address when it has one.
  std::vector<const addrinfo*> order;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == (host.empty() ? AF_INET6 : AF_INET)) order.push_back(ai);
  }
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == (host.empty() ? AF_INET : AF_INET6)) order.push_back(ai);
  }
  int fd = -1, err = EADDRNOTAVAIL;
  const char* call = "listen";
  bool firstErrKept = false;
  int firstErr = 0;
  const char* firstCall = nullptr;
  for (const addrinfo* ai : order) {
    fd = bindListen(ai, err, call);
    if (fd >= 0) break;
    // bindListen overwrites err and call on each failure, so those of the first, preferred address
    // are kept for the report.
    if (!firstErrKept) firstErrKept = true, firstErr = err, firstCall = call;
    // Only a missing address family is worth another try; a taken port stays taken.
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) break;
  }
  // The pointers in order lead into the list at res, so it is freed only once the loop is done.
  if (fd < 0) {
    ::freeaddrinfo(res);
    if (firstErrKept) err = firstErr, call = firstCall;
    return {{}, sysError("listen tcp", addr, call, err)};
  }
  ::freeaddrinfo(res);
  // The socket itself is asked for its address, because with port 0 only the system knows the port
  // it chose.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return {Listener(Listener::Kind::Tcp, fd, formatAddress(reinterpret_cast<const sockaddr*>(&bound))), {}};
}

}  // namespace tolvin
