#pragma once

// The operator's console: one HTML page, embedded into the program when it is built from
// web/console.html. The page loads three libraries (Bootstrap, Vue, axios) with pinned integrity
// hashes, from the public CDN or, for consoles without internet access, from the plug-in itself:
// then the page names them by paths relative to itself, so they resolve under the host's proxy
// prefix, and the same files, taken from the pinned npm packages at build time, are compiled in.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/http_types.hpp"

namespace tolvin::api {

// One library of the page.
struct ConsoleLibrary {
  std::string_view cdnURL;       // the address the page names, exactly as written there
  std::string_view path;         // relative to the page: "assets/" and the file's name
  std::string_view contentType;  // with its charset
  const unsigned char* data;     // the file; nullptr in a build without the npm packages
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The page's libraries, in page order.
std::span<const ConsoleLibrary> consoleLibraries();

// Whether every library was built in.
bool consoleLibrariesBuiltIn();

// The page's bytes, exactly as in web/console.html at build time.
std::string_view consolePage();

// `page` with each library's CDN address replaced by its relative path, the integrity attributes
// unchanged. When a library has no bytes, a notice (in Russian, as the page) that the libraries
// are not built in opens the body, since the console itself cannot start without them.
std::string localConsolePage(std::string_view page, std::span<const ConsoleLibrary> libraries);

// Where the page's libraries come from: the CDN, or the plug-in itself (plugin.console_assets).
enum class ConsoleAssets { cdn, local };

// The Content-Security-Policy for `page` with `libraries` from `assets`. It allows what the page
// loads and nothing else: the libraries (each by its exact CDN address, or 'self'), the page's own
// inline script and style elements by their sha256 hashes, 'unsafe-eval' for Vue's template
// compiler, data: images (Bootstrap's SVG icons), API calls to its own origin, and framing only by
// its own origin, which is the host's: the host serves the plug-in under its own prefix.
std::string consoleContentSecurityPolicy(std::string_view page, std::span<const ConsoleLibrary> libraries,
                                         ConsoleAssets assets);

// Answers every method and path with 200, "Content-Type: text/html; charset=utf-8",
// "X-Content-Type-Options: nosniff", the page's Content-Security-Policy (libraries from the CDN)
// and the page.
void HandleConsole(const HttpReq& req, HttpRes& res);

// The same for the page with local libraries (`localConsolePage` of the embedded page and
// libraries, and its policy, made once here).
Handler NewLocalConsoleHandler();

// GET and HEAD: 200 with the library's bytes, its content type and
// "Cache-Control: public, max-age=31536000, immutable" (the bytes are pinned by their hash), or
// 404 {"error":"console assets not built in"} without them. Other methods: 405 as the API's.
// Every answer has "X-Content-Type-Options: nosniff".
void HandleConsoleLibrary(const ConsoleLibrary& library, const HttpReq& req, HttpRes& res);

}  // namespace tolvin::api
