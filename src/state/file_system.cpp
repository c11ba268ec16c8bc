#include "state/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/files.hpp"

namespace tolvin {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

// "open /x: no such file or directory", the platform's reason with a lower-case first letter.
Error pathError(std::string_view op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text = std::string(op) + " " + path + ": " + reason;
  if (errnum == ENOENT) return Error::Wrap(std::move(text), {ErrNotExist});
  return Error::New(std::move(text));
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathError("write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Error Sync() override {
    if (::fdatasync(fd_) != 0) return pathError("sync", path_, errno);
    return {};
  }

  Error Close() override {
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error, so it is never retried.
    if (::close(fd) != 0) return pathError("close", path_, errno);
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Error replaceFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t fileMode,
                  mode_t dirMode) {
  const std::string dir = parentDir(path);
  if (auto err = fs.CreateDirs(dir, dirMode)) return err;
  const std::string tmp = path + ".tmp";

  if (auto err = fs.RemoveFile(tmp); err && !is(err, ErrNotExist)) return errorf("clean stale tmp: %w", err);

  // A failed write leaves no temporary file behind; the file itself is untouched until the
  // rename. The removal is best effort: the next write cleans up whatever it leaves.
  auto discard = [&](Error err) {
    fs.RemoveFile(tmp);
    return err;
  };
  auto [file, createErr] = fs.CreateFile(tmp, fileMode);
  if (createErr) return discard(createErr);
  if (auto err = file->Append(data)) return discard(err);
  // Synced before the rename, so that after a power loss the new name never points at lost data.
  if (auto err = file->Sync()) return discard(err);
  if (auto err = file->Close()) return discard(err);
  if (auto err = fs.Rename(tmp, path)) return discard(err);
  return fs.SyncDir(dir);
}

Result<std::string> PosixFileSystem::ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, pathError("open", path, errno)};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, pathError("read", path, e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

Error PosixFileSystem::CreateDirs(const std::string& dir, mode_t mode) {
  std::string failed;
  if (int e = createDirs(dir, mode, failed)) return pathError("mkdir", failed, e);
  return {};
}

Error PosixFileSystem::RemoveFile(const std::string& path) {
  int e = removeEntry(path);
  if (e == 0) return {};
  return pathError("remove", path, e);
}

Result<std::unique_ptr<WritableFile>> PosixFileSystem::CreateFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return {nullptr, pathError("open", path, errno)};
  return {std::make_unique<PosixWritableFile>(path, fd), {}};
}

Error PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return pathError("rename", from + " " + to, errno);
  }
  return {};
}

Error PosixFileSystem::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; there is nothing more to be done there.
  if (rc != 0 && e != EINVAL) return pathError("sync", dir, e);
  return {};
}

}  // namespace tolvin
