#pragma once

// A scripted stand-in for automatic mode: each operation appends one line to `calls` and returns
// the result set for it.

#include <string>
#include <vector>

#include "api/api_auto.hpp"

namespace tolvin::testing {

class FakeApiAuto final : public api::ApiAuto {
 public:
  Result<autopub::Plan> plan;
  Result<autopub::PassReport> report;
  autopub::AutoStatus status;
  std::vector<std::string> calls;

  Result<autopub::Plan> GetPlan() override {
    calls.push_back("GetPlan");
    return plan;
  }
  Result<autopub::PassReport> RunPass() override {
    calls.push_back("RunPass");
    return report;
  }
  autopub::AutoStatus GetStatus() override {
    calls.push_back("GetStatus");
    return status;
  }
  std::int64_t Release() override {
    calls.push_back("Release");
    return released;
  }
  std::int64_t released = 0;
};

}  // namespace tolvin::testing
