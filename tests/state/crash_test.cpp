// A writer process killed at random moments never leaves a partial state file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "state/route_record_json.hpp"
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
// and again, until killed; writes a byte to `progress` after each change. Every complete state is
// "r-0".."r-(n-1)" in order.
[[noreturn]] void writeForever(const std::string& path, int progress) {
  auto store = NewStateStore(path);
  bool growing = true;
  for (;;) {
    auto [records, err] = store->Load();
    if (err) ::_exit(2);
    if (records.size() >= 30) growing = false;
    if (records.empty()) growing = true;
    err = growing ? store->Upsert(numbered(records.size()))
                  : store->Remove("r-" + std::to_string(records.size() - 1));
    if (err) ::_exit(3);
    char done = 1;
    if (::write(progress, &done, 1) != 1) ::_exit(4);
  }
}

// Kills and reaps the writer on every way out, so that a failed assertion leaves no process behind.
struct Writer {
  pid_t pid = -1;
  ~Writer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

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
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    Writer writer;
    pid_t pid = writer.pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      writeForever(path, progress[1]);
    }
    ::close(progress[1]);
    // Once the writer has made a change, let it run a random while into its next ones.
    char done = 0;
    ASSERT_EQ(::read(progress[0], &done, 1), 1) << "the writer made no change";
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    writer.pid = -1;
    ::close(progress[0]);  // only now: the writer must not die of a closed pipe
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
  std::cout << "killed during a write: " << killedMidWrite
            << " of 200; distinct list sizes seen: " << sizes.size() << "\n";
}

}  // namespace
}  // namespace tolvin
