// Proxmox VE answers: the cluster listing and one guest configuration, with its MAC and tag
// parsing. The first byte picks which; the rest is the answer body (for a configuration, after a
// MAC and three tag prefixes taken from the data).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "proxmox/pve_client.hpp"

namespace {

bool isLowerText(const std::string& s) {
  for (unsigned char c : s) {
    if (std::isupper(c)) return false;
  }
  return true;
}

bool hasSeparator(const std::string& s) {
  return s.find_first_of(" \t\n\v\f\r,;") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  fuzz::silenceLogger();
  FuzzedDataProvider fdp(data, size);
  if (fdp.ConsumeBool()) {
    auto [guests, err] = parseGuestListing(fdp.ConsumeRemainingBytesAsString());
    if (err) return 0;
    bool qemuSeen = false;
    for (const auto& g : guests) {
      FUZZ_CHECK(g.Type == "lxc" || g.Type == "qemu");
      // Every container comes before every virtual machine.
      if (g.Type == "qemu") qemuSeen = true;
      FUZZ_CHECK(!(qemuSeen && g.Type == "lxc"));
    }
    return 0;
  }
  std::string mac = fdp.ConsumeBool() ? "bc:24:11:00:00:01" : fdp.ConsumeRandomLengthString(24);
  ProxmoxSettings tags;
  tags.PortPrefix = fdp.ConsumeBool() ? "port-" : fdp.ConsumeRandomLengthString(8);
  tags.ProtoPrefix = fdp.ConsumeBool() ? "proto-" : fdp.ConsumeRandomLengthString(8);
  tags.NamePrefix = fdp.ConsumeBool() ? "name-" : fdp.ConsumeRandomLengthString(8);
  auto [match, err] = matchGuestConfig(fdp.ConsumeRemainingBytesAsString(), mac, tags);
  if (err) return 0;
  if (!match.Matched) {
    FUZZ_CHECK(!match.IsCaddy && match.Port.empty() && match.Protocol == "http" && !match.Name);
    return 0;
  }
  // Tags are split on blanks, commas and semicolons and lower-cased.
  FUZZ_CHECK(!hasSeparator(match.Port) && isLowerText(match.Port));
  FUZZ_CHECK(match.Protocol == "http" || (!hasSeparator(match.Protocol) && isLowerText(match.Protocol)));
  if (match.Name) FUZZ_CHECK(!hasSeparator(*match.Name) && isLowerText(*match.Name));
  return 0;
}
