#pragma once

// The service's environment variables: CONFIG_PATH, STATE_FILE, QUENSEL_KEY and PLUGIN_SOCKET.
// A variable set to the empty text counts as unset.

#include <string>

namespace tolvin {

inline constexpr const char* kDefaultConfigPath = "config.json";
inline constexpr const char* kDefaultStatePath = "/etc/quensel/plugins/tolvin/routes.json";

// The value of environment variable `name`, or `def` when it is unset or empty.
std::string envOr(const char* name, const std::string& def);

}  // namespace tolvin
