#pragma once

// The HTTP/1.1 server: plain HTTP on one listener (Unix stream socket or TCP), keep-alive, every
// connection on a task of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/error.hpp"
#include "shell/listener.hpp"
#include "shell/router.hpp"
#include "shell/worker_pool.hpp"

namespace tolvin {

namespace asio = boost::asio;

struct ServerSettings {
  using Clock = std::chrono::steady_clock;
  // From the first byte of a request (for a new connection: from accepting it) until its line and
  // headers are read.
  Clock::duration headerReadLimit = std::chrono::seconds(10);
  // From the first byte of a request until the whole request, body included, is read.
  Clock::duration readLimit = std::chrono::seconds(30);
  // From the end of the request headers until the answer is written. A handler that runs longer
  // completes its work, but its connection is closed without an answer.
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

class HttpConnection;

// Serves one listener with one router. Life cycle: construct, `start`, then `runIo` on the
// serving thread(s); `shutdown` for a graceful stop, `stop` for an immediate one. `start`,
// `shutdown` and the callbacks run on the control executor (`control()`); `stop` may be called
// from any thread.
class HttpServer final {
 public:
  HttpServer(const Router& router, ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Begins accepting on `listener`. `onServeEnd` runs once, on the control executor, when
  // accepting has ended: with no error after `shutdown` or `stop`, otherwise with the accept error.
  void start(Listener listener, std::function<void(Error)> onServeEnd);

  // Runs the I/O loop on the calling thread plus `ioThreads - 1` threads of its own, until `stop`.
  void runIo();
  // Ends `runIo` at once; connections and handlers are abandoned where they are.
  void stop();

  // Graceful stop: closes the listener, closes idle connections, lets the requests in progress
  // finish (their answers say "Connection: close"), and calls `done` on the control executor when
  // no connection is left, or with the error "context deadline exceeded" once `limit` has passed.
  void shutdown(ServerSettings::Clock::duration limit, std::function<void(Error)> done);

  asio::io_context& context() { return ioc_; }
  asio::any_io_executor control() { return control_; }
  const ServerSettings& settings() const { return settings_; }

  // Whether nothing is left running: no connection open and no handler on a worker.
  bool quiet() const;
  std::size_t connections() const { return connections_.load(); }

 private:
  friend class HttpConnection;

  asio::awaitable<void> acceptLoop();
  void spawnConnection(asio::generic::stream_protocol::socket socket);
  void connectionEnded(HttpConnection* conn);
  bool shuttingDown() const { return shuttingDown_.load(std::memory_order_acquire); }
  void finishShutdown(Error err);
  void endServe(Error err);

  const Router& router_;
  const ServerSettings settings_;
  std::mutex mu_;
  std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> live_;  // guarded by mu_
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> shuttingDown_{false};
  asio::io_context ioc_;
  asio::any_io_executor control_;
  std::optional<asio::basic_socket_acceptor<asio::generic::stream_protocol>> acceptor_;
  std::string address_;
  bool tcp_ = false;
  std::function<void(Error)> onServeEnd_;
  std::function<void(Error)> onShutdown_;
  std::optional<asio::steady_timer> shutdownTimer_;
  WorkerPool pool_;
};

}  // namespace tolvin
