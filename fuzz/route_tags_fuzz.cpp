// A guest's tags as Proxmox VE hands them over (one text, split as the guest finder splits it), read
// into its publication: the extra routes, the access policy and the object IDs each route gets.
// Properties: a publication that reads has unique IDs and names, every ID reads back to its guest
// and route, and the policy is on every route or on none.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/text.hpp"
#include "engine/naming.hpp"
#include "engine/publication.hpp"
#include "engine/route_tags.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  fuzz::silenceLogger();
  FuzzedDataProvider fdp(data, size);
  ContainerInfo info;
  // Node keys are lower case and may hold "-" and ".", which the IDs must not confuse with a name.
  info.NodeKey = lowerASCII(fdp.ConsumeBool() ? std::string("pve1") : fdp.ConsumeRandomLengthString(12));
  if (info.NodeKey.empty()) info.NodeKey = "n";
  info.RealNode = info.NodeKey;
  info.VMID = fdp.ConsumeIntegralInRange<std::int64_t>(99, 352);
  info.Name = "web";
  info.Port = "80";
  info.Tags = splitTags(fdp.ConsumeRemainingBytesAsString());

  NodeConfig node;
  node.Subnet = "10.20.30";
  PublicationSettings settings{"/d", "/d/caddy.conf", 98, ".lan", {"office", "a_b+c.d-e"}};
  auto [pub, err] = publicationOf(info, {{info.NodeKey, node}}, settings);
  auto [tags, tagsErr] = readRouteTags(info.Tags);
  if (err) {
    FUZZ_CHECK(is(err, ErrInvalidTags));
    return 0;
  }
  FUZZ_CHECK(!tagsErr);
  FUZZ_CHECK(pub.Routes.size() == 1 + tags.Routes.size());
  FUZZ_CHECK(pub.Routes.size() <= 1 + kMaxExtraRoutes);
  std::set<std::string> ids, domains;
  for (std::size_t i = 0; i < pub.Routes.size(); ++i) {
    const RouteRecord& r = pub.Routes[i];
    FUZZ_CHECK(ids.insert(r.RouteID).second && ids.insert(r.TLSID).second);
    FUZZ_CHECK(domains.insert(r.Domain).second);
    FUZZ_CHECK(r.Access == pub.Routes.front().Access);
    const std::string route = i == 0 ? std::string() : tags.Routes[i - 1].Name;
    for (const std::string& id : {r.RouteID, r.TLSID}) {
      auto owner = objectOwner(id);
      FUZZ_CHECK(owner.has_value());
      FUZZ_CHECK(owner->VMID == info.VMID && owner->Node == info.NodeKey && owner->Route == route);
    }
  }
  return 0;
}
