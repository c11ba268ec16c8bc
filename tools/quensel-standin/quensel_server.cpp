/*
 * Serves the host's HTTP side with coroutines. Serve starts one session per connection; a session
 * reads requests in turn and passes each to Handle, which picks the plug-in, the host page or the
 * host API by path and checks the credential that the first and last need. The host API moves file
 * and dnsmasq work to the pool through offload, while forwarding opens a new connection to the
 * plug-in's socket for each request. Keep-alive and body length are settled in session, after the
 * answer has been built.
 */
#include "quensel-standin/quensel_server.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <map>

#include "common/json.hpp"
#include "common/logger.hpp"
#include "quensel-standin/host_page.hpp"
#include "standin/support.hpp"

namespace tolvin::json {
template <>
struct Fields<standin::Lease> {
  static constexpr std::string_view name = "Lease";
  static constexpr auto list =
      std::make_tuple(field("ip", &standin::Lease::ip), field("mac", &standin::Lease::mac),
                      field("hostname", &standin::Lease::hostname));
};
template <>
struct Fields<standin::HostLine> {
  static constexpr std::string_view name = "HostLine";
  static constexpr auto list = std::make_tuple(
      field("mac", &standin::HostLine::mac), field("ip", &standin::HostLine::ip),
      field("hostname", &standin::HostLine::hostname), field("file", &standin::HostLine::file));
};
}  // namespace tolvin::json

namespace tolvin::standin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPluginPrefix = "/plugins/tolvin";

// The host-entry request body; members as the plug-in writes them.
struct HostRequest {
  std::string file;
  std::string hostname;
  std::string ip;
  std::string mac;
};

// `body` must already be JSON. Version 11 stands for HTTP/1.1.
QuenselServer::Response jsonAnswer(unsigned status, std::string body) {
  QuenselServer::Response res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "quensel-standin");
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body) + "\n";
  return res;
}

QuenselServer::Response errorAnswer(unsigned status, std::string_view text) {
  return jsonAnswer(status, json::encode(std::map<std::string, std::string>{{"error", std::string(text)}}));
}

// Runs `f` on the pool and resumes the caller on its own executor with the result. `f` captures
// by reference only: g++ 12 destroys non-trivial captures of a lambda temporary in a co_await
// expression twice.
template <class F>
net::awaitable<std::invoke_result_t<F>> offload(net::thread_pool& pool, F f) {
  // The calling coroutine stays suspended until `f` has returned, so the locals that `f` refers to
  // remain alive in its frame.
  co_return co_await net::co_spawn(
      pool.get_executor(),
      [f = std::move(f)]() mutable -> net::awaitable<std::invoke_result_t<F>> { co_return f(); },
      net::use_awaitable);
}

// Tells which request headers stay behind when a request goes on to the plug-in. "cookie" is no
// connection header, but it can carry the user's token, which is checked on this side. Header
// names ignore case, hence the lowering before the comparison.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-connection",
                                               "te",         "trailer",    "transfer-encoding",
                                               "upgrade",    "cookie"};
  std::string lower = lowerASCII(name);
  for (auto n : names) {
    if (lower == n) return true;
  }
  return false;
}

}  // namespace
}  // namespace tolvin::standin

namespace tolvin::json {
// An explicit specialisation has to stand in a namespace enclosing its template and before its
// first use, the decoding in hostApi; hence the step out of standin here.
template <>
struct Fields<standin::HostRequest> {
  static constexpr std::string_view name = "HostRequest";
  static constexpr auto list = std::make_tuple(
      field("file", &standin::HostRequest::file), field("hostname", &standin::HostRequest::hostname),
      field("ip", &standin::HostRequest::ip), field("mac", &standin::HostRequest::mac));
};
}  // namespace tolvin::json

namespace tolvin::standin {

DnsmasqCheck checkDnsmasq(const std::string& binary, const std::string& confDir) {
  // No default /etc/dnsmasq.conf: only the managed files are judged.
  std::string confFile = "--conf-file=/dev/null";
  std::string dirArg = "--conf-dir=" + confDir + ",*.conf";
  std::string testArg = "--test";
  std::string bin = binary;
  std::vector<char*> argv{bin.data(), testArg.data(), confFile.data(), dirArg.data(), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // The output is read to its end before waitpid, because a child that writes more than the pipe
  // holds would block and never exit. End of file needs each write end closed, which is why the
  // parent closes its own first. After a failed fork that alone ends the loop.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (pid < 0) return {false, "fork failed"};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 127 is also what the child returns when execvp fails; with no output to show, the answer names
  // the binary. A child ended by a signal counts as not passed.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && out.empty()) out = "cannot run " + binary;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, out};
}

QuenselServer::QuenselServer(QuenselSettings settings, HostFiles& files, net::thread_pool& pool)
    : settings_(std::move(settings)), files_(files), pool_(pool) {}

net::awaitable<void> QuenselServer::Serve(Acceptor& acceptor) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    // Closing the acceptor, as main does on a signal, aborts the pending accept and ends the loop;
    // after other errors accepting goes on.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    net::co_spawn(ex, session(Stream(std::move(sock))), net::detached);
  }
}

net::awaitable<void> QuenselServer::session(Stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A request over 16 MiB makes the read fail, which closes the connection without an answer, as
    // a timeout does.
    parser.body_limit(16 * 1024 * 1024);
    stream.expires_after(60s);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (rec) break;
    Request req = parser.release();
    // Taken before req is moved into Handle, as are the copies of method and target for the log.
    bool keepAlive = req.keep_alive();
    std::string method(req.method_string());
    std::string target(req.target());
    Response res = co_await Handle(std::move(req));
    res.keep_alive(keepAlive);
    res.prepare_payload();
    logger().info(
        "request",
        {{"method", method}, {"path", std::string(targetPath(target))}, {"status", res.result_int()}});
    // Sets a new deadline, since forwarding may have used up more than the 60 s given to the read.
    stream.expires_after(60s);
    auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (wec || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(net::socket_base::shutdown_send, ignored);
}

// Takes the token from the Authorization header or else from the cookie, since a page load in a
// frame cannot add that header. For "a=1; quensel_token=ab" the loop looks at "a=1", then at "
// quensel_token=ab", drops the space and compares "ab". The value is percent-decoded because the
// host page writes it with encodeURIComponent.
bool QuenselServer::userAuthorized(const Request& req) const {
  auto auth = req[http::field::authorization];
  constexpr std::string_view bearer = "Bearer ";
  if (auth.size() > bearer.size() && auth.substr(0, bearer.size()) == bearer &&
      secretEquals(auth.substr(bearer.size()), settings_.userToken)) {
    return true;
  }
  std::string_view cookies = req[http::field::cookie];
  while (!cookies.empty()) {
    auto semi = cookies.find(';');
    std::string_view c = cookies.substr(0, semi);
    cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    constexpr std::string_view name = "quensel_token=";
    if (c.substr(0, name.size()) == name &&
        secretEquals(percentDecode(c.substr(name.size()), false), settings_.userToken)) {
      return true;
    }
  }
  return false;
}

net::awaitable<QuenselServer::Response> QuenselServer::Handle(Request req) {
  std::string path(targetPath(req.target()));
  // The added slash keeps a path such as "/plugins/tolvinx" from matching.
  if (path == kPluginPrefix || path.starts_with(std::string(kPluginPrefix) + "/")) {
    if (!userAuthorized(req)) co_return errorAnswer(401, "unauthorized");
    co_return co_await forward(std::move(req));
  }
  if (path == "/" || path == "/index.html") {
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(kHostPage);
    co_return res;
  }
  // Only "/api" is dropped, so "/api/hosts" becomes "/hosts". The view points into `path`, which
  // lives in this frame until hostApi is done.
  std::string_view api = path;
  if (api.starts_with("/api/")) api.remove_prefix(4);
  if (api == "/leases" || api == "/hosts" || api.starts_with("/hosts/") || api == "/reload") {
    if (!secretEquals(req["X-API-Key"], settings_.apiKey)) co_return errorAnswer(401, "invalid API key");
    co_return co_await hostApi(req, api);
  }
  co_return errorAnswer(404, "not found");
}

// Handle lets only four forms of path through, so what is not /leases, /hosts or /reload here is
// "/hosts/{mac}". `path` holds no query; the file parameter is read from the request's target.
net::awaitable<QuenselServer::Response> QuenselServer::hostApi(const Request& req, std::string_view path) {
  const auto method = req.method();
  if (path == "/leases") {
    if (method != http::verb::get) co_return errorAnswer(405, "method not allowed");
    auto [leases, err] = co_await offload(pool_, [this] { return files_.Leases(); });
    if (err) co_return errorAnswer(500, err.text());
    co_return jsonAnswer(200, json::encode(leases));
  }
  if (path == "/hosts") {
    if (method == http::verb::get) {
      auto [hosts, err] = co_await offload(pool_, [this] { return files_.Hosts(); });
      if (err) co_return errorAnswer(500, err.text());
      co_return jsonAnswer(200, json::encode(hosts));
    }
    if (method != http::verb::post) co_return errorAnswer(405, "method not allowed");
    HostRequest body;
    if (auto err = json::decodeFirst(req.body(), body))
      co_return errorAnswer(400, "invalid JSON: " + err.text());
    // These values end up in one comma-separated dhcp-host line, so the form of each is checked
    // before the file is touched. Only the host name may be empty.
    if (!isMac(body.mac)) co_return errorAnswer(400, "invalid mac " + quote(body.mac));
    if (!isIPv4(body.ip)) co_return errorAnswer(400, "invalid ip " + quote(body.ip));
    if (!body.hostname.empty() && !isHostname(body.hostname)) {
      co_return errorAnswer(400, "invalid hostname " + quote(body.hostname));
    }
    if (!isManagedFile(files_.dir(), body.file)) {
      co_return errorAnswer(400, "file must be a *.conf file in " + files_.dir());
    }
    HostLine entry{body.mac, body.ip, body.hostname, body.file};
    auto err = co_await offload(pool_, [&] { return files_.Add(entry); });
    if (err) co_return errorAnswer(500, err.text());
    co_return jsonAnswer(200, R"({"status":"ok"})");
  }
  if (path == "/reload") {
    if (method != http::verb::post) co_return errorAnswer(405, "method not allowed");
    // Runs the configuration test and sends no signal to a running dnsmasq. The test's output is
    // returned either way, as "error" with 500 or as "output" with 200.
    auto check =
        co_await offload(pool_, [this] { return checkDnsmasq(settings_.dnsmasqBinary, files_.dir()); });
    if (!check.ok) co_return errorAnswer(500, check.output);
    co_return jsonAnswer(
        200, json::encode(std::map<std::string, std::string>{{"output", check.output}, {"status", "ok"}}));
  }
  // "/hosts/{mac}"
  if (method != http::verb::delete_) co_return errorAnswer(405, "method not allowed");
  std::string mac = percentDecode(path.substr(std::string_view("/hosts/").size()), false);
  auto file = queryParam(req.target(), "file");
  if (!file || !isManagedFile(files_.dir(), *file)) {
    co_return errorAnswer(400, "file must be a *.conf file in " + files_.dir());
  }
  auto [found, err] = co_await offload(pool_, [&] { return files_.Remove(mac, *file); });
  if (err) co_return errorAnswer(500, err.text());
  if (!found) co_return errorAnswer(404, "host " + mac + " not found in " + *file);
  co_return jsonAnswer(200, R"({"status":"ok"})");
}

net::awaitable<QuenselServer::Response> QuenselServer::forward(Request req) {
  // "/plugins/tolvin/api/x?y=1" becomes "/api/x?y=1", "/plugins/tolvin" becomes "/", and
  // "/plugins/tolvin?y=1" becomes "/?y=1".
  std::string target(req.target());
  target.erase(0, kPluginPrefix.size());
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  beast::basic_stream<net::local::stream_protocol> plugin(co_await net::this_coro::executor);
  plugin.expires_after(5s);
  auto [cec] = co_await plugin.async_connect(net::local::stream_protocol::endpoint(settings_.pluginSocket),
                                             net::as_tuple(net::use_awaitable));
  if (cec) co_return errorAnswer(502, "plugin unavailable: " + cec.message());

  Request out{req.method(), target, 11};
  for (const auto& f : req) {
    if (!hopByHop(f.name_string())) out.set(f.name_string(), f.value());
  }
  // Comes after the copying loop so that it replaces the client's Host.
  out.set(http::field::host, "localhost");
  out.body() = std::move(req.body());
  out.keep_alive(false);
  out.prepare_payload();

  // A provisioning waits for a certificate and may take well over half a minute.
  plugin.expires_after(180s);
  auto [wec, wn] = co_await http::async_write(plugin, out, net::as_tuple(net::use_awaitable));
  if (wec) co_return errorAnswer(502, "plugin write failed: " + wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // Write and read share the one 180 s deadline. Running past it, or an answer over 64 MiB, gives
  // the client a 502.
  auto [rec, rn] = co_await http::async_read(plugin, buffer, parser, net::as_tuple(net::use_awaitable));
  if (rec) co_return errorAnswer(502, "plugin answer failed: " + rec.message());
  Response res = parser.release();
  // The parser has already undone any chunking, so the old framing headers no longer fit the body;
  // session sets new ones.
  for (auto name : {"Connection", "Keep-Alive", "Transfer-Encoding"}) res.erase(name);
  // The plug-in's paths lack the prefix, so its "/login" has to reach the browser as
  // "/plugins/tolvin/login". A value that does not begin with a slash, such as a full URL, passes
  // unchanged.
  if (auto loc = res[http::field::location]; loc.starts_with("/")) {
    res.set(http::field::location, std::string(kPluginPrefix) + std::string(loc));
  }
  co_return res;
}

}  // namespace tolvin::standin
