// Caddy admin answers: the CaddyClient operations that read Caddy's answers (existence checks,
// upsert by ID with its fallbacks, install, removal, restart) against a loopback peer whose
// answers come from the fuzz data.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "caddy/caddy_client.hpp"
#include "fuzz_support.hpp"

// Runs one client operation per input, chosen by the first draw, against answers built from the
// bytes that are left. The server and client are static, so they are built once and serve later
// inputs too, while the answers are set anew before each operation. Few results are checked;
// otherwise an input fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  fuzz::silenceLogger();
  static fuzz::AnswerServer server;
  // Built after the server because the initializer reads its base URL.
  static auto client = [] {
    CaddySettings s;
    s.ACMEURL = "https://acme.internal:9000/acme/acme/directory";
    s.CARoots = "/nonexistent/root_ca.crt";
    s.Timeout = std::chrono::seconds(5);
    return NewCaddyClient({{"N1", server.baseUrl()}}, s);
  }();
  FuzzedDataProvider fdp(data, size);
  const int op = fdp.ConsumeIntegralInRange<int>(0, 5);
  std::deque<std::string> answers;
  const int count = fdp.ConsumeIntegralInRange<int>(1, 6);
  // Stops early when the data runs out: a two-byte input is spent on op and count, so the queue
  // stays empty.
  for (int i = 0; i < count && fdp.remaining_bytes() > 0; ++i) answers.push_back(fuzz::fuzzAnswer(fdp));
  server.setAnswers(std::move(answers));
  const std::string base = server.baseUrl();
  switch (op) {
    case 0: {
      auto [exists, err] = client->pathExists(base, "/config/apps/tls");
      // One-way check: an error must not report the path as existing, but without an error either
      // answer passes.
      if (err) FUZZ_CHECK(!exists);
      break;
    }
    case 1: {
      auto err = client->upsertByID(
          base, "tolvin_route_x", "/config/apps/http/servers/srv0/routes", R"({"@id":"tolvin_route_x"})",
          [&] { return client->pathExists(base, "/config/apps/http/servers/srv0"); },
          [&] {
            return client->initSrv0(
                base, client->routeDocument("x.example", "10.0.0.5", "80", "http", "tolvin_route_x"));
          });
      (void)err;
      break;
    }
    case 2:
      (void)client->ReplayRoute("n1", "x.example", "10.0.0.5", "8443", "https", "tolvin_route_x",
                                "tolvin_tls_x");
      break;
    case 3: {
      auto err = client->DeleteRouteAndTLS("n1", "tolvin_route_x", "tolvin_tls_x");
      // Success is equally acceptable; only the prefix of a failure is fixed.
      if (err) FUZZ_CHECK(err.text().starts_with("delete errors: "));
      break;
    }
    case 4:
      (void)client->requestStop(base, "n1");
      break;
    default:
      (void)client->disableLocalCerts(base);
      break;
  }
  return 0;
}
