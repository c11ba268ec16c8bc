#pragma once

// The host system's HTTP side as the plug-in and its users see it:
// - the host API for plug-ins (GET /leases, GET /hosts, POST /hosts, DELETE /hosts/{mac}?file=,
//   POST /reload), also under "/api", guarded by "X-API-Key";
// - the plug-in's page and API under "/plugins/tolvin", guarded by the user's token (header
//   "Authorization: Bearer" or the cookie the host page sets), forwarded to the plug-in's socket
//   with the prefix removed;
// - the host page at "/".
// Blocking work (files, dnsmasq) runs on a separate pool, never on the I/O thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http.hpp>
#include <string>

#include "quensel-standin/host_files.hpp"

namespace tolvin::standin {

struct QuenselSettings {
  std::string apiKey;
  std::string userToken;
  std::string pluginSocket;
  std::string dnsmasqBinary = "dnsmasq";
};

class QuenselServer final {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Stream = boost::beast::basic_stream<boost::asio::generic::stream_protocol>;
  using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

  QuenselServer(QuenselSettings settings, HostFiles& files, boost::asio::thread_pool& pool);

  // Accepts until the acceptor is closed; each connection runs on a coroutine of its own.
  boost::asio::awaitable<void> Serve(Acceptor& acceptor);
  // One request in, one answer out (keep-alive and sizes are the caller's).
  boost::asio::awaitable<Response> Handle(Request req);

 private:
  boost::asio::awaitable<void> session(Stream stream);
  boost::asio::awaitable<Response> hostApi(const Request& req, std::string_view path);
  boost::asio::awaitable<Response> forward(Request req);
  bool userAuthorized(const Request& req) const;

  QuenselSettings settings_;
  HostFiles& files_;
  boost::asio::thread_pool& pool_;
};

// Runs `dnsmasq --test` over the managed directory; the output (both streams) and whether it passed.
struct DnsmasqCheck {
  bool ok = false;
  std::string output;
};
DnsmasqCheck checkDnsmasq(const std::string& binary, const std::string& confDir);

}  // namespace tolvin::standin
