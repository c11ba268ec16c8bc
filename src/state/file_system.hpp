#pragma once

// The file operations of the state store, behind a seam so that tests can inject faults
// (in the manner of LevelDB's Env). Errors carry the platform's wording, "<op> <path>: <reason>";
// a missing path is recognisable as ErrNotExist. Implementations accept concurrent calls.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/files.hpp"  // parentDir

namespace tolvin {

// Wrapped by every error that reports a missing file or directory.
extern const Error ErrNotExist;  // "file does not exist"

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error Append(std::string_view data) = 0;
  // Forces the written data to the device.
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole content of the file.
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates `dir` and every missing parent with `mode` (reduced by the umask); existing ones stay.
  virtual Error CreateDirs(const std::string& dir, mode_t mode) = 0;
  // Removes a file or an empty directory.
  virtual Error RemoveFile(const std::string& path) = 0;
  // Creates the file with `mode` (reduced by the umask), or truncates an existing one.
  virtual Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path, mode_t mode) = 0;
  // Replaces `to` by `from` in one step.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Forces the directory's entries (such as a rename inside it) to the device.
  virtual Error SyncDir(const std::string& dir) = 0;
};

// The file system of the running process.
class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override;
  Error CreateDirs(const std::string& dir, mode_t mode) override;
  Error RemoveFile(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path, mode_t mode) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error SyncDir(const std::string& dir) override;
};

// Replaces the file at `path` by `data` atomically: creates the directory with `dirMode` when
// missing, writes "<path>.tmp" with `fileMode`, syncs it, renames it over `path`, syncs the
// directory. A reader sees the old or the new content, never a partial one. A failed write removes
// its temporary file and leaves `path` untouched; only a failed directory sync reports an error
// with the new content already in place. Errors: the file system's, or "clean stale tmp: %w".
Error replaceFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t fileMode,
                  mode_t dirMode);

}  // namespace tolvin
