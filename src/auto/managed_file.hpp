#pragma once

// The managed set in a small JSON file (by default "auto.json" beside the state file), replaced
// atomically on every save through the state module's file-system seam (replaceFile).

#include <memory>
#include <string>

#include "auto/sources.hpp"
#include "state/file_system.hpp"

namespace tolvin::autopub {

class ManagedFile final : public ManagedStore {
 public:
  ManagedFile(std::string path, std::shared_ptr<FileSystem> fs);

  // None when the file is missing. Errors: the read error or the decoder's, unchanged.
  Result<std::vector<ManagedGuest>> Load() override;
  // Errors: replaceFile's.
  Error Save(const std::vector<ManagedGuest>& guests) override;

 private:
  const std::string path_;
  const std::shared_ptr<FileSystem> fs_;
};

// "auto.json" in the directory of `statePath`.
std::string managedPathBeside(const std::string& statePath);

}  // namespace tolvin::autopub
