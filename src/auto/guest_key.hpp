#pragma once

// A guest as the reconciler knows it: the node entry it is attributed to (lower case) and its
// VMID. The node entry stands for its cluster, where a VMID is unique.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvin::autopub {

struct GuestKey {
  std::string Node;
  std::int64_t VMID = 0;

  auto operator<=>(const GuestKey&) const = default;
  bool operator==(const GuestKey&) const = default;
};

}  // namespace tolvin::autopub

// Guest keys index the per-pass tables of tens of thousands of guests, where hashing beats ordered
// comparison of node texts.
template <>
struct std::hash<tolvin::autopub::GuestKey> {
  std::size_t operator()(const tolvin::autopub::GuestKey& k) const noexcept {
    return std::hash<std::string>{}(k.Node) * 31 + std::hash<std::int64_t>{}(k.VMID);
  }
};
