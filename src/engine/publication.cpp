/*
 * Turns a guest and its node entry into everything needed to publish it: address, host file, name
 * and routes. The address comes first because the host file's name may be taken from it, and the
 * scope label is shared by the host file and each domain. Tags are read last, and the access
 * policy they name is checked once and then put on the main route and the extra ones alike. The
 * first failure ends the work, so a caller gets a whole publication or an error.
 */
#include "engine/publication.hpp"

#include <charconv>

#include "common/text.hpp"
#include "engine/naming.hpp"
#include "engine/route_tags.hpp"

namespace tolvin {

namespace {

// Keeps empty parts, so "10..7" gives "10", "" and "7"; an empty third part then fails in parseInt
// instead of shifting the others.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decimal digits with an optional leading sign, within the signed 64-bit range.
Result<std::int64_t> parseInt(const std::string& s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty();
  for (char c : digits) syntax = syntax && c >= '0' && c <= '9';
  if (!syntax) return {0, errorf("parse integer %q: invalid syntax", s)};
  // from_chars takes a minus sign but no plus sign.
  std::string_view text = s;
  // The digit check above has already refused an empty text, so there is a first character to look
  // at.
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return {0, errorf("parse integer %q: value out of range", s)};
  if (ec != std::errc() || ptr != text.data() + text.size())
    return {0, errorf("parse integer %q: invalid syntax", s)};
  return {v, {}};
}

}  // namespace

std::string scopeLabel(const ContainerInfo& info, const NodeConfig& node) {
  // The entry key needs no lowering, as the keys of the node map are lower case and the lookup is
  // exact; RealNode can come in mixed case.
  return node.NameScope == "entry" ? info.NodeKey : lowerASCII(info.RealNode);
}

Result<Publication> publicationOf(const ContainerInfo& info, const std::map<std::string, NodeConfig>& nodes,
                                  const PublicationSettings& settings) {
  auto node = nodes.find(info.NodeKey);
  if (node == nodes.end()) return {{}, errorf("config not found for node %q", info.NodeKey)};

  auto [ip, ipErr] = computeIP(info, node->second, settings.VMIDBase);
  if (ipErr) return {{}, ipErr};

  // The host file is named by the third octet: the subnet's as written (a /24), or the address's.
  const bool cidr = node->second.Subnet.find('/') != std::string::npos;
  const std::string& subnet = cidr ? ip : node->second.Subnet;
  auto parts = splitDots(subnet);
  if (parts.size() < 3) return {{}, errorf("invalid subnet %q", subnet)};
  auto [octet, octetErr] = parseInt(parts[2]);
  if (octetErr) return {{}, errorf("invalid subnet octet %q: %w", parts[2], octetErr)};

  const std::string scope = scopeLabel(info, node->second);
  Publication pub;
  pub.IP = ip;
  pub.HostName = info.Name;
  pub.Domain = sprintf("%s.%s%s", lowerASCII(info.Name), scope, settings.Domain);
  pub.IsCaddy = info.IsCaddy;
  // Returns before the tags are read, so a malformed tag cannot fail a Caddy guest.
  if (info.IsCaddy) {
    pub.HostFile = settings.CaddyFile;
    return {std::move(pub), {}};
  }
  // Scope "pve" and octet 7 give "pvex07.conf"; octet 168 keeps its three digits.
  pub.HostFile = sprintf("%s/%sx%02d.conf", settings.DnsmasqDir, scope, octet);

  auto [tags, tagsErr] = readRouteTags(info.Tags);
  if (tagsErr) return {{}, errorf("%w: %v", ErrInvalidTags, tagsErr)};
  std::optional<std::string> access;
  if (!tags.Access.empty()) {
    if (!settings.Policies.count(tags.Access)) {
      return {{},
              errorf("%w: tag %q: access policy %q is not configured", ErrInvalidTags,
                     "access-" + tags.Access, tags.Access)};
    }
    access = tags.Access;
  }
  // Stays unset without a policy, and also when the settings hold no digest for it; neither case
  // is an error.
  std::optional<std::string> digest;
  if (access) {
    if (auto d = settings.PolicyDigests.find(*access); d != settings.PolicyDigests.end()) digest = d->second;
  }
  const RouteIDs ids = makeIDs(info);
  pub.Routes.push_back(
      {pub.Domain, ip, info.Port, info.Protocol, ids.RouteID, ids.TLSID, info.NodeKey, "", access, digest});
  for (const ExtraRoute& extra : tags.Routes) {
    const std::string domain = sprintf("%s.%s%s", extra.Name, scope, settings.Domain);
    // Only a clash with the main name is left to check, since readRouteTags refuses two routes of
    // one name. The main name was lower-cased, so a guest "Web" clashes with the tag
    // "route.web.8080".
    if (domain == pub.Domain) {
      const std::string tag =
          sprintf("route.%s.%s%s", extra.Name, extra.Port, extra.Protocol == "https" ? ".https" : "");
      return {{}, errorf("%w: tag %q: %s is the guest's main name", ErrInvalidTags, tag, domain)};
    }
    const RouteIDs extraIDs = makeExtraIDs(info, extra.Name);
    pub.Routes.push_back({domain, ip, extra.Port, extra.Protocol, extraIDs.RouteID, extraIDs.TLSID,
                          info.NodeKey, "", access, digest});
  }
  return {std::move(pub), {}};
}

}  // namespace tolvin
