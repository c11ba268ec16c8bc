// Request targets: the router's decoding and cleaning of the path. A redirect always leads to a
// target that is served without another redirect, and cleaning is stable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "server/router.hpp"

namespace {

using namespace tolvin;

// Built on the first call and shared by all later inputs. Each handler answers 200 with the path
// it was registered under.
const Router& router() {
  static const Router r = [] {
    Router r;
    for (const char* p : {"/health", "/api/pending", "/api/provision", "/api/deprovision", "/api/state",
                          "/api/replay", "/"}) {
      // The handler captures its own copy, since this variable ends with each turn of the loop
      // while the handler lives on in the router.
      std::string path = p;
      r.handle(
          path,
          [path](const HttpReq&, HttpRes& res) {
            res.result(http::status::ok);
            res.body() = path;
          },
          Router::Kind::Quick);
    }
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  static const http::verb kVerbs[] = {http::verb::get, http::verb::post, http::verb::head,
                                      http::verb::connect};
  const http::verb verb = kVerbs[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kVerbs) - 1)];
  const std::string target = fdp.ConsumeRemainingBytesAsString();

  std::string path;
  std::string_view query;
  // A target that does not split skips these checks but still goes through the router below.
  if (splitTarget(target, path, query)) {
    const std::string clean = cleanPath(path);
    FUZZ_CHECK(clean.starts_with('/') && cleanPath(clean) == clean);
    std::string back;
    std::string_view q2;
    // The escaped path must split back into the same path with no query, so a question mark inside
    // the path has to be escaped.
    FUZZ_CHECK(splitTarget(escapePath(clean), back, q2) && back == clean && q2.empty());
  }

  HttpReq req;
  req.method(verb);
  req.target(target);
  HttpRes res;
  router().serve(req, res);
  const unsigned status = res.result_int();
  // 404 is not allowed: with "/" registered, every accepted path is expected to find a handler.
  FUZZ_CHECK(status == 200 || status == 301 || status == 400);
  if (status != 301) return 0;

  // Following the redirect once ends at a handler.
  const std::string location(res[http::field::location]);
  FUZZ_CHECK(location.starts_with('/'));
  HttpReq again;
  again.method(verb);
  again.target(location);
  HttpRes res2;
  router().serve(again, res2);
  // A second 301 fails here, which limits any redirect chain to one step.
  FUZZ_CHECK(res2.result_int() == 200);
  return 0;
}
