#pragma once

// The assembly: what the service is built from, in which order, and the program's outcome.

#include <string>

namespace tolvin {

inline constexpr const char* kDefaultConfigPath = "config.json";
inline constexpr const char* kDefaultStatePath = "/etc/quensel/plugins/tolvin/routes.json";

// The value of environment variable `name`, or `def` when it is unset or empty.
std::string envOr(const char* name, const std::string& def);

// The whole life of the process: logger, configuration, listener, router, server, start line,
// serving and shutdown. Returns the exit status: 1 when the configuration or the listener
// cannot be had or serving fails, 0 after SIGINT or SIGTERM.
int runService();

}  // namespace tolvin
