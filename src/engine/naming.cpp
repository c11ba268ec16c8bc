#include "engine/naming.hpp"

namespace tolvin {

RouteIDs makeIDs(const ContainerInfo& info) {
  return {sprintf("proxy-%d-%s", info.VMID, info.NodeKey), sprintf("tls-%d-%s", info.VMID, info.NodeKey)};
}

bool isGuestObjectID(std::string_view id) {
  for (std::string_view prefix : {"proxy-", "tls-"}) {
    if (!id.starts_with(prefix)) continue;
    std::string_view rest = id.substr(prefix.size());
    std::size_t digits = 0;
    // makeIDs writes the VMID with %d, so a negative one keeps its sign.
    if (!rest.empty() && rest.front() == '-') digits = 1;
    const std::size_t start = digits;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return digits > start && digits + 1 < rest.size() && rest[digits] == '-';
  }
  return false;
}

Result<std::string> computeIP(const ContainerInfo& info, const NodeConfig& node, std::int64_t vmidBase) {
  // The message shows the wrapped 64-bit difference, but an overflowing difference is never
  // accepted, even when it wraps into 0..255.
  std::int64_t offset = 0;
  bool overflow = __builtin_sub_overflow(info.VMID, vmidBase, &offset);
  if (overflow || offset < 0 || offset > 255) {
    return {{},
            errorf("%w: последний октет %d вне диапазона [0,255] (vmid=%d, base=%d)", ErrInvalidComputedIP,
                   offset, info.VMID, vmidBase)};
  }
  return {sprintf("%s.%d", node.Subnet, offset), {}};
}

}  // namespace tolvin
