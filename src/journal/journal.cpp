/*
 * Keeps the journal as lines of JSON in a file and one older file beside it. An append encodes the
 * entry outside the lock, then under it opens the file, rotates it if the line would not fit, ends
 * a broken last line and writes. Reading takes the same lock, joins both files oldest first and
 * turns the result round. The file is opened anew for each append, so no descriptor is held
 * between calls.
 */
#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"

namespace tolvin::json {

// The key names serve writing and reading alike, so changing one also changes what is looked for
// in lines already on disk.
template <>
struct Fields<JournalEntry> {
  static constexpr std::string_view name = "JournalEntry";
  static constexpr auto list = std::make_tuple(
      field("time", &JournalEntry::Time), field("operation", &JournalEntry::Operation),
      field("mac", &JournalEntry::MAC), field("node", &JournalEntry::Node),
      field("domain", &JournalEntry::Domain), field("outcome", &JournalEntry::Outcome),
      field("error", &JournalEntry::Error), field("duration_ms", &JournalEntry::DurationMs),
      field("replay_count", &JournalEntry::ReplayCount), field("replay_errors", &JournalEntry::ReplayErrors),
      field("origin", &JournalEntry::Origin), field("held_removals", &JournalEntry::HeldRemovals));
};

}  // namespace tolvin::json

namespace tolvin {

std::string encodeJournalLine(const JournalEntry& entry) {
  return json::encode(entry);
}

Result<JournalEntry> decodeJournalLine(std::string_view line) {
  JournalEntry e;
  if (auto err = json::decode(line, e)) return {{}, err};
  return {std::move(e), {}};
}

std::vector<JournalEntry> parseJournal(std::string_view text) {
  std::vector<JournalEntry> out;
  std::size_t start = 0;
  // Only text up to a newline is taken, so an unfinished tail is never decoded. A line that fails
  // is passed over and the loop goes on.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    auto [e, err] = decodeJournalLine(text.substr(start, nl - start));
    if (!err) out.push_back(std::move(e));
  }
  return out;
}

Journal::Journal(std::string path, std::int64_t maxBytes, Clock clock)
    : path_(std::move(path)), maxBytes_(maxBytes), clock_(std::move(clock)) {}

void Journal::append(const JournalEntry& entry) {
  const std::string line = encodeJournalLine(entry) + "\n";
  std::lock_guard lock(mu_);
  Error err = write(line);
  if (!err) return;
  const auto now = clock_();
  // A suppressed warning leaves lastWarn_ alone, so steady failures still show up: of failures at
  // 0, 30 and 61 seconds, the first and third are logged.
  if (lastWarn_ && now - *lastWarn_ < std::chrono::minutes(1)) return;
  lastWarn_ = now;
  logger().warn("journal write failed", {{"path", path_}, {"err", err}});
}

Error Journal::write(const std::string& line) {
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0 && errno == ENOENT) {
    // Its directory is made as the state store makes its own (by default they are one).
    std::string failed;
    if (int e = createDirs(parentDir(path_), kDataDirMode, failed))
      return errorf("mkdir %s: %s", failed, std::strerror(e));
    fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }
  if (fd < 0) return errorf("open %s: %s", path_, std::strerror(errno));
  struct stat st {};
  // An empty file is never rotated, so a line longer than maxBytes_ is still written. With a limit
  // of 1000, 950 bytes and a line of 60 rotate, while a line of 50 still fits.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<std::int64_t>(line.size()) > maxBytes_) {
    ::close(fd);
    const std::string older = path_ + ".1";
    if (::rename(path_.c_str(), older.c_str()) != 0)
      return errorf("rotate %s: %s", path_, std::strerror(errno));
    fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return errorf("open %s: %s", path_, std::strerror(errno));
    // The size read above belongs to the renamed file; zero keeps the mending step below from
    // looking for a last byte in the new one.
    st.st_size = 0;
  }
  // A writer killed mid-line left a partial line: end it first, so this line stays readable.
  char lastByte = '\n';
  // A view of either line or mended; mended is declared at this level so that it outlives the
  // write.
  std::string_view out = line;
  std::string mended;
  // The added newline closes the fragment as a line of its own, which parseJournal drops if it
  // does not decode. Reading this byte is why the file is opened for reading too.
  if (st.st_size > 0 && ::pread(fd, &lastByte, 1, st.st_size - 1) == 1 && lastByte != '\n') {
    mended = "\n" + line;
    out = mended;
  }
  const ssize_t n = ::write(fd, out.data(), out.size());
  // Saved at once, because close may overwrite errno.
  const int writeErrno = errno;
  ::close(fd);
  if (n < 0) return errorf("write %s: %s", path_, std::strerror(writeErrno));
  // The rest is not retried; the next append ends the partial line.
  if (static_cast<std::size_t>(n) != out.size()) return errorf("write %s: short write", path_);
  return {};
}

Result<std::vector<JournalEntry>> Journal::last(std::size_t limit) const {
  // Both files in one piece: a rotation between the two reads would move lines out of sight.
  std::lock_guard lock(mu_);
  std::vector<JournalEntry> all;
  // The older file goes first, so that the joined list runs from oldest to newest before it is
  // reversed.
  for (const std::string& p : {path_ + ".1", path_}) {
    if (::access(p.c_str(), F_OK) != 0) continue;
    auto [text, err] = readFile(p);
    if (err) return {{}, err};
    auto entries = parseJournal(text);
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  std::reverse(all.begin(), all.end());
  // Cut after the reversal, so the newest stay: entries a, b, c with limit 2 give c, b.
  if (all.size() > limit) all.resize(limit);
  return {std::move(all), {}};
}

}  // namespace tolvin
