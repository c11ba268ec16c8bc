#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/http_transport.hpp"

namespace tolvin {

struct HttpClientOptions {
  // Overall limit of one request, from connecting until the whole answer body is read.
  // Zero or negative: no limit.
  Duration timeout = std::chrono::seconds(10);
  // Certificate verification of HTTPS peers (against the system's roots, or `caFile`).
  bool verifyTls = true;
  // A PEM bundle to trust instead of the system's roots; empty for the system's.
  std::string caFile;
  // Take HTTP_PROXY, HTTPS_PROXY and NO_PROXY from the environment (never for loopback);
  // false connects directly.
  bool proxyFromEnv = true;
  // Answer bodies longer than this fail with a body error instead of filling memory.
  std::size_t maxBody = 16 * 1024 * 1024;
  // Idle connections kept for reuse (libcurl's own default is 5): at least as many as this client
  // has requests in flight at once, or each request beyond them opens a new connection.
  long keptConnections = 5;
};

// The one HTTP client of the service, over libcurl. Safe for concurrent use: connections are kept
// in a pool shared by every request of this client (and its threads) and reused. Nothing is
// retried, and a request other than GET and HEAD reaches the peer at most once: it goes out on a new
// connection (kept for later reads), and is never sent a second time by libcurl. Each answer body is
// read (up to `maxBody`) before `send` returns, so no connection is left with an unread answer.
class HttpClient final : public HttpTransport {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // HttpTransport. A request's `timeout` of zero takes `options.timeout`.
  Result<HttpResponse> send(const HttpRequest& request) const override;
  Error dial(const std::string& url, Duration limit) const override;

 private:
  struct Pool;
  HttpClientOptions options_;
  mutable std::once_flag poolOnce_;
  mutable std::unique_ptr<Pool> pool_;
};

}  // namespace tolvin
