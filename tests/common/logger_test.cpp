/*
 * Checks the log lines that come out of a logger given its own sink and clock, so that the output
 * is exact and repeatable. The rest covers time zones, the quoting of values, many threads writing
 * at once, and replacing the default logger while a record is still being written.
 */
#include "common/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "support/env_guard.hpp"

namespace tolvin {
namespace {

using testing::EnvGuard;

std::chrono::system_clock::time_point at(std::int64_t unixMs) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs));
}

TEST(Logger, ExactLines) {
  // POSIX zone strings count westward, so MSK-3 lies three hours east of UTC and 11:05 UTC prints
  // as 14:05 with +03:00.
  EnvGuard tz("TZ", "MSK-3");
  std::string out;
  Logger l([&](std::string_view line) { out += line; }, [] { return at(1740827109042); });
  l.info("tolvin starting",
         {{"version", "1.0.0"}, {"state", "/etc/quensel/plugins/tolvin/routes.json"}, {"nodes", 2}});
  l.warn("state upsert failed",
         {{"route_id", "proxy-105-pve1"}, {"err", Error::New("open x: permission denied")}});
  // An empty value, an equals sign, a space, a quote or a newline forces quotes; the newline is
  // escaped too, so one record stays one line.
  l.error("graceful shutdown failed",
          {{"err", Error::New("")}, {"k", "a=b"}, {"q", "say \"hi\""}, {"c", "x\ny"}});
  EXPECT_EQ(
      out,
      "time=2025-03-01T14:05:09.042+03:00 level=INFO msg=\"tolvin starting\" version=1.0.0 "
      "state=/etc/quensel/plugins/tolvin/routes.json nodes=2\n"
      "time=2025-03-01T14:05:09.042+03:00 level=WARN msg=\"state upsert failed\" route_id=proxy-105-pve1 "
      "err=\"open x: permission denied\"\n"
      "time=2025-03-01T14:05:09.042+03:00 level=ERROR msg=\"graceful shutdown failed\" err=\"\" k=\"a=b\" "
      "q=\"say \\\"hi\\\"\" c=\"x\\ny\"\n");
}

TEST(Logger, ZoneForms) {
  {
    EnvGuard tz("TZ", "UTC0");
    EXPECT_EQ(formatLocalTime(at(1740827109042), true), "2025-03-01T11:05:09.042Z");
    EXPECT_EQ(formatLocalTime(at(1740827109042), false), "2025-03-01T11:05:09Z");
  }
  // Five and a half hours west of UTC: 11:05 becomes 05:35.
  EnvGuard tz("TZ", "<-0530>5:30");
  EXPECT_EQ(formatLocalTime(at(1740827109000), false), "2025-03-01T05:35:09-05:30");
}

TEST(Logger, ValuesQuotedOnlyWhenNeeded) {
  EXPECT_EQ(logValue("aa:bb:cc"), "aa:bb:cc");
  EXPECT_EQ(logValue("MAC не найден"), "\"MAC не найден\"");
  EXPECT_EQ(logValue("нет"), "нет");
  EXPECT_EQ(logValue(""), "\"\"");
  EXPECT_EQ(logValue("\x01"), "\"\\x01\"");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  std::string out;
  // The sink appends to a plain string without a lock, so the logger itself has to let only one
  // thread into the sink at a time.
  Logger l([&](std::string_view line) { out += line; }, [] { return at(0); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) l.info("concurrent", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::size_t lines = 0, pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  // 8 threads with 200 records each.
  EXPECT_EQ(lines, 1600u);
  EXPECT_EQ(out.find("\ntime=", 0) != std::string::npos, true);
  for (std::size_t start = 0; start < out.size();) {
    auto end = out.find('\n', start);
    ASSERT_EQ(out.compare(start, 5, "time="), 0);
    start = end + 1;
  }
}

TEST(DefaultLogger, ReplacedLoggerLivesUntilItsRecordIsWritten) {
  // Set when the logger (which owns its sink and so this marker) is destroyed.
  struct Marker {
    explicit Marker(std::atomic<bool>* d) : destroyed(d) {}
    ~Marker() { *destroyed = true; }
    std::atomic<bool>* destroyed;
  };
  std::atomic<bool> destroyed{false};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto marker = std::make_shared<Marker>(&destroyed);
  auto previous = setDefaultLogger(std::make_shared<Logger>(
      [&entered, released, marker](std::string_view) {
        // A promise can be set only once, so this logger may receive exactly one record; a second
        // would throw.
        entered.set_value();
        released.wait();
      },
      [] { return at(0); }));
  // Drops the test's own reference, so the marker now lives exactly as long as the sink.
  marker.reset();

  std::thread writer([] { logger().info("in flight"); });
  // Waits until the writer is inside the sink, so that the swap below really happens in the middle
  // of a record.
  entered.get_future().wait();
  setDefaultLogger(previous);
  // The default slot has let go of the logger, but the blocked writer still holds a share of it.
  EXPECT_FALSE(destroyed);
  release.set_value();
  writer.join();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace tolvin
