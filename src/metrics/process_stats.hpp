#pragma once

// The process figures Prometheus users expect of every exporter (process_resident_memory_bytes,
// process_open_fds, process_start_time_seconds, process_cpu_seconds_total), from /proc.

#include <string_view>

#include "common/error.hpp"
#include "metrics/metric_registry.hpp"

namespace tolvin::metrics {

struct ProcessStats {
  double cpuSeconds = 0;     // user + system
  double startTicks = 0;     // clock ticks after boot
  double residentPages = 0;  // pages
};

// Reads the text of /proc/<pid>/stat (the command name may hold blanks and parentheses).
// Error: "parse stat: ..." when fields are missing. `ticksPerSecond` as sysconf(_SC_CLK_TCK) gives.
Result<ProcessStats> parseProcStat(std::string_view text, double ticksPerSecond);

// The boot time in seconds since the epoch from the text of /proc/stat ("btime" line).
Result<double> parseBootTime(std::string_view text);

// Registers the four process families; each is read from /proc/self when the page is written, and
// left off the page when /proc cannot be read.
void registerProcessMetrics(Registry& registry);

}  // namespace tolvin::metrics
