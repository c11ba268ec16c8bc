// quensel-standin: the host system in the lab. It starts the plug-in as its child, serves the
// host API the plug-in calls, forwards the plug-in's page and API to the host's users, and
// shows the host page. Development tool only.
//
// quensel-standin --listen 127.0.0.1:8080 [--front-socket PATH] --dnsmasq-dir DIR --leases FILE
//                 --plugin-socket PATH [--key-file FILE] [--token-file FILE] [--dnsmasq BIN]
//                 [--plugin BINARY]
// CONFIG_PATH and STATE_FILE reach the plug-in through the inherited environment.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "common/logger.hpp"
#include "quensel-standin/host_files.hpp"
#include "quensel-standin/plugin_supervisor.hpp"
#include "quensel-standin/quensel_server.hpp"
#include "standin/support.hpp"

namespace net = boost::asio;
using namespace tolvin;
using namespace tolvin::standin;

namespace {

// Returns 2, so a bad command line can be told from a start-up failure, where main returns 1.
int usage(const std::string& why) {
  std::cerr
      << "quensel-standin: " << why << "\n"
      << "usage: quensel-standin --listen HOST:PORT [--front-socket PATH] --dnsmasq-dir DIR --leases FILE\n"
         "                       --plugin-socket PATH [--key-file FILE] [--token-file FILE]\n"
         "                       [--dnsmasq BIN] [--plugin BINARY]\n";
  return 2;
}

// An empty path means no file was asked for and counts as success, so main can pass the value of
// an absent option straight in.
bool writeSecret(const std::string& path, const std::string& value) {
  if (path.empty()) return true;
  if (auto err = writeFileAtomic(path, value + "\n", 0600)) {
    std::cerr << "quensel-standin: " << err.text() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // Each option takes exactly one value: `--leases F` stores opt["leases"] = "F", and the inner
  // ++i steps over F. A last option without a value ends in usage, and a repeated option keeps its
  // last value.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!a.starts_with("--") || i + 1 >= argc) return usage("bad argument " + a);
    opt[a.substr(2)] = argv[++i];
  }
  for (auto need : {"listen", "dnsmasq-dir", "leases", "plugin-socket"}) {
    if (!opt.count(need)) return usage(std::string("--") + need + " is required");
  }
  auto listen = parseEndpoint(opt["listen"]);
  if (!listen) return usage("bad --listen " + opt["listen"]);

  QuenselSettings settings;
  // Both secrets are new on each start, 24 bytes giving 48 hex digits. The same apiKey goes to the
  // server, which checks it, and to the supervisor, which hands it to the plug-in, so the two must
  // not diverge.
  settings.apiKey = randomHex(24);
  settings.userToken = randomHex(24);
  settings.pluginSocket = opt["plugin-socket"];
  if (opt.count("dnsmasq")) settings.dnsmasqBinary = opt["dnsmasq"];
  if (!writeSecret(opt["key-file"], settings.apiKey) || !writeSecret(opt["token-file"], settings.userToken))
    return 1;

  HostFiles files(opt["dnsmasq-dir"], opt["leases"]);
  net::io_context ioc(1);
  net::thread_pool pool(2);
  // The server keeps references to files and pool, so both have to outlive it and the coroutines
  // started below.
  QuenselServer server(settings, files, pool);

  std::vector<std::unique_ptr<QuenselServer::Acceptor>> acceptors;
  try {
    acceptors.push_back(std::make_unique<QuenselServer::Acceptor>(
        ioc, net::generic::stream_protocol::endpoint(*listen), true));
    if (opt.count("front-socket")) {
      ::unlink(opt["front-socket"].c_str());
      acceptors.push_back(std::make_unique<QuenselServer::Acceptor>(
          ioc, net::generic::stream_protocol::endpoint(
                   net::local::stream_protocol::endpoint(opt["front-socket"]))));
      ::chmod(opt["front-socket"].c_str(), 0660);
    }
  } catch (const boost::system::system_error& e) {
    logger().error("listen failed", {{"err", e.what()}});
    return 1;
  }
  for (auto& a : acceptors) net::co_spawn(ioc, server.Serve(*a), net::detached);
  logger().info("quensel stand-in listening", {{"addr", opt["listen"]}, {"front", opt["front-socket"]}});
  std::cout << "quensel stand-in: http://" << opt["listen"] << "/  user token " << settings.userToken
            << std::endl;

  // Started only once the acceptors listen: a call the plug-in makes at once waits in the socket's
  // backlog until ioc.run() accepts it, where an earlier start could see it refused.
  std::optional<PluginSupervisor> supervisor;
  if (opt.count("plugin")) {
    supervisor.emplace(opt["plugin"], settings.pluginSocket, settings.apiKey);
    supervisor->Start();
  }

  std::thread stopper;
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    logger().info("shutdown signal received", {{"signal", sig}});
    for (auto& a : acceptors) {
      boost::system::error_code ignored;
      a->close(ignored);
    }
    // Stop blocks until the plug-in is gone, which can take its whole grace period. On a thread of
    // its own it leaves ioc free to serve connections that are still open; only then does
    // ioc.stop() make run() return.
    stopper = std::thread([&] {
      if (supervisor) supervisor->Stop();
      ioc.stop();
    });
  });
  ioc.run();
  // Destroying a joinable std::thread ends the process, so the stopper is joined before main
  // returns.
  if (stopper.joinable()) stopper.join();
  pool.join();
  if (opt.count("front-socket")) ::unlink(opt["front-socket"].c_str());
  logger().info("quensel stand-in stopped");
  return 0;
}
