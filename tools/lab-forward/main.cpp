// lab-forward: makes a Unix socket reachable on a loopback TCP port. The lab runs in a network
// namespace of its own; its host page listens on a socket file, and this forwarder, started
// outside the namespace, gives the operator's browser an address on the machine's loopback.
// Development tool only.
//
// lab-forward --listen 127.0.0.1:PORT --to PATH [--port-file FILE]
//   PORT 0 picks a free port; FILE receives the port that was bound.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <memory>

#include "common/logger.hpp"
#include "standin/support.hpp"

namespace net = boost::asio;
using tcp = net::ip::tcp;
using unix_socket = net::local::stream_protocol::socket;

namespace {

template <class From, class To>
net::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (rec) break;
    auto [wec, w] =
        co_await net::async_write(*to, net::buffer(buf.data(), n), net::as_tuple(net::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(net::socket_base::shutdown_send, ignored);
}

net::awaitable<void> serve(tcp::acceptor& acceptor, std::string target) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (!acceptor.is_open()) co_return;
    if (ec) continue;
    auto client = std::make_shared<tcp::socket>(std::move(sock));
    auto upstream = std::make_shared<unix_socket>(ex);
    auto [cec] = co_await upstream->async_connect(net::local::stream_protocol::endpoint(target),
                                                  net::as_tuple(net::use_awaitable));
    if (cec) {
      tolvin::logger().warn("forward connect failed", {{"path", target}, {"err", cec.message()}});
      continue;
    }
    net::co_spawn(ex, pump(client, upstream), net::detached);
    net::co_spawn(ex, pump(upstream, client), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, target, portFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen")
      listen = argv[i + 1];
    else if (a == "--to")
      target = argv[i + 1];
    else if (a == "--port-file")
      portFile = argv[i + 1];
  }
  auto ep = tolvin::standin::parseEndpoint(listen);
  if (!ep || target.empty()) {
    std::cerr << "usage: lab-forward --listen 127.0.0.1:PORT --to PATH [--port-file FILE]\n";
    return 2;
  }
  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    tolvin::logger().error("listen failed", {{"addr", listen}, {"err", ec.message()}});
    return 1;
  }
  auto port = acceptor.local_endpoint().port();
  if (!portFile.empty()) {
    if (auto err = tolvin::standin::writeFileAtomic(portFile, std::to_string(port) + "\n")) {
      tolvin::logger().error("port file failed", {{"err", err}});
      return 1;
    }
  }
  tolvin::logger().info("forwarding", {{"port", port}, {"path", target}});
  net::co_spawn(ioc, serve(acceptor, target), net::detached);
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
  return 0;
}
