/*
 * Runs real Caddy processes for tests inside a private network: one acts as an ACME authority, the
 * other is the node under test. enterPrivateNetwork comes first, its result goes to
 * recordPrivateNetwork, and labUnavailable then says whether such tests can run. CaddyLab::start
 * launches the authority, copies its root certificate and then launches the node. Each
 * CaddyProcess has a supervisor thread that starts Caddy again whenever it exits, until stop() is
 * called. The remaining functions read the outcome, as a configuration or as HTTPS responses, and
 * try again while Caddy is briefly away.
 */
#include "caddy/caddy_lab.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/http_client.hpp"

extern char** environ;

namespace tolvin::lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCaddy = "/usr/bin/caddy";
// Only guest1 to guest40 get a line in the hosts file; a test that uses a higher number finds no
// address for it.
constexpr int kGuests = 40;

// False until recordPrivateNetwork is told of a success, so a program that never set up the
// namespace reports the lab as unavailable, with the text below as the reason.
bool gInNetns = false;
std::string gNetnsProblem = "the private network namespace was not set up";

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Asks for the configuration and wants a 200, which shows that the admin API is working and not
// merely that a port is open.
bool adminAnswers(const std::string& url) {
  static HttpClient client(HttpClientOptions{std::chrono::seconds(1), true, "", false, 1 << 20});
  auto [res, err] = client.send(HttpRequest{"GET", url + "/config/", {}, std::nullopt});
  return !err && res.status == 200;
}

// Polls `ready` every 20 ms until it holds or `limit` passes.
template <class F>
bool pollUntil(F ready, std::chrono::milliseconds limit) {
  // `ready` runs at least once, even with a limit of zero. The deadline is looked at only between
  // calls, so a slow `ready` can overrun it by its own duration.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

std::string guestDomain(int n) {
  return sprintf("guest%d.tolvin.test", n);
}

// Returns an empty string on success and the reason otherwise. unshare moves only the calling
// thread, so this has to run before other threads exist; threads and processes started later
// inherit the new namespaces. A failure after that step leaves the caller in them.
std::string enterPrivateNetwork() {
  const char* off = std::getenv("TOLVIN_NO_NETNS");
  // Unset, empty and "0" all mean that the namespace is wanted.
  if (off && *off && std::string(off) != "0") return "TOLVIN_NO_NETNS is set";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return sprintf("unshare(CLONE_NEWNS|CLONE_NEWNET): %s (needs root or CAP_SYS_ADMIN)",
                   std::strerror(errno));
  }
  // Mounts made from here on stay inside this namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return sprintf("make / private: %s", std::strerror(errno));
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Each step runs only if the one before it worked. The comma makes the middle step true whatever
  // the flags are, so they are changed between being read and being written back.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, true) &&
            ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  // Kept because close() may overwrite errno before the message is built.
  int e = errno;
  if (s >= 0) ::close(s);
  if (!up) return sprintf("bring loopback up: %s", std::strerror(e));

  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  for (int i = 1; i <= kGuests; ++i) hosts += "127.0.0.1 " + guestDomain(i) + "\n";
  char tmpl[] = "/tmp/tolvin-hosts-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return sprintf("hosts file: %s", std::strerror(errno));
  // A short write counts as a failure, since a cut-off list would leave some guests without an
  // address.
  bool written = ::write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!written || ::mount(tmpl, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    e = errno;
    ::unlink(tmpl);
    return sprintf("bind-mount a hosts file over /etc/hosts: %s", std::strerror(e));
  }
  // The mount keeps the file's contents; its name is no longer needed.
  ::unlink(tmpl);
  // Should a Caddy ever try to install a root into the system trust store, it lands in these
  // throw-away mounts, never on the machine.
  ::mount("tmpfs", "/usr/local/share/ca-certificates", "tmpfs", 0, "mode=0755");
  ::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "mode=0755");
  return {};
}

void recordPrivateNetwork(std::string problem) {
  // Read before the next line moves `problem` away.
  gInNetns = problem.empty();
  gNetnsProblem = std::move(problem);
}
bool inPrivateNetwork() {
  return gInNetns;
}
const std::string& privateNetworkProblem() {
  return gNetnsProblem;
}

// Empty means the tests can run; otherwise the text is the reason to give for skipping them.
std::string labUnavailable() {
  if (!gInNetns) return "real Caddy tests need a private network namespace: " + gNetnsProblem;
  if (::access(kCaddy, X_OK) != 0) return std::string("real Caddy tests need ") + kCaddy;
  return {};
}

// Binds to port 0 so that the kernel picks a port, then reads back which one. The port is released
// on return, not reserved, and a failure gives 0.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(s);
  return port;
}

// The paths are built from dir_, as `dir` has been moved from by then, so dir_ must be declared
// before them. Nothing is launched here; that is left to start().
CaddyProcess::CaddyProcess(std::string dir, int adminPort, std::string configJson, std::string adminHost)
    : dir_(std::move(dir)),
      configFile_(dir_ + "/initial.json"),
      dataDir_(dir_ + "/data"),
      logFile_(dir_ + "/caddy.log"),
      adminPort_(adminPort),
      adminHost_(std::move(adminHost)) {
  fs::create_directories(dir_ + "/config");
  fs::create_directories(dataDir_);
  writeFile(configFile_, configJson);
}

// Harmless after an earlier stop(): the pid is then -1 and the thread already joined.
CaddyProcess::~CaddyProcess() {
  stop();
}

std::string CaddyProcess::adminURL() const {
  return sprintf("http://%s:%d", adminHost_, adminPort_);
}

// Builds the environment from nothing instead of passing on the caller's. HOME and the XDG
// variables keep Caddy's saved configuration and certificates below dir_, so processes with
// different directories share no state. Returns -1 when the launch fails.
pid_t CaddyProcess::spawn() {
  std::vector<std::string> env = {"HOME=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                  "XDG_DATA_HOME=" + dataDir_, "PATH=/usr/bin:/bin"};
  // Holds pointers into the strings of `env`, which must stay alive and unchanged until
  // posix_spawn returns. `argv` depends on `args` in the same way.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // With --resume, Caddy prefers the configuration it last saved over the file. Changes made
  // through the admin API thus survive a restart, and initial.json counts only while nothing has
  // been saved.
  std::vector<std::string> args = {kCaddy, "run", "--config", configFile_, "--resume"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier runs, so logTail() can still show why a Caddy went away
  // before its restart.
  posix_spawn_file_actions_addopen(&fa, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the open of descriptor 1, as it sends stderr to whatever that points to at this
  // moment.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, kCaddy, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

bool CaddyProcess::start(std::string* why) {
  pid_t pid = spawn();
  if (pid < 0) {
    *why = "cannot start caddy";
    return false;
  }
  // Set before the thread starts, because supervise() returns at once when it finds a negative
  // pid.
  pid_ = pid;
  supervisor_ = std::thread([this] { supervise(); });
  // On failure the supervisor keeps running, and with it Caddy; stop() or the destructor ends
  // both.
  if (!waitReady()) {
    *why = "caddy's admin API did not answer; log:\n" + logTail();
    return false;
  }
  return true;
}

// Does what a service manager would: waits for Caddy to exit, for whatever reason, and starts it
// again with the same arguments. It leaves the loop when stop() was called or when a new start
// fails.
void CaddyProcess::supervise() {
  for (;;) {
    pid_t pid = pid_.load();
    if (pid < 0) return;
    int status = 0;
    // A signal can interrupt the wait while Caddy still runs; taking that for an exit would start
    // a second one.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stopping_) {
      pid_ = -1;
      return;
    }
    pid_t next = spawn();
    {
      // waitRestarts() checks the count under this same lock, so the change cannot fall between
      // its check and its sleep and be missed.
      std::lock_guard<std::mutex> lock(mu_);
      pid_ = next;
      ++restarts_;
    }
    cv_.notify_all();
    // The failed start has been counted and announced already, so a waiter wakes up, and pid_
    // stays at -1.
    if (next < 0) return;
  }
}

bool CaddyProcess::waitReady() const {
  return pollUntil([&] { return adminAnswers(adminURL()); }, 15000ms);
}

// A restart counts as soon as the new process is launched, which is before it answers; waitReady()
// covers the rest. The count runs from the first start, so `n` is a total and not a number of
// further restarts.
bool CaddyProcess::waitRestarts(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, 15s, [&] { return restarts_.load() >= n; });
}

// The flag is set before the signal. The other way round, supervise() could see the exit first and
// start a new Caddy. Joining the thread means the process has been reaped on return.
void CaddyProcess::stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid_t pid = pid_.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  if (supervisor_.joinable()) supervisor_.join();
}

std::string CaddyProcess::logTail() const {
  std::string log = readAll(logFile_);
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

CaddyLab::CaddyLab() = default;

// The node goes first, as it is the client of the authority. Either pointer may be null when
// start() failed early or was never called.
CaddyLab::~CaddyLab() {
  if (node_) node_->stop();
  if (authority_) authority_->stop();
}

// The second "acme" in the path is the id of the CA in the authority's configuration, so the two
// must be changed together. The port is known only after start().
std::string CaddyLab::acmeURL() const {
  return sprintf("https://127.0.0.1:%d/acme/acme/directory", acmePort_);
}

// On failure returns false with the reason in `why`. The authority has to come first, since the
// root file that fetches rely on is copied from its data directory.
bool CaddyLab::start(Node node, std::string* why) {
  acmePort_ = freePort();
  int authorityAdmin = freePort();
  int nodeAdmin = freePort();
  // The directory is served over HTTPS (ACME clients are sent https links), with a certificate for
  // 127.0.0.1 from the same "acme" CA, so one root file serves the ACME client and the wait.
  // Caddy installs the roots of the CAs it creates into the system's trust store unless told not to.
  std::string authorityConfig = sprintf(
      R"({"admin":{"listen":"127.0.0.1:%d"},"apps":{"http":{"servers":{"acme":{"listen":["127.0.0.1:%d"],)"
      R"("routes":[{"match":[{"host":["127.0.0.1"]}],"handle":[{"handler":"acme_server","ca":"acme"}]}],)"
      R"("automatic_https":{"disable_redirects":true}}}},"pki":{"certificate_authorities":)"
      R"({"acme":{"name":"Tolvin Lab ACME","install_trust":false},"local":{"install_trust":false}}},)"
      R"("tls":{"automation":{"policies":[{"subjects":["127.0.0.1"],"issuers":[{"module":"internal","ca":"acme"}]}]}}}})",
      authorityAdmin, acmePort_);
  authority_ = std::make_unique<CaddyProcess>(tmp_.path() + "/authority", authorityAdmin, authorityConfig);
  if (!authority_->start(why)) return false;
  std::string root = authority_->dataDir() + "/caddy/pki/authorities/acme/root.crt";
  // An answering admin API does not prove that this file is there yet, so it gets a wait of its
  // own.
  if (!pollUntil([&] { return fs::exists(root); }, 15000ms)) {
    *why = "the ACME authority wrote no root certificate";
    return false;
  }
  rootsFile_ = tmp_.path() + "/roots.pem";
  writeFile(rootsFile_, readAll(root));

  // Left without its closing brace so that the apps can be added below. Unless the node is
  // kPrepared, it starts with an admin listener and nothing else.
  std::string nodeConfig = sprintf(R"({"admin":{"listen":"127.0.0.1:%d"})", nodeAdmin);
  if (node == Node::kPrepared) {
    // census() looks up the server by this name, srv0.
    nodeConfig += R"(,"apps":{"http":{"servers":{"srv0":{"listen":[":443"],"routes":[]}}},)"
                  R"("pki":{"certificate_authorities":{"local":{"install_trust":false}}}})";
  }
  nodeConfig += "}";
  node_ = std::make_unique<CaddyProcess>(tmp_.path() + "/node", nodeAdmin, nodeConfig);
  return node_->start(why);
}

// Text that does not parse, the empty string included, gives an empty census rather than an error.
Census census(const std::string& config) {
  Census c;
  boost::system::error_code ec;
  auto v = boost::json::parse(config, ec);
  if (ec || !v.is_object()) return c;
  // A missing list counts as nothing and an element without "@id" is passed over. An id found
  // twice gets the count 2, which is how a test can see a route installed double.
  auto count = [](const boost::json::value* arr, std::map<std::string, int>& into) {
    if (!arr || !arr->is_array()) return;
    for (const auto& el : arr->get_array()) {
      if (const auto* id = el.is_object() ? el.get_object().if_contains("@id") : nullptr) {
        ++into[std::string(id->as_string())];
      }
    }
  };
  count(v.find_pointer("/apps/http/servers/srv0/routes", ec), c.routes);
  count(v.find_pointer("/apps/tls/automation/policies", ec), c.policies);
  if (const auto* l = v.find_pointer("/apps/http/servers/srv0/listen", ec); l && l->is_array()) {
    for (const auto& s : l->get_array()) c.listen.emplace_back(s.as_string());
  }
  return c;
}

namespace {

// Caddy is away (after a stop) or re-opening its listener (around a load): try the read again.
bool gone(const Error& err) {
  return is(err, ErrConnectionRefused) || is(err, ErrConnectionLost);
}

}  // namespace

// Any HTTP status counts as an answer; only a refused or lost connection is tried again. The 15 s
// are checked after each try and a try may take 10 s, so a call can last about 25 s.
Result<HttpResponse> CaddyLab::fetch(const std::string& domain) const {
  HttpClient https(HttpClientOptions{.timeout = 10s, .caFile = rootsFile(), .proxyFromEnv = false});
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    auto result = https.send(HttpRequest{"GET", "https://" + domain + "/hello", {}, std::nullopt});
    if (!gone(result.err) || std::chrono::steady_clock::now() > deadline) return result;
    std::this_thread::sleep_for(20ms);
  }
}

// `source` is the local address to connect from. `via`, when given, is the address to connect to,
// while the URL and the certificate check keep `domain`. Empty credentials send no login.
Result<HttpResponse> CaddyLab::fetchFrom(const std::string& domain, const std::string& source,
                                         const std::string& credentials, const std::string& via) const {
  // The service's client never picks its source address, so this one request speaks libcurl itself.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {{}, errorf("curl_easy_init failed")};
  HttpResponse res;
  const std::string url = "https://" + domain + "/hello";
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning less than size * n would make libcurl abort the transfer.
  auto onBody = +[](char* data, size_t size, size_t n, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The "host!" prefix tells libcurl that this is an address and not the name of an interface.
  // libcurl copies string options, so the temporary may go right after the call.
  curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, ("host!" + source).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, rootsFile().c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  // Unlike strings, a list is not copied by libcurl, so it has to live until the last try is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(nullptr, curl_slist_free_all);
  if (!via.empty()) {
    resolve.reset(curl_slist_append(nullptr, (domain + ":443:" + via).c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve.get());
  }
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &res.body);
  if (!credentials.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl.get(), CURLOPT_USERPWD, credentials.c_str());
  }
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    res.body.clear();
    const CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) {
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &res.status);
      return {std::move(res), {}};
    }
    // Narrower than gone(): only a connection that could not be made is tried again, while one
    // that breaks later is returned as an error.
    if (code != CURLE_COULDNT_CONNECT || std::chrono::steady_clock::now() > deadline) {
      return {{}, errorf("GET %s from %s: %s", url, source, curl_easy_strerror(code))};
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Returns "" when the read fails for good, which census() turns into an empty result. A test that
// expects something to be absent should therefore also check that the text is not empty.
std::string CaddyLab::config() const {
  static HttpClient client(HttpClientOptions{std::chrono::seconds(5), true, "", false, 16 << 20});
  // Caddy closes and re-opens its admin listener around every load, and is away after a /stop.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    auto [res, err] = client.send(HttpRequest{"GET", adminURL() + "/config/", {}, std::nullopt});
    if (!err) return res.body;
    if (!gone(err) || std::chrono::steady_clock::now() > deadline) return "";
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace tolvin::lab
