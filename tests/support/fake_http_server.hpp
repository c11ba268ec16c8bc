#pragma once

// An in-process loopback HTTP/1.1 server for client tests: it records every request and answers
// from a scripted handler, and it can play the failures a real peer shows (closing without an
// answer, never answering, cutting a body short, answering slowly, sending raw bytes).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvin::testing {

// A self-signed certificate for 127.0.0.1, ::1 and localhost, made at run time (EC P-256) and
// written with its key to a fresh temporary folder that is removed again by the destructor.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& certPem() const { return certPem_; }
  const std::string& keyPem() const { return keyPem_; }
  // A PEM file holding only the certificate: a client's trust bundle for the fake server.
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  std::string dir_;
  std::string certPem_;
  std::string keyPem_;
  std::string certFile_;
  std::string keyFile_;
};

struct RecordedRequest {
  std::string method;
  // The request target as sent: path and query, undecoded.
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 1 for the first accepted connection, 2 for the next, ...
  std::size_t connection = 0;

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The target up to '?'.
  std::string path() const;
  // The target after '?', empty without one.
  std::string query() const;
};

enum class Fault {
  kNone,
  // Close the connection right after reading the request, without any answer.
  kClose,
  // Read the request and never answer; the connection is held until the server stops.
  kHang,
  // Send the status and headers declaring the whole body's length, then half the body, then close.
  kCutBody,
  // Send the status and headers declaring the whole body's length, then half the body, then hold
  // the connection until the server stops.
  kStallBody,
  // Send the whole answer in pieces of `slowChunk` bytes with `slowDelay` between them.
  kSlow,
  // Send `body` verbatim (no status line or headers added), then close.
  kRaw,
};

struct FakeReply {
  int status = 200;
  // Sent as given; Content-Length is added unless present (and never for 1xx, 204 and 304).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fault fault = Fault::kNone;
  std::size_t slowChunk = 16;
  std::chrono::milliseconds slowDelay{20};
  // Close the connection after this answer even if the client asked to keep it.
  bool close = false;

  static FakeReply Json(std::string body, int status = 200) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
  static FakeReply Status(int status, std::string body = {}) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FakeReply WithFault(Fault fault, std::string body = {}) {
    FakeReply r;
    r.fault = fault;
    r.body = std::move(body);
    return r;
  }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

struct FakeHttpServerOptions {
  // Serve HTTPS with this certificate; null serves plain HTTP. Must outlive the server.
  const TestCertificate* tls = nullptr;
  // Bind ::1 instead of 127.0.0.1.
  bool ipv6 = false;
  // Bind this IPv4 loopback address (127.x.y.z) instead of 127.0.0.1; ignored with `ipv6`.
  std::string host{};
  // Listen on this port (to play a peer that comes back where it was); 0: one the system chooses.
  unsigned short port = 0;
};

// Listens on a loopback port chosen by the system and is ready once constructed. The handler runs
// on the server's one I/O thread, one request at a time; it may be replaced while running. Every
// accessor is safe to call from the test's thread. The destructor stops the server: held and
// unfinished connections are closed and the thread is joined.
class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeHandler handler = nullptr, FakeHttpServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https, or "[::1]", or the chosen host).
  std::string url() const;
  void setHandler(FakeHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // TCP connections accepted so far.
  std::size_t accepts() const { return accepts_.load(); }
  void clear();

  // Stops early; idempotent.
  void stop();

  // A loopback URL on which nothing listens (a port bound and released again).
  static std::string refusedUrl(bool https = false);

 private:
  struct Impl;
  friend struct Impl;

  FakeReply answer(const RecordedRequest& request);

  FakeHttpServerOptions options_;
  unsigned short port_ = 0;
  std::atomic<std::size_t> accepts_{0};
  mutable std::mutex mu_;
  FakeHandler handler_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace tolvin::testing
