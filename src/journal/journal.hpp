#pragma once

// The operation journal: one JSON line per provisioning, deprovisioning and replay, and per change
// automatic mode applies (with "origin":"auto") and per pass of it that held removals back.
//
// Each line goes to the file in one write() on a descriptor opened with O_APPEND, so concurrent
// appends never interleave and a process killed during a write leaves at most a partial last line;
// readers skip it (and any line that does not decode). Once the file would grow past `maxBytes` it
// is renamed to "<path>.1" (replacing the older one) and a new file starts, so the journal holds at
// most about twice `maxBytes`.
//
// A missing directory of the file is made (mode 0750, as the state store makes its own). A line
// that cannot be written is dropped: WARN "journal write failed" (at most once a minute) and the
// operation goes on. Safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tolvin {

struct JournalEntry {
  std::string Time;  // RFC 3339, local time with offset and milliseconds
  std::string Operation;
  std::string MAC;
  std::string Node;
  std::string Domain;
  std::string Outcome;  // "ok", "not_found", "running", "error"; "held" for a pass's held removals
  std::string Error;    // empty when none
  std::int64_t DurationMs = 0;
  std::optional<std::int64_t> ReplayCount;               // replays only
  std::optional<std::vector<std::string>> ReplayErrors;  // replays only
  // "auto" for what automatic mode did; absent (and not written) for the operator's operations.
  std::optional<std::string> Origin;
  std::optional<std::int64_t> HeldRemovals;  // operation "hold" only: how many removals were held back

  bool operator==(const JournalEntry&) const = default;
};

// One line without its newline; and back. Error: the JSON reader's.
std::string encodeJournalLine(const JournalEntry& entry);
Result<JournalEntry> decodeJournalLine(std::string_view line);

// The complete lines of `text` that decode, oldest first; a last line without its newline is left out.
std::vector<JournalEntry> parseJournal(std::string_view text);

class Journal {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  Journal(std::string path, std::int64_t maxBytes, Clock clock = std::chrono::steady_clock::now);

  // Never fails (see above).
  void append(const JournalEntry& entry);

  // The last `limit` entries of "<path>.1" and the file, newest first, as they stand between two
  // appends of this object (no rotation by it falls between the two reads). Missing files count as
  // empty; an error only when a file exists and cannot be read.
  Result<std::vector<JournalEntry>> last(std::size_t limit) const;

 private:
  Error write(const std::string& line);

  std::string path_;
  std::int64_t maxBytes_;
  Clock clock_;
  // Held by each append and each read.
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastWarn_;
};

}  // namespace tolvin
