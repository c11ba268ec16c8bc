// The real tolvin binary, started with a temporary configuration and socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "server/server_fixture.hpp"
#include "support/uds_http.hpp"

#ifndef TOLVIN_BINARY
#error "TOLVIN_BINARY must name the tolvin executable"
#endif

namespace tolvin {
namespace {

using testing::HttpConn;
using testing::TempDir;
using namespace std::chrono_literals;

// The closing line break belongs to the body and is compared too.
constexpr std::string_view kHealth = "{\"plugin\":\"tolvin\",\"status\":\"ok\",\"version\":\"1.0.0\"}\n";
// The pattern ends with the space after the time stamp, so the expected rest of a record starts
// directly at level=. It accepts milliseconds with either Z or a numeric offset, which keeps the
// tests independent of the machine's time zone.
constexpr const char* kTimePattern = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) )";

// One run of the binary: environment from the test's (less the service's own variables) plus
// `env`, working directory `cwd`, standard error into a file.
class Service {
 public:
  // Everything that allocates memory is prepared before fork(), so the child only has to call
  // dup2, chdir, execve and _exit. If chdir or execve fails, the child ends with status 127.
  Service(const TempDir& dir, std::vector<std::pair<std::string, std::string>> env)
      : logPath_(dir.file("stderr.log")) {
    std::vector<std::string> vars;
    for (char** e = ::environ; *e; ++e) {
      std::string v = *e;
      bool ours = false;
      // Each name includes its "=", so only the exact variable is dropped and one that merely
      // begins the same way is kept. Without this filter, settings in the developer's shell would
      // reach the binary and change which mode it starts in.
      for (const char* name : {"CONFIG_PATH=", "PLUGIN_SOCKET=", "STATE_FILE=", "QUENSEL_KEY="}) {
        if (v.rfind(name, 0) == 0) ours = true;
      }
      if (!ours) vars.push_back(v);
    }
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    // envp points into the strings of vars, so vars must be complete by now: a later push_back
    // could move the strings and leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = TOLVIN_BINARY;
    char* argv[] = {bin.data(), nullptr};
    std::string cwd = dir.path();
    // O_TRUNC gives each run an empty log even when several runs share one directory. O_CLOEXEC
    // closes this descriptor on exec, while the copy dup2 places on standard error stays open, as
    // dup2 does not pass the flag on.
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(logFd, STDERR_FILENO);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(logFd);
  }

  ~Service() {
    // Reached with a live process when an ASSERT leaves the test early. A child already reaped is
    // skipped, because its process id may by then belong to another process.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for a log line holding `text`; false when the process ends or 20 s pass first.
  bool waitLog(const std::string& text) {
    for (int i = 0; i < 4000; ++i) {
      if (log().find(text) != std::string::npos) return true;
      // The log is read once more after the process has ended, since the line may have been
      // written between the search above and the exit.
      if (exited_ || poll()) return log().find(text) != std::string::npos;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The exit status, after waiting up to 30 s; -1 when the process did not exit normally.
  int wait() {
    // 6000 rounds of 5 ms make the 30 s. The loop ends at once when an earlier call has already
    // seen the exit.
    for (int i = 0; i < 6000 && !exited_; ++i) {
      if (!poll()) std::this_thread::sleep_for(5ms);
    }
    // A process still running after the wait gives -1 as well, so an expected status of 0 or 1
    // also proves that it ended in time.
    return exited_ ? status_ : -1;
  }

  // Belongs before wait(): once the child has been reaped, pid_ no longer refers to it.
  void signal(int sig) { ::kill(pid_, sig); }

  // Reads the file anew on each call, which is how waitLog sees lines the process has added in the
  // meantime.
  std::string log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  // The kernel hands out an exit status only once, so it is stored here at the moment of reaping.
  // WNOHANG makes waitpid return 0 at once while the child runs. Death by a signal is stored as
  // -1.
  bool poll() {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return exited_;
  }

  std::string logPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// Whether `line` is a whole log record: the time stamp, then exactly `rest`.
void expectRecord(const std::string& line, const std::string& rest) {
  // QuoteMeta makes dots, brackets and parentheses in paths and messages match literally, and
  // FullMatch refuses extra fields at the end of the record.
  EXPECT_TRUE(RE2::FullMatch(line, std::string(kTimePattern) + RE2::QuoteMeta(rest))) << line;
}

// Runs the binary with `args` to its end, with PLUGIN_SOCKET set; its exit status (-1 when it did
// not exit normally), standard output and standard error.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// args is taken by value because execv wants writable char pointers. Output goes to files and not
// to pipes, so the child cannot block on a full pipe while waitpid waits for it. Apart from
// PLUGIN_SOCKET the child inherits the test's environment unfiltered, unlike Service.
Finished runToEnd(const TempDir& dir, std::vector<std::string> args, const std::string& socket) {
  std::string bin = TOLVIN_BINARY;
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = dir.file("stdout.txt"), errPath = dir.file("stderr.txt");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PLUGIN_SOCKET", socket.c_str(), 1);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  Finished f;
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) f.status = WEXITSTATUS(st);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  f.out = slurp(outPath);
  f.err = slurp(errPath);
  return f;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Must stay the first member: sock_ and config_ are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir_;
  std::string sock_ = dir_.file("tolvin.sock");
  // The two nodes are what the start line later reports as nodes=2.
  std::string config_ = dir_.write("config.json", R"({"nodes": {"a": {}, "b": {}}})");

  // STATE_FILE is left out, so the start line shows the built-in state path.
  std::vector<std::pair<std::string, std::string>> unixEnv() {
    return {{"CONFIG_PATH", config_}, {"PLUGIN_SOCKET", sock_}};
  }
};

TEST_F(ProcessTest, ServesHealthOnTheHostSocketAndStopsOnSigterm) {
  Service svc(dir_, unixEnv());
  ASSERT_TRUE(svc.waitLog("tolvin starting")) << svc.log();

  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask removes the file type bits. 0770 gives owner and group full access and others none.
  EXPECT_EQ(st.st_mode & 0777, 0770u);

  auto c = HttpConn::connect(sock_);
  for (std::string method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    auto a = c.request(method, "/health", method == "POST" ? "{}" : "");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200u);
    EXPECT_EQ(a->header("content-type"), "application/json");
    // HEAD answers with the same status and content type as GET but without a body.
    EXPECT_EQ(a->body, method == "HEAD" ? "" : kHealth);
  }
  // With a trailing slash the path is no longer the health route and is answered with an HTML
  // page.
  auto page = c.request("GET", "/health/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");

  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
  EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  auto lines = svc.lines();
  // Exactly three records: start of the listener, start line and shutdown. The requests made above
  // must not add any.
  ASSERT_EQ(lines.size(), 3u) << svc.log();
  expectRecord(lines[0], "level=INFO msg=\"plugin started on unix socket\" path=" + sock_);
  expectRecord(lines[1],
               "level=INFO msg=\"tolvin starting\" version=1.0.0 "
               "state=/etc/quensel/plugins/tolvin/routes.json nodes=2");
  expectRecord(lines[2], "level=INFO msg=\"shutdown signal received\"");
}

TEST_F(ProcessTest, RemovesAStaleSocketWithoutWarning) {
  // The three kinds share one path. Each round ends with the service removing its socket, and that
  // is what lets the next round create its own leftover there.
  for (std::string kind : {"socket", "file", "directory"}) {
    SCOPED_TRACE(kind);
    if (kind == "socket") {
      // A socket file left behind by an earlier run: bound, never unlinked.
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      // sa is zero-initialised and the last byte is never written, so the path stays terminated.
      std::strncpy(sa.sun_path, sock_.c_str(), sizeof sa.sun_path - 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ::close(fd);
    } else if (kind == "file") {
      dir_.write("tolvin.sock", "stale");
    } else {
      ASSERT_EQ(::mkdir(sock_.c_str(), 0755), 0);
    }
    Service svc(dir_, unixEnv());
    ASSERT_TRUE(svc.waitLog("tolvin starting")) << svc.log();
    // Even the directory goes without a warning, because it is empty and can be removed.
    EXPECT_EQ(svc.log().find("WARN"), std::string::npos) << svc.log();
    auto a = testing::fetch(sock_, "GET", "/health");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, kHealth);
    // Uses SIGINT, which has to end the service just as SIGTERM does: status 0 and no socket left.
    svc.signal(SIGINT);
    EXPECT_EQ(svc.wait(), 0);
    EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  }
}

TEST_F(ProcessTest, AStaleSocketThatCannotBeRemovedWarnsThenFailsTheListener) {
  ASSERT_EQ(::mkdir(sock_.c_str(), 0755), 0);
  // The file inside makes the directory impossible to remove. The service then warns, still tries
  // to bind, and fails because the path exists.
  dir_.write("tolvin.sock/keep", "x");
  Service svc(dir_, unixEnv());
  EXPECT_EQ(svc.wait(), 1);
  auto lines = svc.lines();
  ASSERT_EQ(lines.size(), 2u) << svc.log();
  expectRecord(lines[0], "level=WARN msg=\"remove stale socket failed\" path=" + sock_ + " err=\"remove " +
                             sock_ + ": Directory not empty\"");
  expectRecord(lines[1], "level=ERROR msg=\"listener failed\" err=\"listen unix " + sock_ +
                             ": bind: Address already in use\"");
}

TEST_F(ProcessTest, TakenPortFailsTheListenerBeforeTheStartLine) {
  // taken lives until the end of the test and so holds the port during the whole run of the
  // service.
  auto taken = testing::mustListenTCP();
  dir_.write("config.json", R"({"plugin": {"tcp_debug_port": ")" + taken.address() + R"("}})");
  // PLUGIN_SOCKET is neither passed nor inherited, which makes the service listen on the TCP
  // address from the configuration.
  Service svc(dir_, {{"CONFIG_PATH", config_}});
  EXPECT_EQ(svc.wait(), 1);
  auto lines = svc.lines();
  ASSERT_EQ(lines.size(), 1u) << svc.log();
  expectRecord(lines[0], "level=ERROR msg=\"listener failed\" err=\"listen tcp " + taken.address() +
                             ": bind: Address already in use\"");
}

TEST_F(ProcessTest, DebugModeListensOnTheConfiguredTcpAddress) {
  // A port that was free a moment ago.
  std::string addr;
  {
    // The inner block closes the probe before the service starts; otherwise the service would find
    // its own address in use.
    auto probe = testing::mustListenTCP();
    addr = probe.address();
  }
  dir_.write("config.json", R"({"plugin": {"tcp_debug_port": ")" + addr + R"("}})");
  // An empty PLUGIN_SOCKET counts as unset and selects TCP. The rewritten configuration has no
  // nodes, hence nodes=0 in the start line.
  Service svc(dir_,
              {{"CONFIG_PATH", config_}, {"PLUGIN_SOCKET", ""}, {"STATE_FILE", dir_.file("routes.json")}});
  ASSERT_TRUE(svc.waitLog("tolvin starting")) << svc.log();
  auto a = testing::fetch(addr, "GET", "/health");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, kHealth);
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
  auto lines = svc.lines();
  ASSERT_EQ(lines.size(), 3u) << svc.log();
  expectRecord(lines[0], "level=INFO msg=\"plugin started on TCP (debug mode)\" addr=" + addr);
  expectRecord(lines[1], "level=INFO msg=\"tolvin starting\" version=1.0.0 state=" +
                             dir_.file("routes.json") + " nodes=0");
}

TEST_F(ProcessTest, EmptyConfigPathReadsConfigJsonFromTheWorkingDirectory) {
  dir_.write("config.json", R"({"nodes": {"a": {}, "b": {}, "c": {}}})");
  // The relative config.json is found because Service changes into the temporary directory before
  // the exec. An empty STATE_FILE falls back to the built-in path, just like a missing one.
  Service svc(dir_, {{"CONFIG_PATH", ""}, {"PLUGIN_SOCKET", sock_}, {"STATE_FILE", ""}});
  ASSERT_TRUE(svc.waitLog("tolvin starting")) << svc.log();
  EXPECT_NE(svc.log().find("state=/etc/quensel/plugins/tolvin/routes.json nodes=3"), std::string::npos)
      << svc.log();
  svc.signal(SIGTERM);
  EXPECT_EQ(svc.wait(), 0);
}

TEST_F(ProcessTest, CommandLineAnswersWithoutStartingTheService) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPrefix;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "tolvin 1.0.0\n", ""},
      {{"--help"}, 0, "Usage: tolvin [OPTION]\n", ""},
      {{"--nope"}, 2, "", "tolvin: unrecognized argument '--nope'\nUsage: tolvin [OPTION]\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.front());
    Finished f = runToEnd(dir_, tc.args, sock_);
    EXPECT_EQ(f.status, tc.status);
    EXPECT_TRUE(f.out.starts_with(tc.outPrefix)) << f.out;
    // starts_with("") is true for any text, so this comparison is what proves that a stream
    // expected to be empty really is.
    EXPECT_EQ(f.out.empty(), tc.outPrefix.empty()) << f.out;
    EXPECT_TRUE(f.err.starts_with(tc.errPrefix)) << f.err;
    EXPECT_EQ(f.err.empty(), tc.errPrefix.empty()) << f.err;
    // runToEnd passes a socket path, so a service started by mistake would have left its socket
    // here.
    EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  }
}

TEST_F(ProcessTest, BadConfigurationEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::string content;  // empty name: the file is missing
    std::string err;
  };
  // The expected texts include the quotes the log puts around the error. An empty err leaves the
  // wording open. The last entry uses the delimiter R"x( because its text contains )" and would
  // otherwise end early.
  const std::vector<Case> cases = {
      {"missing", "", "\"open " + dir_.file("missing.json") + ": No such file or directory\""},
      {"empty", "-", "\"unexpected end of JSON input\""},
      {"not json", "{nodes", ""},
      {"wrong type", R"({"http": {"timeout_seconds": "10"}})", ""},
      {"fraction", R"({"http": {"timeout_seconds": 2.5}})", ""},
      {"console assets", R"({"plugin": {"console_assets": "offline"}})",
       R"x("plugin.console_assets: unknown value \"offline\" (cdn or local)")x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = dir_.file(tc.name == "missing" ? "missing.json" : "bad.json");
    // The name "missing" alone decides that no file is written; a content of "-" stands for a file
    // that exists but is empty.
    if (tc.name != "missing") dir_.write("bad.json", tc.content == "-" ? "" : tc.content);
    Service svc(dir_, {{"CONFIG_PATH", path}, {"PLUGIN_SOCKET", sock_}});
    EXPECT_EQ(svc.wait(), 1);
    auto lines = svc.lines();
    ASSERT_EQ(lines.size(), 1u) << svc.log();
    std::string prefix = "level=ERROR msg=\"config load failed\" path=" + path + " err=";
    // Holds for each case: the path is named and a quoted, non-empty error closes the record. The
    // exact wording is compared below only where the case gives one.
    EXPECT_TRUE(
        RE2::PartialMatch(lines[0], "^" + std::string(kTimePattern) + RE2::QuoteMeta(prefix) + "\".+\"$"))
        << lines[0];
    if (!tc.err.empty()) expectRecord(lines[0], prefix + tc.err);
    // Nothing else was started: no socket.
    EXPECT_NE(::access(sock_.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace tolvin
