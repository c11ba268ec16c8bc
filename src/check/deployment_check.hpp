#pragma once

// The deployment check: reads what the service would use (its configuration, state file, host API,
// each node's Proxmox VE API and Caddy, the CA roots, the ACME directory, the names of the
// published guests) and reports what will make provisioning fail, each with its fix. It only
// reads: every request is a GET, and nothing is written anywhere.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "check/check_report.hpp"
#include "check/local_system.hpp"
#include "common/error.hpp"
#include "common/http_transport.hpp"
#include "engine/access_policy.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// What the check looks at, taken from the completed configuration and the environment.
struct Deployment {
  std::map<std::string, NodeConfig> Nodes;  // node key as written in the file -> settings
  std::string QuenselURL;
  std::string QuenselKey;  // as the service sends it (QUENSEL_KEY or quensel_key)
  std::string BaseDomain;
  std::string ACMEURL;
  std::string CARoots;
  std::string Listen;
  bool PveInsecureSkipVerify = false;
  Duration Timeout = std::chrono::seconds(10);  // limit of every request and resolution
  std::string StatePath;
  AccessPolicies Access;  // as configured, not yet validated
};

// Where the check's requests and local reads go. The transports are the ones the service's clients
// would use; `acme` trusts exactly the CA roots file.
struct CheckSeams {
  std::shared_ptr<const HttpTransport> pve;
  std::shared_ptr<const HttpTransport> quensel;
  std::shared_ptr<const HttpTransport> caddy;
  std::shared_ptr<const HttpTransport> acme;
  std::shared_ptr<LocalSystem> local;
};

// The libcurl transports and this machine, set up as the service sets up its clients.
CheckSeams NewCheckSeams(const Deployment& deployment);

// Runs every check and answers the report; never fails. The nodes, the host API and the CA roots
// are checked in parallel, and each request or resolution is bounded by `Timeout`, so the whole
// check takes about one time limit however many nodes do not answer. Lines come in a fixed order:
// those of no node ("-": config, access when policies are configured (one ok line, or one fail
// line per problem accessPolicyProblems finds), state, host, ca.roots, acme.directory), then per node in key
// order config, pve.api, pve.token, pve.guests, pve.cluster, caddy.admin, caddy.srv0, caddy.tls, dns, drift.
// A check that cannot run because one it depends on failed is left out (pve.token and pve.guests after
// pve.api, the Caddy checks after caddy.admin, acme.directory after ca.roots, drift after state, the Caddy
// checks and dns without a usable caddy_url); the failed one names the cause. Safe to call concurrently.
CheckReport checkDeployment(const Deployment& deployment, const CheckSeams& seams);

// The report when the configuration at `path` cannot be loaded: one failing "config" line.
CheckReport configLoadFailure(const std::string& path, const Error& err);

}  // namespace tolvin
