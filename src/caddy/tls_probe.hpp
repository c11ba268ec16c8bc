#pragma once

// TLS handshakes against Caddy's HTTPS listener, used by the certificate wait and by the check's
// comparison of the certificates an entry's instances serve.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in the PEM blocks of type CERTIFICATE in `pem`; blocks of other types and
// certificates that do not parse are skipped. Empty when there is none.
std::vector<X509Ptr> parseCertificates(std::string_view pem);

// The first certificate the peer of `ssl` presented; null when it presented none.
X509Ptr leafCert(const SSL* ssl);

// Whether the subject common name or one of the DNS names of `cert` equals `domain`, byte for
// byte: no case folding, no wildcards. A null certificate never matches.
bool certMatches(const X509* cert, std::string_view domain);

// The serial number of `cert` in upper-case hex digits; empty for a null certificate.
std::string certSerial(const X509* cert);

// One TLS client configuration: either verification against exactly `roots` (never the system's)
// or, with no roots, no verification at all. Safe for concurrent `handshake` calls.
class TlsProber final {
 public:
  explicit TlsProber(std::vector<X509Ptr> roots);
  ~TlsProber();
  TlsProber(const TlsProber&) = delete;
  TlsProber& operator=(const TlsProber&) = delete;

  // Connects to host:port and completes a handshake with `serverName` as SNI (left out for an IP
  // literal) and, when verifying, as the name the chain must be valid for. Connecting and the
  // handshake together take at most `limit`. Success: the leaf certificate the server presented
  // (null if none); the connection is closed again. Failure: why the connection or handshake failed.
  Result<X509Ptr> handshake(const std::string& host, const std::string& port, const std::string& serverName,
                            Duration limit) const;

 private:
  SSL_CTX* ctx_ = nullptr;
  bool verify_ = false;
};

}  // namespace tolvin
