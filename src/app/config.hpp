#pragma once

// The service's configuration: one JSON file, read once at start and only read afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/access_policy.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// Each field's default sits beside it as a constant. `Config::applyDefaults` applies it to a text
// of length 0 or an integer of exactly 0, so an explicit "" or 0 in the file counts as absent; the
// field itself starts empty so that the two cases agree.

struct CaddyConfig {
  // The directory of the internal ACME authority. Its host is a deployment setting:
  // "acme.internal" is the name a deployment resolves to its authority, or overrides here.
  static constexpr std::string_view kDefaultACMEURL = "https://acme.internal:9000/acme/acme/directory";
  static constexpr std::string_view kDefaultCARoots = "/etc/caddy/root_ca.crt";
  static constexpr std::string_view kDefaultListen = ":443";
  // Whether a provisioning and a replay stop the node's Caddy for its supervision to start it
  // again: "always", or "never" (every other site of the node keeps its connections). Any other
  // value fails the load.
  static constexpr std::string_view kDefaultRestart = "always";
  // How many accounts at the internal ACME authority the TLS policies spread their orders over
  // (by VMID): Caddy paces the orders of each account to 10 per 10 s. 1 to kMaxACMEAccounts; any
  // other value fails the load.
  static constexpr std::int64_t kDefaultACMEAccounts = 1;
  static constexpr std::int64_t kMaxACMEAccounts = 64;
  // How many names that may need a certificate a node's Caddy is given at once, by automatic mode
  // (per pass; the next pass follows at once) and by a replay (each wave served before the next):
  // the internal authority refuses orders beyond what it sustains, and Caddy retries them only a
  // minute later. 1 to kMaxNamesAtOnce; any other value fails the load.
  static constexpr std::int64_t kDefaultNamesAtOnce = 20;
  static constexpr std::int64_t kMaxNamesAtOnce = 10000;
  // Caddy lets each account start 10 orders in any 10 s: a wave beyond 10 per account would wait
  // in Caddy, so a node's waves are at most this many names per account.
  static constexpr std::int64_t kOrdersAtOncePerAccount = 10;
  // With several Caddy instances of an entry under restart "always": after one instance's restart,
  // once it serves HTTPS again, how many seconds pass before the next one is stopped. It covers
  // keepalived's rise (deploy/keepalived-caddy.conf: 2 checks 1 s apart), so the restarted one can
  // take the floating address over again before the holder stops. 1 to kMaxRestartSettleSeconds.
  static constexpr std::int64_t kDefaultRestartSettleSeconds = 3;
  static constexpr std::int64_t kMaxRestartSettleSeconds = 300;

  std::string ACMEURL;
  std::string CARoots;
  std::string Listen;
  std::optional<bool> UpstreamInsecure;  // no default; unset reads as false
  std::string Restart;
  std::int64_t ACMEAccounts = 0;
  std::int64_t NamesAtOnce = 0;
  std::int64_t RestartSettleSeconds = 0;
};

struct DnsmasqConfig {
  static constexpr std::string_view kDefaultConfDir = "/etc/dnsmasq.d";
  static constexpr std::string_view kDefaultCaddyFile = "/etc/dnsmasq.d/caddy.conf";

  std::string ConfDir;
  std::string CaddyFile;
};

struct HTTPConfig {
  static constexpr std::int64_t kDefaultTimeoutSeconds = 10;

  std::int64_t TimeoutSeconds = 0;
};

struct ProxmoxConfig {
  static constexpr std::string_view kDefaultPortPrefix = "port-";
  static constexpr std::string_view kDefaultProtoPrefix = "proto-";
  static constexpr std::string_view kDefaultNamePrefix = "name-";
  static constexpr std::int64_t kDefaultVMIDBase = 98;

  std::string PortPrefix;
  std::string ProtoPrefix;
  std::string NamePrefix;
  std::int64_t VMIDBase = 0;
  std::optional<bool> InsecureSkipVerify;  // no default; unset reads as false
};

struct PluginConfig {
  // Loopback only: the debug listener has no access control of its own, so it faces the network
  // only when an address such as ":5000" is configured on purpose.
  static constexpr std::string_view kDefaultTCPDebugAddress = "127.0.0.1:5000";
  static constexpr std::int64_t kDefaultCertSettleSeconds = 2;
  // Where the console page loads its libraries from: "cdn" (the public CDN) or "local" (the
  // plug-in itself, for consoles without internet access). Any other value fails the load.
  static constexpr std::string_view kDefaultConsoleAssets = "cdn";
  // Past this size the operation journal moves to "<path>.1" (replacing it) and starts anew.
  static constexpr std::int64_t kDefaultJournalMaxBytes = 4 << 20;

  // "host:port" to listen on when no Unix socket is handed over. The key says "port" for
  // historical reasons; the value is a whole address.
  std::string TCPDebugAddress;
  std::int64_t CertSettleSeconds = 0;
  std::string ConsoleAssets;
  // The operation journal; empty (the default) puts "journal.jsonl" beside the state file.
  std::string JournalPath;
  std::int64_t JournalMaxBytes = 0;
};

// Automatic mode: publish, keep and remove guests by an opt-in tag. Integers must be 1 or more
// once the defaults are applied (0 counts as absent); any negative value fails the load.
struct AutoConfig {
  static constexpr std::string_view kDefaultTag = "publish";
  static constexpr std::int64_t kDefaultIntervalSeconds = 30;
  static constexpr std::int64_t kDefaultRemoveAfterSeconds = 300;
  static constexpr std::int64_t kDefaultMaxRemovals = 10;
  static constexpr std::int64_t kDefaultResyncSeconds = 600;

  std::optional<bool> Enabled;  // no default; unset reads as false
  std::string Tag;              // compared without case
  std::int64_t IntervalSeconds = 0;
  std::int64_t RemoveAfterSeconds = 0;
  std::int64_t MaxRemovals = 0;
  std::int64_t ResyncSeconds = 0;
};

struct Config {
  std::string QuenselURL;                   // no default
  std::string QuenselKey;                   // no default; QUENSEL_KEY takes its place when set
  std::string BaseDomain;                   // no default
  std::map<std::string, NodeConfig> Nodes;  // node key as written in the file -> settings; no default
  CaddyConfig Caddy;
  DnsmasqConfig Dnsmasq;
  HTTPConfig HTTP;
  ProxmoxConfig Proxmox;
  PluginConfig Plugin;
  AutoConfig Auto;
  // Policy name -> who may reach the routes of a guest tagged `access-<name>`; no default.
  AccessPolicies Access;

  // Completes the record in place, sections in the order caddy, dnsmasq, http, proxmox, plugin, auto.
  // Negative integers and blank texts count as set and stay as they are.
  void applyDefaults();
};

// Whether a load refuses access policies that cannot be used. The deployment check loads without,
// and reports each problem on a line of its own.
enum class AccessValidation { kRefuse, kLeaveToCheck };

// Decodes `text` (one JSON object; unknown members ignored, names matched exactly or else without
// regard to case, null = absent, wrong types fail) and applies the defaults. On failure the JSON
// reader's error, unchanged, the error naming a value outside its choices, or (kRefuse) one error
// "access: …" listing every problem accessPolicyProblems finds, separated by "; ".
Result<Config> parseConfig(std::string_view text, AccessValidation access = AccessValidation::kRefuse);

// Reads the whole file at `path` and parses it. On failure the file system's error, unchanged, or
// parseConfig's.
Result<Config> loadConfig(const std::string& path, AccessValidation access = AccessValidation::kRefuse);

namespace json {

template <>
struct Fields<NodeConfig> {
  static constexpr std::string_view name = "NodeConfig";
  static constexpr auto list = std::make_tuple(
      field("subnet", &NodeConfig::Subnet), field("caddy_url", &NodeConfig::CaddyURLs),
      field("pve_url", &NodeConfig::PveURLs), field("pve_token_id", &NodeConfig::PveTokenID),
      field("pve_secret", &NodeConfig::PveSecret), field("name_scope", &NodeConfig::NameScope),
      field("vmid_base", &NodeConfig::VMIDBase), field("virtual_address", &NodeConfig::VirtualAddress));
};

template <>
struct Fields<CaddyConfig> {
  static constexpr std::string_view name = "CaddyConfig";
  static constexpr auto list = std::make_tuple(
      field("acme_url", &CaddyConfig::ACMEURL), field("ca_roots", &CaddyConfig::CARoots),
      field("listen", &CaddyConfig::Listen), field("upstream_insecure", &CaddyConfig::UpstreamInsecure),
      field("restart", &CaddyConfig::Restart), field("acme_accounts", &CaddyConfig::ACMEAccounts),
      field("names_at_once", &CaddyConfig::NamesAtOnce),
      field("restart_settle_seconds", &CaddyConfig::RestartSettleSeconds));
};

template <>
struct Fields<DnsmasqConfig> {
  static constexpr std::string_view name = "DnsmasqConfig";
  static constexpr auto list = std::make_tuple(field("conf_dir", &DnsmasqConfig::ConfDir),
                                               field("caddy_file", &DnsmasqConfig::CaddyFile));
};

template <>
struct Fields<HTTPConfig> {
  static constexpr std::string_view name = "HTTPConfig";
  static constexpr auto list = std::make_tuple(field("timeout_seconds", &HTTPConfig::TimeoutSeconds));
};

template <>
struct Fields<ProxmoxConfig> {
  static constexpr std::string_view name = "ProxmoxConfig";
  static constexpr auto list = std::make_tuple(
      field("port_prefix", &ProxmoxConfig::PortPrefix), field("proto_prefix", &ProxmoxConfig::ProtoPrefix),
      field("name_prefix", &ProxmoxConfig::NamePrefix), field("vmid_base", &ProxmoxConfig::VMIDBase),
      field("insecure_skip_verify", &ProxmoxConfig::InsecureSkipVerify));
};

template <>
struct Fields<PluginConfig> {
  static constexpr std::string_view name = "PluginConfig";
  static constexpr auto list = std::make_tuple(field("tcp_debug_port", &PluginConfig::TCPDebugAddress),
                                               field("cert_settle_seconds", &PluginConfig::CertSettleSeconds),
                                               field("console_assets", &PluginConfig::ConsoleAssets),
                                               field("journal_path", &PluginConfig::JournalPath),
                                               field("journal_max_bytes", &PluginConfig::JournalMaxBytes));
};

template <>
struct Fields<AutoConfig> {
  static constexpr std::string_view name = "AutoConfig";
  static constexpr auto list = std::make_tuple(
      field("enabled", &AutoConfig::Enabled), field("tag", &AutoConfig::Tag),
      field("interval_seconds", &AutoConfig::IntervalSeconds),
      field("remove_after_seconds", &AutoConfig::RemoveAfterSeconds),
      field("max_removals", &AutoConfig::MaxRemovals), field("resync_seconds", &AutoConfig::ResyncSeconds));
};

template <>
struct Fields<AccessPolicy> {
  static constexpr std::string_view name = "AccessPolicy";
  static constexpr auto list =
      std::make_tuple(field("allow", &AccessPolicy::Allow), field("basic_auth", &AccessPolicy::BasicAuth));
};

template <>
struct Fields<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto list = std::make_tuple(
      field("quensel_url", &Config::QuenselURL), field("quensel_key", &Config::QuenselKey),
      field("base_domain", &Config::BaseDomain), field("nodes", &Config::Nodes),
      field("caddy", &Config::Caddy), field("dnsmasq", &Config::Dnsmasq), field("http", &Config::HTTP),
      field("proxmox", &Config::Proxmox), field("plugin", &Config::Plugin), field("auto", &Config::Auto),
      field("access", &Config::Access));
};

}  // namespace json

}  // namespace tolvin
