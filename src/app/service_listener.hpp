#pragma once

// The service's listening endpoint: the Unix socket handed over by the host in PLUGIN_SOCKET, or
// a TCP address in debug mode.

#include <functional>
#include <string>

#include "common/error.hpp"
#include "server/listener.hpp"

namespace tolvin {

struct ListenResult {
  Listener listener;
  std::function<void()> cleanup;  // run once after serving has ended; absent on failure
  Error err;
};

// Listens on the Unix socket named by PLUGIN_SOCKET when it is set and non-empty: whatever stands
// at the path is removed first (WARN "remove stale socket failed" unless it did not exist), the
// socket gets mode 0770 (WARN "chmod socket failed" otherwise), the cleanup action removes the
// path, and INFO "plugin started on unix socket" is logged. Otherwise listens on TCP at
// `tcpAddr` ("host:port", "[v6]:port", ":port" for every interface) with a cleanup that does
// nothing, and logs INFO "plugin started on TCP (debug mode)". A failure to listen returns the
// error with no listener and no cleanup, and logs nothing.
ListenResult newListener(const std::string& tcpAddr);

}  // namespace tolvin
