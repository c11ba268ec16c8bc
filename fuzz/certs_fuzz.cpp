// PEM text of the CA roots file and the names of certificates: parseCertificates keeps only what
// parses, and certMatches compares names byte for byte.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "caddy/tls_probe.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  FuzzedDataProvider fdp(data, size);
  const std::string domain = fdp.ConsumeRandomLengthString(64);
  const bool der = fdp.ConsumeBool();
  std::string pem = fdp.ConsumeRemainingBytesAsString();
  if (der) {
    // The bytes as the DER inside one CERTIFICATE block, so mutations reach the certificate itself.
    std::string b64(4 * ((pem.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(pem.data()), static_cast<int>(pem.size()));
    b64.resize(static_cast<std::size_t>(n));
    std::string wrapped = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\n";
    pem = wrapped + "-----END CERTIFICATE-----\n";
  }
  auto certs = parseCertificates(pem);
  for (const auto& c : certs) {
    FUZZ_CHECK(c != nullptr);
    (void)certMatches(c.get(), domain);
    (void)certMatches(c.get(), "");
  }
  FUZZ_CHECK(!certMatches(nullptr, domain));
  return 0;
}
