#pragma once

// A loopback TLS server for the certificate wait: it completes handshakes with whatever
// certificate it is given at the moment (or fails them while it has none) and records the server
// names clients sent. Certificates are made at run time.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvin::testing {

struct KeyedCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem() const;
};

// A certificate with subject CN `cn` (none when empty) and the DNS names `dns`, signed by
// `issuer` (self-signed when null). `ca` makes it a CA certificate.
KeyedCert makeCert(const std::string& cn, const std::vector<std::string>& dns,
                   const KeyedCert* issuer = nullptr, bool ca = false);

class TlsTestServer {
 public:
  explicit TlsTestServer(bool ipv6 = false);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }
  // Serve `leaf` followed by `chain`; without a certificate every handshake fails.
  void setCert(std::optional<KeyedCert> leaf, std::vector<KeyedCert> chain = {});
  // Accept connections but never answer them.
  void setSilent(bool silent) { silent_ = silent; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<std::string> serverNames() const;

 private:
  void run();
  void serve(int fd);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::optional<KeyedCert> leaf_;
  std::vector<KeyedCert> chain_;
  std::vector<std::string> names_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace tolvin::testing
