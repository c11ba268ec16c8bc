/*
 * Reads a guest's tags in one pass, sorting them by prefix into access policy and extra routes and
 * passing over the rest. Each tag is checked in full before it is stored, and the first bad one
 * ends the pass with an error and an empty result.
 */
#include "engine/route_tags.hpp"

#include <string_view>

#include "engine/access_policy.hpp"

namespace tolvin {

namespace {

constexpr std::string_view kRoutePrefix = "route.";
constexpr std::string_view kAccessPrefix = "access-";
constexpr std::string_view kHTTPSSuffix = ".https";

bool isRouteName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool isPort(std::string_view text) {
  // Five characters at most keep the value below 100000, so the sum cannot overflow; refusing a
  // leading zero also rules out port 0.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

// "<name>.<port>" or "<name>.<port>.https", after the prefix.
bool parseRoute(std::string_view rest, ExtraRoute& out) {
  // The suffix has to go before the split: "web.8443.https" becomes "web.8443", then name "web"
  // and port "8443". Any further dot ends up in the port text, which isPort refuses.
  if (rest.ends_with(kHTTPSSuffix)) {
    out.Protocol = "https";
    rest.remove_suffix(kHTTPSSuffix.size());
  }
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view name = rest.substr(0, dot);
  const std::string_view port = rest.substr(dot + 1);
  if (!isRouteName(name) || !isPort(port)) return false;
  out.Name = std::string(name);
  out.Port = std::string(port);
  return true;
}

}  // namespace

Result<RouteTags> readRouteTags(const std::vector<std::string>& tags) {
  RouteTags out;
  std::string accessTag;
  for (const std::string& tag : tags) {
    if (tag.starts_with(kAccessPrefix)) {
      const std::string policy = tag.substr(kAccessPrefix.size());
      if (!isAccessPolicyName(policy)) {
        return {{},
                errorf("tag %q: the policy name holds only a-z, 0-9, \"_\", \"+\", \".\" and \"-\"", tag)};
      }
      // Repeating the same policy is accepted; only a different one is a conflict. accessTag keeps
      // the earlier tag's text for the message.
      if (!out.Access.empty() && out.Access != policy) {
        return {{}, errorf("tags %q and %q: a guest has one access policy", accessTag, tag)};
      }
      out.Access = policy;
      accessTag = tag;
      continue;
    }
    if (!tag.starts_with(kRoutePrefix)) continue;
    ExtraRoute route;
    if (!parseRoute(std::string_view(tag).substr(kRoutePrefix.size()), route)) {
      return {
          {},
          errorf("tag %q: expected route.<name>.<port> or route.<name>.<port>.https, the name of a-z, 0-9 "
                 "and \"-\", the port 1..65535",
                 tag)};
    }
    for (const ExtraRoute& seen : out.Routes) {
      if (seen.Name == route.Name) return {{}, errorf("tag %q: a second route named %q", tag, route.Name)};
    }
    // Tested before the tag is added, so sixteen routes pass and the seventeenth fails.
    if (out.Routes.size() == kMaxExtraRoutes) {
      return {{}, errorf("tag %q: a guest has at most %d route. tags", tag, kMaxExtraRoutes)};
    }
    out.Routes.push_back(std::move(route));
  }
  return {std::move(out), {}};
}

}  // namespace tolvin
