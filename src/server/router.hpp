#pragma once

// The path router: exact paths, with "/" catching every path no other route matches.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_types.hpp"

namespace tolvin {

class Router final {
 public:
  // Whether a handler may block (wait on outside services, files, locks). The server runs
  // blocking handlers on its worker pool and quick ones inline on an I/O thread.
  enum class Kind { Quick, Blocking };

  // How long a route's answer may take, from the end of the request headers until it is written;
  // zero takes the server's write limit.
  using Duration = std::chrono::steady_clock::duration;

  struct Route {
    const Handler* handler = nullptr;
    Kind kind = Kind::Quick;
    Duration writeLimit{};
  };

  Router();

  // Registers `handler` for exactly `path`, every method; "/" also takes every unmatched path.
  // `writeLimit` replaces the server's for this route (a handler known to run longer, say).
  // A later registration of the same path replaces the earlier one. Registration happens before
  // serving; afterwards the router is only read, from any thread.
  void handle(std::string path, Handler handler, Kind kind, Duration writeLimit = {});

  // The route for a request: its decoded path's exact route, else "/". A target whose path is
  // not in clean form (doubled "/", "." or ".." segments) gets a 301 to the clean form with the
  // query kept; an undecodable target gets 400. Without a "/" route an unmatched path gets 404.
  Route resolve(const HttpReq& req) const;

  // Resolves and calls the handler on the calling thread.
  void serve(const HttpReq& req, HttpRes& res) const;

 private:
  struct Entry {
    std::string path;
    Handler handler;
    Kind kind;
    Duration writeLimit;
  };
  const Entry* find(std::string_view path) const;

  std::vector<Entry> entries_;
  Handler redirect_;
  Handler badRequest_;
  Handler notFound_;
};

// The path of a request target ("/p?q", "http://host/p?q", "*") and its query, percent-decoded
// path; false when the path cannot be decoded.
bool splitTarget(std::string_view target, std::string& path, std::string_view& query);

// The clean form of a URL path: one leading "/", no doubled "/", no "." or ".." segments, a
// trailing "/" kept when the path had one (and is not just "/").
std::string cleanPath(std::string_view path);

// A decoded path written back as a URL path, escaping what must be escaped.
std::string escapePath(std::string_view path);

}  // namespace tolvin
