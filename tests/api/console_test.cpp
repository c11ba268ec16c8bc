#include "api/console.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tolvin::api {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The Subresource Integrity value of `bytes`: "sha384-" and the base64 of the digest.
std::string sri384(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr), 1);
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length))));
  return "sha384-" + b64;
}

// The integrity attribute that follows the reference `ref` (quoted) in `page`.
std::string integrityAfter(const std::string& page, std::string_view ref) {
  auto at = page.find("\"" + std::string(ref) + "\"");
  if (at == std::string::npos) return "";
  auto start = page.find("integrity=\"", at) + 11;
  return page.substr(start, page.find('"', start) - start);
}

HttpRes call(const Handler& h, const std::string& method, const std::string& target) {
  HttpReq req;
  req.method_string(method);
  req.target(target);
  req.body() = "ignored";
  HttpRes res;
  h(req, res);
  return res;
}

TEST(ConsoleTest, ServesThePageFileUnchangedForEveryMethodAndPath) {
  const std::string page = readFile(TOLVIN_SOURCE_DIR "/web/console.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(consolePage(), page);

  for (const std::string method : {"GET", "POST", "DELETE", "HEAD", "OPTIONS", "brew"}) {
    for (const std::string target : {"/", "/index.html", "/api/unknown?x=1"}) {
      SCOPED_TRACE(method + " " + target);
      HttpRes res = call(HandleConsole, method, target);
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
      EXPECT_EQ(res.body(), page);
    }
  }
}

TEST(ConsoleTest, TheLocalPageNamesTheSameLibrariesByRelativePathsWithTheirIntegrity) {
  const std::string cdnPage(consolePage());
  std::vector<std::string> paths;
  for (const auto& lib : consoleLibraries()) paths.emplace_back(lib.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"assets/bootstrap.min.css", "assets/vue.global.prod.js",
                                             "assets/axios.min.js"}));

  const Handler local = NewLocalConsoleHandler();
  HttpRes res = call(local, "GET", "/anything");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  const std::string& page = res.body();
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("role=\"alert\""), std::string::npos) << "a build with the libraries shows no notice";

  std::string back = page;
  for (const auto& lib : consoleLibraries()) {
    SCOPED_TRACE(lib.path);
    EXPECT_NE(integrityAfter(cdnPage, lib.cdnURL), "");
    EXPECT_EQ(integrityAfter(page, lib.path), integrityAfter(cdnPage, lib.cdnURL));
    back.replace(back.find("\"" + std::string(lib.path) + "\"") + 1, lib.path.size(), lib.cdnURL);
  }
  // Nothing else differs.
  EXPECT_EQ(back, cdnPage);
}

TEST(ConsoleTest, ALocalPageWithoutItsLibrariesSaysSoBeforeTheApplication) {
  const ConsoleLibrary missing[] = {
      {"https://cdn.example/npm/a@1/a.css", "assets/a.css", "text/css; charset=utf-8", nullptr, 0},
      {"https://cdn.example/npm/b@2/dist/b.js", "assets/b.js", "text/javascript; charset=utf-8", nullptr, 0},
  };
  const std::string page =
      "<head>\n<link href=\"https://cdn.example/npm/a@1/a.css\" integrity=\"sha384-A\">\n"
      "<script src=\"https://cdn.example/npm/b@2/dist/b.js\"\n integrity=\"sha384-B\"></script>\n</head>\n"
      "<body>\n  <div id=\"app\" v-cloak></div>\n</body>\n";
  EXPECT_EQ(
      localConsolePage(page, missing),
      "<head>\n<link href=\"assets/a.css\" integrity=\"sha384-A\">\n"
      "<script src=\"assets/b.js\"\n integrity=\"sha384-B\"></script>\n</head>\n"
      "<body>\n"
      "  <div role=\"alert\" style=\"margin:2rem;padding:1rem 1.25rem;border:2px solid #dc3545;"
      "border-radius:.5rem;font-family:system-ui,sans-serif;line-height:1.5\">\n"
      "    <strong>Консоль не может запуститься: библиотеки Bootstrap, Vue и axios не встроены в эту сборку "
      "Tolvin</strong>, а настройка plugin.console_assets требует загружать их из самого плагина "
      "(\"local\").\n"
      "    Соберите Tolvin заново после <code>npm ci</code> в tests/browser или укажите "
      "plugin.console_assets "
      "\"cdn\", чтобы загружать библиотеки из интернета.\n"
      "  </div>\n"
      "  <div id=\"app\" v-cloak></div>\n</body>\n");

  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpRes res = call([&](const HttpReq& req, HttpRes& r) { HandleConsoleLibrary(missing[1], req, r); },
                       method, "/assets/b.js");
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), "{\"error\":\"console assets not built in\"}\n");
  }
}

TEST(ConsoleTest, ServesEachLibraryAsPinnedByThePageWithAYearLongCache) {
  if (!consoleLibrariesBuiltIn()) GTEST_SKIP() << "built without the npm packages of the console's libraries";
  const std::string cdnPage(consolePage());
  const std::map<std::string, std::string> types = {
      {"assets/bootstrap.min.css", "text/css; charset=utf-8"},
      {"assets/vue.global.prod.js", "text/javascript; charset=utf-8"},
      {"assets/axios.min.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& lib : consoleLibraries()) {
    auto serve = [&lib](const HttpReq& req, HttpRes& res) { HandleConsoleLibrary(lib, req, res); };
    // HEAD answers as GET does; the server leaves out the body.
    for (const std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(lib.path) + " " + method);
      HttpRes res = call(serve, method, "/" + std::string(lib.path));
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_EQ(res[http::field::content_type], types.at(std::string(lib.path)));
      EXPECT_EQ(res[http::field::cache_control], "public, max-age=31536000, immutable");
      EXPECT_EQ(sri384(res.body()), integrityAfter(cdnPage, lib.cdnURL));
    }
    for (const std::string method : {"POST", "DELETE", "OPTIONS", "get"}) {
      SCOPED_TRACE(std::string(lib.path) + " " + method);
      HttpRes res = call(serve, method, "/" + std::string(lib.path));
      EXPECT_EQ(res.result(), http::status::method_not_allowed);
      EXPECT_EQ(res[http::field::allow], "GET, HEAD");
      EXPECT_EQ(res.body(), "{\"error\":\"method " + method + " not allowed\"}\n");
    }
  }
}

}  // namespace
}  // namespace tolvin::api
