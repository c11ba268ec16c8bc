// The API request bodies: provisioning and deprovisioning requests go through the real handlers
// over a trivial engine. Every answer is one JSON object and a line feed with a known status, and
// the engine sees exactly the MAC the body carried.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/api_server.hpp"
#include "engine/contracts.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace tolvin;

// Answers each operation as the fuzz data says; remembers the MAC it was given.
class TrivialEngine final : public api::ApiEngine {
 public:
  Error failure;
  std::string seenMac;
  bool seenDnsOnly = false;
  int calls = 0;

  Result<std::vector<PendingDevice>> GetPendingDevices() override { return {{}, failure}; }
  Result<std::string> Provision(const std::string& mac, bool dnsOnly) override {
    ++calls;
    seenMac = mac;
    seenDnsOnly = dnsOnly;
    if (failure) return {{}, failure};
    return {sprintf("Успех! %s -> %s", mac, "10.0.0.1"), {}};
  }
  Error Deprovision(const std::string& mac) override {
    ++calls;
    seenMac = mac;
    return failure;
  }
  Result<std::vector<RouteRecord>> GetState() override { return {{}, failure}; }
  Result<ReplayOutcome> ReplayCaddy() override { return {{}, failure}; }
};

// The MAC member as the handler should have decoded it: members are read in document order, a
// later one naming the same field (in any letter case) replaces an earlier one, null changes nothing.
std::string expectedMac(const boost::json::value& v) {
  std::string found;
  for (const auto& kv : v.as_object()) {
    if (json::keyEqualFold(kv.key(), "mac") && kv.value().is_string())
      found = std::string(kv.value().get_string());
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogger();
  FuzzedDataProvider fdp(data, size);
  auto engine = std::make_shared<TrivialEngine>();
  const int op = fdp.ConsumeIntegralInRange<int>(0, 5);
  switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
    case 1:
      engine->failure = errorf("find by mac: %w", ErrContainerNotFound);
      break;
    case 2:
      engine->failure = errorf("deprovision: %w", ErrContainerRunning);
      break;
    case 3:
      engine->failure = errorf("compute: %w", ErrInvalidComputedIP);
      break;
    case 4:
      engine->failure = Error::New(fdp.ConsumeRandomLengthString(64));
      break;
    default:
      break;
  }
  if (engine->failure && engine->failure.text().empty()) engine->failure = Error::New("x");
  static const http::verb kVerbs[] = {http::verb::post, http::verb::delete_, http::verb::get, http::verb::put,
                                      http::verb::head};
  HttpReq req;
  req.method(kVerbs[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kVerbs) - 1)]);
  req.target("/api/provision");
  req.body() = fdp.ConsumeRemainingBytesAsString();
  req.prepare_payload();

  const api::ApiServer server(engine);
  HttpRes res;
  switch (op) {
    case 0:
    case 1:
      server.HandleProvision(req, res);
      break;
    case 2:
    case 3:
      server.HandleDeprovision(req, res);
      break;
    case 4:
      server.HandleGetPending(req, res);
      break;
    default:
      server.HandleReplay(req, res);
      break;
  }

  const std::string& body = res.body();
  FUZZ_CHECK(!body.empty() && body.back() == '\n');
  FUZZ_CHECK(res[http::field::content_type] == "application/json");
  auto [answer, perr] = json::parse(body);
  FUZZ_CHECK(!perr);
  // The pending list is an array; every other answer, errors included, is an object.
  FUZZ_CHECK(op == 4 && res.result_int() == 200 ? answer.is_array() : answer.is_object());
  const unsigned status = res.result_int();
  FUZZ_CHECK(status == 200 || status == 400 || status == 404 || status == 405 || status == 409 ||
             status == 500);
  if (status != 200) {
    FUZZ_CHECK(answer.as_object().size() == 1 && answer.as_object().contains("error"));
  }
  if (op <= 3 && engine->calls > 0) {
    // The engine ran only for a body whose first value decoded to an object with a MAC.
    auto [first, ferr] = json::parseFirst(req.body());
    FUZZ_CHECK(!ferr && first.is_object());
    FUZZ_CHECK(!engine->seenMac.empty() && engine->seenMac == expectedMac(first));
    FUZZ_CHECK(engine->calls == 1);
  }
  if (op <= 3 && status == 200) FUZZ_CHECK(engine->calls == 1 && !engine->failure);
  return 0;
}
