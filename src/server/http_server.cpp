#include "server/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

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
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                          tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

bool bodyAllowed(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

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
        stream_(std::move(socket)),
        buffer_(settings_.headerLimit + kReadChunk),
        accepted_(Clock::now()) {}

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Serves requests until the connection ends.
  asio::awaitable<void> run();

  // Closes the connection when it waits for a request (called at shutdown).
  void closeIfIdle() {
    if (idle_) stream_.close();
  }

 private:
  enum class Outcome { Ok, Closed, BadRequest, HeaderTooLarge, BodyTooLarge };

  asio::awaitable<Outcome> readRequest(Clock::time_point start);
  asio::awaitable<bool> answer(const HttpReq& req);
  bool completeAnswer(const HttpReq& req, bool keepAlive);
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

  HttpServer& server_;
  const ServerSettings& settings_;
  beast::basic_stream<asio::generic::stream_protocol> stream_;
  // Bounded, so that an endless chunk header cannot grow it: the parser consumes body bytes as
  // they come, and a head beyond headerLimit fails the parser first.
  beast::flat_buffer buffer_;
  Clock::time_point accepted_;
  Clock::time_point answerBy_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRes res_;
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
          stream_.expires_at(accepted_ + settings_.headerReadLimit);
        } else {
          stream_.expires_after(settings_.idleLimit);
          if (buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
        }
        if (server_.shuttingDown()) break;
        idle_ = true;
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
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
      const bool keepAlive = completeAnswer(req, req.keep_alive() && !forceClose_ && !server_.shuttingDown());
      stream_.expires_at(answerBy_);
      auto [ec, n] = co_await http::async_write(stream_, res_, kUseTuple);
      if (ec || !keepAlive) break;
    }
  } catch (...) {
    // Nothing is left to answer on; the connection just ends.
  }
  error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_send, ignored);
  stream_.close();
}

asio::awaitable<HttpSession::Outcome> HttpSession::readRequest(Clock::time_point start) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings_.headerLimit, UINT32_MAX)));
  parser_->body_limit(settings_.bodyLimit);
  parser_->eager(true);

  stream_.expires_at(start + settings_.headerReadLimit);
  if (auto [ec, n] = co_await http::async_read_header(stream_, buffer_, *parser_, kUseTuple); ec) {
    co_return readFailure(ec);
  }
  // The write limit runs from here, through the handler, until the answer is written.
  answerBy_ = Clock::now() + settings_.writeLimit;
  if (!parser_->is_done()) {
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, 11};
      stream_.expires_at(answerBy_);
      if (auto [ec, n] = co_await http::async_write(stream_, proceed, kUseTuple); ec) co_return Outcome::Closed;
    }
    stream_.expires_at(std::min(start + settings_.readLimit, answerBy_));
    if (auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, kUseTuple); ec) {
      co_return readFailure(ec);
    }
  }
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
  if (route.kind == Router::Kind::Quick) {
    callHandler(*route.handler, req);
    co_return true;
  }
  // A blocking handler runs on a worker and cancels `returned` when it is done. Should the timer
  // fire first, the write limit has passed: the connection closes without an answer, and the
  // session still waits for the handler, which uses the request and the answer.
  auto executor = stream_.get_executor();
  asio::steady_timer returned(executor);
  bool done = false;
  server_.pool_.submit(
      [this, handler = route.handler, &req, executor, &returned, &done] {
        callHandler(*handler, req);
        asio::post(executor, [&returned, &done] {
          done = true;
          returned.cancel();
        });
      });
  returned.expires_at(answerBy_);
  co_await returned.async_wait(kUseTuple);
  if (done) co_return true;
  stream_.close();
  returned.expires_at(Clock::time_point::max());
  while (!done) co_await returned.async_wait(kUseTuple);
  co_return false;
}

// Completes the handler's answer for the wire and returns whether the connection stays open: the
// server owns Date (unless the handler set it), Content-Length and Connection.
bool HttpSession::completeAnswer(const HttpReq& req, bool keepAlive) {
  for (const auto& f : res_) {
    if (f.name() == http::field::connection && hasToken(f.value(), "close")) keepAlive = false;
  }
  res_.erase(http::field::connection);
  res_.erase(http::field::content_length);
  res_.erase(http::field::transfer_encoding);
  if (res_.find(http::field::date) == res_.end()) res_.set(http::field::date, httpDate());
  if (bodyAllowed(res_.result_int())) {
    res_.content_length(res_.body().size());
  } else {
    res_.body().clear();
  }
  // HEAD learns the length of the answer it does not get.
  if (req.method() == http::verb::head) res_.body().clear();
  if (!keepAlive) {
    res_.set(http::field::connection, "close");
  } else if (req.version() < 11) {
    res_.set(http::field::connection, "keep-alive");
  }
  return keepAlive;
}

asio::awaitable<void> HttpSession::refuse(Outcome outcome) {
  const http::status status = outcome == Outcome::HeaderTooLarge ? http::status::request_header_fields_too_large
                              : outcome == Outcome::BodyTooLarge ? http::status::payload_too_large
                                                                 : http::status::bad_request;
  // Refusals before any handler ran are error answers like the API's own.
  const std::string_view text = outcome == Outcome::HeaderTooLarge ? "request header fields too large"
                                : outcome == Outcome::BodyTooLarge ? "request body too large"
                                                                   : "bad request";
  HttpRes res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  res.set(http::field::date, httpDate());
  res.body() = "{\"error\":\"" + std::string(text) + "\"}\n";
  res.content_length(res.body().size());
  // The answer goes out within the time limit of the read that failed, which is still set.
  if (auto [ec, n] = co_await http::async_write(stream_, res, kUseTuple); ec) co_return;
  error_code ignored;
  stream_.socket().shutdown(Socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    buffer_.clear();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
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
    if (aec == asio::error::no_descriptors || aec == asio::error::no_buffer_space || aec == asio::error::no_memory ||
        aec.value() == ENFILE) {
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
    for (HttpSession* s : sessions_) asio::post(s->executor(), [s = s->shared_from_this()] { s->closeIfIdle(); });
  }
  drained_.emplace(control_);
  drained_->expires_after(settings_.shutdownLimit);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (sessions_.empty()) co_return Error{};
    }
    if (auto [ec] = co_await drained_->async_wait(kUseTuple); !ec) co_return Error::New("context deadline exceeded");
  }
}

void HttpServer::runIo() {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < settings_.ioThreads; ++i) extra.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  ioc_.stop();
  for (auto& t : extra) t.join();
}

void HttpServer::stop() { ioc_.stop(); }

bool HttpServer::quiet() const {
  std::lock_guard lock(mu_);
  return sessions_.empty() && pool_.pending() == 0;
}

}  // namespace tolvin
