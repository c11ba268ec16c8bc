#pragma once

// Small file operations that several subsystems share. Each reports the platform's reason; the
// caller words the error.

#include <string>

#include "common/error.hpp"

namespace tolvin {

// The whole file. Errors: "open PATH: REASON" or "read PATH: REASON", REASON as strerror gives it.
Result<std::string> readFile(const std::string& path);

// Removes the file, socket or empty directory at `path`: 0 on success, else the errno that explains
// the failure (rmdir's for a directory, such as ENOTEMPTY; unlink's for anything else).
int removeEntry(const std::string& path);

}  // namespace tolvin
