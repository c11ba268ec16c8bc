// Automatic mode publishing many guests tagged at once against real Caddy 2.6.2 processes, one per
// node, inside a private network namespace (run as root): guests tagged over node entries whose
// listings and configurations are in memory, the engine over the real Caddy client and state store,
// and each node's Caddy on a loopback address of its own (its admin API on :2019 and its HTTPS
// listener on :443 there, as the lab runs two nodes). One pass publishes them all; then every name
// is fetched over HTTPS through its node's Caddy until it answers. With `names_at_once` N, each pass
// gives a node's Caddy N names (caddy.names_at_once) and passes follow one another, as automatic
// mode's loop runs them, until one has nothing left to do; 0 gives every name in the first pass.
//
// It prints the configuration changes each node's Caddy received (every admin request other than
// GET: Caddy loads its whole configuration for each), the pass's time, and from the pass's start
// how many names answered and how many certificates the nodes held, until every name answered.
// Then the CPU time of the ACME authority, of the nodes' Caddy and of this process over that time,
// and a tally of the messages in the authority's and the nodes' logs. `acme_accounts` is
// caddy.acme_accounts: above 1, the policies spread over that many accounts at the authority.
// Usage: auto_caddy_bench [guests=1000] [nodes=4] [limit_seconds=600] [acme_accounts=1] [names_at_once=0]

#include <curl/curl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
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
  std::vector<InstanceDrift> Drift(const std::string& node,
                                   const std::vector<RouteRecord>& records) override {
    return caddy_->Drift(node, records);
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

// POST `body` as JSON to `url`; whether the answer was 200.
bool postJSON(const std::string& url, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  auto discard = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  const bool ok = curl_easy_perform(curl.get()) == CURLE_OK &&
                  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(headers);
  return ok;
}

// The pid of the `caddy run --config <config>` process, found in /proc: the lab keeps its
// children's pids to itself. -1 when there is none.
pid_t caddyPid(const std::string& config) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i - 1] == "--config" && args[i] == config) return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// utime + stime of `pid` in seconds (/proc/<pid>/stat); negative when it is gone.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (pid < 0 || close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string f;
  double ticks = 0;
  // Fields 3 (the state) to 15; utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The time the threads of `pid` spent runnable but waiting for a CPU, in seconds (the second field
// of each /proc/<pid>/task/<tid>/schedstat; threads that ended are not counted).
double runDelaySeconds(pid_t pid) {
  std::error_code ec;
  double ns = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) ns += wait;
  }
  return ns / 1e9;
}

// The "some" total of /proc/pressure/cpu in seconds: how long at least one task waited for a CPU.
double cpuPressureSeconds() {
  std::ifstream in("/proc/pressure/cpu");
  std::string line;
  std::getline(in, line);
  const auto at = line.find("total=");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + 6)) / 1e6;
}

double selfCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The text of a JSON log line's field: a string's contents or a number; empty when absent.
std::string logField(const std::string& line, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  auto at = line.find(k);
  if (at == std::string::npos) return {};
  at += k.size();
  if (at < line.size() && line[at] == '"') {
    auto end = ++at;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    return line.substr(at, std::min(end, line.size()) - at);
  }
  const auto end = line.find_first_of(",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Caddy's log lines counted by level, logger and message, with the ACME problem types they name,
// the back-off of certmagic's retries, and per name the wait on certmagic's order limiter and the
// order after it until the certificate was obtained.
struct LogTally {
  std::map<std::string, int> messages;
  std::map<std::string, int> acmeProblems;
  std::map<std::string, int> retryIn;
  std::map<std::string, std::string> samples;
  std::map<std::string, double> waitFrom, orderFrom;
  std::vector<double> limiterWaits, orderTimes;
  std::vector<double> answerTimes, problemTimes;
  std::map<std::string, std::pair<double, double>> span;  // first and last time of each step
  std::set<std::string> accounts;

  void add(const std::string& file) {
    static const std::string kURN = "urn:ietf:params:acme:error:";
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const std::string level = logField(line, "level");
      std::string msg = level.empty() ? line.substr(0, 60) : logField(line, "msg");
      // The authority logs ACME objects (accounts, orders, problems) as JSON text.
      if (msg.starts_with("{\\\"")) {
        static const std::string kStatus = "\\\"status\\\":\\\"";
        std::string status;
        if (auto st = msg.find(kStatus); st != std::string::npos) {
          st += kStatus.size();
          status = msg.substr(st, msg.find('\\', st) - st);
        }
        msg = "ACME answer {" + msg.substr(3, msg.find('\\', 3) - 3) + ", status " + status + "}";
      }
      // The handshake errors name each client's port and name.
      if (auto h = msg.find("TLS handshake error"); h != std::string::npos) msg.resize(h + 19);
      const std::string key = level + " " + logField(line, "logger") + ": " + msg;
      ++messages[key];
      if ((level == "warn" || level == "error") && !samples.count(key)) samples[key] = line.substr(0, 500);
      std::set<std::string> problems;
      for (auto at = line.find(kURN); at != std::string::npos; at = line.find(kURN, at + 1)) {
        auto end = at + kURN.size();
        while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
        problems.insert(line.substr(at + kURN.size(), end - at - kURN.size()));
      }
      for (const auto& p : problems) ++acmeProblems[p];
      if (!problems.empty() || msg.starts_with("ACME answer")) {
        if (const std::string ts = logField(line, "ts"); !ts.empty())
          (problems.empty() ? answerTimes : problemTimes).push_back(std::stod(ts));
      }
      if (auto r = logField(line, "retrying_in"); !r.empty()) ++retryIn[r];
      std::string id = logField(line, "identifier");
      if (id.empty()) {
        id = logField(line, "identifiers");
        std::erase_if(id, [](char c) { return c == '[' || c == ']' || c == '"'; });
      }
      const std::string ts = logField(line, "ts");
      if (id.empty() || ts.empty()) continue;
      const double at = std::stod(ts);
      if (msg == "obtaining certificate" || msg.find("rate limiter") != std::string::npos ||
          msg == "trying to solve challenge" || msg == "certificate obtained successfully") {
        auto [it, fresh] = span.try_emplace(msg, at, at);
        if (!fresh) it->second = {std::min(it->second.first, at), std::max(it->second.second, at)};
      }
      if (msg == "waiting on internal rate limiter") {
        waitFrom[id] = at;
        accounts.insert(logField(line, "account"));
      } else if (msg == "done waiting on internal rate limiter" && waitFrom.count(id)) {
        limiterWaits.push_back(at - waitFrom[id]);
        orderFrom[id] = at;
      } else if (msg == "certificate obtained successfully") {
        if (orderFrom.count(id)) orderTimes.push_back(at - orderFrom[id]);
      }
    }
  }

  // `start`: the pass's start as the logs' Unix time.
  void print(const char* what, double start) const {
    std::printf("--- %s: log lines by level, logger and message\n", what);
    std::vector<std::pair<int, std::string>> byCount;
    for (const auto& [k, n] : messages) byCount.emplace_back(n, k);
    std::sort(byCount.rbegin(), byCount.rend());
    for (std::size_t i = 0; i < byCount.size() && i < 40; ++i)
      std::printf("  %7d  %.200s\n", byCount[i].first, byCount[i].second.c_str());
    if (byCount.size() > 40) std::printf("  ... and %zu more kinds of lines\n", byCount.size() - 40);
    if (!acmeProblems.empty()) {
      std::printf("  lines naming ACME problems:");
      for (const auto& [p, n] : acmeProblems) std::printf(" %s %d", p.c_str(), n);
      std::printf("\n");
    }
    if (!retryIn.empty()) {
      std::printf("  retries by back-off (s):");
      for (const auto& [r, n] : retryIn) std::printf(" %s: %d", r.c_str(), n);
      std::printf("\n");
    }
    if (!limiterWaits.empty()) {
      std::printf(
          "  orders past the limiter: %zu on %zu account(s); wait on the limiter median %.1f s, max %.1f s\n",
          limiterWaits.size(), accounts.size(), median(limiterWaits),
          *std::max_element(limiterWaits.begin(), limiterWaits.end()));
    }
    if (!orderTimes.empty()) {
      std::printf("  from past the limiter to the certificate: median %.2f s, max %.2f s\n",
                  median(orderTimes), *std::max_element(orderTimes.begin(), orderTimes.end()));
    }
    if (!answerTimes.empty() || !problemTimes.empty()) {
      std::map<int, std::pair<int, int>> perMinute;
      for (double t : answerTimes) ++perMinute[static_cast<int>(std::floor((t - start) / 60))].first;
      for (double t : problemTimes) ++perMinute[static_cast<int>(std::floor((t - start) / 60))].second;
      std::printf("  ACME answers / problem answers per minute from the pass's start:");
      for (const auto& [m, n] : perMinute) std::printf(" [%d] %d/%d", m, n.first, n.second);
      std::printf("\n");
    }
    for (const auto& [msg, times] : span) {
      std::printf("  \"%s\": first at %.1f s, last at %.1f s from the pass's start\n", msg.c_str(),
                  times.first - start, times.second - start);
    }
    for (const auto& [k, line] : samples)
      std::printf("  first of \"%s\":\n    %s\n", k.c_str(), line.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // "replay": the state holds the guests' records and each node's Caddy starts with neither its
  // configuration nor its certificates, as a node that lost both; the replay brings them back.
  const bool replay = argc > 1 && std::string(argv[1]) == "replay";
  if (replay) {
    --argc;
    ++argv;
  }
  const int guests = argc > 1 ? std::atoi(argv[1]) : replay ? 500 : 1000;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : replay ? 1 : 4;
  const auto limit = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 600);
  const int accounts = argc > 4 ? std::atoi(argv[4]) : 1;
  const int wave = argc > 5 ? std::atoi(argv[5]) : 0;
  if (nodes < 1 || nodes > 200 || guests < nodes || guests / nodes > (replay ? 2000 : 250) || accounts < 1 ||
      accounts > 64 || wave < 0) {
    std::fprintf(stderr,
                 "auto_caddy_bench: 1..200 nodes, at most 250 guests per node, 1..64 accounts, "
                 "names_at_once 0 or more\n");
    return 2;
  }
  const std::string baseDomain = ".test";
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
    names.push_back(
        {sprintf("g%d.%s%s", 101 + i / nodes, nodeKey(i % nodes), baseDomain), nodeAddress(i % nodes)});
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
  std::vector<std::string> initialConfigs;
  for (int n = 0; n < nodes; ++n) {
    const std::string key = nodeKey(n), address = nodeAddress(n);
    const std::string& config = initialConfigs.emplace_back(sprintf(
        R"({"admin":{"listen":"%s:2019"},"apps":{"http":{"servers":{"srv0":{"listen":["%s:443"],"routes":[]}}},)"
        R"("pki":{"certificate_authorities":{"local":{"install_trust":false}}}}})",
        address, address));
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
                                   .ACMEAccounts = accounts,
                                   .BaseDomain = baseDomain,
                                   .Listen = ":443",
                                   .Timeout = 60s,
                                   .RestartAfterChange = false},
                     [&](std::shared_ptr<const HttpTransport> inner) {
                       counter = std::make_shared<CountingTransport>(std::move(inner));
                       return counter;
                     });
  auto engine =
      NewEngine(std::make_shared<fakes::FakeFinder>(nullptr), std::make_shared<fakes::FakeHosts>(nullptr),
                caddy, NewStateStore(lab.dir() + "/routes.json"), nodeConfigs, baseDomain,
                EngineSettings{.DnsmasqDir = lab.dir(),
                               .CaddyFile = lab.dir() + "/caddy.conf",
                               .VMIDBase = 100,
                               .NamesAtOnce = static_cast<std::size_t>(wave)});

  if (replay) {
    std::vector<RouteRecord> records;
    for (int i = 0; i < guests; ++i) {
      const std::string key = nodeKey(i % nodes);
      const int vmid = 101 + i / nodes;
      records.push_back({names[static_cast<std::size_t>(i)].domain,
                         sprintf("127.%d.%d.%d", 10 + i % nodes, vmid / 250, vmid % 250 + 1),
                         std::to_string(upstream.port()), "http", sprintf("proxy-%d-%s", vmid, key),
                         sprintf("tls-%d-%s", vmid, key), key, ""});
    }
    if (auto err = NewStateStore(lab.dir() + "/routes.json")->UpsertAndRemove(records, {})) {
      std::fprintf(stderr, "auto_caddy_bench: write the records: %s\n", err.text().c_str());
      return 1;
    }
  }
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
  settings.Decision.NamesAtOnce = static_cast<std::size_t>(wave);
  autopub::Reconciler reconciler(
      listing, std::make_shared<CaddyObjects>(caddy), std::make_shared<autopub::EnginePublisher>(engine),
      std::make_shared<autopub::ManagedFile>(lab.dir() + "/auto.json", std::make_shared<PosixFileSystem>()),
      settings);
  const auto before = counter->changes();
  const std::string authorityConfig = lab.dir() + "/authority/initial.json";
  const pid_t authorityPid = caddyPid(authorityConfig);
  std::vector<pid_t> nodePids;
  for (int n = 0; n < nodes; ++n)
    nodePids.push_back(caddyPid(lab.dir() + "/" + nodeKey(n) + "/initial.json"));
  const double authorityCPU0 = cpuSeconds(authorityPid), selfCPU0 = selfCPUSeconds();
  const double authorityDelay0 = runDelaySeconds(authorityPid), pressure0 = cpuPressureSeconds();
  double nodesCPU0 = 0, nodesDelay0 = 0;
  for (pid_t p : nodePids) {
    nodesCPU0 += cpuSeconds(p);
    nodesDelay0 += runDelaySeconds(p);
  }

  // Fetchers sweep the names not yet answering from the pass's start on; each name's first answer
  // is kept.
  const auto start = Clock::now();
  const double startUnix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto deadline = start + limit;
  std::vector<std::atomic<double>> answeredAt(names.size());
  for (auto& a : answeredAt) a = -1;
  std::atomic<int> answered{0};
  std::atomic<bool> passDone{false};
  // Each sweep a second apart: the handshakes of a thousand names every 200 ms took more CPU than
  // the authority.
  constexpr int kFetchers = 8;
  std::mutex fetchersMu;
  double fetchersCPU = 0;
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
        std::this_thread::sleep_for(1s);
      }
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      std::lock_guard lock(fetchersMu);
      fetchersCPU += static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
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

  autopub::PassReport report;
  Error err;
  double passTime = 0;
  std::vector<double> passTimes;
  std::size_t applied = 0;
  int failedPasses = 0;
  if (replay) {
    std::printf(
        "a replay of %d routes on %d node(s) that lost their configuration and certificates (real Caddy "
        "2.6.2 each, internal ACME, %d account(s), names_at_once %d)\n",
        guests, nodes, accounts, wave);
    auto [out, replayErr] = engine->ReplayCaddy();
    passTime = seconds(Clock::now() - start);
    err = replayErr;
    report.Outcome = out.errors.empty() ? "ok" : "failed";
    report.Error = out.errors.empty() ? "" : out.errors.front();
    applied = static_cast<std::size_t>(out.count);
  } else {
    std::printf(
        "%d guests tagged at once on %d nodes (real Caddy 2.6.2 each, internal ACME, %d account(s), "
        "names_at_once %d)\n",
        guests, nodes, accounts, wave);
    auto first = reconciler.RunPass();
    report = first.value;
    err = first.err;
    passTime = seconds(Clock::now() - start);
    // The passes of the next waves, back to back as the loop runs them, until one applies nothing.
    passTimes.push_back(passTime);
    applied = report.Applied.size();
    for (auto last = report; !err && !last.Applied.empty() && Clock::now() < deadline;) {
      const auto passStart = Clock::now();
      auto next = reconciler.RunPass();
      passTimes.push_back(seconds(Clock::now() - passStart));
      if (next.err) {
        err = next.err;
        break;
      }
      last = next.value;
      applied += last.Applied.size();
      if (last.Outcome != "ok") ++failedPasses;
    }
  }
  const double passesTime = seconds(Clock::now() - start);
  passDone = true;
  const auto afterPass = counter->changes();
  for (auto& t : fetchers) t.join();
  progress.join();
  const double allTime = seconds(Clock::now() - start);
  const double authorityCPU = cpuSeconds(authorityPid) - authorityCPU0, selfCPU = selfCPUSeconds() - selfCPU0;
  const double authorityDelay = runDelaySeconds(authorityPid) - authorityDelay0;
  const double pressure = cpuPressureSeconds() - pressure0;
  double nodesCPU = -nodesCPU0, nodesDelay = -nodesDelay0;
  for (pid_t p : nodePids) {
    nodesCPU += cpuSeconds(p);
    nodesDelay += runDelaySeconds(p);
  }
  bool samePids = authorityPid > 0 && caddyPid(authorityConfig) == authorityPid;
  for (int n = 0; n < nodes; ++n)
    samePids = samePids && caddyPid(lab.dir() + "/" + nodeKey(n) + "/initial.json") ==
                               nodePids[static_cast<std::size_t>(n)];

  if (err) std::printf("%s failed: %s\n", replay ? "replay" : "pass", err.text().c_str());
  std::printf("%s: %.2f s, outcome %s, %zu %s%s%s\n", replay ? "replay" : "first pass", passTime,
              report.Outcome.c_str(), replay ? applied : report.Applied.size(),
              replay ? "routes replayed" : "changes applied",
              report.Error.empty() ? "" : ", error: ", report.Error.substr(0, 300).c_str());
  if (passTimes.size() > 1) {
    std::vector<double> sorted = passTimes;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "passes: %zu (the last applied nothing), %d of them failed, %zu changes applied in all, until the "
        "last ended %.1f s; each pass median %.2f s, longest %.2f s\n",
        passTimes.size(), failedPasses, applied, passesTime, median(sorted), sorted.back());
  }
  for (const auto& [key, url] : adminURLs) {
    auto host = urlHost(url).value;
    const int during =
        (afterPass.count(host) ? afterPass.at(host) : 0) - (before.count(host) ? before.at(host) : 0);
    std::printf("  %s: %d configuration change(s) in the passes, %d certificates held at the end\n",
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
  if (samePids) {
    auto share = [&](double cpu) { return 100 * cpu / allTime; };
    std::printf(
        "CPU over those %.1f s: ACME authority %.1f s (%.0f %%), the nodes' Caddy %.1f s (%.0f %%), "
        "this process %.1f s (%.0f %%, the fetchers' %.1f s of it)\n",
        allTime, authorityCPU, share(authorityCPU), nodesCPU, share(nodesCPU), selfCPU, share(selfCPU),
        fetchersCPU);
    std::printf(
        "waiting for a CPU: the authority's threads %.1f s, the nodes' %.1f s; some task waiting (CPU "
        "pressure) %.0f %% of the time\n",
        authorityDelay, nodesDelay, share(pressure));
  } else {
    std::printf("CPU: not measured, a Caddy process was not found or was started again\n");
  }
  LogTally authorityLog, nodeLogs;
  authorityLog.add(lab.dir() + "/authority/caddy.log");
  for (int n = 0; n < nodes; ++n) nodeLogs.add(lab.dir() + "/" + nodeKey(n) + "/caddy.log");
  authorityLog.print("the ACME authority", startUnix);
  nodeLogs.print("the nodes' Caddy, together", startUnix);
  if (times.size() != names.size()) std::printf("--- pve1's Caddy log\n%s\n", caddys[0]->logTail().c_str());
  if (replay && times.size() == names.size()) {
    // The nodes lose their configuration again but keep their certificates (Caddy started without
    // --resume, say): the replay's waves find every certificate in storage.
    for (int n = 0; n < nodes; ++n) {
      if (!postJSON(caddys[static_cast<std::size_t>(n)]->adminURL() + "/load",
                    initialConfigs[static_cast<std::size_t>(n)])) {
        std::fprintf(stderr, "auto_caddy_bench: %s did not take its initial configuration\n",
                     nodeKey(n).c_str());
        return 1;
      }
    }
    const auto before2 = counter->changes();
    const auto again = Clock::now();
    auto [out2, err2] = engine->ReplayCaddy();
    const double replayAgain = seconds(Clock::now() - again);
    const auto after2 = counter->changes();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    std::size_t answering = 0;
    for (const auto& n : names) answering += answers(curl.get(), n, lab.rootsFile()) ? 1 : 0;
    const std::string host = urlHost(adminURLs.at(nodeKey(0))).value;
    std::printf(
        "replay again into the same nodes, configuration lost, certificates kept: %.2f s, %lld routes, %d "
        "configuration changes on %s%s%s; then %zu of %zu names answered in one sweep\n",
        replayAgain, static_cast<long long>(out2.count), after2.at(host) - before2.at(host),
        nodeKey(0).c_str(), err2 ? ", error: " : "", err2 ? err2.text().c_str() : "", answering,
        names.size());
  }
  for (auto& c : caddys) c->stop();
  curl_global_cleanup();
  return times.size() == names.size() ? 0 : 1;
}
