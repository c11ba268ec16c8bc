#pragma once

// The command line, the one place where the program's arguments are read.

#include <ostream>
#include <span>
#include <string_view>

namespace tolvin {

// The usage text of --help, ending in a newline.
extern const std::string_view kUsage;

// Runs the command that `args` (the arguments after the program name) names and returns the exit
// status:
//   (none)           the service (runService): 0 after SIGINT or SIGTERM, 1 on a start-up or
//                    serving failure;
//   --help, -h       kUsage on `out`, 0;
//   --version, -V    "tolvin VERSION" on `out`, 0;
//   check [--json]   the deployment check of CONFIG_PATH, STATE_FILE and QUENSEL_KEY, as text or
//                    JSON on `out`: 0 when no check failed, 1 when one did, 2 when the
//                    configuration cannot be loaded (the report's one "config" line says why);
//                    any other argument: a usage error, 2;
//   plan [--json]    what a pass of the automatic mode would do now (renderPlanText or
//                    renderPlanJson on `out`), changing nothing: 0, or 1 when a listing or Caddy
//                    read failed (or the state or managed set cannot be read: the reason on
//                    `err`); 2 with "tolvin: plan: PATH: ERROR" on `err` when the configuration
//                    cannot be loaded; any other argument: a usage error, 2;
//   anything else    "tolvin: unrecognized argument 'ARG'" and kUsage on `err`, 2.
int runCommandLine(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace tolvin
