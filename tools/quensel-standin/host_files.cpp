/*
 * Reads and edits DHCP reservations, kept as dhcp-host lines in the .conf files of one directory,
 * and reads a lease file. The free functions work on text alone; HostFiles adds the file reads and
 * atomic writes around them. It holds one mutex for the whole of each call, so the read, change
 * and write of Add or Remove cannot interleave with another call on the same object. File contents
 * are not cached: a call sees what is on disk at that moment.
 */
#include "quensel-standin/host_files.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "standin/support.hpp"

namespace tolvin::standin {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keeps empty parts, so "a,,b" gives three, and an empty input gives one empty part. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  auto out = split(text, '\n');
  // Drops only the empty part after a final newline: "a\n" gives one line, "a\n\n" gives two, so
  // blank lines survive a rewrite.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

constexpr std::string_view kHostKey = "dhcp-host=";

// The MAC of a dhcp-host line, lower-cased; empty for any other line.
std::string lineMac(std::string_view line) {
  line = trim(line);
  // A commented-out "#dhcp-host=" line does not match, so edits leave it in place.
  if (line.substr(0, kHostKey.size()) != kHostKey) return {};
  for (auto field : split(line.substr(kHostKey.size()), ',')) {
    if (isMac(trim(field))) return lowerASCII(trim(field));
  }
  return {};
}

}  // namespace

bool isMac(std::string_view s) {
  // Six pairs of digits and five colons make 17 characters; the colons sit at indexes 2, 5, 8, 11
  // and 14.
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool isIPv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

bool isHostname(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '-' || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Compares paths as text, so the file need not exist yet. For dir "/srv/d", "/srv/d/lab.conf"
// passes; "/srv/d/../x.conf" fails because it is not in normal form, and "/srv/d/sub/x.conf"
// because its parent differs. The length test demands a name before ".conf".
bool isManagedFile(const std::string& dir, const std::string& file) {
  fs::path p(file);
  if (!p.is_absolute() || p.lexically_normal() != p) return false;
  if (p.parent_path() != fs::path(dir).lexically_normal()) return false;
  std::string name = p.filename().string();
  return name.size() > 5 && name.front() != '.' && name.ends_with(".conf");
}

std::vector<Lease> parseLeases(std::string_view text) {
  std::vector<Lease> out;
  for (auto line : lines(text)) {
    std::istringstream in{std::string(line)};
    std::string word;
    std::vector<std::string> words;
    while (in >> word) words.push_back(word);
    // Skips the server's "duid" line and lines too short to hold a name; a "*" in the name column
    // means none and is stored as an empty string.
    if (words.size() < 4 || words[0] == "duid") continue;
    out.push_back({words[2], words[1], words[3] == "*" ? std::string{} : words[3]});
  }
  return out;
}

std::vector<HostLine> parseHostLines(std::string_view text, const std::string& file) {
  std::vector<HostLine> out;
  for (auto raw : lines(text)) {
    auto line = trim(raw);
    if (line.substr(0, kHostKey.size()) != kHostKey) continue;
    HostLine h;
    h.file = file;
    // Fields are told apart by their form, not their position, and the first of each kind wins. A
    // line without a MAC is dropped.
    for (auto field : split(line.substr(kHostKey.size()), ',')) {
      field = trim(field);
      if (h.mac.empty() && isMac(field)) {
        h.mac = std::string(field);
      } else if (h.ip.empty() && isIPv4(field)) {
        h.ip = std::string(field);
      } else if (h.hostname.empty() && isHostname(field) && field.find(':') == std::string_view::npos) {
        h.hostname = std::string(field);
      }
    }
    if (!h.mac.empty()) out.push_back(std::move(h));
  }
  return out;
}

// Removes each line whose MAC matches and appends the new one, so duplicates collapse and the
// entry moves to the end. mac must not be empty: lineMac gives "" for comments and other lines,
// and those would then be dropped as matches.
std::string upsertHostLine(std::string_view text, std::string_view mac, std::string_view line) {
  std::string want = lowerASCII(mac);
  std::string out;
  for (auto l : lines(text)) {
    if (lineMac(l) == want) continue;
    out.append(l).append("\n");
  }
  out.append(line).append("\n");
  return out;
}

std::optional<std::string> removeHostLine(std::string_view text, std::string_view mac) {
  std::string want = lowerASCII(mac);
  std::string out;
  bool found = false;
  for (auto l : lines(text)) {
    if (lineMac(l) == want) {
      found = true;
      continue;
    }
    out.append(l).append("\n");
  }
  // No value means that nothing matched, which lets Remove skip the write; an empty string means
  // that the last line was removed.
  if (!found) return std::nullopt;
  return out;
}

HostFiles::HostFiles(std::string dir, std::string leasesFile)
    : dir_(fs::path(std::move(dir)).lexically_normal().string()), leasesFile_(std::move(leasesFile)) {}

Result<std::vector<Lease>> HostFiles::Leases() const {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // A lease file that does not exist yet counts as no leases, not as an error.
  if (!fs::exists(leasesFile_, ec)) return {{}, {}};
  auto [text, err] = readFile(leasesFile_);
  if (err) return {{}, err};
  return {parseLeases(text), {}};
}

Result<std::vector<HostLine>> HostFiles::Hosts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string p = e.path().string();
    // Separate from ec, so that trouble with one entry is not mistaken for a failed listing.
    std::error_code fileEc;
    if (e.is_regular_file(fileEc) && isManagedFile(dir_, p)) files.push_back(p);
  }
  // On failure the iterator equals the end and the loop simply stops, so the error shows only
  // here.
  if (ec) return {{}, errorf("list %s: %s", dir_, ec.message())};
  // Directory order is unspecified; sorting gives callers a repeatable list.
  std::sort(files.begin(), files.end());
  std::vector<HostLine> out;
  for (const auto& f : files) {
    auto [text, err] = readFile(f);
    if (err) return {{}, err};
    auto found = parseHostLines(text, f);
    out.insert(out.end(), found.begin(), found.end());
  }
  return {out, {}};
}

Error HostFiles::Add(const HostLine& entry) {
  std::lock_guard lock(mu_);
  std::string text;
  std::error_code ec;
  if (fs::exists(entry.file, ec)) {
    auto [old, err] = readFile(entry.file);
    // Stops here rather than going on with empty text, which would replace the existing file with
    // just the new line. A missing file does start empty and is created by the write.
    if (err) return err;
    text = std::move(old);
  }
  std::string line = std::string(kHostKey) + entry.mac + "," + entry.ip;
  if (!entry.hostname.empty()) line += "," + entry.hostname;
  return writeFileAtomic(entry.file, upsertHostLine(text, entry.mac, line));
}

// Returns true only once the changed file is written; a missing file or an absent MAC gives false
// without an error.
Result<bool> HostFiles::Remove(const std::string& mac, const std::string& file) {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (!fs::exists(file, ec)) return {false, {}};
  auto [text, err] = readFile(file);
  if (err) return {false, err};
  auto changed = removeHostLine(text, mac);
  if (!changed) return {false, {}};
  if (auto werr = writeFileAtomic(file, *changed)) return {false, werr};
  return {true, {}};
}

}  // namespace tolvin::standin
