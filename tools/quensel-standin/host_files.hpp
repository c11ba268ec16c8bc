#pragma once

// The dnsmasq files the Quensel stand-in manages: the leases file it reads and the host files
// (dhcp-host lines) it writes. Parsers and editors take text and return text; reading and
// writing the files is done by `HostFiles`.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tolvin::standin {

struct Lease {
  std::string ip;
  std::string mac;
  std::string hostname;  // empty when the lease names none ("*")
};

struct HostLine {
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string file;
};

// Lines "expiry mac ip hostname clientid"; the IPv6 "duid" line and short lines are skipped.
std::vector<Lease> parseLeases(std::string_view text);
// The "dhcp-host=" lines of one file; MAC, IPv4 address and host name told apart by their form.
std::vector<HostLine> parseHostLines(std::string_view text, const std::string& file);
// `text` without the dhcp-host lines of `mac` (any case) and with `line` appended.
std::string upsertHostLine(std::string_view text, std::string_view mac, std::string_view line);
// `text` without the dhcp-host lines of `mac`; none when it held no such line.
std::optional<std::string> removeHostLine(std::string_view text, std::string_view mac);

bool isMac(std::string_view s);
bool isIPv4(std::string_view s);
bool isHostname(std::string_view s);

// Whether `file` names a host file the stand-in may manage: an absolute, normal path directly
// inside `dir`, named "*.conf" and not hidden.
bool isManagedFile(const std::string& dir, const std::string& file);

// The files on disk. Every operation is serialised by one lock.
class HostFiles final {
 public:
  HostFiles(std::string dir, std::string leasesFile);

  Result<std::vector<Lease>> Leases() const;
  Result<std::vector<HostLine>> Hosts() const;
  // Writes "dhcp-host=MAC,IP,HOSTNAME" into `file`, replacing the line of that MAC there.
  Error Add(const HostLine& entry);
  // Removes the line of `mac` from `file`; found is false when there was none.
  Result<bool> Remove(const std::string& mac, const std::string& file);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string leasesFile_;
  mutable std::mutex mu_;
};

}  // namespace tolvin::standin
