#include "server/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvin {

namespace beast = boost::beast;
using Clock = ServerSettings::Clock;
using Socket = asio::generic::stream_protocol::socket;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The most one read takes in; the read buffer holds a whole request head plus one read.
constexpr std::size_t kReadChunk = 16 * 1024;
// A connection keeps at most this much read buffer while it waits for its next request.
constexpr std::size_t kIdleBufferKeep = 16 * 1024;
// After an error answer the unread rest of the request is drained for at most this long (and this
// much), so that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1024 * 1024;
// While descriptors or memory run out, accepting pauses this long, doubling up to the maximum.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(1000);

// "Mon, 02 Jan 2006 15:04:05 GMT" for the current second, formatted once per second and thread.
std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    int n =
        std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                      tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

bool bodyAllowed(unsigned status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

bool hasToken(std::string_view list, std::string_view token) {
  // Comma-separated, case-insensitive tokens as in "Connection: keep-alive, close".
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// One accepted connection: reads requests one after another, has each answered and written,
// and keeps the connection alive while both sides want that. All of its work runs on its
// executor; only a blocking handler runs elsewhere, while the session waits for it.
class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer& server, Socket socket)
      : server_(server),
        settings_(server.settings_),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(settings_.headerLimit + kReadChunk),
        accepted_(Clock::now()),
        deadline_(accepted_ + settings_.headerReadLimit) {
    tick_ =
        std::min({settings_.headerReadLimit, settings_.readLimit, settings_.writeLimit, settings_.idleLimit});
    tick_ = std::max<Clock::duration>(tick_, std::chrono::milliseconds(1));
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Serves requests until the connection ends.
  asio::awaitable<void> run();

  // Closes the connection when the current time limit has passed; runs beside `run` until it ends.
  asio::awaitable<void> watch();

  // Closes the connection when it waits for a request (called at shutdown).
  void closeIfIdle() {
    if (idle_) close();
  }

 private:
  enum class Outcome { Ok, Closed, BadRequest, HeaderTooLarge, BodyTooLarge };

  asio::awaitable<Outcome> readRequest(Clock::time_point start);
  asio::awaitable<bool> answer(const HttpReq& req);
  asio::awaitable<bool> writeAnswer(unsigned version, bool head, bool keepAlive);
  asio::awaitable<void> refuse(Outcome outcome);
  void callHandler(const Handler& handler, const HttpReq& req);

  static Outcome readFailure(const error_code& ec) {
    if (ec == http::error::header_limit) return Outcome::HeaderTooLarge;
    if (ec == http::error::body_limit) return Outcome::BodyTooLarge;
    // The peer went away or a time limit closed the stream: nobody is left to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::bad_method).category()) {
      return Outcome::Closed;
    }
    return Outcome::BadRequest;
  }

  // The time limit of the next read or write, set right before it. One timer per connection
  // enforces it: it is armed no further ahead than the shortest limit, so setting a later limit, as
  // each request does several times, only writes a field; an earlier one wakes the watcher.
  void expiresAt(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.cancel();
  }
  void expiresAfter(Clock::duration limit) { expiresAt(Clock::now() + limit); }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

  HttpServer& server_;
  const ServerSettings& settings_;
  Socket socket_;
  asio::steady_timer timer_;
  Clock::duration tick_;
  bool ended_ = false;
  // Bounded, so that an endless chunk header cannot grow it: the parser consumes body bytes as
  // they come, and a head beyond headerLimit fails the parser first.
  beast::flat_buffer buffer_;
  Clock::time_point accepted_;
  Clock::time_point deadline_;
  Clock::time_point headersDone_;
  Clock::time_point answerBy_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRes res_;
  std::string head_;
  bool idle_ = false;
  bool forceClose_ = false;
};

asio::awaitable<void> HttpSession::run() {
  bool first = true;
  try {
    for (;;) {
      if (buffer_.size() == 0) {
        // The idle limit bounds the wait for the next request's first byte; for a new connection
        // the header read limit runs from accepting it.
        if (first) {
          expiresAt(accepted_ + settings_.headerReadLimit);
        } else {
          expiresAfter(settings_.idleLimit);
          if (buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
        }
        if (server_.shuttingDown()) break;
        idle_ = true;
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
        idle_ = false;
        if (ec) break;
        buffer_.commit(n);
      }
      const Clock::time_point start = first ? accepted_ : Clock::now();
      first = false;

      const Outcome outcome = co_await readRequest(start);
      if (outcome == Outcome::Closed) break;
      if (outcome != Outcome::Ok) {
        co_await refuse(outcome);
        break;
      }
      const HttpReq& req = parser_->get();
      if (!co_await answer(req)) break;
      const bool keepAlive = req.keep_alive() && !forceClose_ && !server_.shuttingDown();
      expiresAt(answerBy_);
      if (!co_await writeAnswer(req.version(), req.method() == http::verb::head, keepAlive)) break;
    }
  } catch (...) {
    // Nothing is left to answer on; the connection just ends.
  }
  ended_ = true;
  timer_.cancel();
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  close();
}

asio::awaitable<void> HttpSession::watch() {
  while (!ended_) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline_) {
      close();
      deadline_ = Clock::time_point::max();
    }
    timer_.expires_at(deadline_ == Clock::time_point::max() ? now + tick_ : std::min(deadline_, now + tick_));
    co_await timer_.async_wait(kUseTuple);
  }
}

asio::awaitable<HttpSession::Outcome> HttpSession::readRequest(Clock::time_point start) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings_.headerLimit, UINT32_MAX)));
  parser_->body_limit(settings_.bodyLimit);
  parser_->eager(true);

  // What the read for the first byte brought in is parsed in place; usually it holds the whole
  // head, and then no read operation is started for it.
  if (buffer_.size() > 0) {
    error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec && ec != http::error::need_more) co_return readFailure(ec);
  }
  if (!parser_->is_header_done()) {
    expiresAt(start + settings_.headerReadLimit);
    if (auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, kUseTuple); ec) {
      co_return readFailure(ec);
    }
  }
  // The write limit runs from here, through the handler, until the answer is written; a route with
  // a limit of its own moves it once the route is known.
  headersDone_ = Clock::now();
  answerBy_ = headersDone_ + settings_.writeLimit;
  if (!parser_->is_done()) {
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      expiresAt(answerBy_);
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
      if (ec) co_return Outcome::Closed;
    }
    expiresAt(std::min(start + settings_.readLimit, answerBy_));
    if (auto [ec, n] = co_await http::async_read(socket_, buffer_, *parser_, kUseTuple); ec) {
      co_return readFailure(ec);
    }
  }
  expiresAt(answerBy_);
  co_return Outcome::Ok;
}

void HttpSession::callHandler(const Handler& handler, const HttpReq& req) {
  try {
    handler(req, res_);
  } catch (...) {
    res_ = HttpRes{};
    res_.version(req.version());
    res_.result(http::status::internal_server_error);
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "500 Internal Server Error\n";
    forceClose_ = true;
  }
}

asio::awaitable<bool> HttpSession::answer(const HttpReq& req) {
  res_ = HttpRes{};
  res_.version(req.version());
  const Router::Route route = server_.router_.resolve(req);
  if (route.writeLimit > Clock::duration::zero()) {
    answerBy_ = headersDone_ + route.writeLimit;
    expiresAt(answerBy_);
  }
  if (route.kind == Router::Kind::Quick) {
    callHandler(*route.handler, req);
    co_return true;
  }
  // A blocking handler runs on a worker and cancels `returned` when it is done. The session waits
  // for it even when the write limit closes the connection meanwhile (the answer is then lost):
  // the handler uses the request and the answer.
  auto executor = socket_.get_executor();
  asio::steady_timer returned(executor);
  bool done = false;
  server_.pool_.submit([this, handler = route.handler, &req, executor, &returned, &done] {
    callHandler(*handler, req);
    asio::post(executor, [&returned, &done] {
      done = true;
      returned.cancel();
    });
  });
  returned.expires_at(Clock::time_point::max());
  while (!done) co_await returned.async_wait(kUseTuple);
  co_return socket_.is_open();
}

// Writes the handler's answer: the server owns Date (unless the handler set it), Content-Length and
// Connection; HEAD learns the length of the body it does not get. Returns whether the connection
// stays open.
//
// The head is built here and goes out with the body in one gather write, not through
// http::async_write: with Beast's serializer and composed read of the head, /health took 8-10 %
// more CPU per request than this form (within 3 % of the callback server it replaced), measured
// side by side; see BENCHMARKS.md, "The server in one async style".
asio::awaitable<bool> HttpSession::writeAnswer(unsigned version, bool head, bool keepAlive) {
  const unsigned status = res_.result_int();
  const bool withBody = bodyAllowed(status);
  bool haveDate = false;
  for (const auto& f : res_) {
    if (f.name() == http::field::connection && hasToken(f.value(), "close")) keepAlive = false;
  }
  head_.clear();
  head_ += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head_ += std::to_string(status);
  head_ += ' ';
  const std::string_view reason = res_.reason();
  head_ += reason.empty() ? std::string_view(http::obsolete_reason(res_.result())) : reason;
  head_ += "\r\n";
  for (const auto& f : res_) {
    const http::field name = f.name();
    if (name == http::field::content_length || name == http::field::transfer_encoding ||
        name == http::field::connection) {
      continue;
    }
    if (name == http::field::date) haveDate = true;
    head_ += f.name_string();
    head_ += ": ";
    head_ += f.value();
    head_ += "\r\n";
  }
  if (!haveDate) {
    head_ += "Date: ";
    head_ += httpDate();
    head_ += "\r\n";
  }
  if (withBody) {
    head_ += "Content-Length: ";
    head_ += std::to_string(res_.body().size());
    head_ += "\r\n";
  }
  if (!keepAlive) {
    head_ += "Connection: close\r\n";
  } else if (version < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  const bool sendBody = withBody && !head && !res_.body().empty();
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head_), sendBody ? asio::buffer(res_.body()) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kUseTuple);
  co_return !ec && keepAlive;
}

asio::awaitable<void> HttpSession::refuse(Outcome outcome) {
  const http::status status = outcome == Outcome::HeaderTooLarge
                                  ? http::status::request_header_fields_too_large
                              : outcome == Outcome::BodyTooLarge ? http::status::payload_too_large
                                                                 : http::status::bad_request;
  // Refusals before any handler ran are error answers like the API's own.
  const std::string_view text = outcome == Outcome::HeaderTooLarge ? "request header fields too large"
                                : outcome == Outcome::BodyTooLarge ? "request body too large"
                                                                   : "bad request";
  res_ = HttpRes{status, 11};
  res_.set(http::field::content_type, "application/json");
  res_.body() = "{\"error\":\"" + std::string(text) + "\"}\n";
  // The answer goes out within the time limit of the read that failed, which is still set.
  co_await writeAnswer(11, false, false);
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  expiresAt(std::min(deadline_, Clock::now() + kLingerTime));
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    buffer_.clear();
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
    if (ec) break;
    drained += n;
  }
}

HttpServer::HttpServer(const Router& router, ServerSettings settings)
    : router_(router),
      settings_(settings),
      ioc_(settings.ioThreads <= 1 ? 1 : static_cast<int>(settings.ioThreads)),
      control_(connectionExecutor()),
      pool_(settings.maxWorkers, settings.workerIdleRetire) {}

HttpServer::~HttpServer() = default;

asio::any_io_executor HttpServer::connectionExecutor() {
  if (settings_.ioThreads <= 1) return ioc_.get_executor();
  return asio::make_strand(ioc_);
}

asio::awaitable<Error> HttpServer::serve(Listener listener) {
  address_ = listener.address();
  const bool tcp = listener.kind() == Listener::Kind::Tcp;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor_.emplace(control_);
  error_code ec;
  const int fd = listener.release();
  acceptor_->assign(asio::generic::stream_protocol(ss.ss_family, tcp ? IPPROTO_TCP : 0), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Error::New("serve " + address_ + ": " + ec.message());
  }

  Clock::duration pause = kAcceptPauseMin;
  asio::steady_timer pauseTimer(control_);
  for (;;) {
    auto [aec, socket] = co_await acceptor_->async_accept(connectionExecutor(), kUseTuple);
    if (!aec) {
      pause = kAcceptPauseMin;
      if (tcp) {
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket)), asio::detached);
      continue;
    }
    if (shuttingDown() || !acceptor_->is_open()) co_return Error{};
    if (aec == asio::error::connection_aborted || aec == asio::error::interrupted) continue;
    if (aec == asio::error::no_descriptors || aec == asio::error::no_buffer_space ||
        aec == asio::error::no_memory || aec.value() == ENFILE) {
      // Accepting can resume once connections close; until then wait instead of spinning.
      pauseTimer.expires_after(pause);
      co_await pauseTimer.async_wait(kUseTuple);
      pause = std::min<Clock::duration>(pause * 2, kAcceptPauseMax);
      continue;
    }
    co_return Error::New("accept " + address_ + ": " + aec.message());
  }
}

asio::awaitable<void> HttpServer::session(Socket socket) {
  auto s = std::make_shared<HttpSession>(*this, std::move(socket));
  enter(s.get());
  asio::co_spawn(
      s->executor(), [s]() { return s->watch(); }, asio::detached);
  co_await s->run();
  leave(s.get());
}

void HttpServer::enter(HttpSession* session) {
  std::lock_guard lock(mu_);
  sessions_.insert(session);
}

void HttpServer::leave(HttpSession* session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
  if (sessions_.empty() && shuttingDown()) {
    asio::post(control_, [this] {
      if (drained_) drained_->cancel();
    });
  }
}

asio::awaitable<Error> HttpServer::shutdown() {
  shuttingDown_.store(true, std::memory_order_release);
  if (acceptor_) {
    error_code ignored;
    acceptor_->close(ignored);
  }
  {
    std::lock_guard lock(mu_);
    for (HttpSession* s : sessions_)
      asio::post(s->executor(), [s = s->shared_from_this()] { s->closeIfIdle(); });
  }
  drained_.emplace(control_);
  drained_->expires_after(settings_.shutdownLimit);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (sessions_.empty()) co_return Error{};
    }
    if (auto [ec] = co_await drained_->async_wait(kUseTuple); !ec)
      co_return Error::New("context deadline exceeded");
  }
}

void HttpServer::runIo() {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < settings_.ioThreads; ++i) extra.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  ioc_.stop();
  for (auto& t : extra) t.join();
}

void HttpServer::stop() {
  ioc_.stop();
}

bool HttpServer::quiet() const {
  std::lock_guard lock(mu_);
  return sessions_.empty() && pool_.pending() == 0;
}

}  // namespace tolvin
