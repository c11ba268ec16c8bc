#include "common/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/version.hpp"

namespace tolvin {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

struct Transfer {
  HttpResponse* response;
  std::size_t maxBody;
  bool resendable = true;
  int attempts = 0;
  bool headersDone = false;
  bool overCap = false;
};

bool idempotentRead(const std::string& method) {
  return method == "GET" || method == "HEAD";
}

// libcurl sends a request again on a new connection when a reused one dies before any answer; a
// write may already have been applied by then (a POST to an array appends twice), so only reads go
// out a second time. Writes take a new connection (see send), so this guard is the second line.
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  ++t->attempts;
  return t->attempts > 1 && !t->resendable ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->response->body.size() + len > t->maxBody) {
    t->overCap = true;
    return 0;
  }
  t->response->body.append(data, len);
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    t->headersDone = false;
    auto sp = line.find(' ');
    t->response->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    // The end of an interim (1xx) block is not the answer yet.
    t->headersDone = t->response->status >= 200;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}

// libcurl sends header lines as given, so a line break inside a value would smuggle in headers.
Error checkHeaders(const HttpRequest& request) {
  if (!validToken(request.method)) return errorf("request method %q is not a token", request.method);
  for (const auto& [k, v] : request.headers) {
    if (!validToken(k)) return errorf("request header name %q is not a token", k);
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return errorf("request header %s: value holds a line break or NUL", k);
    }
  }
  return {};
}

}  // namespace

const Error ErrConnectionRefused = Error::New("connection refused");
const Error ErrConnectionLost = Error::New("connection lost before the answer");

namespace {

// The error of a failed transfer; one that could not connect wraps ErrConnectionRefused, one whose
// connection broke before any answer ErrConnectionLost. Every failed connect counts as refused,
// whatever its errno: nothing was sent, and libcurl does not save the errno of every failed connect
// (CURLINFO_OS_ERRNO then says 0, or what an earlier transfer of the handle left), so a refusal by a
// Caddy that is starting again was sometimes not known as one.
Error transferError(CURLcode rc, std::string text) {
  if (rc == CURLE_COULDNT_CONNECT) return Error::Wrap(std::move(text), {ErrConnectionRefused});
  if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING) {
    return Error::Wrap(std::move(text), {ErrConnectionLost});
  }
  return Error::New(std::move(text));
}

}  // namespace

struct HttpClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  // libcurl and its TLS library are set up on the first request, so that a service that never
  // calls out starts fast and stays small.
}

HttpClient::~HttpClient() = default;

Result<std::string> urlHost(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  Result<std::string> out;
  if (rc != CURLUE_OK) {
    out.err = errorf("parse %q: %s", url, curl_url_strerror(rc));
  } else {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = host;
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      // A zone index arrives separately; an IPv6 literal's zone stays out of the dial address.
      out.value = h;
    }
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

Error checkHttpUrl(const std::string& url) {
  globalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  Error err;
  if (rc != CURLUE_OK) {
    err = errorf("parse %q: %s", url, curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    // libcurl reads "http:/x" (one slash, as when a base of "http://" loses its slashes) as host "x".
    auto colon = url.find(':');
    bool authority = colon != std::string::npos && url.compare(colon, 3, "://") == 0;
    if (!authority || curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
      err = errorf("parse %q: no host in URL", url);
    } else if (!scheme || (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
      err = errorf("parse %q: unsupported protocol scheme %q", url, scheme ? scheme : "");
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return err;
}

Error HttpClient::dial(const std::string& url, Duration limit) const {
  if (auto err = checkHttpUrl(url)) return err;
  CURL* curl = curl_easy_init();
  if (!curl) return Error::New("http client: cannot create a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(
      curl, CURLOPT_TIMEOUT_MS,
      std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count())));
  if (!options_.verifyTls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options_.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    // Debian's libcurl also searches /etc/ssl/certs by default; the file alone is to be trusted.
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  CURLcode rc = curl_easy_perform(curl);
  Error err;
  if (rc != CURLE_OK) {
    err = transferError(rc, sprintf("dial %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  curl_easy_cleanup(curl);
  return err;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (auto err = checkHttpUrl(request.url)) return {{}, err};
  if (auto err = checkHeaders(request)) return {{}, err};

  CURL* curl = curl_easy_init();
  if (!curl) return {{}, Error::New("http client: cannot create a transfer")};

  HttpResponse response;
  Transfer transfer{&response, options_.maxBody, idempotentRead(request.method)};
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::call_once(poolOnce_, [this] { pool_ = std::make_unique<Pool>(); });
  curl_easy_setopt(curl, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, options_.keptConnections);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  // A kept connection may be closed by the peer just as a request goes out on it (Caddy closes its
  // admin connections whenever it reloads). A read is then sent again; a write is never, so it
  // starts on a connection of its own, which libcurl does not retry.
  if (!transfer.resendable) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tolvin/" TOLVIN_VERSION);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // Rounded up: a positive limit below one millisecond must not become libcurl's "no limit" (0).
  const Duration timeout = request.timeout != Duration::zero() ? request.timeout : options_.timeout;
  long timeoutMs = 0;
  if (timeout > Duration::zero()) {
    timeoutMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  if (request.connectTimeout > Duration::zero()) {
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(request.connectTimeout).count()));
  }
  // A declared length over the cap fails before any of the body is taken in.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBody));
  if (!options_.verifyTls) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!options_.caFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    // Debian's libcurl also searches /etc/ssl/certs by default; the file alone is to be trusted.
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }

  std::string proxy;
  std::string noProxy;
  if (options_.proxyFromEnv) {
    bool https = request.url.rfind("https:", 0) == 0 || request.url.rfind("HTTPS:", 0) == 0;
    proxy = https ? envValue("HTTPS_PROXY", "https_proxy") : envValue("HTTP_PROXY", "http_proxy");
    noProxy = envValue("NO_PROXY", "no_proxy");
    noProxy += noProxy.empty() ? "" : ",";
    noProxy += "localhost,127.0.0.0/8,::1";
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

  const std::string& m = request.method;
  if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || request.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + (v.empty() ? ";" : ": " + v);
    headers = curl_slist_append(headers, line.c_str());
    if (curl_strequal(k.c_str(), "Content-Type")) hasContentType = true;
  }
  // libcurl would add a form Content-Type to bodies and wait for 100-continue on large ones.
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);

  Result<HttpResponse> result;
  if (rc != CURLE_OK) {
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (transfer.overCap || rc == CURLE_FILESIZE_EXCEEDED) {
      response.bodyErr =
          errorf("read answer body: larger than %d bytes", static_cast<std::int64_t>(options_.maxBody));
    } else if (transfer.headersDone) {
      response.bodyErr = errorf("read answer body of %s %q: %s", m, request.url, cause);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.attempts > 1) {
      curl_easy_cleanup(curl);
      return {{},
              Error::Wrap(sprintf("%s %q: connection closed after the request was sent; not sent again", m,
                                  request.url),
                          {ErrConnectionLost})};
    } else {
      Error err = transferError(rc, sprintf("%s %q: %s", m, request.url, cause));
      curl_easy_cleanup(curl);
      return {{}, err};
    }
  }
  if (!transfer.headersDone && !response.bodyErr) {
    // libcurl takes a connection closed inside the header block as a finished answer.
    curl_easy_cleanup(curl);
    return {{},
            Error::Wrap(
                sprintf("%s %q: connection closed before the end of the answer's headers", m, request.url),
                {ErrConnectionLost})};
  }
  if (response.status == 0) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    response.status = code;
  }
  curl_easy_cleanup(curl);
  result.value = std::move(response);
  return result;
}

std::string percentEncode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tolvin
