// The state file: the store loads whatever the file holds or fails without touching it; after a
// load succeeds, an upsert and a removal write a file that loads back to the expected records.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "state/route_record_json.hpp"
#include "state/state_store.hpp"

namespace {

using namespace tolvin;

class MemFile final : public WritableFile {
 public:
  MemFile(std::map<std::string, std::string>& files, std::string path)
      : files_(files), path_(std::move(path)) {}
  Error Append(std::string_view data) override {
    files_[path_].append(data);
    return {};
  }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }

 private:
  std::map<std::string, std::string>& files_;
  std::string path_;
};

// Files in memory; directories always exist.
class MemFileSystem final : public FileSystem {
 public:
  std::map<std::string, std::string> files;

  Result<std::string> ReadFile(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return {{}, errorf("open %s: %w", path, ErrNotExist)};
    return {it->second, {}};
  }
  Error CreateDirs(const std::string&, mode_t) override { return {}; }
  Error RemoveFile(const std::string& path) override {
    if (files.erase(path) == 0) return errorf("remove %s: %w", path, ErrNotExist);
    return {};
  }
  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path, mode_t) override {
    files[path].clear();
    return {std::make_unique<MemFile>(files, path), {}};
  }
  Error Rename(const std::string& from, const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return errorf("rename %s: %w", from, ErrNotExist);
    files[to] = std::move(it->second);
    files.erase(from);
    return {};
  }
  Error SyncDir(const std::string&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogger();
  const std::string path = "/state/routes.json";
  auto fs = std::make_shared<MemFileSystem>();
  fs->files[path] = std::string(reinterpret_cast<const char*>(data), size);
  auto store = NewStateStore(path, fs, [] { return std::chrono::system_clock::time_point{}; });

  auto [records, err] = store->Load();
  RouteRecord added{"new.example", "10.0.0.9", "80", "http", "tolvin_route_new", "tolvin_tls_new", "n1", ""};
  if (err) {
    // A file that cannot be decoded is never overwritten.
    FUZZ_CHECK(store->Upsert(added));
    FUZZ_CHECK(store->Remove("x"));
    FUZZ_CHECK(fs->files.size() == 1 && fs->files[path].size() == size);
    return 0;
  }

  // What was read is written back unchanged apart from the one new record (texts that are not
  // UTF-8 are written as U+FFFD, so the expectation is what the writer makes of them).
  FUZZ_CHECK(!store->Upsert(added));
  auto [after, err2] = store->Load();
  FUZZ_CHECK(!err2);
  std::vector<RouteRecord> expected;
  FUZZ_CHECK(!json::decode(json::encode(records), expected));
  bool replaced = false;
  for (auto& r : expected) {
    if (r.RouteID == added.RouteID) {
      r = added;
      r.UpdatedAt = after.empty() ? "" : formatLocalTime(std::chrono::system_clock::time_point{}, false);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    expected.push_back(added);
    expected.back().UpdatedAt = formatLocalTime(std::chrono::system_clock::time_point{}, false);
  }
  FUZZ_CHECK(after == expected);

  // Removal drops every record with the ID and nothing else.
  const std::string victim = after.front().RouteID;
  FUZZ_CHECK(!store->Remove(victim));
  auto [left, err3] = store->Load();
  FUZZ_CHECK(!err3);
  std::size_t keep = 0;
  for (const auto& r : after) keep += r.RouteID != victim;
  FUZZ_CHECK(left.size() == keep);
  for (const auto& r : left) FUZZ_CHECK(r.RouteID != victim);
  FUZZ_CHECK(fs->files.count(path + ".tmp") == 0);
  return 0;
}
