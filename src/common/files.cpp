#include "common/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvin {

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
