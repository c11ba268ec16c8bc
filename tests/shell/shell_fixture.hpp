#pragma once

// Verbs shared by the shell tests: temporary folders, captured log lines, a server running on a
// thread of its own, and a gate that blocking handlers wait at.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.hpp"
#include "fakes/log_capture.hpp"
#include "shell/http_server.hpp"
#include "shell/listener.hpp"
#include "shell/router.hpp"
#include "support/temp_dir.hpp"

namespace tolvin::testing {

using fakes::LogCapture;

// Blocking handlers wait here until the test opens the gate.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until `n` handlers wait at the gate; false after 20 s.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Opens `gate` on destruction, so that no test leaves a worker waiting.
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.open(); }
};

// An HttpServer serving `listener` on a thread of its own until destroyed.
class RunningServer {
 public:
  RunningServer(const Router& router, ServerSettings settings, Listener listener)
      : address_(listener.address()), server_(router, settings) {
    server_.start(std::move(listener), [](Error) {});
    thread_ = std::thread([this] { server_.runIo(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  const std::string& address() const { return address_; }
  HttpServer& server() { return server_; }

 private:
  std::string address_;
  HttpServer server_;
  std::thread thread_;
};

inline Listener mustListenTCP(const std::string& addr = "127.0.0.1:0") {
  auto [l, err] = listenTCP(addr);
  EXPECT_FALSE(err) << err.text();
  return std::move(l);
}

inline Listener mustListenUnix(const std::string& path) {
  auto [l, err] = listenUnix(path);
  EXPECT_FALSE(err) << err.text();
  return std::move(l);
}

}  // namespace tolvin::testing
