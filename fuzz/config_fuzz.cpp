// The configuration file text: parseConfig must return a record or an error, never crash, and a
// parsed record carries every default.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [cfg, err] = parseConfig(text);
  if (err) {
    FUZZ_CHECK(!err.text().empty());
    return 0;
  }
  // Defaults leave no empty text and no zero integer behind.
  FUZZ_CHECK(!cfg.Caddy.ACMEURL.empty() && !cfg.Caddy.CARoots.empty() && !cfg.Caddy.Listen.empty());
  FUZZ_CHECK(!cfg.Dnsmasq.ConfDir.empty() && !cfg.Dnsmasq.CaddyFile.empty());
  FUZZ_CHECK(cfg.HTTP.TimeoutSeconds != 0 && cfg.Proxmox.VMIDBase != 0 && cfg.Plugin.CertSettleSeconds != 0);
  FUZZ_CHECK(!cfg.Proxmox.PortPrefix.empty() && !cfg.Proxmox.ProtoPrefix.empty() &&
             !cfg.Proxmox.NamePrefix.empty());
  FUZZ_CHECK(!cfg.Plugin.TCPDebugAddress.empty());
  // Applying the defaults again changes nothing.
  Config again = cfg;
  again.applyDefaults();
  FUZZ_CHECK(json::encode(again.Nodes) == json::encode(cfg.Nodes));
  FUZZ_CHECK(again.HTTP.TimeoutSeconds == cfg.HTTP.TimeoutSeconds && again.Caddy.Listen == cfg.Caddy.Listen);
  return 0;
}
