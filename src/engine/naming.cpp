/*
 * Derives a guest's route identifiers and IPv4 address from its VMID, its node key and the node's
 * configuration. The address is the VMID's distance from a base, added to the node's subnet. A
 * subnet with a slash is parsed and checked as a network, while one without is taken as the
 * leading octets and gets the distance as its last octet. Nothing here keeps state, so equal
 * inputs give equal results.
 */
#include "engine/naming.hpp"

#include <charconv>

namespace tolvin {

RouteIDs makeIDs(const ContainerInfo& info) {
  return {sprintf("proxy-%d-%s", info.VMID, info.NodeKey), sprintf("tls-%d-%s", info.VMID, info.NodeKey)};
}

// The dot after the VMID keeps these IDs apart from makeIDs' ones, which have a dash there,
// whatever the name or node key holds.
RouteIDs makeExtraIDs(const ContainerInfo& info, std::string_view name) {
  return {sprintf("proxy-%d.%s.%s", info.VMID, name, info.NodeKey),
          sprintf("tls-%d.%s.%s", info.VMID, name, info.NodeKey)};
}

namespace {

std::string dotted(std::uint32_t a) {
  return sprintf("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

}  // namespace

// Without a slash the result is empty but no error, which sends computeIP to its last-octet form.
Result<std::optional<GuestNetwork>> parseGuestNetwork(std::string_view subnet) {
  const auto slash = subnet.find('/');
  if (slash == std::string_view::npos) return {std::nullopt, {}};
  auto malformed = [&] {
    return Result<std::optional<GuestNetwork>>{
        std::nullopt, errorf("subnet %q: expected a.b.c.d/p with a prefix of 16 to 24", subnet)};
  };
  std::uint32_t address = 0;
  std::string_view rest = subnet.substr(0, slash);
  for (int i = 0; i < 4; ++i) {
    const auto dot = i < 3 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return malformed();
    const std::string_view part = rest.substr(0, dot);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit, so the end check refuses "4x", and also a fifth
    // octet, since the last part takes all that remains.
    if (part.empty() || part.size() > 3 || ec != std::errc() || ptr != part.data() + part.size() ||
        value > 255)
      return malformed();
    address = (address << 8) | value;
    rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
  }
  const std::string_view prefixText = subnet.substr(slash + 1);
  int prefix = 0;
  auto [ptr, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
  if (prefixText.empty() || ec != std::errc() || ptr != prefixText.data() + prefixText.size() ||
      prefix < 16 || prefix > 24) {
    return malformed();
  }
  GuestNetwork net{address, prefix};
  const std::uint32_t first = address & ~(net.size() - 1);
  if (first != address) {
    return {std::nullopt, errorf("subnet %q: %s is not the first address of its network (%s/%d)", subnet,
                                 dotted(address), dotted(first), prefix)};
  }
  return {net, {}};
}

std::int64_t entryVMIDBase(const NodeConfig& node, std::int64_t vmidBase) {
  // 0 means unset, so a node can't choose base 0 over another global base.
  return node.VMIDBase != 0 ? node.VMIDBase : vmidBase;
}

Result<std::string> computeIP(const ContainerInfo& info, const NodeConfig& node, std::int64_t globalBase) {
  const std::int64_t vmidBase = entryVMIDBase(node, globalBase);
  auto [net, netErr] = parseGuestNetwork(node.Subnet);
  if (netErr) return {{}, errorf("%w: %v", ErrInvalidComputedIP, netErr)};
  if (net) {
    std::int64_t offset = 0;
    // The network's first and last addresses are never given out.
    if (__builtin_sub_overflow(info.VMID, vmidBase, &offset) || offset < 1 ||
        offset >= static_cast<std::int64_t>(net->size()) - 1) {
      return {{},
              Error::Wrap(sprintf("no address for VMID %d in %s", info.VMID, node.Subnet),
                          {ErrInvalidComputedIP})};
    }
    return {dotted(net->Base + static_cast<std::uint32_t>(offset)), {}};
  }
  // The message shows the wrapped 64-bit difference, but an overflowing difference is never
  // accepted, even when it wraps into 0..255.
  std::int64_t offset = 0;
  bool overflow = __builtin_sub_overflow(info.VMID, vmidBase, &offset);
  if (overflow || offset < 0 || offset > 255) {
    return {{},
            errorf("%w: последний октет %d вне диапазона [0,255] (vmid=%d, base=%d)", ErrInvalidComputedIP,
                   offset, info.VMID, vmidBase)};
  }
  // The subnet text goes in unchecked: "10.0.0", VMID 105 and base 98 give 10.0.0.7.
  return {sprintf("%s.%d", node.Subnet, offset), {}};
}

}  // namespace tolvin
