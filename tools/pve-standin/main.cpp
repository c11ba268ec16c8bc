// pve-standin: a Proxmox VE API endpoint for the lab, over HTTPS, answering the guest lookups
// from an inventory file that is read afresh on every request. Development tool only.
//
// pve-standin --listen 127.0.0.1:8006 --cert FILE --key FILE --inventory FILE
//             --token USER@REALM!NAME=SECRET [--token ...] [--auth-delay-ms 3000]

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>

#include "common/logger.hpp"
#include "pve-standin/pve_api.hpp"
#include "standin/support.hpp"

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using namespace tolvin;
using namespace tolvin::standin;

namespace {

// main fills this before any coroutine starts and declares it ahead of the io_context, so the
// references held by sessions stay valid until their frames are gone.
struct Settings {
  std::string inventory;
  // Token id to secret; the id is the text before the last '=' of a --token value.
  std::map<std::string, std::string> tokens;
  std::chrono::milliseconds authDelay{3000};
};

// Uses gmtime_r with a local tm, so no static buffer is shared between calls. The day and month
// names come from the process locale, and HTTP needs the English ones.
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Real Proxmox VE answers: JSON with charset, errors close the connection, an answer without
// content carries neither Content-Type nor Content-Length.
http::response<http::string_body> toResponse(const PveAnswer& a, unsigned version) {
  // The cast also carries numbers that Beast has no enumerator for, such as the 595 of an offline
  // node; the reason set next supplies its text. With an empty reason Beast writes its usual one,
  // "OK" for 200.
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  if (!a.reason.empty()) res.reason(a.reason);
  std::string date = httpDate();
  res.set(http::field::cache_control, "max-age=0");
  res.set(http::field::date, date);
  res.set(http::field::expires, date);
  res.set(http::field::pragma, "no-cache");
  res.set(http::field::server, "pve-api-daemon/3.0");
  if (!a.body.empty()) {
    res.set(http::field::content_type, "application/json;charset=UTF-8");
    res.body() = a.body;
    // Computes Content-Length from the body, so it has to follow the assignment. An empty body
    // skips this block, and the client then learns the end of the answer from the connection
    // closing.
    res.prepare_payload();
  }
  // The answer alone decides: a 200 with JSON keeps the connection, while a 401 without a body or
  // a 501 with one closes it. session reads this flag back after the write.
  res.keep_alive(a.status < 400 && !a.body.empty());
  return res;
}

// Serves one TLS connection, request after request, until a read or write fails or an answer asks
// to close. The stream is taken by value so that the coroutine frame owns it; settings and pool
// are references and must outlive the frame.
net::awaitable<void> session(ssl::stream<beast::tcp_stream> stream, const Settings& settings,
                             net::thread_pool& pool) {
  // The deadline counts from this call and stays in force for later operations, so it is set anew
  // before each phase; otherwise the read would inherit what is left of the handshake's 30
  // seconds.
  beast::get_lowest_layer(stream).expires_after(30s);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
  if (hec) co_return;
  // Kept outside the loop because a read may fetch bytes beyond the current request, and the next
  // round must parse those first.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, hence a new one each round. With empty_body, a request
    // that carries a body fails the read and ends the session.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 * 1024);
    beast::get_lowest_layer(stream).expires_after(60s);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (rec) break;
    auto req = parser.release();
    std::string target(req.target());
    std::string path(targetPath(target));
    PveAnswer answer;
    // A missing header reads as an empty string, which yields NoTicket. The check comes before the
    // path is looked at, so an unknown path without a valid token gets 401, not 501.
    auto auth = checkAuthorization(req[http::field::authorization], settings.tokens);
    if (auth != AuthOutcome::Ok) {
      // Proxmox VE delays every unauthorised call by three seconds.
      net::steady_timer delay(co_await net::this_coro::executor, settings.authDelay);
      co_await delay.async_wait(net::as_tuple(net::use_awaitable));
      answer = {401, auth == AuthOutcome::NoTicket ? "No ticket" : "Authentication failed!", ""};
    } else if (!path.starts_with("/api2/json/")) {
      answer = notImplemented(req.method_string(), path);
    } else if (req.method() != http::verb::get) {
      answer = notImplemented(req.method_string(), path.substr(10));
    } else {
      // "/api2/json" has 10 characters, so "/api2/json/cluster/resources" becomes
      // "/cluster/resources" with its leading slash, the form answerGet compares against.
      std::string rel = path.substr(10);
      // The inventory is read on the pool so that the I/O thread never waits on the disk.
      answer = co_await net::co_spawn(
          pool.get_executor(),
          [&]() -> net::awaitable<PveAnswer> {
            // Runs on the pool thread, parsing included. The lambda refers to rel and settings by
            // reference, which holds because the session stays suspended here until the result
            // arrives.
            auto [text, err] = readFile(settings.inventory);
            if (err) co_return PveAnswer{500, "inventory unreadable", ""};
            co_return answerGet(rel, text);
          },
          net::use_awaitable);
    }
    auto res = toResponse(answer, req.version());
    logger().info("request",
                  {{"method", std::string(req.method_string())}, {"path", path}, {"status", answer.status}});
    // The deadline set before the read has kept running through the token delay or the inventory
    // read, so the write gets a fresh one.
    beast::get_lowest_layer(stream).expires_after(60s);
    auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (wec || !res.keep_alive()) break;
  }
  // The TLS shutdown waits for the peer's own closing message; the short limit keeps a silent peer
  // from holding the session. Its result is dropped, as the connection ends either way.
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> serve(net::ip::tcp::acceptor& acceptor, ssl::context& tls, const Settings& settings,
                           net::thread_pool& pool) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    // Tested before ec: a closed acceptor also reports an error, and the continue below would then
    // loop forever.
    if (!acceptor.is_open()) co_return;
    if (ec) continue;
    // Sessions run on the acceptor's executor, so a session waiting out its token delay does not
    // hold up the others or the next accept.
    net::co_spawn(
        ex, session(ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), tls), settings, pool),
        net::detached);
  }
}

// Returns the exit code 2 so that main can end with "return usage(...)"; setup failures exit with
// 1.
int usage(const std::string& why) {
  std::cerr << "pve-standin: " << why << "\n"
            << "usage: pve-standin --listen HOST:PORT --cert FILE --key FILE --inventory FILE\n"
               "                   --token USER@REALM!NAME=SECRET [--token ...] [--auth-delay-ms MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) return usage("bad argument " + a);
    std::string v = argv[++i];
    if (a == "--token") {
      // Splits at the last '=', as checkAuthorization does: "root@pam!lab=abc" gives id
      // "root@pam!lab" and secret "abc". A secret containing '=' would therefore never match.
      auto eq = v.rfind('=');
      if (eq == std::string::npos) return usage("bad --token " + v);
      settings.tokens[v.substr(0, eq)] = v.substr(eq + 1);
    } else {
      opt[a.substr(2)] = v;
    }
  }
  for (auto need : {"listen", "cert", "key", "inventory"}) {
    if (!opt.count(need)) return usage(std::string("--") + need + " is required");
  }
  if (settings.tokens.empty()) return usage("at least one --token is required");
  auto listen = parseEndpoint(opt["listen"]);
  if (!listen) return usage("bad --listen " + opt["listen"]);
  settings.inventory = opt["inventory"];
  if (opt.count("auth-delay-ms"))
    settings.authDelay = std::chrono::milliseconds(std::stoll(opt["auth-delay-ms"]));

  ssl::context tls(ssl::context::tls_server);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(opt["cert"], ec);
  // Each step runs only while ec is clear, so the first failure is the one logged.
  if (!ec) tls.use_private_key_file(opt["key"], ssl::context::pem, ec);
  if (ec) {
    logger().error("tls setup failed", {{"err", ec.message()}});
    return 1;
  }

  // One thread runs this context, so sessions share it without locks; blocking file reads go to
  // the pool, whose single thread takes them one at a time.
  net::io_context ioc(1);
  net::thread_pool pool(1);
  net::ip::tcp::acceptor acceptor(ioc);
  acceptor.open(listen->protocol(), ec);
  // Has to come before bind to have any effect; it allows a restart while old connections on the
  // port are still winding down.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*listen, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    logger().error("listen failed", {{"err", ec.message()}, {"addr", opt["listen"]}});
    return 1;
  }
  net::co_spawn(ioc, serve(acceptor, tls, settings, pool), net::detached);
  logger().info("pve stand-in listening", {{"addr", opt["listen"]}, {"inventory", settings.inventory}});

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for open sessions; their frames are destroyed along
  // with ioc.
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
  // Lets an inventory read already under way finish while the session frame and settings it refers
  // to still exist.
  pool.join();
  return 0;
}
