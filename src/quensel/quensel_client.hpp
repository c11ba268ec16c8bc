#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/http_transport.hpp"
#include "engine/contracts.hpp"

namespace tolvin {

// The client of the host service's (Quensel's) plug-in API: DHCP leases, dnsmasq host entries,
// dnsmasq reload. Every request carries "X-API-Key"; nothing is retried or cached.
//
// Fixed after construction: every operation may run on several threads at once.
//
// Errors: the URL error of the HTTP layer when `BaseURL` is unusable; "quensel connection error: %w"
// when no answer arrives; "quensel API error (%d): %s" with the whole answer body for a status of
// 400 and above; the body-read error unchanged when a success answer's body cannot be read; the JSON
// reader's error unchanged for listings of the wrong shape.
class QuenselClient final : public HostManager {
 public:
  // Every request goes through `transport` (NewQuenselClient gives it the libcurl one) and carries
  // `timeout` as its limit; 0 becomes 10 seconds. Every trailing "/" of `baseURL` is removed;
  // `apiKey` may be empty.
  QuenselClient(std::string baseURL, std::string apiKey, Duration timeout,
                std::shared_ptr<const HttpTransport> transport);

  // GET /leases.
  Result<std::vector<LeaseEntry>> GetLeases() override;
  // GET /hosts.
  Result<std::vector<HostEntry>> GetHosts() override;
  // POST /hosts with {"file","hostname","ip","mac"}; the MAC is sent as given.
  Error AddHost(const std::string& mac, const std::string& ip, const std::string& hostname,
                const std::string& file) override;
  // DELETE /hosts/{mac}?file={file}, both percent-encoded.
  Error DeleteHost(const std::string& mac, const std::string& file) override;
  // The first listed entry with the MAC (without regard to case) and a non-empty file; the part of
  // its file before the first "|". No such entry: "host not found by mac %s" (lower-cased MAC).
  Result<std::string> FindFileByMAC(const std::string& mac) override;
  // POST /reload.
  Error Reload() override;

 private:
  Result<std::string> doRequest(const std::string& method, const std::string& path,
                                const std::optional<std::string>& body);

  std::string baseURL_;
  std::string apiKey_;
  Duration timeout_;
  std::shared_ptr<const HttpTransport> transport_;
};

// Never fails. A QuenselClient over the libcurl transport: it verifies certificates and takes
// proxies from the environment (never for loopback).
std::shared_ptr<QuenselClient> NewQuenselClient(std::string baseURL, std::string apiKey, Duration timeout,
                                                const TransportWrap& wrap = {});

}  // namespace tolvin
