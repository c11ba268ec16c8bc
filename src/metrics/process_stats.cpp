/*
 * Turns the kernel's text under /proc into four metric families. The two parsers work on text
 * passed in, while the helpers in the unnamed namespace read this process's own entries. Three
 * families do their reading on every render; the start time is worked out during registration and
 * its reader only hands back the stored number. A failed read or parse becomes an empty sample
 * list, not a zero.
 */
#include "metrics/process_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"

namespace tolvin::metrics {

Result<ProcessStats> parseProcStat(std::string_view text, double ticksPerSecond) {
  // The command name is the only field that may hold blanks; it ends at the last ')'.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return {{}, Error::New("parse stat: no command name")};
  // With `7 (a) b) S 1` the split starts at S, so blanks and parentheses in the name shift no
  // field.
  std::istringstream in{std::string(text.substr(close + 1))};
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string f; in >> f;) fields.push_back(f);
  // utime 14, stime 15, starttime 22, rss 24 (1-based, man proc).
  if (fields.size() < 22) return {{}, Error::New("parse stat: too few fields")};
  // Field 24 sits at fields[21], which is why 22 entries are enough. The whole field must be an
  // integer: `12x` is refused although its start parses.
  auto num = [&](int field, double& out) {
    const std::string& s = fields[static_cast<std::size_t>(field - 3)];
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    out = static_cast<double>(v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  double utime = 0, stime = 0;
  ProcessStats st;
  if (!num(14, utime) || !num(15, stime) || !num(22, st.startTicks) || !num(24, st.residentPages)) {
    return {{}, Error::New("parse stat: field not a number")};
  }
  st.cpuSeconds = (utime + stime) / ticksPerSecond;
  return {st, {}};
}

Result<double> parseBootTime(std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) != 0) continue;
    double v = 0;
    auto [p, ec] = std::from_chars(line.data() + 6, line.data() + line.size(), v);
    (void)p;
    // A btime line whose number cannot be read does not end the search; the loop goes on to the
    // next line.
    if (ec == std::errc()) return {v, {}};
  }
  return {0, Error::New("parse stat: no btime")};
}

namespace {

std::vector<ReadSample> one(double v) {
  return {ReadSample{{}, v}};
}

Result<ProcessStats> selfStats() {
  auto [text, err] = readFile("/proc/self/stat");
  if (err) return {{}, err};
  return parseProcStat(text, static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

std::vector<ReadSample> openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return {};
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips `.` and `..`. With descriptors 0 to 2 open, the one from opendir makes n 4 and the
    // result 3.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return one(n - 1);  // less the directory's own descriptor
}

}  // namespace

void registerProcessMetrics(Registry& registry) {
  registry.read("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
                [] {
                  auto [st, err] = selfStats();
                  return err ? std::vector<ReadSample>{} : one(st.cpuSeconds);
                });
  registry.read("process_open_fds", "Number of open file descriptors.", "gauge", openFds);
  registry.read("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", [] {
    auto [st, err] = selfStats();
    return err ? std::vector<ReadSample>{}
               : one(st.residentPages * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  });
  // Fixed for the life of the process: computed once.
  double start = -1;
  if (auto [st, err] = selfStats(); !err) {
    auto [btext, berr] = readFile("/proc/stat");
    auto [boot, bootErr] = parseBootTime(btext);
    // With boot 1700000000, 500 ticks at 100 per second give 1700000005. If either file fails,
    // start stays -1 and the reader returns no sample.
    if (!berr && !bootErr) start = boot + st.startTicks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  registry.read("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                "gauge", [start] { return start < 0 ? std::vector<ReadSample>{} : one(start); });
}

}  // namespace tolvin::metrics
