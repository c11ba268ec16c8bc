#pragma once

// What the deployment check asks of the machine it runs on, behind a seam so that tests give a
// made-up machine: reading a file, whether a directory takes new files, and name resolution.
// None of it changes anything. Implementations accept concurrent calls.

#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

class LocalSystem {
 public:
  virtual ~LocalSystem() = default;
  // The whole file. A missing file's error wraps ErrNotExist (state/file_system.hpp).
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Empty when this process may create files in `dir`, or, while `dir` is missing, in its nearest
  // existing ancestor (the state store creates the missing ones). Otherwise why not.
  virtual Error checkWritable(const std::string& dir) = 0;
  // The addresses (numeric text) that `name` has through this machine's resolver, within `limit`.
  virtual Result<std::vector<std::string>> resolve(const std::string& name, Duration limit) = 0;
};

// The machine the process runs on.
class PosixLocalSystem final : public LocalSystem {
 public:
  Result<std::string> readFile(const std::string& path) override;
  Error checkWritable(const std::string& dir) override;
  // getaddrinfo on a thread of its own: a resolver that does not answer within `limit` is left to
  // finish by itself.
  Result<std::vector<std::string>> resolve(const std::string& name, Duration limit) override;
};

}  // namespace tolvin
