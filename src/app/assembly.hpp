#pragma once

// The assembly: what the service is built from, in which order, and the program's outcome.

namespace tolvin {

// The whole life of the process: logger, configuration, listener, router, server, start line,
// serving and shutdown. Returns the exit status: 1 when the configuration or the listener
// cannot be had or serving fails, 0 after SIGINT or SIGTERM.
int runService();

}  // namespace tolvin
