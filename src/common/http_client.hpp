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
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Overall limit of this request; zero takes the client's `timeout`.
  Duration timeout{};
};

// Wrapped (text unchanged) by the error of a request whose connection was refused: nothing of the
// request was sent, so sending it again is safe.
extern const Error ErrConnectionRefused;

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // As much of the body as was read.
  std::string body;
  // Set when the status arrived but the body could not be read to its end (cut off, time limit,
  // over `maxBody`); empty when the whole body was read.
  Error bodyErr;
};

// The one HTTP client of the service, over libcurl. Safe for concurrent use: connections are kept
// in a pool shared by every request of this client (and its threads) and reused. Nothing is
// retried, and a request other than GET and HEAD reaches the peer at most once: it goes out on a new
// connection (kept for later reads), and is never sent a second time by libcurl. Each answer body is read (up to `maxBody`) before `send` returns, so no connection is
// left with an unread answer.
class HttpClient final {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Success: the answer (any status; statuses of 400 and above are the caller's to judge).
  // Failure: no answer arrived (the URL cannot be used, connection, TLS or time limit before the
  // status line) and the error names the cause.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Opens a new connection to the host and port of `url` (with TLS for https) within `limit`,
  // sends nothing and closes it again. The error wraps ErrConnectionRefused when refused.
  Error dial(const std::string& url, Duration limit) const;

  // Whether `url` is one the client can send to (scheme http or https, a host).
  static Error checkUrl(const std::string& url);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  mutable std::once_flag poolOnce_;
  mutable std::unique_ptr<Pool> pool_;
};

// Percent-encoding: every byte outside the unreserved set and `keep` becomes %XX (upper case);
// with `spaceAsPlus` a blank becomes "+".
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus);

}  // namespace tolvin
