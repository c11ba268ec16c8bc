#include "app/command_line.hpp"

#include <string>

#include "app/assembly.hpp"
#include "common/version.hpp"

namespace tolvin {

const std::string_view kUsage =
    "Usage: tolvin [OPTION]\n"
    "Publish the guests of a Proxmox VE cluster under stable names and addresses, as a plug-in of\n"
    "the Quensel host system.\n"
    "\n"
    "Without arguments, serve the plug-in's API and console on the Unix socket named by\n"
    "PLUGIN_SOCKET (or, when it is unset, on the TCP address plugin.tcp_debug_port) until SIGINT\n"
    "or SIGTERM.\n"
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
    "had or serving fails, 2 on a usage error.\n";

namespace {

constexpr int kUsageError = 2;

int usageError(std::string_view what, std::ostream& err) {
  err << "tolvin: " << what << "\n" << kUsage;
  return kUsageError;
}

// The configuration check is not part of this version; it takes its arguments from here.
int runCheck(std::span<const std::string_view>, std::ostream&, std::ostream& err) {
  err << "tolvin: check: not available in this version\n";
  return kUsageError;
}

}  // namespace

int runCommandLine(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return runService();
  const std::string_view first = args.front();
  if (first == "check") return runCheck(args.subspan(1), out, err);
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
