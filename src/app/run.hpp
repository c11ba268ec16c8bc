#pragma once

#include <functional>

#include "common/error.hpp"
#include "server/http_server.hpp"
#include "server/listener.hpp"

namespace tolvin {

// Serves `listener` with `server` on the calling thread until SIGINT or SIGTERM or a server
// failure. After a signal: INFO "shutdown signal received", a graceful shutdown within the
// server's shutdown limit (ERROR "graceful shutdown failed" with `err` when it fails or times out;
// requests still running are left to end with the process), and further signals are absorbed
// while it lasts. Then `cleanup` runs, and the result is the serve error, or none after a signal.
// A signal held pending by `blockStopSignals` before run starts counts as one received now.
Error run(HttpServer& server, Listener listener, const std::function<void()>& cleanup);

// Blocks SIGINT and SIGTERM on the calling thread (and the threads it creates later), so that
// a signal arriving before `run` subscribes waits for it instead of ending the process.
void blockStopSignals();

}  // namespace tolvin
