/*
 * Tests the console's HTML page, its content security policy and the handlers that serve its
 * library files. Most expected values are derived at run time: the page is read from the source
 * tree and digests are computed with OpenSSL, so an edit to the page needs no new constants here.
 * Handlers are called directly on request and response objects, with no socket. The CDN form of
 * the page is the reference: the local form must differ from it only in its library references,
 * and the served library bytes must match its integrity values.
 */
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

// Binary mode keeps the bytes as they are on disk, which a byte-for-byte comparison needs. A file
// that cannot be opened gives an empty string, not an error.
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
  // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function returning a
  // string cannot do.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr), 1);
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL.
  // The 48 bytes of SHA-384 need 4 * 16 + 1 = 65.
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock returns the length without the NUL, so the resize cuts 65 to 64 and keeps the
  // terminator out of the result.
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length))));
  return "sha384-" + b64;
}

// The CSP hash source of `text`: "'sha256-", the base64 of its SHA-256 and "'".
std::string sha256Source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // For the 32 bytes of SHA-256, (32 + 2) / 3 = 11 groups make 45 characters with the NUL, cut to
  // 44 below.
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + b64 + "'";
}

// The text between the first `open` in `page` and the `close` after it.
std::string textBetween(const std::string& page, std::string_view open, std::string_view close) {
  // The match is literal and sensitive to case: "<script>" passes over a tag with attributes such
  // as "<script src=...>" and so finds the inline script.
  auto start = page.find(open);
  if (start == std::string::npos) return "";
  start += open.size();
  // Without a `close`, find gives npos, the count stays larger than what is left, and substr runs
  // to the end of the page.
  return page.substr(start, page.find(close, start) - start);
}

// The page's policy with these script and style sources before the hashes of its inline elements.
std::string pagePolicy(const std::string& scripts, const std::string& styles) {
  // The policy is compared as a whole string, so the order of the directives and sources and the
  // spaces between them count. Each argument may hold several sources, separated by spaces.
  return "default-src 'none'; script-src " + scripts + " 'unsafe-eval'; style-src " + styles +
         "; img-src data:; connect-src 'self'; base-uri 'none'; object-src 'none'; form-action 'self'; "
         "frame-ancestors 'self'";
}

// The integrity attribute that follows the reference `ref` (quoted) in `page`.
std::string integrityAfter(const std::string& page, std::string_view ref) {
  // With the quotes, only a whole attribute value matches, not a longer URL that contains `ref`.
  auto at = page.find("\"" + std::string(ref) + "\"");
  if (at == std::string::npos) return "";
  // 11 is the length of `integrity="`. The search starts at the reference, so the page has to
  // write the attribute after the URL in each element; otherwise the value of a later element
  // would be taken.
  auto start = page.find("integrity=\"", at) + 11;
  return page.substr(start, page.find('"', start) - start);
}

// The method is set as text, so a handler can also be given names that are not known HTTP verbs,
// such as "brew" or the lower-case "get".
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
  // Stops here if the file could not be read, since the comparisons below mean nothing against an
  // empty string.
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

TEST(ConsoleTest, SendsEachPageWithNoSniffAndAPolicyAllowingOnlyWhatItLoads) {
  const std::string page = readFile(TOLVIN_SOURCE_DIR "/web/console.html");
  const std::string script = sha256Source(textBetween(page, "<script>", "</script>"));
  const std::string style = sha256Source(textBetween(page, "<style>", "</style>"));
  const auto libs = consoleLibraries();  // Bootstrap, Vue, axios (checked above)
  // An ASSERT, because the indexes 0 to 2 below would run past the end of a shorter list.
  ASSERT_EQ(libs.size(), 3u);
  for (const auto& lib : libs)
    EXPECT_TRUE(lib.cdnURL.starts_with("https://cdn.jsdelivr.net/npm/")) << lib.cdnURL;
  const std::string vue(libs[1].cdnURL), axios(libs[2].cdnURL), bootstrap(libs[0].cdnURL);

  struct Case {
    std::string name;
    Handler handler;
    std::string policy;
  };
  // The CDN policy names each library by its full URL, scripts apart from the stylesheet; the
  // local one has a single 'self' for them. The local row holds for a build with the libraries:
  // without them the page gains a notice with its own style element, and so another hash.
  const Case cases[] = {
      {"cdn", HandleConsole, pagePolicy(vue + " " + axios + " " + script, bootstrap + " " + style)},
      {"local", NewLocalConsoleHandler(), pagePolicy("'self' " + script, "'self' " + style)},
  };
  for (const auto& tc : cases) {
    for (const std::string method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(tc.name + " " + method);
      HttpRes res = call(tc.handler, method, "/");
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(res["Content-Security-Policy"], tc.policy);
    }
  }
}

TEST(ConsoleTest, ThePolicyHashesEachInlineElementAsTheBrowserReadsIt) {
  // Tags without case, CR LF read as LF, nothing from comments or from scripts with a src.
  const std::string page =
      "<!DOCTYPE html>\n<HEAD><!-- <script>not this</script> -->\n"
      "<Style media=\"screen\">p { color: red; }\r\n</Style>\n"
      "<script src=\"a.js\"></script><script\nsrc=\"b.js\"></script>\n"
      "<SCRIPT>let a = 1;\r\nlet b = '<b>';</SCRIPT>\n<script type=\"module\" data-src=\"x\">go()</script>\n"
      "</HEAD><body><stylesheet-view>x</stylesheet-view></body>\n";
  // Two scripts and one style count. The commented script and those with a src, one split from its
  // attribute by a newline, add nothing; data-src is not src, so "go()" is hashed; "<b>" does not
  // end a script; "stylesheet-view" is not a style element.
  EXPECT_EQ(consoleContentSecurityPolicy(page, {}, ConsoleAssets::local),
            pagePolicy("'self' " + sha256Source("let a = 1;\nlet b = '<b>';") + " " + sha256Source("go()"),
                       "'self' " + sha256Source("p { color: red; }\n")));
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

  // Undoes the rewriting: with each local path turned back into its CDN URL, the page must equal
  // the CDN page again.
  std::string back = page;
  for (const auto& lib : consoleLibraries()) {
    SCOPED_TRACE(lib.path);
    // integrityAfter gives "" for a reference it cannot find, so without this check two misses
    // would compare as equal.
    EXPECT_NE(integrityAfter(cdnPage, lib.cdnURL), "");
    EXPECT_EQ(integrityAfter(page, lib.path), integrityAfter(cdnPage, lib.cdnURL));
    // The search includes the quotes, and + 1 steps over the opening one, so only the path between
    // them is replaced.
    back.replace(back.find("\"" + std::string(lib.path) + "\"") + 1, lib.path.size(), lib.cdnURL);
  }
  // Nothing else differs.
  EXPECT_EQ(back, cdnPage);
}

TEST(ConsoleTest, ALocalPageWithoutItsLibrariesSaysSoBeforeTheApplication) {
  // Null data with size 0 stands for a library that is not built in.
  const ConsoleLibrary missing[] = {
      {"https://cdn.example/npm/a@1/a.css", "assets/a.css", "text/css; charset=utf-8", nullptr, 0},
      {"https://cdn.example/npm/b@2/dist/b.js", "assets/b.js", "text/javascript; charset=utf-8", nullptr, 0},
  };
  const std::string page =
      "<head>\n<link href=\"https://cdn.example/npm/a@1/a.css\" integrity=\"sha384-A\">\n"
      "<script src=\"https://cdn.example/npm/b@2/dist/b.js\"\n integrity=\"sha384-B\"></script>\n</head>\n"
      "<body>\n  <div id=\"app\" v-cloak></div>\n</body>\n";
  // The references change and the integrity values stay, even for absent files. The notice goes
  // right before the application's element and brings its own style, so it does not depend on the
  // missing Bootstrap.
  EXPECT_EQ(
      localConsolePage(page, missing),
      "<head>\n<link href=\"assets/a.css\" integrity=\"sha384-A\">\n"
      "<script src=\"assets/b.js\"\n integrity=\"sha384-B\"></script>\n</head>\n"
      "<body>\n"
      "  <style>\n"
      "    .tolvin-notice { margin: 2rem; padding: 1rem 1.25rem; border: 2px solid #dc3545;\n"
      "      border-radius: .5rem; font-family: system-ui, sans-serif; line-height: 1.5; }\n"
      "  </style>\n"
      "  <div role=\"alert\" class=\"tolvin-notice\">\n"
      "    <strong>Консоль не может запуститься: библиотеки Bootstrap, Vue и axios не встроены в эту сборку "
      "Tolvin</strong>, а настройка plugin.console_assets требует загружать их из самого плагина "
      "(\"local\").\n"
      "    Соберите Tolvin заново после <code>npm ci</code> в tests/browser или укажите "
      "plugin.console_assets "
      "\"cdn\", чтобы загружать библиотеки из интернета.\n"
      "  </div>\n"
      "  <div id=\"app\" v-cloak></div>\n</body>\n");
  // The notice's style element is allowed by its hash; the page has no inline script.
  const std::string local = localConsolePage(page, missing);
  EXPECT_EQ(consoleContentSecurityPolicy(local, missing, ConsoleAssets::local),
            pagePolicy("'self'", "'self' " + sha256Source(textBetween(local, "<style>", "</style>"))));
  // This page has no inline elements, so the CDN policy holds just the two URLs, each in the
  // directive for its kind.
  EXPECT_EQ(consoleContentSecurityPolicy(page, missing, ConsoleAssets::cdn),
            pagePolicy("https://cdn.example/npm/b@2/dist/b.js", "https://cdn.example/npm/a@1/a.css"));

  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // The lambda binds the library, since a Handler takes only the request and the response.
    HttpRes res = call([&](const HttpReq& req, HttpRes& r) { HandleConsoleLibrary(missing[1], req, r); },
                       method, "/assets/b.js");
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res.body(), "{\"error\":\"console assets not built in\"}\n");
  }
}

TEST(ConsoleTest, ServesEachLibraryAsPinnedByThePageWithAYearLongCache) {
  // Without the packages there are no bytes to compare with the integrity values.
  if (!consoleLibrariesBuiltIn()) GTEST_SKIP() << "built without the npm packages of the console's libraries";
  const std::string cdnPage(consolePage());
  // Written out here rather than taken from the library list, so that a wrong type there shows.
  // at() throws for a path missing from this map, which fails the test.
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
      // 31536000 seconds are 365 * 24 * 60 * 60, one year.
      EXPECT_EQ(res[http::field::cache_control], "public, max-age=31536000, immutable");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      // The same check a browser makes before it uses the file: bytes with another digest would be
      // refused by the page that names them.
      EXPECT_EQ(sri384(res.body()), integrityAfter(cdnPage, lib.cdnURL));
    }
    // Methods are sensitive to case, so "get" is refused like POST, and the error repeats it as it
    // was sent.
    for (const std::string method : {"POST", "DELETE", "OPTIONS", "get"}) {
      SCOPED_TRACE(std::string(lib.path) + " " + method);
      HttpRes res = call(serve, method, "/" + std::string(lib.path));
      EXPECT_EQ(res.result(), http::status::method_not_allowed);
      EXPECT_EQ(res[http::field::allow], "GET, HEAD");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      EXPECT_EQ(res.body(), "{\"error\":\"method " + method + " not allowed\"}\n");
    }
  }
}

}  // namespace
}  // namespace tolvin::api
