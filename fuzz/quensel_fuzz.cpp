// Host-service answers: each QuenselClient operation against a loopback peer that answers with
// fuzzed HTTP answers (well framed, cut mid-body, close-delimited or raw bytes).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz_support.hpp"
#include "quensel/host_api_json.hpp"
#include "quensel/quensel_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  fuzz::silenceLogger();
  static fuzz::AnswerServer server;
  static auto client = NewQuenselClient(server.baseUrl(), "key", std::chrono::seconds(5));
  FuzzedDataProvider fdp(data, size);
  const int op = fdp.ConsumeIntegralInRange<int>(0, 5);
  const std::string mac = fdp.ConsumeBool() ? "BC:24:11:00:00:01" : fdp.ConsumeRandomLengthString(24);
  server.setAnswers({fuzz::fuzzAnswer(fdp)});
  switch (op) {
    case 0: {
      auto [leases, err] = client->GetLeases();
      if (!err) {
        std::vector<LeaseEntry> again;
        // Texts that are not UTF-8 come back as U+FFFD; from then on the round trip is exact.
        std::vector<LeaseEntry> twice;
        FUZZ_CHECK(!json::decode(json::encode(leases), again) && !json::decode(json::encode(again), twice) &&
                   twice == again);
      }
      break;
    }
    case 1: {
      auto [hosts, err] = client->GetHosts();
      if (!err) {
        std::vector<HostEntry> again;
        std::vector<HostEntry> twice;
        FUZZ_CHECK(!json::decode(json::encode(hosts), again) && !json::decode(json::encode(again), twice) &&
                   twice == again);
      }
      break;
    }
    case 2: {
      auto [file, err] = client->FindFileByMAC(mac);
      if (!err) FUZZ_CHECK(file.find('|') == std::string::npos);
      break;
    }
    case 3: {
      auto err = client->AddHost(mac, "10.0.0.5", "guest.example", "/etc/dnsmasq.d/n1x00.conf");
      (void)err;
      break;
    }
    case 4:
      (void)client->DeleteHost(mac, "/etc/dnsmasq.d/n1x00.conf|x");
      break;
    default:
      (void)client->Reload();
      break;
  }
  FUZZ_CHECK(server.served() <= 1);
  return 0;
}
