/*
 * Runs a scripted HTTP or HTTPS server on a background thread and makes the self-signed
 * certificate it can serve. The constructor binds and listens, then starts the thread, where an
 * accept loop spawns one coroutine per connection. Each coroutine parses a request, passes it to
 * answer(), which records it and calls the handler, and then writes the reply or acts out its
 * fault. The request log and the handler are shared with the calling threads under mu_. Shutdown
 * has to join the thread before the I/O context and its suspended coroutines are destroyed.
 */
#include "support/fake_http_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tolvin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Copies the text out, because the memory stays owned by the BIO and goes away when the caller
// frees it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing brings out errors still hidden by buffering; a failed open ends up here too, as the
  // stream is then already in a failed state.
  if (!out.flush()) throw std::runtime_error("write " + path);
}

void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate: bad extension");
  // X509_add_ext appends a copy (-1 means at the end), so the extension made here must still be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string buildHead(const FakeReply& reply, bool close) {
  auto status = static_cast<unsigned>(reply.status);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(status))) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : reply.headers) {
    // Either header already tells the client where the body ends, so a handler can declare a false
    // length or send chunked data itself.
    if (iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding")) hasLength = true;
    head += k + ": " + v + "\r\n";
  }
  bool bodiless = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
  if (!hasLength && !bodiless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

TestCertificate::TestCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("test certificate: out of memory");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit (0xFF becomes 0x7F) keeps the number within eight bytes when encoded,
  // with no leading zero byte to mark it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Validity starts an hour back, so a slightly different clock still accepts the certificate, and
  // ends 30 * 24 * 3600 = 2592000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tolvin test"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  // "hash" is computed from the public key, so X509_set_pubkey must have run before this.
  addExtension(cert, NID_subject_key_identifier, "hash");
  // Clients check the host they dialled against these entries, so a test that binds another
  // 127.x.y.z address is not covered by name.
  addExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate: sign");

  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  certPem_ = bioText(certBio);
  keyPem_ = bioText(keyBio);
  BIO_free(certBio);
  BIO_free(keyBio);
  X509_free(cert);
  EVP_PKEY_free(key);

  auto base = std::filesystem::temp_directory_path() / "tolvin-cert-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp replaces the X characters in place, hence the writable string, and creates a folder
  // only its owner can enter.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("test certificate: mkdtemp");
  dir_ = tmpl;
  certFile_ = dir_ + "/cert.pem";
  keyFile_ = dir_ + "/key.pem";
  writeFile(certFile_, certPem_);
  writeFile(keyFile_, keyPem_);
}

TestCertificate::~TestCertificate() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const {
  // Without a '?', find returns npos and substr yields the whole target; "/a?b=1" gives "/a".
  return target.substr(0, target.find('?'));
}

std::string RecordedRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Declaration order matters for teardown: the acceptor goes first, then the I/O context (which
// destroys every suspended connection), then the TLS context those connections used.
struct FakeHttpServer::Impl {
  FakeHttpServer* server;
  std::optional<ssl::context> tls;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopped{false};

  explicit Impl(FakeHttpServer* s) : server(s) {}

  template <class Stream>
  static void closeStream(Stream& stream) {
    // For TLS this reaches the TCP socket underneath, so the connection ends without a TLS
    // close_notify. Errors are dropped, as the peer may have gone already.
    auto& sock = beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Waits on a timer that never expires in practice. The coroutine, and with it the open socket,
  // lives until the I/O context is destroyed.
  asio::awaitable<void> holdForever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  template <class Stream>
  asio::awaitable<bool> writeAll(Stream& stream, std::string_view data) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<void> session(Stream stream, std::size_t connection) {
    boost::system::error_code ec;
    // Only the TLS stream has a handshake; the branch must be discarded at compile time or the
    // plain socket version would not build.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      co_await stream.async_handshake(ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // Declared outside the loop because a read may take in bytes of the next request, which the
    // next round must parse first.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(1024 * 1024);
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // Also the normal way out: a client that closes between requests shows up here as
      // end_of_stream.
      if (ec) {
        closeStream(stream);
        co_return;
      }
      const auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      for (const auto& field : msg)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = msg.body();
      rec.connection = connection;
      // The handler runs right here on the I/O thread, so while it blocks, no other connection
      // makes progress.
      FakeReply reply = server->answer(rec);
      // keep_alive() is false for "Connection: close" and for HTTP/1.0 without an explicit
      // keep-alive.
      bool close = reply.close || !msg.keep_alive();

      switch (reply.fault) {
        case Fault::kClose:
          closeStream(stream);
          co_return;
        case Fault::kHang:
          co_await holdForever();
          co_return;
        case Fault::kRaw:
          co_await writeAll(stream, reply.body);
          closeStream(stream);
          co_return;
        case Fault::kCutBody:
        case Fault::kStallBody: {
          // The head passes false so that it does not announce the close. A 10-byte body is
          // declared with its full length of 10, but only 5 bytes follow.
          std::string part = buildHead(reply, false) + reply.body.substr(0, reply.body.size() / 2);
          if (co_await writeAll(stream, part) && reply.fault == Fault::kStallBody) co_await holdForever();
          closeStream(stream);
          co_return;
        }
        case Fault::kSlow: {
          std::string all = buildHead(reply, close) + reply.body;
          // A chunk of 0 would never advance the loop below, so it counts as 1.
          std::size_t chunk = reply.slowChunk == 0 ? 1 : reply.slowChunk;
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (std::size_t off = 0; off < all.size(); off += chunk) {
            // The pause falls only between pieces: 40 bytes in chunks of 16 go out as 16, 16 and 8
            // with two delays.
            if (off > 0) {
              timer.expires_after(reply.slowDelay);
              co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (!co_await writeAll(stream, std::string_view(all).substr(off, chunk))) co_return;
          }
          break;
        }
        case Fault::kNone:
          // writeAll takes only a view; the temporary string lives until the whole co_await
          // expression ends, so the bytes stay valid during the write.
          if (!co_await writeAll(stream, buildHead(reply, close) + reply.body)) co_return;
          break;
      }
      if (close) {
        closeStream(stream);
        co_return;
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A closed acceptor or a cancelled wait ends the loop; other errors concern a single
        // attempt, and accepting goes on.
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Without this, the system could merge the small pieces of a slow answer into fewer packets.
      sock.set_option(tcp::no_delay(true), ec);
      std::size_t n = ++server->accepts_;
      if (tls) {
        // The handshake happens inside the session, so a client that stalls in it does not hold up
        // further accepts.
        asio::co_spawn(ioc, session(ssl::stream<tcp::socket>(std::move(sock), *tls), n), asio::detached);
      } else {
        asio::co_spawn(ioc, session(std::move(sock), n), asio::detached);
      }
    }
  }
};

FakeHttpServer::FakeHttpServer(FakeHandler handler, FakeHttpServerOptions options)
    : options_(options), handler_(std::move(handler)), impl_(std::make_unique<Impl>(this)) {
  if (options_.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options_.tls->certPem()));
    impl_->tls->use_private_key(asio::buffer(options_.tls->keyPem()), ssl::context::pem);
  }
  asio::ip::address v4 = asio::ip::address_v4::loopback();
  if (!options_.host.empty()) v4 = asio::ip::make_address_v4(options_.host);
  tcp::endpoint ep(options_.ipv6 ? asio::ip::address(asio::ip::address_v6::loopback()) : v4, options_.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Asked of the socket, because with port 0 the system picks the number during bind.
  port_ = impl_->acceptor.local_endpoint().port();
  // Listening already: connections made from now on wait in the backlog until the thread runs.
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  // Started last: a throw in any step above leaves no running thread behind, and port_ is set
  // before the handler can run.
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop();
  // Safe to destroy suspended sessions only now that stop() has joined the thread that was
  // resuming them.
  impl_.reset();
}

void FakeHttpServer::stop() {
  // The first call sets the flag and does the work; later ones, including the destructor's, return
  // here.
  if (impl_->stopped.exchange(true)) return;
  impl_->ioc.stop();
  // A handler already running is waited for, so stop() must not be called from within a handler,
  // where the thread would join itself.
  if (thread_.joinable()) thread_.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::string FakeHttpServer::url() const {
  std::string host = options_.ipv6 ? "[::1]" : options_.host.empty() ? "127.0.0.1" : options_.host;
  return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void FakeHttpServer::setHandler(FakeHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Leaves accepts_ alone, so connection numbers go on rising after a clear.
void FakeHttpServer::clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

FakeReply FakeHttpServer::answer(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // The handler is copied so it can run without the lock: it may call requests() or setHandler()
    // itself, and a replacement takes effect from the next request.
    handler = handler_;
  }
  if (!handler) return FakeReply::Status(404, "no handler\n");
  // A failing handler must not take the server's thread down with it.
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return FakeReply::Status(500, std::string("fake handler failed: ") + e.what() + "\n");
  }
}

std::string FakeHttpServer::refusedUrl(bool https) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The port has to be read before close(), which discards the endpoint.
  auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace tolvin::testing
