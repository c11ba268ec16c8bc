#include "shell/run.hpp"

#include <pthread.h>

#include <csignal>
#include <optional>

#include <boost/asio/signal_set.hpp>

#include "common/logger.hpp"

namespace tolvin {

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Error run(HttpServer& server, Listener listener, const std::function<void()>& cleanup) {
  // Every callback below runs on the server's control executor, one at a time.
  asio::signal_set signals(server.control(), SIGINT, SIGTERM);
  // The service blocks both signals from start-up on (blockStopSignals); one that arrived since
  // then is pending and is delivered to the set above from here on.
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  bool signalled = false;
  Error serveErr;

  std::function<void(const boost::system::error_code&, int)> absorb = [&](const boost::system::error_code& ec, int) {
    if (!ec) signals.async_wait(absorb);
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    signalled = true;
    signals.async_wait(absorb);
    logger().info("shutdown signal received");
    server.shutdown(server.settings().shutdownLimit, [&](Error err) {
      if (err) logger().error("graceful shutdown failed", {{"err", err}});
      server.stop();
    });
  });

  server.start(std::move(listener), [&](Error err) {
    // After a signal the shutdown decides when serving ends; this result is never read.
    if (signalled) return;
    serveErr = std::move(err);
    server.stop();
  });

  server.runIo();
  if (cleanup) cleanup();
  return signalled ? Error{} : serveErr;
}

void blockStopSignals() {
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

}  // namespace tolvin
