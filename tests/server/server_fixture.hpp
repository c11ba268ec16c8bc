#pragma once

// Verbs shared by the server and application tests: temporary folders, captured log lines, a
// server running on a thread of its own, and a gate that blocking handlers wait at.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "common/logger.hpp"
#include "fakes/log_capture.hpp"
#include "server/http_server.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"

namespace tolvin::testing {

using fakes::LogCapture;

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
