#pragma once

// The route state: one JSON file holding the list of published routes.
//
// Every operation reads the whole file afresh; every change rewrites it whole through
// "<path>.tmp", whose data is synced before it is renamed over the file, after which the directory
// is synced. A reader (in this process or another) sees the old or the new list, never a partial
// one. A file that cannot be read or decoded is never overwritten. A failed write removes its
// temporary file; only a failed directory sync reports an error with the new list already in place
// (it may then not survive a power loss).
//
// The store's lock serialises its operations within the process; there is no lock between
// processes.
//
// The records decoded last are kept with the exact bytes they came from: a read that finds the
// same bytes again gives them back without decoding the file anew.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/contracts.hpp"
#include "state/file_system.hpp"

namespace tolvin {

class StateStore final : public StateBackend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Use NewStateStore.
  StateStore(std::string path, std::shared_ptr<FileSystem> fs, Clock clock);

  // All records in stored order; an empty list when the file (or its directory) is missing or
  // holds null. Errors: the read error or the decoder's error, unchanged.
  Result<std::vector<RouteRecord>> Load() override;
  // Replaces the first record with the same RouteID (byte for byte) in its place, or appends one;
  // UpdatedAt is set to the local time. Creates the file and its directories when missing.
  Error Upsert(const RouteRecord& record) override;
  // Drops every record with `routeID` and rewrites the file, also when none was stored.
  Error Remove(const std::string& routeID) override;
  // Upsert for each of `upserts` (all with the same UpdatedAt), then Remove for each of `removals`
  // that names none of them, in ONE rewrite of the file: a failed write leaves the file as it was,
  // a failed directory sync reports the error with the whole change in place.
  Error UpsertAndRemove(const std::vector<RouteRecord>& upserts,
                        const std::vector<std::string>& removals) override;

  const std::string& path() const { return path_; }

 private:
  // Both expect mu_ held.
  Result<std::vector<RouteRecord>> load();
  Error save(const std::vector<RouteRecord>& records);

  const std::string path_;
  std::mutex mu_;
  std::optional<std::string> decodedText_;
  std::vector<RouteRecord> decoded_;
  const std::shared_ptr<FileSystem> fs_;
  const Clock clock_;
};

// A store over `path` on the real file system with the system clock; touches no file.
std::shared_ptr<StateStore> NewStateStore(std::string path);
// The same over the given file system and clock (tests inject faults and times this way).
std::shared_ptr<StateStore> NewStateStore(std::string path, std::shared_ptr<FileSystem> fs,
                                          StateStore::Clock clock);

}  // namespace tolvin
