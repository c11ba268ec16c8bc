#include "app/run.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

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
  // Both coroutines below run on the server's control executor, one step at a time. While the
  // set exists it holds the two signals, so that one arriving during the shutdown is absorbed.
  asio::signal_set signals(server.control(), SIGINT, SIGTERM);
  // The service blocks both signals from start-up on (blockStopSignals); one that arrived since
  // then is pending and is delivered to the set above from here on.
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  bool signalled = false;
  Error serveErr;

  asio::co_spawn(
      server.control(),
      [&]() -> asio::awaitable<void> {
        Error err = co_await server.serve(std::move(listener));
        // After a signal the shutdown decides when serving ends; this result is never read.
        if (signalled) co_return;
        serveErr = std::move(err);
        server.stop();
      },
      asio::detached);

  asio::co_spawn(
      server.control(),
      [&]() -> asio::awaitable<void> {
        auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        signalled = true;
        logger().info("shutdown signal received");
        Error err = co_await server.shutdown();
        if (err) logger().error("graceful shutdown failed", {{"err", err}});
        server.stop();
      },
      asio::detached);

  server.runIo();
  if (cleanup) cleanup();
  return signalled ? Error{} : serveErr;
}

void blockStopSignals() {
  const sigset_t stopSignals = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

}  // namespace tolvin
