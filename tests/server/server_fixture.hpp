#pragma once

// Verbs shared by the server and application tests: temporary folders, captured log lines, a
// server running on a thread of its own, and a gate that blocking handlers wait at.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/logger.hpp"
#include "server/http_server.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace tolvin::testing {

// A fresh folder under /tmp (short, so Unix socket paths fit), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tolvin-server-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::string path_;
};

// Installs a logger that keeps every line; the previous logger comes back afterwards.
class LogCapture {
 public:
  LogCapture() {
    prev_ = setDefaultLogger(std::make_shared<Logger>(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
          lines_.emplace_back(line);
        },
        [] { return std::chrono::system_clock::time_point{}; }));
  }
  ~LogCapture() { setDefaultLogger(prev_); }

  // The lines without their "time=... " prefix.
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto sp = l.find(' ');
      out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<Logger> prev_;
};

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
    asio::co_spawn(server_.control(), server_.serve(std::move(listener)), asio::detached);
    thread_ = std::thread([this] { server_.runIo(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  const std::string& address() const { return address_; }
  HttpServer& server() { return server_; }

  // Starts a graceful shutdown; the future holds its outcome.
  std::future<Error> shutdown() {
    auto done = std::make_shared<std::promise<Error>>();
    auto outcome = done->get_future();
    asio::co_spawn(server_.control(), server_.shutdown(),
                   [done](std::exception_ptr, Error err) { done->set_value(std::move(err)); });
    return outcome;
  }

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
