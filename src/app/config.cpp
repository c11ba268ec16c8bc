/*
 * Turns the configuration file into a completed, checked record. Loading reads the text, decodes
 * it, fills in defaults and then tests the values, in that order, because the tests rely on absent
 * settings having been filled. The first failing test ends the load with an error naming the
 * setting, except that problems of the access policies are gathered into one message.
 */
#include "app/config.hpp"

#include <arpa/inet.h>

#include <boost/algorithm/string/join.hpp>

#include "common/files.hpp"
#include "engine/naming.hpp"

namespace tolvin {

namespace {

// Only length 0 counts as absent: a text of one space is kept.
void textDefault(std::string& field, std::string_view def) {
  if (field.empty()) field = def;
}

// Only 0 is replaced; -5 stays -5, which lets the range tests in parseConfig refuse it where they
// cover the field.
void intDefault(std::int64_t& field, std::int64_t def) {
  if (field == 0) field = def;
}

}  // namespace

// Running it twice changes nothing more, since no default used here is itself empty or 0. Node
// settings are not touched, so their tests must accept empty values where these are allowed.
void Config::applyDefaults() {
  textDefault(Caddy.ACMEURL, CaddyConfig::kDefaultACMEURL);
  textDefault(Caddy.CARoots, CaddyConfig::kDefaultCARoots);
  textDefault(Caddy.Listen, CaddyConfig::kDefaultListen);
  textDefault(Caddy.Restart, CaddyConfig::kDefaultRestart);
  intDefault(Caddy.ACMEAccounts, CaddyConfig::kDefaultACMEAccounts);
  intDefault(Caddy.NamesAtOnce, CaddyConfig::kDefaultNamesAtOnce);
  intDefault(Caddy.RestartSettleSeconds, CaddyConfig::kDefaultRestartSettleSeconds);

  textDefault(Dnsmasq.ConfDir, DnsmasqConfig::kDefaultConfDir);
  textDefault(Dnsmasq.CaddyFile, DnsmasqConfig::kDefaultCaddyFile);

  intDefault(HTTP.TimeoutSeconds, HTTPConfig::kDefaultTimeoutSeconds);

  textDefault(Proxmox.PortPrefix, ProxmoxConfig::kDefaultPortPrefix);
  textDefault(Proxmox.ProtoPrefix, ProxmoxConfig::kDefaultProtoPrefix);
  textDefault(Proxmox.NamePrefix, ProxmoxConfig::kDefaultNamePrefix);
  intDefault(Proxmox.VMIDBase, ProxmoxConfig::kDefaultVMIDBase);

  textDefault(Plugin.TCPDebugAddress, PluginConfig::kDefaultTCPDebugAddress);
  intDefault(Plugin.CertSettleSeconds, PluginConfig::kDefaultCertSettleSeconds);
  textDefault(Plugin.ConsoleAssets, PluginConfig::kDefaultConsoleAssets);
  // The default, 4 << 20, is 4194304 bytes.
  intDefault(Plugin.JournalMaxBytes, PluginConfig::kDefaultJournalMaxBytes);

  textDefault(Auto.Tag, AutoConfig::kDefaultTag);
  intDefault(Auto.IntervalSeconds, AutoConfig::kDefaultIntervalSeconds);
  intDefault(Auto.RemoveAfterSeconds, AutoConfig::kDefaultRemoveAfterSeconds);
  intDefault(Auto.MaxRemovals, AutoConfig::kDefaultMaxRemovals);
  intDefault(Auto.ResyncSeconds, AutoConfig::kDefaultResyncSeconds);
}

// Every failure returns an empty Config beside the error, so callers must test the error before
// using the record.
Result<Config> parseConfig(std::string_view text, AccessValidation access) {
  Config cfg;
  if (auto err = json::decode(text, cfg)) return {{}, err};
  // Must precede the tests below: a file without caddy.restart leaves "" there, which they would
  // refuse, and an absent acme_accounts is 0, below its minimum of 1.
  cfg.applyDefaults();
  if (cfg.Caddy.Restart != "always" && cfg.Caddy.Restart != "never") {
    return {{}, errorf("caddy.restart: unknown value %q (always or never)", cfg.Caddy.Restart)};
  }
  // Both ends are allowed: with a maximum of 64, 1 and 64 pass while 65 and -1 fail. A written 0
  // has already become the default.
  if (cfg.Caddy.ACMEAccounts < 1 || cfg.Caddy.ACMEAccounts > CaddyConfig::kMaxACMEAccounts) {
    return {{},
            errorf("caddy.acme_accounts: %d is not allowed (1 to %d)", cfg.Caddy.ACMEAccounts,
                   CaddyConfig::kMaxACMEAccounts)};
  }
  if (cfg.Caddy.NamesAtOnce < 1 || cfg.Caddy.NamesAtOnce > CaddyConfig::kMaxNamesAtOnce) {
    return {{},
            errorf("caddy.names_at_once: %d is not allowed (1 to %d)", cfg.Caddy.NamesAtOnce,
                   CaddyConfig::kMaxNamesAtOnce)};
  }
  if (cfg.Caddy.RestartSettleSeconds < 1 ||
      cfg.Caddy.RestartSettleSeconds > CaddyConfig::kMaxRestartSettleSeconds) {
    return {{},
            errorf("caddy.restart_settle_seconds: %d is not allowed (1 to %d)",
                   cfg.Caddy.RestartSettleSeconds, CaddyConfig::kMaxRestartSettleSeconds)};
  }
  if (cfg.Plugin.ConsoleAssets != "cdn" && cfg.Plugin.ConsoleAssets != "local") {
    return {{}, errorf("plugin.console_assets: unknown value %q (cdn or local)", cfg.Plugin.ConsoleAssets)};
  }
  // These share a lower bound and have no upper one. The key is kept beside the value for the
  // message, and the first offender in this order is reported.
  const std::pair<const char*, std::int64_t> counts[] = {
      {"auto.interval_seconds", cfg.Auto.IntervalSeconds},
      {"auto.remove_after_seconds", cfg.Auto.RemoveAfterSeconds},
      {"auto.max_removals", cfg.Auto.MaxRemovals},
      {"auto.resync_seconds", cfg.Auto.ResyncSeconds},
  };
  for (const auto& [key, value] : counts) {
    if (value < 1) return {{}, errorf("%s: %d is not allowed (1 or more)", key, value)};
  }
  // The map iterates in key order, so with several bad nodes the one whose key sorts first is
  // named. An empty name_scope passes.
  for (const auto& [key, node] : cfg.Nodes) {
    if (!node.NameScope.empty() && node.NameScope != "node" && node.NameScope != "entry") {
      return {{}, errorf("nodes.%s.name_scope: unknown value %q (node or entry)", key, node.NameScope)};
    }
    // Only the error matters here; the parsed network is dropped.
    if (auto [net, err] = parseGuestNetwork(node.Subnet); err) return {{}, errorf("nodes.%s.%v", key, err)};
    if (in_addr a{};
        !node.VirtualAddress.empty() && inet_pton(AF_INET, node.VirtualAddress.c_str(), &a) != 1) {
      return {{}, errorf("nodes.%s.virtual_address: %q is not an IPv4 address", key, node.VirtualAddress)};
    }
  }
  // With kLeaveToCheck the load succeeds despite unusable policies, so that caller has to examine
  // them itself.
  if (access == AccessValidation::kRefuse) {
    if (const auto problems = accessPolicyProblems(cfg.Access); !problems.empty()) {
      return {{}, errorf("access: %s", boost::algorithm::join(problems, "; "))};
    }
  }
  // The explicit move is needed because a local named inside a braced return value would otherwise
  // be copied.
  return {std::move(cfg), {}};
}

// Neither kind of error gets the path added here; callers that want it shown add it themselves.
Result<Config> loadConfig(const std::string& path, AccessValidation access) {
  auto [text, err] = readFile(path);
  if (err) return {{}, err};
  return parseConfig(text, access);
}

}  // namespace tolvin
