#pragma once

// The deployment check: reads what the service would use (its configuration, state file, host API,
// each node's Proxmox VE API and Caddy, the CA roots, the ACME directory, the names of the
// published guests) and reports what will make provisioning fail, each with its fix. It only
// reads: every request is a GET, and nothing is written anywhere.

#include <chrono>
#include <cstdint>
#include <functional>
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
  // As the service renders its Caddy documents, so that the check compares them by content.
  std::int64_t ACMEAccounts = 1;
  bool UpstreamInsecure = false;
  bool PveInsecureSkipVerify = false;
  Duration Timeout = std::chrono::seconds(10);  // limit of every request and resolution
  std::string StatePath;
  AccessPolicies Access;  // as configured, not yet validated
};

// The serial (certSerial) of the certificate the TLS listener at host:port presents for the SNI
// `name`, within `limit`. Error: why no handshake completed, or that no certificate came. Called
// concurrently.
using ServedSerial = std::function<Result<std::string>(const std::string& host, const std::string& port,
                                                       const std::string& name, Duration limit)>;

// Where the check's requests and local reads go. The transports are the ones the service's clients
// would use; `acme` trusts exactly the CA roots file.
struct CheckSeams {
  std::shared_ptr<const HttpTransport> pve;
  std::shared_ptr<const HttpTransport> quensel;
  std::shared_ptr<const HttpTransport> caddy;
  std::shared_ptr<const HttpTransport> acme;
  std::shared_ptr<LocalSystem> local;
  ServedSerial served;
};

// The libcurl transports and this machine, set up as the service sets up its clients.
CheckSeams NewCheckSeams(const Deployment& deployment);

// Runs every check and answers the report; never fails. The nodes, the host API and the CA roots
// are checked in parallel, and each request or resolution is bounded by `Timeout`, so the whole
// check takes about one time limit however many nodes do not answer. Lines come in a fixed order:
// those of no node ("-": config, access when policies are configured (one ok line, or one line
// per problem, checks::accessLines), state, host, ca.roots, acme.directory), then per node in key
// order config, pve.api, pve.token, pve.guests, pve.cluster, caddy.admin, caddy.srv0, caddy.tls,
// caddy.storage (entries with several Caddy instances), dns, drift. Caddy's lines compare each
// instance with the records by content.
// A check that cannot run because one it depends on failed is left out (pve.token and pve.guests after
// pve.api, the Caddy checks after caddy.admin, acme.directory after ca.roots, drift and caddy.storage
// after state, the Caddy checks and dns without a usable caddy_url); the failed one names the cause.
// Safe to call concurrently.
CheckReport checkDeployment(const Deployment& deployment, const CheckSeams& seams);

// The report when the configuration at `path` cannot be loaded: one failing "config" line.
CheckReport configLoadFailure(const std::string& path, const Error& err);

}  // namespace tolvin
