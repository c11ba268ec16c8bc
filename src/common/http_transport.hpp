#pragma once

// The seam between the clients of outside services and the wire: a client builds requests and
// judges answers; a transport carries them. HttpClient (libcurl) is the one in the product; a
// transport that wraps another (to count requests per peer, say) can stand between the two without
// either of them changing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Overall limit of this request; zero takes the transport's own, negative sets none.
  Duration timeout{};
  // Limit of setting the connection up (TLS included), within `timeout`; zero sets none of its own.
  Duration connectTimeout{};
};

// Wrapped (text unchanged) by the error of a request that could not connect (refused, or its
// connection could not be set up otherwise): nothing of the request was sent, so sending it again is
// safe.
extern const Error ErrConnectionRefused;
// Wrapped (text unchanged) by the error of a request whose connection the peer closed or reset
// after it went out and before any answer: the peer may or may not have acted on it. Never a time
// limit (a slow peer may still act).
extern const Error ErrConnectionLost;

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // As much of the body as was read.
  std::string body;
  // Set when the status arrived but the body could not be read to its end (cut off, time limit,
  // over the transport's cap); empty when the whole body was read.
  Error bodyErr;
};

class HttpTransport;

// Given the transport a client would use, the one it uses instead (one that wraps it, say).
using TransportWrap =
    std::function<std::shared_ptr<const HttpTransport>(std::shared_ptr<const HttpTransport>)>;

// Safe for concurrent use by any number of threads.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Success: the answer (any status; statuses of 400 and above are the caller's to judge).
  // Failure: no answer arrived (the URL cannot be used, connection, TLS or time limit before the
  // status line) and the error names the cause; a refused connection's wraps ErrConnectionRefused.
  // A request other than GET and HEAD reaches the peer at most once.
  virtual Result<HttpResponse> send(const HttpRequest& request) const = 0;

  // Opens a new connection to the host and port of `url` (with TLS for https) within `limit`,
  // sends nothing and closes it again. The error wraps ErrConnectionRefused when refused.
  virtual Error dial(const std::string& url, Duration limit) const = 0;
};

// Whether `url` is one a transport can send to (scheme http or https, a host), by libcurl's URL
// parser. Error: "parse %q: ..." naming what is wrong. Pure: clients check the URLs they build before
// anything is sent.
Error checkHttpUrl(const std::string& url);

// The host of `url`, without port and IPv6 brackets, by libcurl's URL parser (any scheme).
// Error: "parse %q: ..." naming what is wrong.
Result<std::string> urlHost(const std::string& url);

// Percent-encoding: every byte outside the unreserved set and `keep` becomes %XX (upper case);
// with `spaceAsPlus` a blank becomes "+".
std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus);

}  // namespace tolvin
