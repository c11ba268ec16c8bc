/*
 * Checks the metrics page from single number formats up to a whole registry, and the parsers
 * behind the process metrics. Families are declared on a Registry, with() picks the child for a
 * set of label values, and render() writes the page, whose exact text is compared. Read families
 * get their samples from a callback instead.
 */
#include <gtest/gtest.h>

#include <thread>

#include "metrics/metric_registry.hpp"
#include "metrics/process_stats.hpp"
#include "metrics/text_exposition.hpp"

namespace tolvin::metrics {
namespace {

TEST(TextExposition, EscapesHelpAndLabelValuesAndFormatsNumbers) {
  std::string page;
  TextExposition out(page);
  out.family("x_total", "a \\ b\nc", "counter");
  out.sample("x_total", {{"k", "q\"\\\n"}, {"e", ""}}, 3);
  out.sample("x_total", {}, 0.25);
  EXPECT_EQ(page,
            "# HELP x_total a \\\\ b\\nc\n# TYPE x_total counter\n"
            "x_total{k=\"q\\\"\\\\\\n\",e=\"\"} 3\nx_total 0.25\n");

  struct Case {
    double v;
    const char* want;
  };
  for (const auto& c : {Case{0, "0"}, Case{1e15, "1e+15"}, Case{0.05, "0.05"}, Case{-2.5, "-2.5"},
                        Case{1.0 / 0.0, "+Inf"}, Case{-1.0 / 0.0, "-Inf"}, Case{0.0 / 0.0, "NaN"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TextExposition::formatValue(c.v), c.want);
  }
}

TEST(Registry, RendersCountersHistogramsAndReadValuesInRegistrationOrder) {
  Registry r;
  auto& ops = r.counter("t_ops_total", "Ops.", {"operation", "outcome"});
  // The bounds are given out of order and come out ascending. Buckets are cumulative: 0.5 counts
  // in le=0.5, 0.75 joins it in le=1 and 9 appears only in +Inf, giving 1, 2, 3 and a sum of
  // 10.25.
  auto& dur = r.histogram("t_seconds", "Durations.", {"op"}, {1, 0.5});
  // A read that yields no samples leaves out the HELP and TYPE lines too.
  r.read("t_empty", "Left off.", "gauge", [] { return std::vector<ReadSample>{}; });
  r.read("t_routes", "Routes.", "gauge", [] { return std::vector<ReadSample>{{{}, 7}}; });
  ops.with({"provision", "ok"}).inc();
  ops.with({"provision", "ok"}).inc(2);
  // with() alone creates the child, so it shows as 0. Children are ordered by label values, which
  // puts deprovision before the older provision.
  ops.with({"deprovision", "error"});
  dur.with({"a"}).observe(0.5);  // on a bound: counted in it
  dur.with({"a"}).observe(0.75);
  dur.with({"a"}).observe(9);
  EXPECT_EQ(r.render(),
            "# HELP t_ops_total Ops.\n# TYPE t_ops_total counter\n"
            "t_ops_total{operation=\"deprovision\",outcome=\"error\"} 0\n"
            "t_ops_total{operation=\"provision\",outcome=\"ok\"} 3\n"
            "# HELP t_seconds Durations.\n# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"a\",le=\"0.5\"} 1\n"
            "t_seconds_bucket{op=\"a\",le=\"1\"} 2\n"
            "t_seconds_bucket{op=\"a\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{op=\"a\"} 10.25\n"
            "t_seconds_count{op=\"a\"} 3\n"
            "# HELP t_routes Routes.\n# TYPE t_routes gauge\nt_routes 7\n");
}

TEST(Registry, CountsFromManyThreadsAddUp) {
  Registry r;
  auto& c = r.counter("c_total", "C.", {"l"});
  auto& h = r.histogram("h", "H.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.with({"x"}).inc();
        // 2 lies above the only bound, so 4 * 10000 observations leave the first bucket at 0 and
        // reach just +Inf.
        h.with({}).observe(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.with({"x"}).value(), 40000u);
  EXPECT_EQ(h.with({}).cumulative(), (std::vector<std::uint64_t>{0, 40000}));
  EXPECT_EQ(h.with({}).sum(), 80000);
}

TEST(ProcessStats, ParsesStatWithBlanksAndParenthesesInTheName) {
  // The name itself contains ") ", so it ends at the last closing parenthesis, not the first. The
  // 150 and 50 are user and system ticks: 200 at 100 per second make 2.0 seconds.
  const std::string stat =
      "4242 (to lvin) x) S 1 4242 4242 0 -1 4194560 900 0 0 0 150 50 0 0 20 0 9 0 123456 2000000 3000 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  auto [st, err] = parseProcStat(stat, 100);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.cpuSeconds, 2.0);
  EXPECT_EQ(st.startTicks, 123456);
  EXPECT_EQ(st.residentPages, 3000);
  EXPECT_TRUE(parseProcStat("1 (x) S 1 2", 100).err);
  EXPECT_TRUE(parseProcStat("no name", 100).err);

  auto [boot, bootErr] = parseBootTime("cpu 1 2 3\nbtime 1765800000\nprocesses 9\n");
  ASSERT_FALSE(bootErr);
  EXPECT_EQ(boot, 1765800000);
  EXPECT_TRUE(parseBootTime("cpu 1\n").err);
}

TEST(ProcessStats, RegistersTheFourFamiliesReadFromProc) {
  Registry r;
  // The values come from the running process and vary, so only the TYPE lines are compared.
  registerProcessMetrics(r);
  std::string page = r.render();
  for (const char* line :
       {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_open_fds gauge\n",
        "# TYPE process_resident_memory_bytes gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
}

}  // namespace
}  // namespace tolvin::metrics
