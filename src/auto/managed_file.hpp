#pragma once

// What the reconciler keeps between runs (the managed set and its safety state) in a small JSON file
// (by default "auto.json" beside the state file), replaced atomically on every save through the
// state module's file-system seam (replaceFile). The file is an object:
//   {"guests": [managed guests], "removals": [times], "approvals": [{"at", "guests": [{"node",
//    "vmid"}]}], "config_lost": {node: since}, "tries": [{"node", "vmid", "failures", "last_pass"}]}
// with times as RFC 3339 UTC; a file that is an array of managed guests (as written before the
// safety state was kept) loads as those guests and an empty safety state.

#include <memory>
#include <string>

#include "auto/sources.hpp"
#include "state/file_system.hpp"

namespace tolvin::autopub {

class ManagedFile final : public ManagedStore {
 public:
  ManagedFile(std::string path, std::shared_ptr<FileSystem> fs);

  // Nothing when the file is missing. Errors: the read error or the decoder's, unchanged, or
  // "<member>: time %q is not RFC 3339 UTC".
  Result<AutoState> Load() override;
  // Errors: replaceFile's.
  Error Save(const AutoState& state) override;

 private:
  const std::string path_;
  const std::shared_ptr<FileSystem> fs_;
};

// "auto.json" in the directory of `statePath`.
std::string managedPathBeside(const std::string& statePath);

}  // namespace tolvin::autopub
