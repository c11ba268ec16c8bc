/*
 * Gives the state tests a file system they can watch and break, and small helpers to look at files
 * directly. Calls on the fake and on the files it creates all pass through `note`, which logs the
 * operation and looks up an injected error; only without one does the call reach the real file
 * system in full. The log and the failures share one mutex. The helpers bypass the fake, so they
 * neither appear in the log nor fail by injection.
 */
#pragma once

// Verbs for state store tests: a per-test temporary folder, a file system that records every
// operation and fails the chosen ones, a settable clock, and file helpers.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "state/file_system.hpp"
#include "state/state_store.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace tolvin::testing {

// Passes every call to the real file system after recording it; an operation named in `failures`
// returns the injected error instead. A failing Append writes half of its data first.
class FaultFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadFile(const std::string& path) override {
    if (auto err = note("ReadFile", path)) return {{}, err};
    return real_.ReadFile(path);
  }
  Error CreateDirs(const std::string& dir, mode_t mode) override {
    if (auto err = note("CreateDirs", dir)) return err;
    return real_.CreateDirs(dir, mode);
  }
  Error RemoveFile(const std::string& path) override {
    if (auto err = note("RemoveFile", path)) return err;
    return real_.RemoveFile(path);
  }
  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path, mode_t mode) override {
    if (auto err = note("CreateFile", path)) return {nullptr, err};
    auto [file, err] = real_.CreateFile(path, mode);
    if (err) return {nullptr, err};
    // The wrapper sends Append, Sync and Close through the same log, so one list shows the order
    // of file and directory operations.
    return {std::make_unique<File>(this, std::move(file)), {}};
  }
  Error Rename(const std::string& from, const std::string& to) override {
    if (auto err = note("Rename", from + " " + to)) return err;
    return real_.Rename(from, to);
  }
  Error SyncDir(const std::string& dir) override {
    if (auto err = note("SyncDir", dir)) return err;
    return real_.SyncDir(dir);
  }

  // Lasts until `clear`, so every later call of `op` fails, not just the next.
  void fail(const std::string& op, Error err) {
    std::lock_guard lock(mu_);
    failures_[op] = std::move(err);
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    ops_.clear();
    failures_.clear();
  }

 private:
  // Keeps a plain pointer to the file system that created it, which has to outlive it.
  class File final : public WritableFile {
   public:
    File(FaultFileSystem* fs, std::unique_ptr<WritableFile> real) : fs_(fs), real_(std::move(real)) {}
    Error Append(std::string_view data) override {
      if (auto err = fs_->note("Append", std::to_string(data.size()))) {
        // Leaves a short write behind: of 7 bytes, 3 reach the file.
        real_->Append(data.substr(0, data.size() / 2));
        return err;
      }
      return real_->Append(data);
    }
    Error Sync() override {
      if (auto err = fs_->note("Sync", "")) return err;
      return real_->Sync();
    }
    Error Close() override {
      if (auto err = fs_->note("Close", "")) {
        // The real file is closed even when an error is injected, so no descriptor stays open.
        real_->Close();
        return err;
      }
      return real_->Close();
    }

   private:
    FaultFileSystem* fs_;
    std::unique_ptr<WritableFile> real_;
  };

  // Logs before it looks for a failure, so failed operations are listed too. An Append of 12 bytes
  // is logged as "Append 12", and a Sync as "Sync" alone.
  Error note(const std::string& op, const std::string& arg) {
    std::lock_guard lock(mu_);
    ops_.push_back(arg.empty() ? op : op + " " + arg);
    auto it = failures_.find(op);
    return it == failures_.end() ? Error{} : it->second;
  }

  PosixFileSystem real_;
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::map<std::string, Error> failures_;
};

// Sets the process umask for its lifetime.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat, so a symbolic link counts even when its target is missing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission bits.
  return st.st_mode & 07777;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole content; the folder has to exist already.
inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace tolvin::testing
