/*
 * Feeds JSON text to parseConfig, and files in a temporary directory to loadConfig, then checks
 * the resulting Config or the exact error text. mustParse serves inputs that should load; cases
 * that should fail call the parser themselves and look at err. Together the cases fix an order of
 * work: a wrong JSON type is reported first, then empty or zero members take their defaults, and
 * only the completed values are held against ranges and choices. Table-driven tests set
 * SCOPED_TRACE inside their loops so that a failure names the input that caused it.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "server/server_fixture.hpp"

namespace tolvin {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
// returns a value. After a parse error the caller therefore carries on with whatever cfg holds, so
// the first reported failure is the one to read.
Config mustParse(const std::string& text) {
  auto [cfg, err] = parseConfig(text);
  EXPECT_FALSE(err) << err.text();
  return cfg;
}

TEST(ConfigTest, EmptyObjectYieldsEveryDefault) {
  Config c = mustParse("{}");
  EXPECT_EQ(c.QuenselURL, "");
  EXPECT_EQ(c.QuenselKey, "");
  EXPECT_EQ(c.BaseDomain, "");
  EXPECT_TRUE(c.Nodes.empty());
  EXPECT_EQ(c.Caddy.ACMEURL, "https://acme.internal:9000/acme/acme/directory");
  EXPECT_EQ(c.Caddy.CARoots, "/etc/caddy/root_ca.crt");
  EXPECT_EQ(c.Caddy.Listen, ":443");
  // Unset has to stay distinguishable from false here, so the check is on has_value() and not on
  // the value.
  EXPECT_FALSE(c.Caddy.UpstreamInsecure.has_value());
  EXPECT_EQ(c.Dnsmasq.ConfDir, "/etc/dnsmasq.d");
  EXPECT_EQ(c.Dnsmasq.CaddyFile, "/etc/dnsmasq.d/caddy.conf");
  EXPECT_EQ(c.HTTP.TimeoutSeconds, 10);
  EXPECT_EQ(c.Proxmox.PortPrefix, "port-");
  EXPECT_EQ(c.Proxmox.ProtoPrefix, "proto-");
  EXPECT_EQ(c.Proxmox.NamePrefix, "name-");
  EXPECT_EQ(c.Proxmox.VMIDBase, 98);
  EXPECT_FALSE(c.Proxmox.InsecureSkipVerify.has_value());
  // Loopback by default: the debug listener faces the network only when configured to.
  EXPECT_EQ(c.Plugin.TCPDebugAddress, "127.0.0.1:5000");
  EXPECT_EQ(c.Plugin.CertSettleSeconds, 2);
  EXPECT_EQ(c.Plugin.ConsoleAssets, "cdn");
  EXPECT_EQ(c.Plugin.JournalPath, "");
  // 4 << 20 is 4 * 1,048,576 = 4,194,304 bytes.
  EXPECT_EQ(c.Plugin.JournalMaxBytes, 4 << 20);
  EXPECT_EQ(c.Caddy.Restart, "always");
}

// A written 0 or "" ends up the same as a missing member, so neither can be configured where a
// default exists: cert_settle_seconds 0 becomes 2. Other unusual values pass through untouched: -1
// stays -1, and a listen address of one space stays one space.
TEST(ConfigTest, DefaultsReplaceOnlyEmptyTextAndZero) {
  struct Case {
    std::string json;
    // Each case brings its own assertions because the cases look at different members, and some
    // also call journalPath.
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"http":{"timeout_seconds":0}})", [](const Config& c) { EXPECT_EQ(c.HTTP.TimeoutSeconds, 10); }},
      {R"({"http":{"timeout_seconds":3}})", [](const Config& c) { EXPECT_EQ(c.HTTP.TimeoutSeconds, 3); }},
      {R"({"proxmox":{"vmid_base":0}})", [](const Config& c) { EXPECT_EQ(c.Proxmox.VMIDBase, 98); }},
      {R"({"proxmox":{"vmid_base":-5}})", [](const Config& c) { EXPECT_EQ(c.Proxmox.VMIDBase, -5); }},
      {R"({"plugin":{"cert_settle_seconds":-1}})",
       [](const Config& c) { EXPECT_EQ(c.Plugin.CertSettleSeconds, -1); }},
      {R"({"plugin":{"cert_settle_seconds":0}})",
       [](const Config& c) { EXPECT_EQ(c.Plugin.CertSettleSeconds, 2); }},
      {R"({"plugin":{"tcp_debug_port":""}})",
       [](const Config& c) { EXPECT_EQ(c.Plugin.TCPDebugAddress, "127.0.0.1:5000"); }},
      {R"({"plugin":{"tcp_debug_port":":5000"}})",
       [](const Config& c) { EXPECT_EQ(c.Plugin.TCPDebugAddress, ":5000"); }},
      {R"({"caddy":{"listen":" "}})", [](const Config& c) { EXPECT_EQ(c.Caddy.Listen, " "); }},
      {R"({"plugin":{"console_assets":""}})",
       [](const Config& c) { EXPECT_EQ(c.Plugin.ConsoleAssets, "cdn"); }},
      {R"({"plugin":{"console_assets":"local"}})",
       [](const Config& c) { EXPECT_EQ(c.Plugin.ConsoleAssets, "local"); }},
      {R"({"caddy":{"restart":""}})", [](const Config& c) { EXPECT_EQ(c.Caddy.Restart, "always"); }},
      {R"({"plugin":{"journal_path":"/var/log/tolvin.jsonl","journal_max_bytes":1000}})",
       [](const Config& c) {
         EXPECT_EQ(c.Plugin.JournalPath, "/var/log/tolvin.jsonl");
         EXPECT_EQ(c.Plugin.JournalMaxBytes, 1000);
         // A configured journal path is returned as it stands; the state file's path has no
         // influence on it.
         EXPECT_EQ(journalPath(c, "/var/lib/tolvin/routes.json"), "/var/log/tolvin.jsonl");
       }},
      {R"({"plugin":{"journal_max_bytes":0}})",
       [](const Config& c) {
         EXPECT_EQ(c.Plugin.JournalMaxBytes, 4 << 20);
         // Without a journal path the journal goes beside the state file: the directory of
         // /var/lib/tolvin/routes.json is kept and the file name becomes journal.jsonl.
         EXPECT_EQ(journalPath(c, "/var/lib/tolvin/routes.json"), "/var/lib/tolvin/journal.jsonl");
         // A state file without a directory part must give a bare relative name, with no leading
         // slash that would move the journal to the root directory.
         EXPECT_EQ(journalPath(c, "routes.json"), "journal.jsonl");
       }},
      {R"({"caddy":{"restart":"never"}})", [](const Config& c) { EXPECT_EQ(c.Caddy.Restart, "never"); }},
      {R"({"caddy":{"acme_url":"https://ca.lan:9000/acme/acme/directory"}})",
       [](const Config& c) { EXPECT_EQ(c.Caddy.ACMEURL, "https://ca.lan:9000/acme/acme/directory"); }},
      {R"({"dnsmasq":{"conf_dir":"","caddy_file":"/x.conf"}})",
       [](const Config& c) {
         // The two members are completed independently: the empty conf_dir gets its default while
         // the caddy_file beside it keeps its own value.
         EXPECT_EQ(c.Dnsmasq.ConfDir, "/etc/dnsmasq.d");
         EXPECT_EQ(c.Dnsmasq.CaddyFile, "/x.conf");
       }},
      {R"({"proxmox":{"port_prefix":"","proto_prefix":"p:","name_prefix":null}})",
       [](const Config& c) {
         // One section mixes the three situations: an empty text and a null both fall back to the
         // default, and a set text between them is kept.
         EXPECT_EQ(c.Proxmox.PortPrefix, "port-");
         EXPECT_EQ(c.Proxmox.ProtoPrefix, "p:");
         EXPECT_EQ(c.Proxmox.NamePrefix, "name-");
       }},
      {R"({"quensel_url":"","quensel_key":"","base_domain":""})",
       [](const Config& c) {
         // These three have no default, so an empty text stays empty instead of being replaced.
         EXPECT_EQ(c.QuenselURL, "");
         EXPECT_EQ(c.QuenselKey, "");
         EXPECT_EQ(c.BaseDomain, "");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    tc.check(mustParse(tc.json));
  }
}

// Unset, true and false must remain apart after loading. A null leaves the member unset, whether
// it stands at the member itself or in place of the whole section.
TEST(ConfigTest, OptionalBooleansAreThreeValued) {
  struct Case {
    std::string json;
    std::optional<bool> upstream, skipVerify;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"caddy":{"upstream_insecure":true},"proxmox":{"insecure_skip_verify":true}})", true, true},
      {R"({"caddy":{"upstream_insecure":false},"proxmox":{"insecure_skip_verify":false}})", false, false},
      {R"({"caddy":{"upstream_insecure":null},"proxmox":{"insecure_skip_verify":null}})", std::nullopt,
       std::nullopt},
      {R"({"caddy":null,"proxmox":null})", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    Config c = mustParse(tc.json);
    // Compares the optionals themselves: std::nullopt equals only std::nullopt, so a member
    // wrongly set to false would fail here although value_or(false) would hide it.
    EXPECT_EQ(c.Caddy.UpstreamInsecure, tc.upstream);
    EXPECT_EQ(c.Proxmox.InsecureSkipVerify, tc.skipVerify);
    // The defaults pass leaves them alone; unset reads as false.
    EXPECT_EQ(c.Caddy.UpstreamInsecure.value_or(false), tc.upstream.value_or(false));
  }
}

// The values differ from the defaults, so a member that was not decoded cannot pass by accident.
// Texts are not normalised: the URL keeps both trailing slashes, the domain its leading dot and
// the node name PVE1 its capitals.
TEST(ConfigTest, DecodesEveryMemberWithNodesKeptAsWritten) {
  Config c = mustParse(R"({
    "quensel_url": "http://127.0.0.1:8080//", "quensel_key": "k", "base_domain": ".lab.example",
    "nodes": {
      "PVE1": {"subnet": "10.0.1", "caddy_url": "http://10.0.1.2:2019", "pve_url": "https://10.0.1.1:8006/api2/json",
               "pve_token_id": "root@pam!t", "pve_secret": "s1"},
      "pve2": {"subnet": "10.0.2"}
    },
    "caddy": {"acme_url": "https://a:9000/acme/acme/directory", "ca_roots": "/r.crt", "listen": ":8443"},
    "dnsmasq": {"conf_dir": "/d", "caddy_file": "/d/c.conf"},
    "http": {"timeout_seconds": 7},
    "proxmox": {"port_prefix": "P", "proto_prefix": "Q", "name_prefix": "N", "vmid_base": 100},
    "plugin": {"tcp_debug_port": "[::1]:5001", "cert_settle_seconds": 4}
  })");
  EXPECT_EQ(c.QuenselURL, "http://127.0.0.1:8080//");
  EXPECT_EQ(c.QuenselKey, "k");
  EXPECT_EQ(c.BaseDomain, ".lab.example");
  ASSERT_EQ(c.Nodes.size(), 2u);
  // Compares the entry as a whole, so the initialiser follows the field order of NodeConfig:
  // subnet, Caddy URL, API URL, token id, secret. A new field placed among these shifts the values
  // after it.
  EXPECT_EQ(c.Nodes.at("PVE1"), (NodeConfig{"10.0.1", "http://10.0.1.2:2019",
                                            "https://10.0.1.1:8006/api2/json", "root@pam!t", "s1"}));
  // A node that gives only its subnet keeps the other four texts empty; no defaults are filled in
  // for them.
  EXPECT_EQ(c.Nodes.at("pve2"), (NodeConfig{"10.0.2", "", "", "", ""}));
  EXPECT_EQ(c.Caddy.CARoots, "/r.crt");
  EXPECT_EQ(c.Caddy.Listen, ":8443");
  EXPECT_EQ(c.Dnsmasq.CaddyFile, "/d/c.conf");
  EXPECT_EQ(c.HTTP.TimeoutSeconds, 7);
  EXPECT_EQ(c.Proxmox.VMIDBase, 100);
  EXPECT_EQ(c.Plugin.TCPDebugAddress, "[::1]:5001");
  EXPECT_EQ(c.Plugin.CertSettleSeconds, 4);
}

// Case is ignored at each level: the section (NODES), a member inside it (TIMEOUT_SECONDS) and a
// member of a node (SUBNET). Unknown members may hold arrays or nested objects and still must not
// disturb the members around them.
TEST(ConfigTest, NamesMatchWithoutRegardToCaseAndUnknownMembersAreIgnored) {
  Config c = mustParse(R"({
    "NODES": {"n1": {"SUBNET": "10.1.1", "extra": [1, 2]}},
    "Plugin": {"Tcp_Debug_Port": "127.0.0.1:6000", "unknown": {"deep": true}},
    "HTTP": {"TIMEOUT_SECONDS": 5},
    "something_else": [1, "two", {"three": 3}]
  })");
  ASSERT_EQ(c.Nodes.count("n1"), 1u);
  EXPECT_EQ(c.Nodes.at("n1").Subnet, "10.1.1");
  EXPECT_EQ(c.Plugin.TCPDebugAddress, "127.0.0.1:6000");
  EXPECT_EQ(c.HTTP.TimeoutSeconds, 5);
}

// Covers blank and truncated text, valid JSON whose top level is no object, members of the wrong
// type, and a second value after the first. Nothing is converted: "10" is no number and 2.5 is not
// rounded to an integer.
TEST(ConfigTest, WrongTypesAndBrokenJsonFailTheLoad) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "not json",
      "{",
      "[]",
      "5",
      R"({"http":{"timeout_seconds":"10"}})",
      R"({"http":{"timeout_seconds":2.5}})",
      R"({"nodes":[]})",
      R"({"nodes":{"a":"10.0.0"}})",
      R"({"caddy":{"upstream_insecure":"true"}})",
      R"({"plugin":"x"})",
      R"({"quensel_url":5})",
      R"({} {})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto [cfg, err] = parseConfig(text);
    EXPECT_TRUE(err);
    // The error has to carry a text as well, since that text is what ends up in the log.
    EXPECT_FALSE(err.text().empty());
  }
}

// Choices are compared exactly. Each refused value is tried on both keys, and the message has to
// name the dotted member, quote the value and list the accepted words.
TEST(ConfigTest, ChoicesOutsideTheirValuesFailTheLoad) {
  struct Key {
    std::string section, member, choices;
  };
  for (const Key& k :
       {Key{"plugin", "console_assets", "cdn or local"}, Key{"caddy", "restart", "always or never"}}) {
    // LOCAL and Never differ from an accepted word only in case, " always" and "cdn\n" only in
    // white space, so neither folding case nor trimming may creep into the comparison.
    for (const std::string value : {"LOCAL", "Never", " always", "offline", "cdn\n"}) {
      SCOPED_TRACE(k.member + " " + value);
      // json::encode is needed for "cdn\n": a raw line break inside a JSON string would be a
      // syntax error and the choice check would never be reached.
      auto [cfg, err] =
          parseConfig("{\"" + k.section + "\":{\"" + k.member + "\":" + json::encode(value) + "}}");
      EXPECT_EQ(err.text(),
                k.section + "." + k.member + ": unknown value " + quote(value) + " (" + k.choices + ")");
    }
    auto [cfg, err] = parseConfig("{\"" + k.section + "\":{\"" + k.member + "\":true}}");
    // A value of the wrong type fails while decoding, with the decoder's message, before any
    // choice is looked at.
    EXPECT_EQ(err.text(),
              "json: cannot unmarshal bool into field " + k.section + "." + k.member + " of type string");
  }
}

// Shows that defaults come before the range check: acme_accounts 0 lies outside 1 to 64 yet loads
// as 1. For the same reason want can use 0 as its mark for failure, as no successful load yields
// 0. Both ends of a range are tried, such as 64 accepted and 65 refused.
TEST(ConfigTest, ACMEAccountsAndNamesAtOnceWithinTheirRanges) {
  struct Case {
    std::string key, value;
    std::int64_t want;  // 0: the load fails
    std::string range;
  } cases[] = {
      {"acme_accounts", "null", 1, ""},
      {"acme_accounts", "0", 1, ""},
      {"acme_accounts", "8", 8, ""},
      {"acme_accounts", "64", 64, ""},
      {"acme_accounts", "65", 0, "1 to 64"},
      {"acme_accounts", "-1", 0, "1 to 64"},
      {"names_at_once", "null", 20, ""},
      {"names_at_once", "1", 1, ""},
      {"names_at_once", "10000", 10000, ""},
      {"names_at_once", "10001", 0, "1 to 10000"},
      {"names_at_once", "-5", 0, "1 to 10000"},
      {"restart_settle_seconds", "null", 3, ""},
      {"restart_settle_seconds", "300", 300, ""},
      {"restart_settle_seconds", "301", 0, "1 to 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    // The value is pasted in without quotes, so null and -1 reach the parser as JSON tokens and
    // not as strings.
    auto [cfg, err] = parseConfig(R"({"caddy":{")" + c.key + R"(":)" + c.value + "}}");
    if (c.want == 0) {
      EXPECT_EQ(err.text(), "caddy." + c.key + ": " + c.value + " is not allowed (" + c.range + ")");
    } else {
      ASSERT_FALSE(err) << err.text();
      // Any key other than the first two falls through to RestartSettleSeconds, so a row with a
      // new key needs its own branch here.
      EXPECT_EQ(c.key == "acme_accounts"   ? cfg.Caddy.ACMEAccounts
                : c.key == "names_at_once" ? cfg.Caddy.NamesAtOnce
                                           : cfg.Caddy.RestartSettleSeconds,
                c.want);
    }
  }
  // A number in quotes is a type error naming the full member path, not a range error.
  EXPECT_EQ(parseConfig(R"({"caddy":{"acme_accounts":"8"}})").err.text(),
            "json: cannot unmarshal string into field caddy.acme_accounts of type int64");
}

// A cluster entry's settings: name_scope is one of two words, a CIDR subnet must name its network.
TEST(ConfigTest, ClusterEntrySettings) {
  auto [cfg, err] =
      parseConfig(R"({"nodes":{"lab":{"subnet":"10.20.28.0/22","name_scope":"entry","vmid_base":1000}}})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cfg.Nodes.at("lab").NameScope, "entry");
  EXPECT_EQ(cfg.Nodes.at("lab").VMIDBase, 1000);
  // One API address as a text, a cluster's as an array.
  EXPECT_EQ(mustParse(R"({"nodes":{"lab":{"pve_url":"https://a/api2/json"}}})").Nodes.at("lab").PveURLs.items,
            std::vector<std::string>{"https://a/api2/json"});
  // The order of the array is kept, and the single text above gives a list of one, so code that
  // reads PveURLs needs to handle only a list.
  EXPECT_EQ(mustParse(R"({"nodes":{"lab":{"pve_url":["https://a/api2/json","https://b/api2/json"]}}})")
                .Nodes.at("lab")
                .PveURLs.items,
            (std::vector<std::string>{"https://a/api2/json", "https://b/api2/json"}));
  const std::pair<std::string, std::string> refused[] = {
      {R"({"nodes":{"lab":{"pve_url":["https://a/api2/json",8006]}}})",
       "json: cannot unmarshal number into field nodes.lab.pve_url of type string"},
      {R"({"nodes":{"lab":{"pve_url":{"url":"https://a"}}}})",
       "json: cannot unmarshal object into field nodes.lab.pve_url of type array"},
      {R"({"nodes":{"lab":{"subnet":"10.20.30","name_scope":"cluster"}}})",
       "nodes.lab.name_scope: unknown value \"cluster\" (node or entry)"},
      {R"({"nodes":{"lab":{"subnet":"10.20.30","virtual_address":"10.20.30"}}})",
       "nodes.lab.virtual_address: \"10.20.30\" is not an IPv4 address"},
      {R"({"nodes":{"lab":{"subnet":"10.20.29.0/22"}}})",
       "nodes.lab.subnet \"10.20.29.0/22\": 10.20.29.0 is not the first address of its network "
       "(10.20.28.0/22)"},
      {R"({"nodes":{"lab":{"subnet":"10.20.0.0/8"}}})",
       "nodes.lab.subnet \"10.20.0.0/8\": expected a.b.c.d/p with a prefix of 16 to 24"},
  };
  for (const auto& [text, want] : refused) EXPECT_EQ(parseConfig(text).err.text(), want);
}

// As `caddy hash-password --plaintext 'open sesame'` (Caddy 2.6.2) printed it.
constexpr const char* kHash = "$2a$14$L6lUUA2jm.AsPy6J5hp4Vets1O3BQlI7FTMrg.a5oiDzF6KZDmesG";

TEST(ConfigTest, AccessPoliciesAreReadAsWritten) {
  // The text is joined from raw strings around kHash, whose $ and . characters need no JSON
  // escaping.
  Config cfg = mustParse(std::string(R"({"access": {"office": {"allow": ["10.0.0.0/24", "10.9.9.9"]},)") +
                         R"("admins": {"allow": ["10.0.0.7"], "basic_auth": {"bob": ")" + kHash +
                         R"(", "al": ")" + kHash + R"("}}}})");
  // Each policy is the allow list followed by the users with their hashes. The JSON names bob
  // before al and the expectation lists them the other way round, so the written order must not
  // matter.
  AccessPolicies want;
  want["office"] = {{"10.0.0.0/24", "10.9.9.9"}, {}};
  want["admins"] = {{"10.0.0.7"}, {{"al", kHash}, {"bob", kHash}}};
  EXPECT_EQ(cfg.Access, want);
  EXPECT_EQ(mustParse("{}").Access, AccessPolicies{});
}

// Three policies are each wrong in a different way, and one load has to report all of them, joined
// by "; ". The report goes by policy name: none comes before office although office is written
// first.
TEST(ConfigTest, UnusableAccessPoliciesFailTheLoadWithEveryProblemAndNoHash) {
  const std::string text = R"({"access": {"office": {"allow": ["10.0.0.0/33"]}, "none": {},)"
                           R"("pw": {"basic_auth": {"bob": "hunter2-in-clear"}}}})";
  auto [cfg, err] = parseConfig(text);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.text().starts_with("access: access.none: neither allow nor basic_auth is set; access.office.allow: "
                             "\"10.0.0.0/33\" is no IPv4 address"))
      << err.text();
  EXPECT_NE(err.text().find("; access.pw.basic_auth: the hash of user \"bob\" is no bcrypt hash"),
            std::string::npos)
      << err.text();
  // The refused value may be a password typed in clear, and load errors are written to the log, so
  // the message names the user but must not repeat the value.
  EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();

  // The deployment check loads what it then reports line by line.
  auto [forCheck, checkErr] = parseConfig(text, AccessValidation::kLeaveToCheck);
  // With kLeaveToCheck the same text loads, and all three faulty policies stay in the result for
  // the check to report on.
  ASSERT_FALSE(checkErr) << checkErr.text();
  EXPECT_EQ(forCheck.Access.size(), 3u);
  // allow needs an array even for one address, unlike pve_url, which also takes a single text.
  auto [wrongType, typeErr] = parseConfig(R"({"access": {"a": {"allow": "10.0.0.1"}}})");
  EXPECT_TRUE(typeErr);
}

// The two failures come from different steps: a missing file already fails on open, whereas a
// directory can be opened for reading and fails only on read. The prefix of the message tells
// which step it was.
TEST(ConfigTest, LoadReportsTheFileSystemErrorUnchanged) {
  testing::TempDir dir;
  auto [c1, missing] = loadConfig(dir.file("absent.json"));
  EXPECT_EQ(missing.text(), "open " + dir.file("absent.json") + ": No such file or directory");
  auto [c2, isDir] = loadConfig(dir.path());
  EXPECT_EQ(isDir.text(), "read " + dir.path() + ": Is a directory");
}

TEST(ConfigTest, LoadReadsAndCompletesTheFile) {
  testing::TempDir dir;
  auto path = dir.write("config.json", R"({"base_domain": ".x", "http": {"timeout_seconds": 0}})");
  auto [cfg, err] = loadConfig(path);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(cfg.BaseDomain, ".x");
  // The file says 0, so 10 shows that loadConfig applies the same defaults as parseConfig.
  EXPECT_EQ(cfg.HTTP.TimeoutSeconds, 10);
  auto [bad, badErr] = loadConfig(dir.write("bad.json", R"({"http": {"timeout_seconds": "x"}})"));
  EXPECT_TRUE(badErr);
}

}  // namespace
}  // namespace tolvin

namespace tolvin {
namespace {

// mustParse is still in reach here, because an unnamed namespace opened again in the same
// translation unit is the same namespace.
TEST(ConfigTest, AutoSectionDefaultsAndLimits) {
  Config c = mustParse("{}");
  EXPECT_FALSE(c.Auto.Enabled.value_or(false));
  EXPECT_EQ(c.Auto.Tag, "publish");
  EXPECT_EQ(c.Auto.IntervalSeconds, 30);
  EXPECT_EQ(c.Auto.RemoveAfterSeconds, 300);
  EXPECT_EQ(c.Auto.MaxRemovals, 10);
  EXPECT_EQ(c.Auto.ResyncSeconds, 600);

  // The assignment replaces the earlier result completely. Each value differs from its default,
  // and the tag keeps its capital letter.
  c = mustParse(R"({"auto":{"enabled":true,"tag":"Tolvin","interval_seconds":5,"remove_after_seconds":60,
                            "max_removals":2,"resync_seconds":120}})");
  EXPECT_TRUE(c.Auto.Enabled.value_or(false));
  EXPECT_EQ(c.Auto.Tag, "Tolvin");
  EXPECT_EQ(c.Auto.IntervalSeconds, 5);
  EXPECT_EQ(c.Auto.RemoveAfterSeconds, 60);
  EXPECT_EQ(c.Auto.MaxRemovals, 2);
  EXPECT_EQ(c.Auto.ResyncSeconds, 120);

  // A negative number is refused for these members, whereas cert_settle_seconds accepts -1. Zero
  // is not tried, since a zero is what a default replaces.
  for (const std::string key :
       {"interval_seconds", "remove_after_seconds", "max_removals", "resync_seconds"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(parseConfig(R"({"auto":{")" + key + R"(":-1}})").err.text(),
              "auto." + key + ": -1 is not allowed (1 or more)");
  }
}

}  // namespace
}  // namespace tolvin
