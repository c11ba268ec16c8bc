/*
 * Opens the service's listening endpoint, a Unix socket or a TCP address depending on the
 * environment, and pairs it with the action that later undoes what it left on disk.
 */
#include "app/service_listener.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/environment.hpp"
#include "common/logger.hpp"

namespace tolvin {

namespace {

// Owner and group (the host runs in the socket's group) may connect; others may not.
constexpr int kSocketMode = 0770;

}  // namespace

ListenResult newListener(const std::string& tcpAddr) {
  const std::string path = envOr("PLUGIN_SOCKET", "");
  if (path.empty()) {
    auto [l, err] = listenTCP(tcpAddr);
    if (err) return {{}, nullptr, err};
    logger().info("plugin started on TCP (debug mode)", {{"addr", tcpAddr}});
    return {std::move(l), [] {}, {}};
  }

  bool missing = false;
  // A socket file left by an earlier run would make the bind fail. A failed removal only warns,
  // since listenUnix then decides the outcome.
  if (auto err = removePath(path, &missing); err && !missing) {
    logger().warn("remove stale socket failed", {{"path", path}, {"err", err}});
  }
  auto [l, err] = listenUnix(path);
  if (err) return {{}, nullptr, err};
  if (::chmod(path.c_str(), kSocketMode) != 0) {
    logger().warn("chmod socket failed",
                  {{"path", path}, {"err", Error::New("chmod " + path + ": " + std::strerror(errno))}});
  }
  logger().info("plugin started on unix socket", {{"path", path}});
  // The path is captured by value because the cleanup runs after this function has returned.
  return {std::move(l), [path] { removePath(path); }, {}};
}

}  // namespace tolvin
