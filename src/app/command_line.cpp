/*
 * Chooses what the process does from its arguments and turns the outcome into an exit status.
 * Without arguments control passes to the long-running service; otherwise the first argument picks
 * a command, and check and plan parse the rest themselves. Both go through their arguments before
 * loading the configuration, so a mistyped option is reported even when the file is broken.
 * Reports go to one stream and usage errors to the other, both supplied by the caller.
 */
#include "app/command_line.hpp"

#include <string>

#include "app/assembly.hpp"
#include "app/config.hpp"
#include "app/environment.hpp"
#include "app/services.hpp"
#include "auto/plan_text.hpp"
#include "check/deployment_check.hpp"
#include "common/version.hpp"

namespace tolvin {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be local to this translation unit.
const std::string_view kUsage =
    "Usage: tolvin [OPTION]\n"
    "  or:  tolvin check [--json]\n"
    "  or:  tolvin plan [--json]\n"
    "Publish the guests of a Proxmox VE cluster under stable names and addresses, as a plug-in of\n"
    "the Quensel host system.\n"
    "\n"
    "Without arguments, serve the plug-in's API and console on the Unix socket named by\n"
    "PLUGIN_SOCKET (or, when it is unset, on the TCP address plugin.tcp_debug_port) until SIGINT\n"
    "or SIGTERM.\n"
    "\n"
    "With check, read the same configuration and environment, change nothing anywhere, and print one\n"
    "line per check of the deployment (configuration, state file, host API, each node's Proxmox VE\n"
    "API and Caddy, CA roots, ACME directory, DNS, drift between the state file and Caddy): node,\n"
    "check, ok/warn/fail and, for warn and fail, the cause and the fix. --json prints the same as JSON.\n"
    "\n"
    "With plan, print what one pass of the automatic mode would do now, changing nothing (also when\n"
    "auto.enabled is off): one line per change (action, VMID, node, name, reason), then a summary\n"
    "line. --json prints {\"changes\":[...],\"errors\":[...]}.\n"
    "\n"
    "  -h, --help     display this help and exit\n"
    "  -V, --version  output version information and exit\n"
    "\n"
    "Environment:\n"
    "  CONFIG_PATH    configuration file (default config.json)\n"
    "  PLUGIN_SOCKET  Unix socket to listen on\n"
    "  STATE_FILE     state file (default /etc/quensel/plugins/tolvin/routes.json)\n"
    "  QUENSEL_KEY    host API key, replaces quensel_key\n"
    "\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when the configuration or the listener cannot be\n"
    "had or serving fails, 2 on a usage error.\n"
    "check: 0 when no check failed (warnings allowed), 1 when a check failed, 2 when the\n"
    "configuration cannot be loaded or on a usage error.\n"
    "plan: 0 when every listing was read, 1 when a listing (or a Caddy read) failed, 2 when the\n"
    "configuration cannot be loaded or on a usage error.\n";

namespace {

// check and plan also return 2 when the configuration cannot be loaded, so the status alone does
// not tell the two causes apart.
constexpr int kUsageError = 2;

// Hands back the exit status so that callers can report and leave in one return statement.
int usageError(std::string_view what, std::ostream& err) {
  err << "tolvin: " << what << "\n" << kUsage;
  return kUsageError;
}

// Accepts --json any number of times; the first other argument ends the command before anything is
// loaded.
int runCheck(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  bool asJson = false;
  for (std::string_view a : args) {
    if (a != "--json") return usageError("check: unrecognized argument '" + std::string(a) + "'", err);
    asJson = true;
  }
  // Also prints the load failure below, so --json yields JSON there too. Only the JSON form gets
  // its newline added here.
  auto print = [&](const CheckReport& report) {
    out << (asJson ? renderJson(report) + "\n" : renderText(report));
  };
  const std::string configPath = envOr("CONFIG_PATH", kDefaultConfigPath);
  // The check reports each unusable access policy on a line of its own.
  auto [cfg, cfgErr] = loadConfig(configPath, AccessValidation::kLeaveToCheck);
  if (cfgErr) {
    print(configLoadFailure(configPath, cfgErr));
    return 2;
  }
  const Deployment deployment = deploymentOf(cfg);
  const CheckReport report = checkDeployment(deployment, NewCheckSeams(deployment));
  print(report);
  return report.OK ? 0 : 1;
}

// Unlike check, a configuration that cannot be loaded is reported as plain text on `err`, even
// with --json, and `out` stays empty.
int runPlan(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  bool asJson = false;
  for (std::string_view a : args) {
    if (a != "--json") return usageError("plan: unrecognized argument '" + std::string(a) + "'", err);
    asJson = true;
  }
  const std::string configPath = envOr("CONFIG_PATH", kDefaultConfigPath);
  auto [cfg, cfgErr] = loadConfig(configPath);
  if (cfgErr) {
    err << "tolvin: plan: " << configPath << ": " << cfgErr.text() << "\n";
    return 2;
  }
  const std::string statePath = envOr("STATE_FILE", kDefaultStatePath);
  const Clients clients = buildClients(cfg);
  // Engine and reconciler get the same clients and state path. Start is not called, so no loop
  // runs here.
  auto reconciler = buildReconciler(cfg, clients, buildEngine(cfg, clients, statePath), statePath);
  auto [plan, planErr] = reconciler->GetPlan();
  if (planErr) {
    err << "tolvin: plan: " << planErr.text() << "\n";
    return 1;
  }
  out << (asJson ? autopub::renderPlanJson(plan) + "\n" : autopub::renderPlanText(plan));
  // A plan with listing errors is still printed above, but ends in 1 so that scripts notice it is
  // incomplete.
  return plan.Errors.empty() ? 0 : 1;
}

}  // namespace

int runCommandLine(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return runService();
  const std::string_view first = args.front();
  if (first == "check") return runCheck(args.subspan(1), out, err);
  if (first == "plan") return runPlan(args.subspan(1), out, err);
  // Checked before the single options: "--help x" is a usage error naming 'x', not a help request.
  if (args.size() > 1) return usageError("unrecognized argument '" + std::string(args[1]) + "'", err);
  if (first == "--help" || first == "-h") {
    out << kUsage;
    return 0;
  }
  if (first == "--version" || first == "-V") {
    out << "tolvin " << kVersion << "\n";
    return 0;
  }
  return usageError("unrecognized argument '" + std::string(first) + "'", err);
}

}  // namespace tolvin
