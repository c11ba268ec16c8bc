#include "api/console.hpp"

#include <memory>

#include "api/api_server.hpp"

namespace tolvin::api {

namespace embedded {
// Defined in the sources generated from web/console.html and the npm packages.
extern const unsigned char kConsolePage[];
extern const std::size_t kConsolePageSize;
extern const ConsoleLibrary kConsoleLibraries[];
extern const std::size_t kConsoleLibraryCount;
}  // namespace embedded

namespace {

// Outside the application's element, which stays hidden until Vue starts, and styled inline,
// since Bootstrap is missing too.
constexpr std::string_view kNotBuiltInNotice =
    "  <div role=\"alert\" style=\"margin:2rem;padding:1rem 1.25rem;border:2px solid "
    "#dc3545;border-radius:.5rem;"
    "font-family:system-ui,sans-serif;line-height:1.5\">\n"
    "    <strong>Консоль не может запуститься: библиотеки Bootstrap, Vue и axios не встроены в эту сборку "
    "Tolvin</strong>, а настройка plugin.console_assets требует загружать их из самого плагина (\"local\").\n"
    "    Соберите Tolvin заново после <code>npm ci</code> в tests/browser или укажите plugin.console_assets "
    "\"cdn\", чтобы загружать библиотеки из интернета.\n"
    "  </div>\n";

}  // namespace

std::span<const ConsoleLibrary> consoleLibraries() {
  return {embedded::kConsoleLibraries, embedded::kConsoleLibraryCount};
}

bool consoleLibrariesBuiltIn() {
  for (const auto& lib : consoleLibraries()) {
    if (lib.data == nullptr) return false;
  }
  return true;
}

std::string_view consolePage() {
  return {reinterpret_cast<const char*>(embedded::kConsolePage), embedded::kConsolePageSize};
}

std::string localConsolePage(std::string_view page, std::span<const ConsoleLibrary> libraries) {
  std::string out(page);
  bool builtIn = true;
  for (const auto& lib : libraries) {
    std::string quoted = "\"" + std::string(lib.cdnURL) + "\"";
    if (auto at = out.find(quoted); at != std::string::npos) {
      out.replace(at + 1, lib.cdnURL.size(), lib.path);
    }
    if (lib.data == nullptr) builtIn = false;
  }
  if (!builtIn) {
    constexpr std::string_view kBody = "<body>\n";
    if (auto at = out.find(kBody); at != std::string::npos) out.insert(at + kBody.size(), kNotBuiltInNotice);
  }
  return out;
}

void HandleConsole(const HttpReq&, HttpRes& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body().assign(consolePage());
}

Handler NewLocalConsoleHandler() {
  auto page = std::make_shared<const std::string>(localConsolePage(consolePage(), consoleLibraries()));
  return [page](const HttpReq&, HttpRes& res) {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body().assign(*page);
  };
}

void HandleConsoleLibrary(const ConsoleLibrary& library, const HttpReq& req, HttpRes& res) {
  if (!allowMethod(res, req, {"GET", "HEAD"})) return;
  if (library.data == nullptr) {
    jsonError(res, http::status::not_found, "console assets not built in");
    return;
  }
  res.result(http::status::ok);
  res.set(http::field::content_type, library.contentType);
  res.set(http::field::cache_control, "public, max-age=31536000, immutable");
  res.body().assign(library.bytes());
}

}  // namespace tolvin::api
