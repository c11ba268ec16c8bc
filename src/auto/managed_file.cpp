#include "auto/managed_file.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "state/route_record_json.hpp"

namespace tolvin {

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

}  // namespace json

namespace autopub {

namespace {

constexpr mode_t kFileMode = 0660;

}  // namespace

ManagedFile::ManagedFile(std::string path, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)), fs_(std::move(fs)) {}

Result<std::vector<ManagedGuest>> ManagedFile::Load() {
  auto [text, err] = fs_->ReadFile(path_);
  if (err) {
    if (is(err, ErrNotExist)) return {{}, {}};
    return {{}, err};
  }
  std::vector<ManagedGuest> guests;
  if (auto decodeErr = json::decode(text, guests)) return {{}, decodeErr};
  return {std::move(guests), {}};
}

Error ManagedFile::Save(const std::vector<ManagedGuest>& guests) {
  return replaceFile(*fs_, path_, json::encodeIndented(guests), kFileMode, kDataDirMode);
}

std::string managedPathBeside(const std::string& statePath) {
  auto slash = statePath.rfind('/');
  return (slash == std::string::npos ? std::string() : statePath.substr(0, slash + 1)) + "auto.json";
}

}  // namespace autopub

}  // namespace tolvin
