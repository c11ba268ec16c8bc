#pragma once

// The HTTP/1.1 server: plain HTTP on one listener (Unix stream socket or TCP), keep-alive, every
// connection on a coroutine of its own.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/error.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"
#include "server/worker_pool.hpp"

namespace tolvin {

namespace asio = boost::asio;

// The server's limits. Each is enforced where the connection sets it: a time limit as the
// connection's deadline right before the read or write it bounds, the size limits on the request
// parser when it is made.
struct ServerSettings {
  using Clock = std::chrono::steady_clock;
  // From the first byte of a request (for a new connection: from accepting it) until its line and
  // headers are read.
  Clock::duration headerReadLimit = std::chrono::seconds(10);
  // From the first byte of a request until the whole request, body included, is read.
  Clock::duration readLimit = std::chrono::seconds(30);
  // From the end of the request headers until the answer is written; a route may set its own
  // (Router::handle). A handler that runs longer completes its work, but its connection is closed
  // without an answer.
  Clock::duration writeLimit = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  Clock::duration idleLimit = std::chrono::seconds(120);
  // How long a graceful shutdown may wait for requests in progress.
  Clock::duration shutdownLimit = std::chrono::seconds(10);
  // Request line and headers larger than this get 431.
  std::size_t headerLimit = 16 * 1024;
  // Request bodies larger than this get 413.
  std::uint64_t bodyLimit = 1024 * 1024;
  // Threads that run I/O and quick handlers; one is enough while blocking handlers go to workers.
  unsigned ioThreads = 1;
  // Upper bound of concurrently running blocking handlers; further ones wait in order.
  std::size_t maxWorkers = 64;
  // A worker without work for this long ends.
  Clock::duration workerIdleRetire = std::chrono::seconds(30);
};

class HttpSession;

// Serves one listener with one router. Life cycle: construct, spawn `serve` on the control
// executor (`control()`), then `runIo` on the serving thread; `shutdown` (also spawned on the
// control executor) for a graceful stop, `stop` for an immediate one. `stop` and `quiet` may be
// called from any thread.
class HttpServer final {
 public:
  HttpServer(const Router& router, ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on `listener` until `shutdown` closes it (then: no error) or accepting
  // fails ("serve ADDR: REASON" or "accept ADDR: REASON"). Connections go on being served after
  // it returns.
  asio::awaitable<Error> serve(Listener listener);

  // Graceful stop: closes the listener, closes idle connections and lets the requests in progress
  // finish (their answers say "Connection: close"). Returns when no connection is left, or the
  // error "context deadline exceeded" once `shutdownLimit` has passed; requests still running are
  // not interrupted.
  asio::awaitable<Error> shutdown();

  // Runs the I/O loop on the calling thread plus `ioThreads - 1` threads of its own, until `stop`.
  void runIo();
  // Ends `runIo` at once; connections and handlers are abandoned where they are.
  void stop();

  asio::any_io_executor control() { return control_; }
  const ServerSettings& settings() const { return settings_; }

  // Whether nothing is left running: no connection open and no handler on a worker.
  bool quiet() const;

 private:
  friend class HttpSession;

  asio::awaitable<void> session(asio::generic::stream_protocol::socket socket);
  asio::any_io_executor connectionExecutor();
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  void enter(HttpSession* session);
  void leave(HttpSession* session);

  const Router& router_;
  const ServerSettings settings_;
  asio::io_context ioc_;
  asio::any_io_executor control_;
  std::optional<asio::basic_socket_acceptor<asio::generic::stream_protocol>> acceptor_;
  std::string address_;
  std::atomic<bool> shuttingDown_{false};
  // Live sessions, so that a shutdown can close the idle ones; guarded by mu_.
  mutable std::mutex mu_;
  std::unordered_set<HttpSession*> sessions_;
  // Cancelled when the last session leaves during a shutdown; runs on the control executor.
  std::optional<asio::steady_timer> drained_;
  // Destroyed first: waits for handlers still running, which use sessions owned by ioc_.
  WorkerPool pool_;
};

}  // namespace tolvin
