/*
 * Probes TLS servers and reads what their certificates say. A probe resolves the host, connects a
 * non-blocking socket and drives SSL_connect, polling between attempts against one deadline, then
 * takes its own reference to the leaf and closes the connection. The SSL_CTX is configured once in
 * the constructor and shared by later probes, while the socket, SSL object and signal mask belong
 * to a single call. OpenSSL's error queue is per thread, so it is emptied before the handshake and
 * a failure text holds only errors of its own. The certificate helpers work on X509 objects alone
 * and need no prober.
 */
#include "caddy/tls_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tolvin {

namespace {

using Clock = std::chrono::steady_clock;

// The buffer has the 16 bytes of an IPv6 address, so it also holds the 4 of an IPv4 one. Brackets
// are not part of a literal here: "::1" is one, "[::1]" is not.
bool isIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

int remainingMs(Clock::time_point deadline) {
  // The cast truncates, so 0.9 ms left counts as 0, which waitFor takes as expired. Clamping below
  // at 0 matters because poll reads a negative timeout as waiting forever.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is computed anew on each turn, so a wait interrupted by signals still ends at
  // the same deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    int rc = ::poll(&p, 1, ms);
    // An error or hang-up on the socket also makes poll return a positive count. True therefore
    // means "try the socket now", and the caller learns the outcome from SO_ERROR or the next
    // SSL_connect.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the next socket call reports the problem
  }
}

std::string opensslErrors() {
  std::string out;
  // ERR_get_error removes the entry it returns, oldest first, so this empties the queue and a
  // second call in a row gives an empty string.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Sole owner of a descriptor. A negative value means there is nothing to close; copying is deleted
// because two owners would close the same number twice, the second time perhaps after it was
// reused.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Passes ownership to the caller: the destructor then finds -1 and leaves the descriptor open.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A connected non-blocking TCP socket, or the reason there is none.
Result<int> dial(const std::string& host, const std::string& port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number such as "443"; a service name such as "https" fails the lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return {-1, errorf("dial tcp %s: lookup: %s", host, ::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  // Holds the latest failure and is returned only when no address connects. If the first address
  // refuses and the second times out, the caller sees the timeout.
  Error last = errorf("dial tcp %s: no address", host);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking from the start, so connect returns at once and the waiting is done in waitFor,
    // under the deadline.
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = errorf("dial tcp: socket: %s", std::strerror(errno));
      continue;
    }
    char addr[NI_MAXHOST] = "?";
    char serv[NI_MAXSERV] = "?";
    ::getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof addr, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    std::string where =
        ai->ai_family == AF_INET6 ? sprintf("[%s]:%s", addr, serv) : sprintf("%s:%s", addr, serv);
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = errorf("dial tcp %s: connect: %s", where, std::strerror(errno));
      continue;
    }
    if (rc != 0) {
      // All addresses share one deadline. Once it has passed, a further address would have no time
      // left, so this leaves the loop, whereas a refused connection goes on to the next address.
      if (!waitFor(fd.get(), POLLOUT, deadline)) {
        last = errorf("dial tcp %s: i/o timeout", where);
        break;
      }
      // Readiness only says that the attempt has ended; SO_ERROR says how, with 0 for a connected
      // socket.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = errorf("dial tcp %s: connect: %s", where, std::strerror(soErr));
        continue;
      }
    }
    return {fd.release(), {}};
  }
  return {-1, last};
}

// OpenSSL writes to the socket with write(2): a peer that has gone away would raise SIGPIPE and end
// the process. The signal is blocked on this thread while the guard lives and, if one arrived, taken.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was pending before the guard, so that the destructor does not
    // swallow a signal that is not its own.
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    // The signal must be taken before the old mask comes back, since unblocking a pending SIGPIPE
    // would deliver it. The zero timeout makes sigtimedwait return at once.
    if (!pendingBefore_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool pendingBefore_ = false;
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

std::vector<X509Ptr> parseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // The BIO reads the caller's bytes in place without copying them, so `pem` has to stay valid
  // until the BIO is freed below.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // d2i_X509 moves the pointer it is given past the parsed bytes. It gets a copy, because
      // `data` must keep the start of the allocation for OPENSSL_free.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert) out.emplace_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Even a normal end of input leaves a "no start line" error in the queue, which would otherwise
  // show up in a later failure text on this thread.
  ERR_clear_error();
  return out;
}

X509Ptr leafCert(const SSL* ssl) {
  // The chain as sent starts with the leaf; OpenSSL keeps the leaf apart from it on the client.
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) return nullptr;
  // The get0 call only lends the certificate, which goes away with the SSL object. The extra
  // reference is what the returned X509Ptr frees, so the result can outlive the connection.
  X509_up_ref(leaf);
  return X509Ptr(leaf);
}

bool certMatches(const X509* cert, std::string_view domain) {
  if (!cert) return false;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Like a certificate's one "common name" in most libraries: the last CN of the subject.
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last >= 0) {
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
    // The view takes the stored length instead of stopping at a NUL, so a name with an embedded
    // NUL is compared whole and does not equal its own beginning.
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          static_cast<std::size_t>(ASN1_STRING_length(cn)));
    if (text == domain) return true;
  }
  // Reached when the common name did not match. The result is an allocated list that must be
  // freed, or null when the extension is absent, which both the loop condition and the free call
  // accept.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_STRING* s = n->d.dNSName;
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<std::size_t>(ASN1_STRING_length(s)));
    found = text == domain;
  }
  GENERAL_NAMES_free(names);
  return found;
}

std::string certSerial(const X509* cert) {
  if (!cert) return "";
  // BN_bn2hex writes whole bytes, so a serial of 10 becomes "0A". If a conversion fails, the
  // result is the empty string, and both free calls accept null.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// The store takes its own references to the roots, so the vector may be destroyed when the
// constructor returns. No default trust paths are loaded, which limits trust to these roots.
TlsProber::TlsProber(std::vector<X509Ptr> roots) : verify_(!roots.empty()) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  // The object stays usable without a context: handshake tests for it and returns an error.
  if (!ctx_) return;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (verify_) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    for (const auto& c : roots) X509_STORE_add_cert(store, c.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  }
  ERR_clear_error();
}

TlsProber::~TlsProber() {
  SSL_CTX_free(ctx_);
}

Result<X509Ptr> TlsProber::handshake(const std::string& host, const std::string& port,
                                     const std::string& serverName, Duration limit) const {
  if (!ctx_) return {nullptr, Error::New("tls: cannot create a client context")};
  // Fixed before dialing, so time spent connecting comes off the handshake's share. With a limit
  // of 5 s and 2 s spent in dial, 3 s remain.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  auto [fdValue, dialErr] = dial(host, port, deadline);
  if (dialErr) return {nullptr, dialErr};
  // Takes ownership at once so that every return below closes the socket. The locals are destroyed
  // in reverse order: the SSL object first, then the signal guard, then the descriptor.
  Fd fd(fdValue);
  SigpipeGuard noSigpipe;

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_));
  if (!ssl) return {nullptr, errorf("tls: %s", opensslErrors())};
  // The socket BIO this creates does not close the descriptor when the SSL object is freed, so
  // `fd` remains its only owner.
  SSL_set_fd(ssl.get(), fd.get());
  bool ip = isIPLiteral(serverName);
  if (!ip && !serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  // Chain verification alone would accept a certificate the roots issued for some other name. IP
  // literals are matched against the certificate's address entries and so need their own setter.
  if (verify_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    }
  }
  // SSL_get_error also looks at the error queue, so a stale entry could make a plain "want read"
  // look like a fatal error.
  ERR_clear_error();
  for (;;) {
    // On a non-blocking socket this returns whenever it would have to wait, and the next call
    // resumes the handshake where it stopped.
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int e = SSL_get_error(ssl.get(), rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return {nullptr, Error::New("tls handshake: i/o timeout")};
      }
      continue;
    }
    long vr = SSL_get_verify_result(ssl.get());
    std::string cause;
    // The verify result names the reason, such as an expired certificate, more precisely than the
    // queue does. It is consulted only when verifying, because it can be set even when
    // verification is not enforced.
    if (verify_ && vr != X509_V_OK) {
      cause = sprintf("certificate verify failed: %s", X509_verify_cert_error_string(vr));
      ERR_clear_error();
    } else {
      cause = opensslErrors();
      if (cause.empty()) cause = e == SSL_ERROR_SYSCALL ? "connection closed by peer" : "failed";
    }
    return {nullptr, errorf("tls handshake: %s", cause)};
  }
  X509Ptr leaf = leafCert(ssl.get());
  // Sends the closing alert without waiting for the peer's. The result is ignored since the
  // certificate is already in hand.
  SSL_shutdown(ssl.get());
  ERR_clear_error();
  return {std::move(leaf), {}};
}

}  // namespace tolvin
