/*
 * Turns each change of the route list into one read, edit and rewrite under a single lock. Upsert
 * and Remove are narrow forms of UpsertAndRemove, which loads the list, applies the records and
 * removals in memory and saves the result through replaceFile. The mutex is not recursive, so code
 * that holds it must call the lower-case load and save, never Load.
 */
#include "state/state_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "state/route_record_json.hpp"

namespace tolvin {

namespace {

// Given to the temporary file that is renamed over the old one, so each save sets the mode anew,
// less the umask.
constexpr mode_t kFileMode = 0660;

}  // namespace

StateStore::StateStore(std::string path, std::shared_ptr<FileSystem> fs, Clock clock)
    : path_(std::move(path)), fs_(std::move(fs)), clock_(std::move(clock)) {}

std::shared_ptr<StateStore> NewStateStore(std::string path) {
  return NewStateStore(std::move(path), std::make_shared<PosixFileSystem>(),
                       [] { return std::chrono::system_clock::now(); });
}

std::shared_ptr<StateStore> NewStateStore(std::string path, std::shared_ptr<FileSystem> fs,
                                          StateStore::Clock clock) {
  return std::make_shared<StateStore>(std::move(path), std::move(fs), std::move(clock));
}

Result<std::vector<RouteRecord>> StateStore::Load() {
  std::lock_guard lock(mu_);
  return load();
}

Error StateStore::Upsert(const RouteRecord& record) {
  return UpsertAndRemove({record}, {});
}

Error StateStore::Remove(const std::string& routeID) {
  return UpsertAndRemove({}, {routeID});
}

Error StateStore::UpsertAndRemove(const std::vector<RouteRecord>& upserts,
                                  const std::vector<std::string>& removals) {
  // Without a change nothing is read or written, so a missing file stays missing.
  if (upserts.empty() && removals.empty()) return {};
  std::lock_guard lock(mu_);
  auto [records, err] = load();
  if (err) return err;
  const std::string updatedAt = upserts.empty() ? std::string() : formatLocalTime(clock_(), false);
  std::unordered_set<std::string> gone(removals.begin(), removals.end());
  for (const auto& record : upserts) {
    // Caddy replaces an object both given and removed in place; so do its records.
    gone.erase(record.RouteID);
    RouteRecord stored = record;
    stored.UpdatedAt = updatedAt;
    // The search also covers records appended earlier in this loop, so a second upsert with the
    // same RouteID replaces the first instead of adding a duplicate.
    auto same = std::find_if(records.begin(), records.end(),
                             [&](const RouteRecord& r) { return r.RouteID == stored.RouteID; });
    if (same != records.end()) {
      *same = std::move(stored);
    } else {
      records.push_back(std::move(stored));
    }
  }
  std::erase_if(records, [&](const RouteRecord& r) { return gone.count(r.RouteID) > 0; });
  return save(records);
}

Result<std::vector<RouteRecord>> StateStore::load() {
  auto [text, err] = fs_->ReadFile(path_);
  if (err) {
    if (is(err, ErrNotExist)) return {{}, {}};
    return {{}, err};
  }
  if (decodedText_ && *decodedText_ == text) return {decoded_, {}};
  std::vector<RouteRecord> records;
  // A text that fails to decode leaves the cached pair as it was.
  if (auto decodeErr = json::decode(text, records)) return {{}, decodeErr};
  decodedText_ = std::move(text);
  decoded_ = records;
  return {std::move(records), {}};
}

Error StateStore::save(const std::vector<RouteRecord>& records) {
  // The cache is not touched here; the next load compares the bytes and decodes again if they
  // differ.
  return replaceFile(*fs_, path_, json::encodeIndented(records), kFileMode, kDataDirMode);
}

}  // namespace tolvin
