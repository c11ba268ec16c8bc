#include "state/state_store.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "state/route_record_json.hpp"

namespace tolvin {

namespace {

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
  std::lock_guard lock(mu_);
  auto [records, err] = load();
  if (err) return err;
  RouteRecord stored = record;
  stored.UpdatedAt = formatLocalTime(clock_(), false);
  bool replaced = false;
  for (auto& r : records) {
    if (r.RouteID == stored.RouteID) {
      r = std::move(stored);
      replaced = true;
      break;
    }
  }
  if (!replaced) records.push_back(std::move(stored));
  return save(records);
}

Error StateStore::Remove(const std::string& routeID) {
  std::lock_guard lock(mu_);
  auto [records, err] = load();
  if (err) return err;
  std::vector<RouteRecord> kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    if (r.RouteID != routeID) kept.push_back(std::move(r));
  }
  return save(kept);
}

Result<std::vector<RouteRecord>> StateStore::load() {
  auto [text, err] = fs_->ReadFile(path_);
  if (err) {
    if (is(err, ErrNotExist)) return {{}, {}};
    return {{}, err};
  }
  if (decodedText_ && *decodedText_ == text) return {decoded_, {}};
  std::vector<RouteRecord> records;
  if (auto decodeErr = json::decode(text, records)) return {{}, decodeErr};
  decodedText_ = std::move(text);
  decoded_ = records;
  return {std::move(records), {}};
}

Error StateStore::save(const std::vector<RouteRecord>& records) {
  return replaceFile(*fs_, path_, json::encodeIndented(records), kFileMode, kDataDirMode);
}

}  // namespace tolvin
