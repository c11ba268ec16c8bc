/*
 * Wraps POSIX calls for paths, directories and whole files. Failures come back as return values: a
 * bare errno from the calls that change the file system, a worded Error from the one that reads.
 * Since a later system call may overwrite errno, the code copies it before it cleans up or tries
 * something else.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvin {

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The separator goes together with any slashes doubled before it: in "/a//b" the last slash is at
// 3 and the last other byte before it at 1, which leaves "/a". A trailing slash counts as the
// separator, so "a/b/" gives "a/b".
std::string parentDir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

int createDirs(const std::string& dir, mode_t mode, std::string& failed) {
  if (isDir(dir)) return 0;
  // Every prefix ending before a separator, then the whole path.
  for (std::size_t pos = 0; pos <= dir.size();) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // An empty part, from a leading or doubled slash, is skipped: "/a//b" tries "/a", then
    // "/a//b".
    if (next > pos) {
      std::string prefix = dir.substr(0, next);
      struct stat st {};
      // Looking first keeps mkdir away from existing parents, where it may fail for another reason
      // than EEXIST, such as missing permission.
      if (::stat(prefix.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          failed = std::move(prefix);
          return ENOTDIR;
        }
      } else if (::mkdir(prefix.c_str(), mode) != 0) {
        int e = errno;
        // Another process may have made it in the meantime.
        if (!(e == EEXIST && isDir(prefix))) {
          failed = std::move(prefix);
          return e;
        }
      }
    }
    pos = next + 1;
  }
  return 0;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::New("open " + path + ": " + std::strerror(errno))};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {{}, Error::New("read " + path + ": " + std::strerror(e))};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

int removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return 0;
  int rmdirErr = errno;
  // For a directory rmdir tells the real reason (not empty); for anything else unlink does.
  return rmdirErr == ENOTDIR ? unlinkErr : rmdirErr;
}

}  // namespace tolvin
