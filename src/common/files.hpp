#pragma once

// Small file operations that several subsystems share. Each reports the platform's reason; the
// caller words the error.

#include <sys/types.h>

#include <string>

#include "common/error.hpp"

namespace tolvin {

// The mode of the directories the service makes for its own files (the state, the journal).
inline constexpr mode_t kDataDirMode = 0750;

// The directory part of a path: "." for a bare name, "/" for a name in the root.
std::string parentDir(const std::string& path);

// Creates `dir` and every missing parent with `mode` (reduced by the umask); existing ones stay,
// also one another process makes meanwhile. 0 on success, else the errno that explains the
// failure (ENOTDIR when a part is no directory), with `failed` set to the path it concerns.
int createDirs(const std::string& dir, mode_t mode, std::string& failed);

// The whole file. Errors: "open PATH: REASON" or "read PATH: REASON", REASON as strerror gives it.
Result<std::string> readFile(const std::string& path);

// Removes the file, socket or empty directory at `path`: 0 on success, else the errno that explains
// the failure (rmdir's for a directory, such as ENOTEMPTY; unlink's for anything else).
int removeEntry(const std::string& path);

}  // namespace tolvin
