// Automatic mode publishing many guests tagged at once against real Caddy 2.6.2 processes, one per
// node, inside a private network namespace (run as root): guests tagged over node entries whose
// listings and configurations are in memory, the engine over the real Caddy client and state store,
// and each node's Caddy on a loopback address of its own (its admin API on :2019 and its HTTPS
// listener on :443 there, as the lab runs two nodes). One pass publishes them all; then every name
// is fetched over HTTPS through its node's Caddy until it answers.
//
// It prints the configuration changes each node's Caddy received (every admin request other than
// GET: Caddy loads its whole configuration for each), the pass's time, and from the pass's start
// how many names answered and how many certificates the nodes held, until every name answered.
// Usage: auto_caddy_bench [guests=1000] [nodes=4] [limit_seconds=600]

#include <curl/curl.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "auto/engine_publisher.hpp"
#include "auto/managed_file.hpp"
#include "auto/reconciler.hpp"
#include "caddy/caddy_client.hpp"
#include "caddy/caddy_lab.hpp"
#include "common/logger.hpp"
#include "engine/engine.hpp"
#include "fakes/fakes.hpp"
#include "state/file_system.hpp"
#include "state/state_store.hpp"
#include "support/fake_http_server.hpp"

using namespace tolvin;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Counts the requests that change a Caddy configuration, per admin address.
class CountingTransport final : public HttpTransport {
 public:
  explicit CountingTransport(std::shared_ptr<const HttpTransport> inner) : inner_(std::move(inner)) {}
  Result<HttpResponse> send(const HttpRequest& request) const override {
    if (request.method != "GET" && request.method != "HEAD") {
      auto [host, err] = urlHost(request.url);
      std::lock_guard lock(mu_);
      ++changes_[err ? request.url : host];
    }
    return inner_->send(request);
  }
  Error dial(const std::string& url, Duration limit) const override { return inner_->dial(url, limit); }
  std::map<std::string, int> changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }

 private:
  std::shared_ptr<const HttpTransport> inner_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> changes_;
};

class Listing final : public autopub::GuestSource {
 public:
  std::map<std::string, std::vector<autopub::ListedGuest>> guests;
  std::string port;
  Result<std::vector<autopub::ListedGuest>> ListGuests(const std::string& node) override {
    return {guests.at(node), {}};
  }
  Result<autopub::GuestFacts> ReadGuest(const std::string&, const std::string&, const std::string&,
                                        std::int64_t vmid) override {
    return {{sprintf("bc:24:11:%02d:%02d:%02d", vmid / 10000, vmid / 100 % 100, vmid % 100), false, port,
             "http", std::nullopt},
            {}};
  }
};

class CaddyObjects final : public autopub::CaddyView {
 public:
  explicit CaddyObjects(std::shared_ptr<CaddyClient> c) : caddy_(std::move(c)) {}
  Result<std::set<std::string>> ObjectIDs(const std::string& node) override {
    return caddy_->ObjectIDs(node);
  }

 private:
  std::shared_ptr<CaddyClient> caddy_;
};

// The certificates a node's Caddy holds in its storage.
int certificates(const std::string& dataDir) {
  std::error_code ec;
  const std::filesystem::path root = dataDir + "/caddy/certificates";
  int n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".crt") ++n;
  }
  return n;
}

struct Name {
  std::string domain, address;
};

// GET https://<domain>/ through the node's Caddy, trusting the ACME authority's root.
bool answers(CURL* curl, const Name& name, const std::string& roots) {
  std::string body;
  const std::string url = "https://" + name.domain + "/";
  const std::string resolve = name.domain + ":443:" + name.address;
  curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
  auto onBody = +[](char* data, size_t size, size_t n, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
  curl_easy_setopt(curl, CURLOPT_CAINFO, roots.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
                  body == "upstream says hi";
  curl_slist_free_all(hosts);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int guests = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 4;
  const auto limit = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 600);
  if (nodes < 1 || nodes > 200 || guests < nodes || guests / nodes > 250) {
    std::fprintf(stderr, "auto_caddy_bench: 1..200 nodes, at most 250 guests per node\n");
    return 2;
  }
  if (auto why = lab::enterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "auto_caddy_bench: %s\n", why.c_str());
    return 1;
  }
  lab::recordPrivateNetwork("");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto nodeKey = [](int n) { return sprintf("pve%d", n + 1); };
  auto nodeAddress = [](int n) { return sprintf("127.0.0.%d", n + 2); };
  std::vector<Name> names;
  for (int i = 0; i < guests; ++i) {
    names.push_back({sprintf("g%d.%s.test", 101 + i / nodes, nodeKey(i % nodes)), nodeAddress(i % nodes)});
  }
  {
    // The ACME authority validates each name at its node's address, as DNS would send it there.
    std::ofstream hosts("/tmp/auto-caddy-bench-hosts", std::ios::trunc);
    hosts << "127.0.0.1 localhost\n";
    for (const auto& n : names) hosts << n.address << ' ' << n.domain << '\n';
  }
  // In place of the namespace's own hosts file, whose file is gone and cannot be mounted over.
  ::umount2("/etc/hosts", MNT_DETACH);
  if (::mount("/tmp/auto-caddy-bench-hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("auto_caddy_bench: bind-mount the hosts file");
    return 1;
  }
  ::unlink("/tmp/auto-caddy-bench-hosts");
  // The service's INFO records of a thousand routes would swamp the figures; warnings still show.
  setDefaultLogger(std::make_shared<Logger>(
      [](std::string_view line) {
        if (line.find("level=INFO") == std::string_view::npos)
          std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
      },
      [] { return std::chrono::system_clock::now(); }));

  // The ACME authority; the lab's own node (admin API only, no listener) stays idle.
  lab::CaddyLab lab;
  std::string why;
  if (!lab.start(lab::CaddyLab::Node::kEmpty, &why)) {
    std::fprintf(stderr, "auto_caddy_bench: %s\n", why.c_str());
    return 1;
  }
  std::map<std::string, NodeConfig> nodeConfigs;
  std::map<std::string, std::string> adminURLs;
  std::vector<std::unique_ptr<lab::CaddyProcess>> caddys;
  for (int n = 0; n < nodes; ++n) {
    const std::string key = nodeKey(n), address = nodeAddress(n);
    const std::string config = sprintf(
        R"({"admin":{"listen":"%s:2019"},"apps":{"http":{"servers":{"srv0":{"listen":["%s:443"],"routes":[]}}},)"
        R"("pki":{"certificate_authorities":{"local":{"install_trust":false}}}}})",
        address, address);
    caddys.push_back(std::make_unique<lab::CaddyProcess>(lab.dir() + "/" + key, 2019, config, address));
    if (!caddys.back()->start(&why)) {
      std::fprintf(stderr, "auto_caddy_bench: %s: %s\n", key.c_str(), why.c_str());
      return 1;
    }
    NodeConfig c;
    c.Subnet = sprintf("127.%d.0", 10 + n);
    c.CaddyURLs = caddys.back()->adminURL();
    nodeConfigs[key] = c;
    adminURLs[key] = c.CaddyURLs.first();
  }

  tolvin::testing::FakeHttpServer upstream(
      [](const tolvin::testing::RecordedRequest&) {
        return tolvin::testing::FakeReply::Status(200, "upstream says hi");
      },
      tolvin::testing::FakeHttpServerOptions{.host = "0.0.0.0"});

  std::shared_ptr<CountingTransport> counter;
  std::shared_ptr<CaddyClient> caddy =
      NewCaddyClient(adminURLs,
                     CaddySettings{.ACMEURL = lab.acmeURL(),
                                   .CARoots = lab.rootsFile(),
                                   .Listen = ":443",
                                   .Timeout = 60s,
                                   .RestartAfterChange = false},
                     [&](std::shared_ptr<const HttpTransport> inner) {
                       counter = std::make_shared<CountingTransport>(std::move(inner));
                       return counter;
                     });
  auto engine = NewEngine(
      std::make_shared<fakes::FakeFinder>(nullptr), std::make_shared<fakes::FakeHosts>(nullptr), caddy,
      NewStateStore(lab.dir() + "/routes.json"), nodeConfigs, ".test",
      EngineSettings{.DnsmasqDir = lab.dir(), .CaddyFile = lab.dir() + "/caddy.conf", .VMIDBase = 100});

  auto listing = std::make_shared<Listing>();
  listing->port = std::to_string(upstream.port());
  for (int i = 0; i < guests; ++i) {
    const std::string key = nodeKey(i % nodes);
    const std::int64_t vmid = 101 + i / nodes;
    listing->guests[key].push_back(
        {key, "lxc", vmid, sprintf("g%d", vmid), "running", "publish;port-x", "", false, ""});
  }
  autopub::ReconcilerSettings settings;
  settings.Decision.Nodes = nodeConfigs;
  settings.Decision.Publication = engine->publicationSettings();
  autopub::Reconciler reconciler(
      listing, std::make_shared<CaddyObjects>(caddy), std::make_shared<autopub::EnginePublisher>(engine),
      std::make_shared<autopub::ManagedFile>(lab.dir() + "/auto.json", std::make_shared<PosixFileSystem>()),
      settings);
  const auto before = counter->changes();

  // Fetchers sweep the names not yet answering from the pass's start on; each name's first answer
  // is kept.
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::vector<std::atomic<double>> answeredAt(names.size());
  for (auto& a : answeredAt) a = -1;
  std::atomic<int> answered{0};
  std::atomic<bool> passDone{false};
  constexpr int kFetchers = 8;
  std::vector<std::thread> fetchers;
  for (int f = 0; f < kFetchers; ++f) {
    fetchers.emplace_back([&, f] {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
      while (answered < static_cast<int>(names.size()) && Clock::now() < deadline) {
        for (std::size_t i = static_cast<std::size_t>(f); i < names.size(); i += kFetchers) {
          if (answeredAt[i] >= 0) continue;
          if (answers(curl.get(), names[i], lab.rootsFile())) {
            answeredAt[i] = seconds(Clock::now() - start);
            ++answered;
          }
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  std::thread progress([&] {
    while (answered < static_cast<int>(names.size()) && Clock::now() < deadline) {
      int certs = 0;
      for (const auto& c : caddys) certs += certificates(c->dataDir());
      std::printf("  %6.1f s: %4d of %zu names answer, %4d certificates held%s\n",
                  seconds(Clock::now() - start), answered.load(), names.size(), certs,
                  passDone ? "" : " (pass running)");
      std::fflush(stdout);
      for (int k = 0; k < 50 && answered < static_cast<int>(names.size()); ++k)
        std::this_thread::sleep_for(100ms);
    }
  });

  std::printf("%d guests tagged at once on %d nodes (real Caddy 2.6.2 each, internal ACME)\n", guests, nodes);
  auto [report, err] = reconciler.RunPass();
  const double passTime = seconds(Clock::now() - start);
  passDone = true;
  const auto afterPass = counter->changes();
  for (auto& t : fetchers) t.join();
  progress.join();
  const double allTime = seconds(Clock::now() - start);

  if (err) std::printf("pass failed: %s\n", err.text().c_str());
  std::printf("pass: %.2f s, outcome %s, %zu changes applied%s%s\n", passTime, report.Outcome.c_str(),
              report.Applied.size(),
              report.Error.empty() ? "" : ", error: ", report.Error.substr(0, 300).c_str());
  for (const auto& [key, url] : adminURLs) {
    auto host = urlHost(url).value;
    const int during =
        (afterPass.count(host) ? afterPass.at(host) : 0) - (before.count(host) ? before.at(host) : 0);
    std::printf("  %s: %d configuration change(s) in the pass, %d certificates held at the end\n",
                key.c_str(), during,
                certificates(caddys[static_cast<std::size_t>(std::stoi(key.substr(3)) - 1)]->dataDir()));
  }
  std::vector<double> times;
  for (const auto& a : answeredAt) {
    if (a >= 0) times.push_back(a);
  }
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
  };
  if (!times.empty()) {
    std::printf(
        "names answering over HTTPS: %zu of %zu; first %.1f s, half %.1f s, 90%% %.1f s, last %.1f s\n",
        times.size(), names.size(), times.front(), at(0.5), at(0.9), times.back());
  } else {
    std::printf("names answering over HTTPS: none of %zu\n", names.size());
  }
  if (times.size() == names.size()) {
    std::printf("from the pass's start until every name answered: %.1f s\n", allTime);
  } else {
    std::printf("from the pass's start until every name answered: not within %lld s\n",
                static_cast<long long>(limit.count()));
  }
  if (times.size() != names.size()) std::printf("--- pve1's Caddy log\n%s\n", caddys[0]->logTail().c_str());
  for (auto& c : caddys) c->stop();
  curl_global_cleanup();
  return times.size() == names.size() ? 0 : 1;
}
