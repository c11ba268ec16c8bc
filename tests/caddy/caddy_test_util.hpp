#pragma once

// Helpers of the Caddy client tests: a scripted Caddy admin API on the fake server, and the shared log
// capture.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "fakes/log_capture.hpp"
#include "support/fake_http_server.hpp"

namespace tolvin::testing {

// Answers requests in the order scripted; a request that is not the next scripted one gets 599.
class ScriptedCaddy {
 public:
  struct Step {
    std::string method;
    std::string path;
    FakeReply reply;
  };

  ScriptedCaddy() : server_([this](const RecordedRequest& r) { return next(r); }) {}

  void script(std::vector<Step> steps) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.assign(steps.begin(), steps.end());
  }
  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }
  // "METHOD path" of every request received.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeReply next(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    if (steps_.empty() || steps_.front().method != r.method || steps_.front().path != r.target) {
      return FakeReply::Status(599, "unexpected " + r.method + " " + r.target);
    }
    FakeReply reply = steps_.front().reply;
    steps_.pop_front();
    return reply;
  }

  std::mutex mu_;
  std::deque<Step> steps_;
  FakeHttpServer server_;
};

}  // namespace tolvin::testing
