#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/version.hpp"

namespace tolvin {
namespace {

TEST(CommandLineTest, AnswersEveryCommandButTheService) {
  const std::string usage(kUsage);
  const std::string version = "tolvin " + std::string(kVersion) + "\n";
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"check"}, 2, "", "tolvin: check: not available in this version\n"},
      {{"check", "--config", "x.json"}, 2, "", "tolvin: check: not available in this version\n"},
      {{"--bogus"}, 2, "", "tolvin: unrecognized argument '--bogus'\n" + usage},
      {{"serve"}, 2, "", "tolvin: unrecognized argument 'serve'\n" + usage},
      {{"--version", "extra"}, 2, "", "tolvin: unrecognized argument 'extra'\n" + usage},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.args.front()));
    std::ostringstream out, err;
    EXPECT_EQ(runCommandLine(tc.args, out, err), tc.status);
    EXPECT_EQ(out.str(), tc.out);
    EXPECT_EQ(err.str(), tc.err);
  }
}

}  // namespace
}  // namespace tolvin
