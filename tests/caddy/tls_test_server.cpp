/*
 * Makes short-lived certificates with OpenSSL and serves them from a loopback listener run by a
 * single thread. The constructor binds the socket and starts the thread, which polls the listener
 * together with a wake pipe and handles one connection at a time: handshake, then close. A test
 * may change the certificate and read the recorded names meanwhile, so those are guarded by a
 * mutex. The destructor writes to the pipe and joins the thread before it closes any descriptor.
 */
#include "caddy/tls_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvin::testing {

namespace {

// `value` uses the syntax of OpenSSL's configuration files, and text that does not parse ends in
// the exception. X509_add_ext stores a copy, so the extension made here is freed.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string KeyedCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free releases it.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

KeyedCert makeCert(const std::string& cn, const std::vector<std::string>& dns, const KeyedCert* issuer,
                   bool ca) {
  // Shared by all calls in the process, so certificates differ in serial even when their names are
  // equal.
  static std::atomic<long> serial{1};
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
  }
  X509* issuerCert = issuer ? issuer->cert.get() : cert.get();
  // The subject has to be filled in by now, because a self-signed certificate takes its issuer
  // name from itself.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  if (ca) {
    addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
  }
  if (!dns.empty()) {
    std::string san;
    // The names a and b become "DNS:a,DNS:b".
    for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    addExt(cert.get(), issuerCert, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers everything set above.
  X509_sign(cert.get(), issuer ? issuer->key.get() : key.get(), EVP_sha256());
  return {cert, key};
}

TlsTestServer::TlsTestServer(bool ipv6) {
  listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket was bound to port 0, so the kernel chose a free port and getsockname reports
    // which.
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ::listen(listenFd_, 64);
  if (::pipe(wakeFd_) != 0) throw std::runtime_error("pipe");
  // Started last, since run() uses the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() {
  char c = 'x';
  (void)!::write(wakeFd_[1], &c, 1);
  // A handshake in progress is finished first. After the join nothing else uses held_ or the
  // descriptors, so they can be closed without a lock.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void TlsTestServer::setCert(std::optional<KeyedCert> leaf, std::vector<KeyedCert> chain) {
  std::lock_guard<std::mutex> lock(mu_);
  leaf_ = std::move(leaf);
  chain_ = std::move(chain);
}

std::vector<std::string> TlsTestServer::serverNames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_;
}

void TlsTestServer::run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // Looked at before accept, so connections still queued do not delay the shutdown.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (silent_) {
      held_.push_back(fd);
      continue;
    }
    serve(fd);
  }
}

void TlsTestServer::serve(int fd) {
  // Without a limit on each read and write, one client that stops talking would block the only
  // thread, and the destructor with it.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::optional<KeyedCert> leaf;
  std::vector<KeyedCert> chain;
  {
    // The certificates are copied so that the lock is released before the handshake: the server
    // name callback takes the same mutex during SSL_accept and would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    leaf = leaf_;
    chain = chain_;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (leaf) {
    SSL_CTX_use_certificate(ctx, leaf->cert.get());
    SSL_CTX_use_PrivateKey(ctx, leaf->key.get());
    for (auto& c : chain) SSL_CTX_add1_chain_cert(ctx, c.cert.get());
  }
  // The name is recorded while the client's hello is read, so before the client can finish.
  SSL_CTX_set_tlsext_servername_arg(ctx, this);
  SSL_CTX_set_tlsext_servername_callback(
      ctx, +[](SSL* s, int*, void* arg) -> int {
        auto* self = static_cast<TlsTestServer*>(arg);
        const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(self->mu_);
        // A hello without a server name is recorded as an empty string.
        self->names_.push_back(sni ? sni : "");
        return SSL_TLSEXT_ERR_OK;
      });
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int rc = SSL_accept(ssl);
  if (rc == 1) SSL_shutdown(ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // OpenSSL's error queue belongs to the thread, so errors of a failed handshake would otherwise
  // still be there for the next connection.
  ERR_clear_error();
  ::close(fd);
}

}  // namespace tolvin::testing
