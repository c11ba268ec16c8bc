#pragma once

// The Caddy checks of the deployment check: each instance's admin endpoint, srv0 and TLS app, how it
// holds the entry's records, and, for an entry with several instances, whether they serve one
// certificate.

#include <optional>
#include <string>
#include <vector>

#include "caddy/caddy_client.hpp"
#include "check/check_report.hpp"
#include "check/deployment_check.hpp"
#include "check/drift_check.hpp"

namespace tolvin::checks {

// What one Caddy instance of an entry showed.
struct InstanceOutcome {
  std::string url;               // its admin URL, as configured
  std::vector<CheckLine> lines;  // caddy.admin, then caddy.srv0 and caddy.tls once it answered
  // How it holds the entry's records, once it answered and the records are known.
  std::optional<HeldDrift> held;
  // The serial of the certificate it serves for the entry's probed name, once asked.
  std::optional<Result<std::string>> served;
};

// Reads the instance's configuration (one GET of /config/) through `caddy`, whose admin URL for
// `key` is the instance's, and judges it. Nothing when the entry has no usable caddy_url (its config
// line says so); only a failing caddy.admin when the configuration cannot be read.
void checkCaddy(const std::string& key, const CaddyClient& caddy, const std::string& listen,
                const std::optional<std::vector<RouteRecord>>& records, InstanceOutcome& out);

// Asks the instance, at the host of its admin URL and the port of `listen`, which certificate it
// serves for `name` (out.served).
void probeServed(const std::string& name, const std::string& listen, const ServedSerial& served,
                 Duration limit, InstanceOutcome& out);

// The entry's Caddy lines, before its dns line: caddy.admin, caddy.srv0, caddy.tls, each as bad as
// the worst instance's, whose detail names each instance that is not ok when there are several;
// then, with several and `probed` set (the records are known), caddy.storage: a failure when the
// instances serve `*probed` under different certificates, a warning for each instance that did not
// complete a handshake, and a warning when `*probed` is empty (no name recorded to compare).
std::vector<CheckLine> caddyLines(const std::string& key, const std::vector<InstanceOutcome>& each,
                                  const std::optional<std::string>& probed);

}  // namespace tolvin::checks
