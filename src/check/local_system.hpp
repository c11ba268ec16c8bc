#pragma once

// What the deployment check asks of the machine it runs on, behind a seam so that tests give a
// made-up machine: reading a file, whether a directory takes new files, who the process runs as,
// and name resolution. None of it changes anything. Implementations accept concurrent calls.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

// The user whose file permissions checkWritable tests: the process's effective user.
struct ProcessUser {
  std::string name;   // the user's name, or "uid N" when the user database has no name for it
  bool root = false;  // uid 0: file permissions do not stop it, so its writes prove nothing for others
};

class LocalSystem {
 public:
  virtual ~LocalSystem() = default;
  // The whole file. A missing file's error wraps ErrNotExist (state/file_system.hpp).
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Empty when this process may create files in `dir`, or, while `dir` is missing, in its nearest
  // existing ancestor (the state store creates the missing ones). Otherwise why not.
  // It tests the permissions of effectiveUser(), whoever runs the check.
  virtual Error checkWritable(const std::string& dir) = 0;
  virtual ProcessUser effectiveUser() = 0;
  // The addresses (numeric text) that `name` has through this machine's resolver, within `limit`.
  virtual Result<std::vector<std::string>> resolve(const std::string& name, Duration limit) = 0;
};

// The machine the process runs on.
class PosixLocalSystem final : public LocalSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Error checkWritable(const std::string& dir) override;
  ProcessUser effectiveUser() override;
  // getaddrinfo on a thread of its own: a resolver that does not answer within `limit` is left to
  // finish by itself.
  Result<std::vector<std::string>> resolve(const std::string& name, Duration limit) override;
};

}  // namespace tolvin
