// A writer process killed at random moments never leaves a partial state file behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "state/state_store.hpp"
#include "state_fixture.hpp"

namespace tolvin {
namespace {

using namespace tolvin::testing;

RouteRecord numbered(std::size_t i) {
  std::string n = std::to_string(i);
  return {"d-" + n + ".lan", "10.0.0." + n, "80", "http", "r-" + n, "tls-" + n, "pve1", ""};
}

// Grows the list to 30 records one Upsert at a time, shrinks it to none one Remove at a time,
// and again, until killed. Every complete state is "r-0".."r-(n-1)" in order.
[[noreturn]] void writeForever(const std::string& path) {
  auto store = NewStateStore(path);
  bool growing = true;
  for (;;) {
    auto [records, err] = store->Load();
    if (err) ::_exit(2);
    if (records.size() >= 30) growing = false;
    if (records.empty()) growing = true;
    err = growing ? store->Upsert(numbered(records.size())) : store->Remove("r-" + std::to_string(records.size() - 1));
    if (err) ::_exit(3);
  }
}

TEST(StateStoreCrash, KilledWriterLeavesOldOrNewList) {
  TempDir dir;
  const std::string path = dir.path() + "/state/routes.json";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int killedMidWrite = 0;
  std::set<std::size_t> sizes;

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writeForever(path);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed with status " << status;
    if (exists(path + ".tmp")) ++killedMidWrite;

    auto [records, err] = NewStateStore(path)->Load();
    ASSERT_FALSE(err) << err.text();
    if (exists(path)) {
      ASSERT_EQ(readAll(path), json::encodeIndented(records));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      RouteRecord want = numbered(i);
      want.UpdatedAt = records[i].UpdatedAt;
      ASSERT_EQ(records[i], want) << "record " << i;
    }
    sizes.insert(records.size());
  }
  std::cout << "killed during a write: " << killedMidWrite << " of 200; distinct list sizes seen: " << sizes.size()
            << "\n";
}

}  // namespace
}  // namespace tolvin
