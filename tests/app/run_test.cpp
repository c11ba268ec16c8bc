#include "app/run.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <future>

#include "app/health.hpp"
#include "server/server_fixture.hpp"
#include "support/uds_http.hpp"

namespace tolvin {
namespace {

using testing::Gate;
using testing::HttpConn;
using testing::LogCapture;
using testing::TempDir;
using namespace std::chrono_literals;

// `run` on a thread of its own over a Unix socket, with a router holding /health and a blocking
// route at a gate; the test plays the signal sender.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    router_.handle("/health", handleHealth, Router::Kind::Quick);
    router_.handle(
        "/block",
        [this](const HttpReq&, HttpRes& res) {
          gate_.pass();
          res.body() = "released";
        },
        Router::Kind::Blocking);
  }
  ~RunTest() override {
    gate_.open();
    if (server_) server_->stop();  // a test that failed half-way must not leave run waiting
    if (thread_.joinable()) thread_.join();
  }

  void startRun(ServerSettings settings = {}, bool tcp = false) {
    server_ = std::make_unique<HttpServer>(router_, settings);
    auto l = tcp ? testing::mustListenTCP() : testing::mustListenUnix(path_);
    address_ = l.address();
    fd_ = l.fd();
    thread_ = std::thread([this, l = std::move(l)]() mutable {
      result_.set_value(run(*server_, std::move(l), [this] {
        ++cleanups_;
        ::unlink(path_.c_str());
      }));
    });
    // A served request shows that the signal subscription is in place.
    for (int i = 0; i < 2000; ++i) {
      if (auto a = testing::fetch(address_, "GET", "/health"); a && a->status == 200) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "server did not come up";
  }

  Error waitResult() {
    auto fut = result_.get_future();
    EXPECT_EQ(fut.wait_for(30s), std::future_status::ready);
    return fut.get();
  }

  LogCapture logs_;
  TempDir dir_;
  std::string path_ = dir_.file("s.sock");
  std::string address_;
  Router router_;
  Gate gate_;
  std::unique_ptr<HttpServer> server_;
  std::promise<Error> result_;
  std::thread thread_;
  std::atomic<int> cleanups_{0};
  int fd_ = -1;
};

TEST_F(RunTest, SignalWithNothingInProgressShutsDownCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    LogCapture logs;
    startRun();
    auto idle = HttpConn::connect(path_);
    ASSERT_TRUE(idle.request("GET", "/health"));
    ::kill(::getpid(), sig);
    EXPECT_FALSE(waitResult());
    thread_.join();
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_EQ(cleanups_.load(), 1);
    EXPECT_NE(::access(path_.c_str(), F_OK), 0);
    EXPECT_EQ(logs.records(), std::vector<std::string>{"level=INFO msg=\"shutdown signal received\""});
    result_ = {};
    cleanups_ = 0;
    server_.reset();
  }
}

TEST_F(RunTest, SignalDuringALongRequestFailsTheShutdownButStillCleansUp) {
  ServerSettings s;
  s.shutdownLimit = 200ms;
  startRun(s);
  auto busy = HttpConn::connect(path_);
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));
  ::kill(::getpid(), SIGTERM);
  EXPECT_FALSE(waitResult());
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_EQ(logs_.records(), (std::vector<std::string>{"level=INFO msg=\"shutdown signal received\"",
                                                       "level=ERROR msg=\"graceful shutdown failed\" "
                                                       "err=\"context deadline exceeded\""}));
  // The request was not interrupted; it is left to end with the process.
  EXPECT_FALSE(server_->quiet());
}

TEST_F(RunTest, ASecondSignalDuringTheShutdownIsAbsorbed) {
  ServerSettings s;
  s.shutdownLimit = 10s;
  startRun(s);
  auto busy = HttpConn::connect(path_);
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate_.waitEntered(1));
  ::kill(::getpid(), SIGTERM);
  // Wait until the first signal has been taken, then send another one.
  for (int i = 0; i < 2000 && logs_.records().empty(); ++i) std::this_thread::sleep_for(5ms);
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(50ms);
  gate_.open();
  auto a = busy.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "released");
  EXPECT_FALSE(waitResult());
  EXPECT_EQ(logs_.records(), std::vector<std::string>{"level=INFO msg=\"shutdown signal received\""});
  EXPECT_EQ(cleanups_.load(), 1);
}

TEST_F(RunTest, AServeFailureEndsRunWithItsErrorAfterCleanup) {
  startRun({}, true);
  // A TCP listener that is shut down makes accepting fail.
  ASSERT_EQ(::shutdown(fd_, SHUT_RDWR), 0);
  Error err = waitResult();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "accept " + address_ + ": Invalid argument");
  EXPECT_EQ(cleanups_.load(), 1);
  EXPECT_TRUE(logs_.records().empty());
}

// A stop signal that arrives while the service is still starting (signals blocked, run not yet
// subscribed) stays pending and becomes a graceful shutdown once run starts. Runs run on this
// thread, as the service does, and directs the signal at this thread only.
TEST(RunStartTest, ASignalPendingBeforeRunBecomesAGracefulShutdown) {
  LogCapture logs;
  TempDir dir;
  const std::string path = dir.file("s.sock");
  Router router;
  router.handle("/health", handleHealth, Router::Kind::Quick);
  HttpServer server(router);

  blockStopSignals();
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  // Should the signal never be taken, stop the server so that the test ends and fails.
  std::promise<void> done;
  std::thread watchdog([&server, f = done.get_future()] {
    if (f.wait_for(20s) != std::future_status::ready) server.stop();
  });
  int cleanups = 0;
  Error err = run(server, testing::mustListenUnix(path), [&] {
    ++cleanups;
    ::unlink(path.c_str());
  });
  done.set_value();
  watchdog.join();

  // Whatever happened, no SIGTERM may stay pending for later tests.
  std::signal(SIGTERM, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  std::signal(SIGTERM, SIG_DFL);

  EXPECT_FALSE(err);
  EXPECT_EQ(cleanups, 1);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(logs.records(), std::vector<std::string>{"level=INFO msg=\"shutdown signal received\""});
}

}  // namespace
}  // namespace tolvin
