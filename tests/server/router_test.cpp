/*
 * Drives the router directly with hand-built requests, without sockets or threads. Most tests
 * share a router whose handlers write their own name and the request method into the body, which
 * reveals the route that was chosen. Together they fix the order of decisions: a target that
 * cannot be decoded is refused, an unclean path is redirected, and a clean one goes to its exact
 * match, else to "/", else to a 404.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

namespace tolvin {
namespace {

HttpReq makeReq(http::verb method, std::string target) {
  // The target is stored raw, so tests can pass malformed ones; 11 is Beast's notation for
  // HTTP/1.1.
  HttpReq req{method, target, 11};
  return req;
}

// A router whose handlers name themselves in the body.
Router namedRouter() {
  Router r;
  // Builds a handler that owns a copy of its name, since it outlives the call that made it.
  auto named = [](std::string name) {
    return [name](const HttpReq& req, HttpRes& res) {
      res.body() = name + " " + std::string(req.method_string());
    };
  };
  r.handle("/", named("root"), Router::Kind::Quick);
  r.handle("/health", named("health"), Router::Kind::Quick);
  r.handle("/api/state", named("state"), Router::Kind::Blocking);
  return r;
}

TEST(RouterTest, MatchesExactPathsAndSendsTheRestToRoot) {
  const Router r = namedRouter();
  struct Case {
    std::string target;
    std::string handler;
  };
  // The query and any scheme and host are dropped and percent escapes decoded before matching, so
  // "/%68ealth" finds "/health". The match is exact in case and length: "/health/" and "/healthz"
  // both fall to root.
  const std::vector<Case> cases = {
      {"/health", "health"},   {"/health?verbose=1", "health"},
      {"/health/", "root"},    {"/healthz", "root"},
      {"/HEALTH", "root"},     {"/", "root"},
      {"/index.html", "root"}, {"/api/state", "state"},
      {"/api/state/", "root"}, {"/api", "root"},
      {"/%68ealth", "health"}, {"http://plugin/health?x=1", "health"},
      {"/a/b/c/", "root"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    HttpRes res;
    r.serve(makeReq(http::verb::get, tc.target), res);
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), tc.handler + " GET");
  }
}

TEST(RouterTest, EveryMethodReachesTheHandler) {
  const Router r = namedRouter();
  for (auto verb : {http::verb::get, http::verb::post, http::verb::head, http::verb::put, http::verb::delete_,
                    http::verb::options, http::verb::patch}) {
    SCOPED_TRACE(std::string(http::to_string(verb)));
    HttpRes res;
    r.serve(makeReq(verb, "/health"), res);
    // HEAD gets the handler's body as well; the router does not strip it.
    EXPECT_EQ(res.body(), "health " + std::string(http::to_string(verb)));
  }
}

TEST(RouterTest, UncleanPathsRedirectToTheirCleanForm) {
  const Router r = namedRouter();
  struct Case {
    std::string target;
    std::string location;
  };
  // Decoding comes before cleaning, so "/a%2F%2Fb" turns into "/a//b" and then "/a/b". The
  // location is escaped again, keeps a non-empty query, and loses a bare "?". A trailing slash
  // survives, but a trailing "/." is removed along with its slash.
  const std::vector<Case> cases = {
      {"//health", "/health"},
      {"/health//", "/health/"},
      {"/./health", "/health"},
      {"/health/.", "/health"},
      {"/a/../health", "/health"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/a//b?x=1&y=2", "/a/b?x=1&y=2"},
      {"/api/./state?", "/api/state"},
      {"/a%2F%2Fb", "/a/b"},
      {"/a/./b%20c", "/a/b%20c"},
      {"/x/../<script>", "/%3Cscript%3E"},
      {"http://plugin//health", "/health"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    HttpRes res;
    r.serve(makeReq(http::verb::get, tc.target), res);
    EXPECT_EQ(res.result(), http::status::moved_permanently);
    EXPECT_EQ(res[http::field::location], tc.location);
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  }
}

TEST(RouterTest, RedirectBodyOnlyForGet) {
  const Router r = namedRouter();
  HttpRes get, head, post;
  r.serve(makeReq(http::verb::get, "//health?a=<b>"), get);
  // The query is HTML-escaped inside the link, so <b> cannot become markup.
  EXPECT_EQ(get.body(), "<a href=\"/health?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  r.serve(makeReq(http::verb::head, "//health"), head);
  EXPECT_EQ(head[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");
  r.serve(makeReq(http::verb::post, "//health"), post);
  EXPECT_EQ(post.result(), http::status::moved_permanently);
  EXPECT_EQ(post[http::field::location], "/health");
  // POST gets the redirect with neither body nor content type, whereas HEAD still carries the type
  // that GET would have.
  EXPECT_EQ(post.count(http::field::content_type), 0u);
  EXPECT_EQ(post.body(), "");
}

TEST(RouterTest, UndecodableTargetsAreBadRequests) {
  const Router r = namedRouter();
  // The first two have a broken percent escape; the others do not start with a slash and are not
  // absolute URLs.
  for (std::string target : {"/bad%zz", "/bad%4", "*", "relative/path"}) {
    SCOPED_TRACE(target);
    HttpRes res;
    r.serve(makeReq(http::verb::get, target), res);
    EXPECT_EQ(res.result(), http::status::bad_request);
  }
}

TEST(RouterTest, ReportsWhetherAHandlerMayBlock) {
  const Router r = namedRouter();
  EXPECT_EQ(r.resolve(makeReq(http::verb::get, "/health")).kind, Router::Kind::Quick);
  EXPECT_EQ(r.resolve(makeReq(http::verb::get, "/api/state")).kind, Router::Kind::Blocking);
  // A redirect is answered without running the blocking handler behind the clean path, so it
  // counts as quick.
  EXPECT_EQ(r.resolve(makeReq(http::verb::get, "//api/state")).kind, Router::Kind::Quick);
}

TEST(RouterTest, WithoutRootUnmatchedPathsAreNotFound) {
  Router r;
  r.handle(
      "/health", [](const HttpReq&, HttpRes& res) { res.body() = "ok"; }, Router::Kind::Quick);
  HttpRes res;
  // With no "/" registered there is no fallback, so the router itself writes the 404.
  r.serve(makeReq(http::verb::get, "/other"), res);
  EXPECT_EQ(res.result(), http::status::not_found);
  EXPECT_EQ(res.body(), "404 page not found\n");
}

TEST(RouterTest, LaterRegistrationReplacesEarlier) {
  Router r;
  r.handle(
      "/x", [](const HttpReq&, HttpRes& res) { res.body() = "first"; }, Router::Kind::Quick);
  r.handle(
      "/x", [](const HttpReq&, HttpRes& res) { res.body() = "second"; }, Router::Kind::Blocking);
  HttpRes res;
  r.serve(makeReq(http::verb::get, "/x"), res);
  EXPECT_EQ(res.body(), "second");
}

TEST(CleanPathTest, FollowsLexicalRules) {
  // ".." above the root is dropped, so "/a/../../b" gives "/b". A trailing slash is kept, as
  // "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". "..." is an ordinary name, and a missing
  // leading slash is added.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"a", "/a"},          {"/", "/"},        {"//", "/"},         {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/.../x", "/.../x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), out);
  }
}

}  // namespace
}  // namespace tolvin
