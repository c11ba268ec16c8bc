/*
 * Runs the command line in process through runCommandLine, with string streams for standard output
 * and standard error, and checks the exit status together with the text on each stream. The
 * configuration and state paths are passed in the environment, by guards that must still be in
 * scope when the command runs. In these cases 0 means success, 1 a failed check or listing, and 2
 * a bad argument or a configuration that cannot be loaded.
 */
#include "app/command_line.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/version.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace tolvin {
namespace {

TEST(CommandLineTest, AnswersEveryCommandButTheService) {
  const std::string usage(kUsage);
  const std::string version = "tolvin " + std::string(kVersion) + "\n";
  struct Case {
    // The views point at string literals, so they stay valid as long as the table is used.
    std::vector<std::string_view> args;
    int status;
    std::string out;
    std::string err;
  };
  // A bad argument leaves the output empty and puts one error line and the usage on the error
  // stream. The first argument not recognized is named: "check --json -v" accepts --json and
  // reports '-v'. "--version extra" prints no version at all.
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"check", "--config", "x.json"}, 2, "", "tolvin: check: unrecognized argument '--config'\n" + usage},
      {{"check", "--json", "-v"}, 2, "", "tolvin: check: unrecognized argument '-v'\n" + usage},
      {{"--bogus"}, 2, "", "tolvin: unrecognized argument '--bogus'\n" + usage},
      {{"serve"}, 2, "", "tolvin: unrecognized argument 'serve'\n" + usage},
      {{"--version", "extra"}, 2, "", "tolvin: unrecognized argument 'extra'\n" + usage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.args.front()));
    std::ostringstream out, err;
    EXPECT_EQ(runCommandLine(tc.args, out, err), tc.status);
    EXPECT_EQ(out.str(), tc.out);
    EXPECT_EQ(err.str(), tc.err);
  }
}

TEST(CommandLineTest, CheckExitsTwoWhenTheConfigurationCannotBeLoaded) {
  testing::TempDir dir;
  // Empty content means that no file is written. The other file is valid JSON, but its "nodes" is
  // a number.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"missing.json", ""}, {"bad.json", R"({"nodes": 5})"}}) {
    SCOPED_TRACE(name);
    const std::string path = content.empty() ? dir.file(name) : dir.write(name, content);
    testing::EnvGuard config("CONFIG_PATH", path);
    std::ostringstream out, err;
    EXPECT_EQ(runCommandLine(std::vector<std::string_view>{"check"}, out, err), 2);
    EXPECT_TRUE(out.str().starts_with("-  config  fail  cause: " + path + ": ")) << out.str();
    EXPECT_NE(out.str().find("fix: The error names the member"), std::string::npos);
    // `check` reports a configuration it cannot load as a failed check on the output; `plan`
    // writes it to the error stream.
    EXPECT_EQ(err.str(), "");

    std::ostringstream jsonOut, jsonErr;
    EXPECT_EQ(runCommandLine(std::vector<std::string_view>{"check", "--json"}, jsonOut, jsonErr), 2);
    EXPECT_TRUE(
        jsonOut.str().starts_with(R"({"ok":false,"checks":[{"node":"-","check":"config","status":"fail",)"))
        << jsonOut.str();
    EXPECT_TRUE(jsonOut.str().ends_with("\"drift\":[]}\n"));
  }
}

// The host API is a loopback listener that never answers, and no node is configured (a node's
// published names would be looked up through this machine's resolver): the check fails within the
// time limit and says so as JSON.
TEST(CommandLineTest, CheckExitsOneWhenACheckFails) {
  testing::TempDir dir;
  // Nothing calls accept: the kernel completes the connection from the listen backlog, so the
  // client connects and then waits for an answer until its timeout.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  // The port was left at 0, so bind picked a free one; this reads it back for the URL below.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The one-second timeout keeps the wait for the silent host short. roots.pem is never written,
  // which makes the ca.roots check fail.
  const std::string config =
      dir.write("config.json", R"({"quensel_url":"http://127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) +
                                   R"(","base_domain":".lan","caddy":{"ca_roots":")" + dir.file("roots.pem") +
                                   R"("},"http":{"timeout_seconds":1}})");
  testing::EnvGuard configPath("CONFIG_PATH", config);
  testing::EnvGuard statePath("STATE_FILE", dir.file("state/routes.json"));
  std::ostringstream out, err;
  EXPECT_EQ(runCommandLine(std::vector<std::string_view>{"check", "--json"}, out, err), 1);
  ::close(silent);
  auto [report, parseErr] = json::parse(out.str());
  ASSERT_FALSE(parseErr) << out.str();
  EXPECT_EQ(report.at("ok"), false);
  // Reduces each check to its node, name and status, so that the comparison covers their order but
  // not the wording of causes and fixes.
  std::vector<std::string> lines;
  for (const auto& c : report.at("checks").as_array()) {
    lines.push_back(std::string(c.at("node").as_string()) + " " + std::string(c.at("check").as_string()) +
                    " " + std::string(c.at("status").as_string()));
  }
  // Root passes every permission test, so the state directory's check only warns then.
  const std::string state = ::geteuid() == 0 ? "- state warn" : "- state ok";
  // The config check fails here too, yet the status is 1 and not 2, because the file could be
  // loaded and the other checks ran.
  EXPECT_EQ(lines, (std::vector<std::string>{"- config fail", state, "- host fail", "- ca.roots fail"}));
  EXPECT_NE(out.str().find("quensel connection error: "), std::string::npos);
}

}  // namespace
}  // namespace tolvin

namespace tolvin {
namespace {

TEST(CommandLineTest, PlanExitCodesAndTextForm) {
  testing::TempDir dir;
  testing::EnvGuard state("STATE_FILE", dir.file("routes.json"));
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::vector<std::string_view> args;
    int status;
    // Only the start of the output: the text after "error: pve1: " depends on how the connection
    // fails.
    std::string out;
  };
  // The last case points a node at port 1 of the loopback address, where normally nothing listens.
  // The plan is still printed, with the error after it, and the status turns to 1.
  const std::vector<Case> cases = {
      {"no configuration", "", {"plan"}, 2, ""},
      {"nothing configured", "{}", {"plan"}, 0, "no changes\n"},
      {"as JSON", "{}", {"plan", "--json"}, 0, "{\"changes\":[],\"errors\":[]}\n"},
      {"a listing fails",
       R"({"nodes":{"pve1":{"subnet":"10.1.7","pve_url":"http://127.0.0.1:1/api2/json","caddy_url":"http://127.0.0.1:1"}}})",
       {"plan"},
       1,
       "no changes\nerror: pve1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        c.config.empty() ? dir.file("missing.json") : dir.write(c.name + ".json", c.config);
    testing::EnvGuard config("CONFIG_PATH", path);
    std::ostringstream out, err;
    EXPECT_EQ(runCommandLine(c.args, out, err), c.status);
    EXPECT_TRUE(out.str().starts_with(c.out)) << out.str();
    // Status 2 in this table comes from the missing file, so the error must name the command and
    // the path.
    if (c.status == 2) {
      EXPECT_TRUE(err.str().starts_with("tolvin: plan: " + path + ": ")) << err.str();
    }
  }
  // The loop's CONFIG_PATH guards are gone here; the error has to start with the argument, not
  // with a configuration path.
  std::ostringstream out, err;
  EXPECT_EQ(runCommandLine(std::vector<std::string_view>{"plan", "-x"}, out, err), 2);
  EXPECT_TRUE(err.str().starts_with("tolvin: plan: unrecognized argument '-x'\n"));
}

}  // namespace
}  // namespace tolvin
