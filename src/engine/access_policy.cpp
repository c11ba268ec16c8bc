/*
 * Checks the written form of access policies with plain character scans and collects a message for
 * each failure. accessPolicyProblems walks the policies and applies the name, address and hash
 * checks to their parts. It carries on after a failure, so one policy can yield several messages.
 * The checks judge form alone: no password is compared with a hash. They share no state and can be
 * called on their own.
 */
#include "engine/access_policy.hpp"

#include "common/error.hpp"

namespace tolvin {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number without leading zeros (Go's netip, which Caddy parses with, refuses them),
// within 0..max.
bool decimalUpTo(std::string_view text, int max) {
  // Three characters at most keep the value below 1000, so the sum cannot overflow. A lone "0"
  // passes, while "00" and "007" fail on the next line.
  if (text.empty() || text.size() > 3) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  int value = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

bool isIPv4Address(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const bool last = part == 3;
    // The first three parts need a dot after them and the fourth must have none: "10.0.0" fails at
    // its third part, "10.0.0.7.1" at its fourth.
    if (last != (dot == std::string_view::npos)) return false;
    if (!decimalUpTo(text.substr(0, dot), 255)) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

bool isBcryptChar(char c) {
  return c == '.' || c == '/' || isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool isAccessPolicyName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isIPv4Range(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return isIPv4Address(text);
  return isIPv4Address(text.substr(0, slash)) && decimalUpTo(text.substr(slash + 1), 32);
}

bool isBcryptHash(std::string_view text) {
  constexpr std::size_t kHeader = 7;  // "$2a$14$"
  constexpr std::size_t kBody = 53;   // 22 characters of salt, 31 of hash
  // The exact length of 60 is settled first, so the fixed positions read below all exist.
  if (text.size() != kHeader + kBody) return false;
  if (text[0] != '$' || text[1] != '2' || (text[2] != 'a' && text[2] != 'b' && text[2] != 'y')) return false;
  if (text[3] != '$' || text[6] != '$' || !isDigit(text[4]) || !isDigit(text[5])) return false;
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  // Both digits were checked above, so "$2a$14$" gives 1 * 10 + 4 = 14, while "03" and "32" are
  // refused.
  if (cost < 4 || cost > 31) return false;
  for (char c : text.substr(kHeader)) {
    if (!isBcryptChar(c)) return false;
  }
  return true;
}

std::vector<std::string> accessPolicyProblems(const AccessPolicies& policies) {
  std::vector<std::string> problems;
  for (const auto& [name, policy] : policies) {
    if (!isAccessPolicyName(name)) {
      problems.push_back(
          sprintf("access.%q: a policy name holds only a-z, 0-9, \"_\", \"+\", \".\" and \"-\"", name));
    }
    if (policy.Allow.empty() && policy.BasicAuth.empty()) {
      problems.push_back(sprintf("access.%s: neither allow nor basic_auth is set", name));
    }
    for (const auto& entry : policy.Allow) {
      if (!isIPv4Range(entry)) {
        problems.push_back(sprintf(
            "access.%s.allow: %q is no IPv4 address or CIDR range (a.b.c.d or a.b.c.d/n)", name, entry));
      }
    }
    for (const auto& [user, hash] : policy.BasicAuth) {
      if (user.empty() || user.find(':') != std::string::npos) {
        problems.push_back(sprintf("access.%s.basic_auth: user name %q is empty or holds \":\"", name, user));
      }
      // The hash itself never appears in a message: it is a secret's stand-in.
      if (!isBcryptHash(hash)) {
        problems.push_back(sprintf(
            "access.%s.basic_auth: the hash of user %q is no bcrypt hash ($2a$, $2b$ or $2y$, a cost, 53 "
            "characters, as caddy hash-password prints it)",
            name, user));
      }
    }
  }
  return problems;
}

}  // namespace tolvin
