#pragma once

// A blocking HTTP/1.1 test client over a Unix stream socket or loopback TCP, with raw sends for
// malformed input and a time limit on every wait, so a broken server fails a test instead of
// hanging it. Header-only; answers are parsed with Beast's parser.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvin::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keepAlive = false;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

class HttpConn {
 public:
  using Duration = std::chrono::milliseconds;

  HttpConn() = default;
  HttpConn(HttpConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  HttpConn& operator=(HttpConn&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  ~HttpConn() { reset(); }

  // Connects to a Unix socket path, or to "host:port" / "[v6]:port" when `address` holds no "/".
  static HttpConn connect(const std::string& address) {
    HttpConn c;
    if (address.find('/') != std::string::npos) {
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, address.c_str(), sizeof sa.sun_path - 1);
      c.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.reset();
      return c;
    }
    auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    int port = std::stoi(address.substr(colon + 1));
    if (!host.empty() && host.front() == '[') {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &sa.sin6_addr);
      c.fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.reset();
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &sa.sin_addr);
      c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.reset();
    }
    return c;
  }

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; nothing when the connection closes or `limit` passes first.
  // `head` marks the answer to a HEAD request (no body follows its headers).
  std::optional<HttpAnswer> read(bool head = false, Duration limit = Duration(10000)) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.eager(true);
    if (head) parser.skip(true);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!buf_.empty()) {
        boost::beast::error_code ec;
        std::size_t n = parser.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, n);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          return std::nullopt;
        }
        if (parser.is_done()) break;
        if (n > 0 && !buf_.empty()) continue;
      }
      int got = fill(deadline);
      if (got == 0 && parser.is_header_done() && parser.need_eof()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (!ec) break;
      }
      if (got <= 0) return std::nullopt;
    }
    HttpAnswer a;
    const auto& msg = parser.get();
    a.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      a.headers[name] = std::string(f.value());
    }
    a.body = msg.body();
    a.keepAlive = msg.keep_alive();
    return a;
  }

  // Sends one request and reads its answer.
  std::optional<HttpAnswer> request(std::string_view method, std::string_view target,
                                    std::string_view body = {},
                                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!send(req)) return std::nullopt;
    return read(method == "HEAD");
  }

  // Whether the peer closes the connection (end of stream or reset) before `limit`; bytes that
  // arrive meanwhile are kept in `extra`.
  bool waitClosed(Duration limit = Duration(10000), std::string* extra = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int got = fill(deadline);
      if (got == 0) break;
      if (got < 0) return errno == ECONNRESET || errno == EPIPE;
    }
    if (extra) *extra = buf_;
    return true;
  }

  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Reads what is there into buf_: >0 bytes read, 0 end of stream, -1 error or time-out (errno
  // ETIMEDOUT).
  int fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      buf_.append(tmp, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a new connection.
inline std::optional<HttpAnswer> fetch(const std::string& address, std::string_view method,
                                       std::string_view target, std::string_view body = {}) {
  auto c = HttpConn::connect(address);
  if (!c.ok()) return std::nullopt;
  return c.request(method, target, body);
}

}  // namespace tolvin::testing
