#pragma once

// A lab of real Caddy processes for tests and measurements: an internal ACME authority (Caddy's
// acme_server) and a node Caddy run with --resume under a supervisor that starts it again after
// it stops, like a node's service supervision. Everything lives in a temporary folder and on
// loopback inside a private network and mount namespace, where the test domains resolve to
// 127.0.0.1 and port 443 is free.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.hpp"
#include "support/temp_dir.hpp"

namespace tolvin::lab {

using testing::TempDir;

// Test domains that resolve to 127.0.0.1 inside the private namespace: guest1.tolvin.test ...
// guest40.tolvin.test.
std::string guestDomain(int n);

// Moves the calling process (which must not have started threads yet) into a new network and
// mount namespace with loopback up and a hosts file naming the test domains. Returns an empty
// text on success, otherwise why the namespace is unavailable. Set TOLVIN_NO_NETNS=1 to skip.
std::string enterPrivateNetwork();
// The result of the one call of enterPrivateNetwork made at start.
bool inPrivateNetwork();
const std::string& privateNetworkProblem();
void recordPrivateNetwork(std::string problem);

// Why the real-Caddy lab cannot run here; empty when it can.
std::string labUnavailable();

// A loopback TCP port that nothing listens on right now.
int freePort();

// How many objects with each "@id" a node's configuration (GET /config/) holds, in srv0's routes
// and in the TLS automation policies, and srv0's listen addresses.
struct Census {
  std::map<std::string, int> routes;
  std::map<std::string, int> policies;
  std::vector<std::string> listen;
};
Census census(const std::string& config);

// One supervised `caddy run --config <config> --resume` with its own HOME and XDG folders.
class CaddyProcess {
 public:
  // `dir` holds the config, the data and the log; `adminPort` is the admin endpoint on `adminHost`
  // (several nodes in one namespace each take a loopback address of their own).
  CaddyProcess(std::string dir, int adminPort, std::string configJson, std::string adminHost = "127.0.0.1");
  ~CaddyProcess();
  CaddyProcess(const CaddyProcess&) = delete;
  CaddyProcess& operator=(const CaddyProcess&) = delete;

  // Starts the process and supervision; false (with the log tail in `why`) when the admin API
  // does not answer within 15 seconds.
  bool start(std::string* why);
  // Waits until the admin API answers (after a restart, for example); false after 15 seconds.
  bool waitReady() const;
  // Ends supervision and the process.
  void stop();
  // How many times the supervisor started the process again after it exited.
  int restarts() const { return restarts_.load(); }
  // Waits until the supervisor has started the process again at least `n` times.
  bool waitRestarts(int n) const;

  std::string adminURL() const;
  const std::string& dataDir() const { return dataDir_; }
  std::string logTail() const;

 private:
  pid_t spawn();
  void supervise();

  std::string dir_;
  std::string configFile_;
  std::string dataDir_;
  std::string logFile_;
  int adminPort_;
  std::string adminHost_;
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> restarts_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread supervisor_;
};

// An ACME authority and one node. The node starts empty (only its admin endpoint) or prepared
// (srv0 listening on :443 with no routes yet).
class CaddyLab {
 public:
  enum class Node { kEmpty, kPrepared };

  CaddyLab();
  ~CaddyLab();

  // Starts both; false with the reason in `why`.
  bool start(Node node, std::string* why);

  std::string adminURL() const { return node_->adminURL(); }
  // The ACME directory URL of the authority.
  std::string acmeURL() const;
  // The authority's root certificate, exported to a PEM file.
  const std::string& rootsFile() const { return rootsFile_; }
  const std::string& dir() const { return tmp_.path(); }
  CaddyProcess& node() { return *node_; }
  CaddyProcess& authority() { return *authority_; }

  // The node's configuration as Caddy reports it (GET /config/).
  std::string config() const;
  // GET https://<domain>/hello through the node, trusting the authority's root. A Caddy that was
  // just started again answers on its admin API a moment before its HTTPS listener is up, so a
  // refused connection is tried again for up to 15 seconds.
  Result<HttpResponse> fetch(const std::string& domain) const;
  // The same request sent from the loopback address `source` (the lab's namespace holds all of
  // 127.0.0.0/8), with HTTP basic credentials "user:password" unless `credentials` is empty. Only
  // the status and the body are filled in. With `via`, the name is resolved to that address (one
  // Caddy instance's listener) instead of the lab's.
  Result<HttpResponse> fetchFrom(const std::string& domain, const std::string& source,
                                 const std::string& credentials = "", const std::string& via = "") const;

 private:
  TempDir tmp_;
  int acmePort_ = 0;
  std::string rootsFile_;
  std::unique_ptr<CaddyProcess> authority_;
  std::unique_ptr<CaddyProcess> node_;
};

}  // namespace tolvin::lab
