/*
 * Converts the reconciler's state to and from JSON through a stored form that holds times as text
 * and guest keys as objects. Load decodes the text into StoredFile and has safetyOf rebuild the
 * in-memory safety state; Save goes the other way through storedOf and hands the encoded text to
 * replaceFile. The Fields specializations sit between the stored types they describe and the
 * functions that decode and encode with them, because a specialization must be declared before its
 * first use.
 */
#include "auto/managed_file.hpp"

#include "auto/stored_time.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "state/route_record_json.hpp"

namespace tolvin {

namespace autopub {

namespace {

// The file's own form of the safety state: times as text, guests as objects.
struct StoredKey {
  std::string Node;
  std::int64_t VMID = 0;
};

struct StoredApproval {
  std::string At;
  std::vector<StoredKey> Guests;
};

// One map entry laid flat, key and value together: the map is keyed by node and VMID, and a JSON
// object's keys can only be text. ConfigLost is keyed by node alone, so it can stay a map.
struct StoredTries {
  std::string Node;
  std::int64_t VMID = 0;
  std::int64_t Failures = 0;
  bool LastPass = false;
};

struct StoredFile {
  std::vector<ManagedGuest> Guests;
  std::vector<std::string> Removals;
  std::vector<StoredApproval> Approvals;
  std::map<std::string, std::string> ConfigLost;
  std::vector<StoredTries> Tries;
};

}  // namespace

}  // namespace autopub

namespace json {

template <>
struct Fields<Publication> {
  static constexpr std::string_view name = "Publication";
  static constexpr auto list =
      std::make_tuple(field("ip", &Publication::IP), field("host_file", &Publication::HostFile),
                      field("host_name", &Publication::HostName), field("domain", &Publication::Domain),
                      field("is_caddy", &Publication::IsCaddy), field("routes", &Publication::Routes));
};

template <>
struct Fields<autopub::ManagedGuest> {
  static constexpr std::string_view name = "ManagedGuest";
  static constexpr auto list = std::make_tuple(
      field("node", &autopub::ManagedGuest::Node), field("vmid", &autopub::ManagedGuest::VMID),
      field("mac", &autopub::ManagedGuest::MAC), field("publication", &autopub::ManagedGuest::Pub),
      field("absent_since", &autopub::ManagedGuest::AbsentSince));
};

template <>
struct Fields<autopub::StoredKey> {
  static constexpr std::string_view name = "GuestKey";
  static constexpr auto list =
      std::make_tuple(field("node", &autopub::StoredKey::Node), field("vmid", &autopub::StoredKey::VMID));
};

template <>
struct Fields<autopub::StoredApproval> {
  static constexpr std::string_view name = "Approval";
  static constexpr auto list = std::make_tuple(field("at", &autopub::StoredApproval::At),
                                               field("guests", &autopub::StoredApproval::Guests));
};

template <>
struct Fields<autopub::StoredTries> {
  static constexpr std::string_view name = "Tries";
  static constexpr auto list =
      std::make_tuple(field("node", &autopub::StoredTries::Node), field("vmid", &autopub::StoredTries::VMID),
                      field("failures", &autopub::StoredTries::Failures),
                      field("last_pass", &autopub::StoredTries::LastPass));
};

template <>
struct Fields<autopub::StoredFile> {
  static constexpr std::string_view name = "AutoState";
  static constexpr auto list = std::make_tuple(
      field("guests", &autopub::StoredFile::Guests), field("removals", &autopub::StoredFile::Removals),
      field("approvals", &autopub::StoredFile::Approvals),
      field("config_lost", &autopub::StoredFile::ConfigLost), field("tries", &autopub::StoredFile::Tries));
};

}  // namespace json

namespace autopub {

namespace {

// Octal: read and write for the owner and the group, nothing for others.
constexpr mode_t kFileMode = 0660;

Result<TimePoint> readTime(const char* member, const std::string& text) {
  auto t = parseStoredTime(text);
  if (!t) return {{}, errorf("%s: time %q is not RFC 3339 UTC", member, text)};
  return {*t, {}};
}

// Stops at the first time that does not parse and returns the error with an empty state, so one
// bad time fails the load instead of silently dropping a removal or an approval.
Result<SafetyState> safetyOf(const StoredFile& f) {
  SafetyState s;
  for (const auto& text : f.Removals) {
    auto [t, err] = readTime("removals", text);
    if (err) return {{}, err};
    s.Removals.push_back(t);
  }
  for (const auto& a : f.Approvals) {
    auto [at, err] = readTime("approvals", a.At);
    if (err) return {{}, err};
    SafetyState::Approval approval{at, {}};
    for (const auto& g : a.Guests) approval.Guests.insert({g.Node, g.VMID});
    s.Approvals.push_back(std::move(approval));
  }
  for (const auto& [node, text] : f.ConfigLost) {
    auto [since, err] = readTime("config_lost", text);
    if (err) return {{}, err};
    s.ConfigLost.emplace(node, since);
  }
  // Assignment by key means the later of two entries for one guest wins: failures 2 and then 5
  // leave 5.
  for (const auto& t : f.Tries) s.Changes[{t.Node, t.VMID}] = {t.Failures, t.LastPass};
  return {std::move(s), {}};
}

// The inverse of safetyOf: a field added to the safety state needs handling in both, or it is lost
// between a save and the next load.
StoredFile storedOf(const AutoState& state) {
  StoredFile f;
  f.Guests = state.Guests;
  const SafetyState& s = state.Safety;
  for (TimePoint t : s.Removals) f.Removals.push_back(storedTime(t));
  for (const auto& a : s.Approvals) {
    StoredApproval approval{storedTime(a.At), {}};
    for (const auto& g : a.Guests) approval.Guests.push_back({g.Node, g.VMID});
    f.Approvals.push_back(std::move(approval));
  }
  for (const auto& [node, since] : s.ConfigLost) f.ConfigLost.emplace(node, storedTime(since));
  for (const auto& [key, tries] : s.Changes)
    f.Tries.push_back({key.Node, key.VMID, tries.Failures, tries.LastPass});
  return f;
}

}  // namespace

ManagedFile::ManagedFile(std::string path, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)), fs_(std::move(fs)) {}

Result<AutoState> ManagedFile::Load() {
  auto [text, err] = fs_->ReadFile(path_);
  if (err) {
    // Before the first save there is no file, which counts as an empty state. Any other read error
    // is passed on, so that a file that exists but cannot be read is not taken for one with no
    // managed guests.
    if (is(err, ErrNotExist)) return {{}, {}};
    return {{}, err};
  }
  auto [doc, parseErr] = json::parse(text);
  if (parseErr) return {{}, parseErr};
  AutoState state;
  // The array form fills the guests directly and leaves the safety state at its defaults. Save
  // writes the object form, so such a file is converted by the next save.
  if (doc.is_array()) {
    if (auto decodeErr = json::decodeValue(doc, state.Guests, json::Path{})) return {{}, decodeErr};
    return {std::move(state), {}};
  }
  StoredFile f;
  if (auto decodeErr = json::decodeValue(doc, f, json::Path{})) return {{}, decodeErr};
  auto [safety, safetyErr] = safetyOf(f);
  if (safetyErr) return {{}, safetyErr};
  // The guests are moved out of the stored form only once the times have converted too, so a
  // caller gets either the full state or an error with an empty one.
  state.Guests = std::move(f.Guests);
  state.Safety = std::move(safety);
  return {std::move(state), {}};
}

// Replaces the file's entire content, so `state` must hold everything to be kept; saving only the
// guests would wipe the stored removals and approvals.
Error ManagedFile::Save(const AutoState& state) {
  return replaceFile(*fs_, path_, json::encodeIndented(storedOf(state)), kFileMode, kDataDirMode);
}

std::string managedPathBeside(const std::string& statePath) {
  auto slash = statePath.rfind('/');
  // Taking slash + 1 characters keeps the slash: "data/state.json" gives "data/auto.json" and
  // "/state.json" gives "/auto.json". Without a slash the result is the bare file name, relative
  // to the working directory just as `statePath` is.
  return (slash == std::string::npos ? std::string() : statePath.substr(0, slash + 1)) + "auto.json";
}

}  // namespace autopub

}  // namespace tolvin
