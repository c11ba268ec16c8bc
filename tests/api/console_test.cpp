#include "api/console.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tolvin::api {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ConsoleTest, ServesThePageFileUnchangedForEveryMethodAndPath) {
  const std::string page = readFile(TOLVIN_SOURCE_DIR "/web/console.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(consolePage(), page);

  for (const std::string method : {"GET", "POST", "DELETE", "HEAD", "OPTIONS", "brew"}) {
    for (const std::string target : {"/", "/index.html", "/api/unknown?x=1"}) {
      SCOPED_TRACE(method + " " + target);
      HttpReq req;
      req.method_string(method);
      req.target(target);
      req.body() = "ignored";
      HttpRes res;
      HandleConsole(req, res);
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
      EXPECT_EQ(res.body(), page);
    }
  }
}

}  // namespace
}  // namespace tolvin::api
