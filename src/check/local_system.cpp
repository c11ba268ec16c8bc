/*
 * Answers questions about this machine through POSIX calls: file contents, directory permissions,
 * the effective user and name resolution. The methods keep no state between calls. Only resolve
 * starts a thread, because getaddrinfo takes no time limit.
 */
#include "check/local_system.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "state/file_system.hpp"

namespace tolvin {

Result<std::string> PosixLocalSystem::readFile(const std::string& path) {
  return PosixFileSystem().ReadFile(path);
}

Error PosixLocalSystem::checkWritable(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    // Creating a file needs both write and search permission on its directory.
    if (access(d.c_str(), W_OK | X_OK) == 0) return {};
    const int e = errno;
    if (e != ENOENT || d == "/" || d == ".") return errorf("access %s: %s", d, std::strerror(e));
    // Only a missing directory leads to its parent: for /a/b/c where just /a exists, the test
    // tries /a/b/c, /a/b, then /a.
    d = parentDir(d);
  }
}

ProcessUser PosixLocalSystem::effectiveUser() {
  const uid_t uid = geteuid();
  std::string name = "uid " + std::to_string(uid);
  // getpwuid_r: the check runs its parts on several threads at once.
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The strings of entry lie in buf, so the name is copied out before buf goes. Without an entry
  // the "uid N" text stays.
  if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    name = found->pw_name;
  }
  return {name, uid == 0};
}

Result<std::vector<std::string>> PosixLocalSystem::resolve(const std::string& name, Duration limit) {
  auto answer = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto future = answer->get_future();
  // The thread can outlive this call, so it holds its own copy of the name and a share of the
  // promise. A future from std::async would wait in its destructor and defeat the limit.
  std::thread([name, answer] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Result<std::vector<std::string>> out;
    if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
      out.err = errorf("resolve %s: %s", name, gai_strerror(rc));
    } else {
      for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (inet_ntop(a->ai_family, addr, text, sizeof text)) out.value.emplace_back(text);
      }
      freeaddrinfo(list);
    }
    answer->set_value(std::move(out));
  }).detach();
  if (future.wait_for(limit) != std::future_status::ready) {
    return {{}, errorf("resolve %s: no answer within %s", name, formatDuration(limit))};
  }
  return future.get();
}

}  // namespace tolvin
