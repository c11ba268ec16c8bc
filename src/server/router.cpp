/*
 * Maps a request target to a handler by exact path and supplies the fixed answers for targets that
 * match none. resolve extracts the decoded path, sends an unclean one to the redirect handler,
 * then looks for its entry, then for the "/" entry, and ends at the 404 handler. The redirect
 * handler parses the target again and answers with the cleaned, re-escaped path. A Route points at
 * a handler inside the router, so it must not outlive the router, nor be in use while handle
 * replaces that entry.
 */
#include "server/router.hpp"

#include <string>
#include <vector>

namespace tolvin {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" fails here, while "%41" gives 4 * 16 + 1 =
    // 65, "A". Decoding is done once, so "%2541" becomes "%41".
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Checks what follows each slash without allocating. A trailing slash is clean, and so is a name
// that merely starts with a dot, such as "/.a".
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/')) return false;
    if (rest == "." || rest.starts_with("./")) return false;
    if (rest == ".." || rest.starts_with("../")) return false;
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void plainError(HttpRes& res, http::status status) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() =
      std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)) + "\n";
}

}  // namespace

bool splitTarget(std::string_view target, std::string& path, std::string_view& query) {
  query = {};
  std::string_view raw = target;
  if (!raw.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path.
    auto scheme = raw.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    raw.remove_prefix(scheme + 3);
    auto start = raw.find_first_of("/?");
    raw = start == std::string_view::npos ? std::string_view{} : raw.substr(start);
  }
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    query = raw.substr(q + 1);
    raw = raw.substr(0, q);
  }
  return percentDecode(raw, path);
}

// "/a//b/../c/" keeps the segments a and c and its trailing slash, giving "/a/c/". A ".." at the
// root is dropped, so "/../a" gives "/a". The result passes isClean, which keeps a redirect from
// leading to another one.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in;
  in.reserve(p.size() + 1);
  if (p[0] != '/') in.push_back('/');
  in.append(p);
  // Lexical clean: drop empty and "." segments, let ".." remove the segment before it.
  std::vector<std::string_view> segs;
  std::string_view view = in;
  std::size_t i = 0;
  while (i <= view.size()) {
    auto j = view.find('/', i);
    if (j == std::string_view::npos) j = view.size();
    std::string_view seg = view.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) out.push_back('/');
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index
  // into hex.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Router::Router() {
  redirect_ = [](const HttpReq& req, HttpRes& res) {
    std::string path;
    std::string_view query;
    // The result can be ignored: resolve picks this handler only for a target that splits and
    // decodes without error.
    splitTarget(req.target(), path, query);
    std::string location = escapePath(cleanPath(path));
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    res.result(http::status::moved_permanently);
    res.set(http::field::location, location);
    bool get = req.method() == http::verb::get;
    if (get || req.method() == http::verb::head)
      res.set(http::field::content_type, "text/html; charset=utf-8");
    // The query was appended unescaped and escapePath keeps "&", so the location is escaped for
    // HTML here.
    if (get) res.body() = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  };
  badRequest_ = [](const HttpReq&, HttpRes& res) { plainError(res, http::status::bad_request); };
  notFound_ = [](const HttpReq&, HttpRes& res) {
    plainError(res, http::status::not_found);
    res.body() = "404 page not found\n";
  };
}

void Router::handle(std::string path, Handler handler, Kind kind, Duration writeLimit) {
  // Registering a path again replaces its entry in place, so paths stay unique and find can stop
  // at the first match.
  for (auto& e : entries_) {
    if (e.path == path) {
      e.handler = std::move(handler);
      e.kind = kind;
      e.writeLimit = writeLimit;
      return;
    }
  }
  entries_.push_back({std::move(path), std::move(handler), kind, writeLimit});
}

const Router::Entry* Router::find(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

Router::Route Router::resolve(const HttpReq& req) const {
  std::string_view target = req.target();
  std::string_view path;
  std::string decoded;
  // The common target, a clean path without escapes, is matched in place.
  if (target.starts_with('/') && target.find('%') == std::string_view::npos) {
    // Without a "?" find returns npos, and substr then takes the whole target.
    path = target.substr(0, target.find('?'));
  } else {
    if (target == "*") return {&badRequest_, Kind::Quick};
    std::string_view query;
    if (!splitTarget(target, decoded, query)) return {&badRequest_, Kind::Quick};
    path = decoded;
  }
  // This comes before the lookup, so an unclean path is redirected even if nothing is registered
  // for its clean form. CONNECT requests are exempt.
  if (req.method() != http::verb::connect && !isClean(path)) return {&redirect_, Kind::Quick};
  const Entry* e = find(path);
  // The "/" entry serves as the catch-all; a 404 is given only when none is registered.
  if (!e) e = find("/");
  if (!e) return {&notFound_, Kind::Quick};
  return {&e->handler, e->kind, e->writeLimit};
}

// Runs the handler directly on the calling thread; the route's kind and write limit have no effect
// here.
void Router::serve(const HttpReq& req, HttpRes& res) const {
  Route r = resolve(req);
  (*r.handler)(req, res);
}

}  // namespace tolvin
