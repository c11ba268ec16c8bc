#include "shell/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>

namespace tolvin {

namespace beast = boost::beast;
using Clock = ServerSettings::Clock;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderReadChunk = 4096;
constexpr std::size_t kBodyReadChunk = 64 * 1024;
// A connection keeps at most this much read buffer while it waits for its next request.
constexpr std::size_t kIdleBufferKeep = 16 * 1024;
// After an error answer the unread rest of the request is drained for at most this long (and this
// much), so that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 1024 * 1024;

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

void appendUnsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

}  // namespace

// One accepted connection: reads requests one after another, has each answered and written,
// and keeps the connection alive while both sides want that. All of its work runs on its
// executor; only a blocking handler runs elsewhere, while the connection waits for it.
class HttpConnection final : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  HttpConnection(HttpServer& server, Socket socket)
      : server_(server),
        settings_(server.settings_),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        accepted_(Clock::now()) {
    tick_ = std::min({settings_.headerReadLimit, settings_.readLimit, settings_.writeLimit, settings_.idleLimit});
    tick_ = std::max<Clock::duration>(tick_, std::chrono::milliseconds(1));
  }

  // Serves requests until the connection ends; `self` keeps the connection alive meanwhile.
  asio::awaitable<void> serve(std::shared_ptr<HttpConnection> self);

  asio::any_io_executor socketExecutor() { return socket_.get_executor(); }

  // Closes the connection when it waits for a request (called at shutdown).
  void closeIfIdle() {
    if (idle_) closeSocket();
  }

 private:
  enum class Outcome { Ok, Closed, BadRequest, HeaderTooLarge, BodyTooLarge };

  asio::awaitable<Outcome> readRequest(Clock::time_point start);
  asio::awaitable<void> answer(const HttpReq& req);
  asio::awaitable<bool> writeAnswer(const HttpReq& req, bool keepAlive);
  asio::awaitable<void> writeErrorAndLinger(Outcome outcome);
  void callHandler(const Handler& handler, const HttpReq& req);

  Outcome parseError(const error_code& ec) const {
    if (ec == beast::http::error::header_limit) return Outcome::HeaderTooLarge;
    if (ec == beast::http::error::body_limit) return Outcome::BodyTooLarge;
    return Outcome::BadRequest;
  }

  // The time limits share one deadline and one timer. The timer is never set further ahead than
  // the shortest limit, so moving the deadline, which each request does several times, only
  // writes a field; the timer is re-armed when it fires early, or when the deadline moves before it.
  void setDeadline(Clock::time_point d) {
    deadline_ = d;
    if (d < timer_.expiry()) armTimer(d);
  }
  void armTimer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->onTimer(ec); });
  }
  void onTimer(const error_code& ec) {
    if (ec || closed_) return;
    auto now = Clock::now();
    if (now >= deadline_) {
      closeSocket();
      return;
    }
    armTimer(std::min(deadline_, now + tick_));
  }

  void closeSocket() {
    error_code ignored;
    socket_.close(ignored);
  }

  HttpServer& server_;
  const ServerSettings& settings_;
  Socket socket_;
  asio::steady_timer timer_;
  Clock::time_point accepted_;
  Clock::time_point deadline_;
  Clock::duration tick_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::string_body>> parser_;
  HttpRes res_;
  std::string head_;
  bool idle_ = false;
  bool closed_ = false;
  bool forceClose_ = false;
};

asio::awaitable<void> HttpConnection::serve([[maybe_unused]] std::shared_ptr<HttpConnection> self) {
  deadline_ = accepted_ + settings_.headerReadLimit;
  armTimer(std::min(deadline_, accepted_ + tick_));
  bool first = true;
  try {
    for (;;) {
      if (buffer_.size() == 0) {
        if (!first) {
          setDeadline(Clock::now() + settings_.idleLimit);
          if (buffer_.capacity() > kIdleBufferKeep) buffer_.shrink_to_fit();
        }
        if (server_.shuttingDown()) break;
        idle_ = true;
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kHeaderReadChunk), kTuple);
        idle_ = false;
        if (ec) break;
        buffer_.commit(n);
      }
      Clock::time_point start = first ? accepted_ : Clock::now();
      first = false;
      setDeadline(start + settings_.headerReadLimit);

      Outcome outcome = co_await readRequest(start);
      if (outcome == Outcome::Closed) break;
      if (outcome != Outcome::Ok) {
        co_await writeErrorAndLinger(outcome);
        break;
      }
      const HttpReq& req = parser_->get();
      co_await answer(req);
      bool keepAlive = req.keep_alive() && !forceClose_ && !server_.shuttingDown();
      if (!co_await writeAnswer(req, keepAlive) || !keepAlive) break;
      parser_.reset();
    }
  } catch (...) {
    // Nothing is left to answer on; the connection just ends.
  }
  closed_ = true;
  timer_.cancel();
  if (socket_.is_open()) {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    socket_.close(ignored);
  }
  server_.connectionEnded(this);
}

asio::awaitable<HttpConnection::Outcome> HttpConnection::readRequest(Clock::time_point start) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings_.headerLimit, UINT32_MAX)));
  parser_->body_limit(settings_.bodyLimit);
  parser_->eager(true);
  error_code ec;

  for (;;) {
    if (buffer_.size() > 0) {
      std::size_t n = parser_->put(buffer_.data(), ec);
      buffer_.consume(n);
      if (ec == beast::http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return parseError(ec);
      }
      if (parser_->is_header_done()) break;
    }
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kHeaderReadChunk), kTuple);
    if (rec) co_return Outcome::Closed;
    buffer_.commit(n);
  }

  Clock::time_point headersRead = Clock::now();
  Clock::time_point answerBy = headersRead + settings_.writeLimit;
  if (!parser_->is_done()) {
    setDeadline(std::min(start + settings_.readLimit, answerBy));
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[beast::http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
      if (wec) co_return Outcome::Closed;
    }
    for (;;) {
      if (buffer_.size() > 0) {
        std::size_t n = parser_->put(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec == beast::http::error::need_more) {
          ec = {};
        } else if (ec) {
          co_return parseError(ec);
        }
        if (parser_->is_done()) break;
        // Only a chunk header can be left unconsumed; one that does not fit a header's room is bad.
        if (buffer_.size() > settings_.headerLimit) co_return Outcome::BadRequest;
      }
      auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(kBodyReadChunk), kTuple);
      if (rec) co_return Outcome::Closed;
      buffer_.commit(n);
    }
  }
  setDeadline(answerBy);
  co_return Outcome::Ok;
}

void HttpConnection::callHandler(const Handler& handler, const HttpReq& req) {
  try {
    handler(req, res_);
  } catch (...) {
    res_ = HttpRes{};
    res_.result(beast::http::status::internal_server_error);
    res_.set(beast::http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = "500 Internal Server Error\n";
    forceClose_ = true;
  }
}

asio::awaitable<void> HttpConnection::answer(const HttpReq& req) {
  res_ = HttpRes{};
  res_.version(req.version());
  Router::Route route = server_.router_.resolve(req);
  if (route.kind == Router::Kind::Quick) {
    callHandler(*route.handler, req);
    co_return;
  }
  const Handler* handler = route.handler;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, handler, &req](auto completion) {
        auto work = asio::prefer(socket_.get_executor(), asio::execution::outstanding_work.tracked);
        server_.pool_.submit([this, self = shared_from_this(), handler, &req, completion = std::move(completion),
                              work = std::move(work)]() mutable {
          callHandler(*handler, req);
          asio::post(work, std::move(completion));
        });
      },
      asio::use_awaitable);
}

asio::awaitable<bool> HttpConnection::writeAnswer(const HttpReq& req, bool keepAlive) {
  namespace h = beast::http;
  const unsigned status = res_.result_int();
  const bool withBody = bodyAllowed(status);
  bool haveDate = false;
  for (const auto& f : res_) {
    if (f.name() == h::field::connection && hasToken(f.value(), "close")) keepAlive = false;
  }

  head_.clear();
  head_ += req.version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendUnsigned(head_, status);
  head_ += ' ';
  std::string_view reason = res_.reason();
  head_ += reason.empty() ? std::string_view(h::obsolete_reason(res_.result())) : reason;
  head_ += "\r\n";
  for (const auto& f : res_) {
    h::field name = f.name();
    if (name == h::field::content_length || name == h::field::transfer_encoding || name == h::field::connection) {
      continue;
    }
    if (name == h::field::date) haveDate = true;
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
    appendUnsigned(head_, res_.body().size());
    head_ += "\r\n";
  }
  if (!keepAlive) {
    head_ += "Connection: close\r\n";
  } else if (req.version() < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";

  const bool sendBody = withBody && req.method() != h::verb::head && !res_.body().empty();
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head_),
                                         sendBody ? asio::buffer(res_.body()) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(socket_, bufs, kTuple);
  co_return !ec;
}

asio::awaitable<void> HttpConnection::writeErrorAndLinger(Outcome outcome) {
  namespace h = beast::http;
  h::status status = outcome == Outcome::HeaderTooLarge ? h::status::request_header_fields_too_large
                     : outcome == Outcome::BodyTooLarge ? h::status::payload_too_large
                                                        : h::status::bad_request;
  // Refusals before any handler ran are error answers like the API's own.
  std::string_view text = outcome == Outcome::HeaderTooLarge ? "request header fields too large"
                          : outcome == Outcome::BodyTooLarge ? "request body too large"
                                                             : "bad request";
  std::string body = "{\"error\":\"";
  body += text;
  body += "\"}\n";
  head_ = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " " + std::string(h::obsolete_reason(status)) +
          "\r\nContent-Type: application/json\r\nConnection: close\r\nDate: ";
  head_ += httpDate();
  head_ += "\r\nContent-Length: ";
  appendUnsigned(head_, body.size());
  head_ += "\r\n\r\n";
  head_ += body;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head_), kTuple);
  if (ec) co_return;
  error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  setDeadline(std::min(deadline_, Clock::now() + kLingerTime));
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    buffer_.clear();
    auto [rec, got] = co_await socket_.async_read_some(buffer_.prepare(kBodyReadChunk), kTuple);
    if (rec) break;
    drained += got;
  }
}

HttpServer::HttpServer(const Router& router, ServerSettings settings)
    : router_(router),
      settings_(settings),
      ioc_(settings.ioThreads <= 1 ? 1 : static_cast<int>(settings.ioThreads)),
      control_(settings.ioThreads <= 1 ? asio::any_io_executor(ioc_.get_executor())
                                       : asio::any_io_executor(asio::make_strand(ioc_))),
      pool_(settings.maxWorkers, settings.workerIdleRetire) {}

HttpServer::~HttpServer() = default;

void HttpServer::start(Listener listener, std::function<void(Error)> onServeEnd) {
  onServeEnd_ = std::move(onServeEnd);
  address_ = listener.address();
  tcp_ = listener.kind() == Listener::Kind::Tcp;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  int protocol = tcp_ ? IPPROTO_TCP : 0;
  acceptor_.emplace(control_);
  error_code ec;
  int fd = listener.release();
  acceptor_->assign(asio::generic::stream_protocol(ss.ss_family, protocol), fd, ec);
  if (ec) {
    ::close(fd);
    asio::post(control_, [this, ec] { endServe(Error::New("serve " + address_ + ": " + ec.message())); });
    return;
  }
  asio::co_spawn(control_, acceptLoop(), asio::detached);
}

void HttpServer::endServe(Error err) {
  if (!onServeEnd_) return;
  auto cb = std::move(onServeEnd_);
  onServeEnd_ = nullptr;
  cb(std::move(err));
}

asio::awaitable<void> HttpServer::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer pause(control_);
  for (;;) {
    auto executor = settings_.ioThreads <= 1 ? asio::any_io_executor(ioc_.get_executor())
                                             : asio::any_io_executor(asio::make_strand(ioc_));
    auto [ec, socket] = co_await acceptor_->async_accept(executor, kTuple);
    if (!ec) {
      backoff = std::chrono::milliseconds(5);
      if (tcp_) {
        error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      }
      spawnConnection(std::move(socket));
      continue;
    }
    if (shuttingDown() || !acceptor_->is_open()) {
      endServe({});
      co_return;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Out of descriptors or memory for now: wait a little instead of spinning, as accepting can
      // resume once connections close.
      pause.expires_after(backoff);
      co_await pause.async_wait(kTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    endServe(Error::New("accept " + address_ + ": " + ec.message()));
    co_return;
  }
}

void HttpServer::spawnConnection(asio::generic::stream_protocol::socket socket) {
  auto executor = socket.get_executor();
  auto conn = std::make_shared<HttpConnection>(*this, std::move(socket));
  {
    std::lock_guard lock(mu_);
    live_.emplace(conn.get(), conn);
  }
  connections_.fetch_add(1);
  asio::co_spawn(executor, conn->serve(conn), asio::detached);
}

void HttpServer::connectionEnded(HttpConnection* conn) {
  {
    std::lock_guard lock(mu_);
    live_.erase(conn);
  }
  if (connections_.fetch_sub(1) == 1 && shuttingDown()) {
    asio::post(control_, [this] { finishShutdown({}); });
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

void HttpServer::shutdown(ServerSettings::Clock::duration limit, std::function<void(Error)> done) {
  onShutdown_ = std::move(done);
  shuttingDown_.store(true, std::memory_order_release);
  if (acceptor_) {
    error_code ignored;
    acceptor_->close(ignored);
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [ptr, weak] : live_) {
      if (auto conn = weak.lock()) {
        auto ex = conn->socketExecutor();
        asio::post(ex, [conn] { conn->closeIfIdle(); });
      }
    }
  }
  shutdownTimer_.emplace(control_);
  shutdownTimer_->expires_after(limit);
  shutdownTimer_->async_wait([this](const error_code& ec) {
    if (!ec) finishShutdown(Error::New("context deadline exceeded"));
  });
  if (connections_.load() == 0) asio::post(control_, [this] { finishShutdown({}); });
}

void HttpServer::finishShutdown(Error err) {
  if (!onShutdown_) return;
  auto done = std::move(onShutdown_);
  onShutdown_ = nullptr;
  if (shutdownTimer_) shutdownTimer_->cancel();
  done(std::move(err));
}

bool HttpServer::quiet() const { return connections_.load() == 0 && pool_.pending() == 0; }

}  // namespace tolvin
