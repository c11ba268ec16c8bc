// The journal file as a crash may leave it (parseJournal): any bytes. Every entry read writes to a
// line whose entry writes and reads back unchanged; a file cut anywhere reads as a prefix of the
// whole; a line appended after a complete file is read after the others.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "journal/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvin;
  fuzz::silenceLogger();
  FuzzedDataProvider fdp(data, size);
  const std::size_t cutAt = fdp.ConsumeIntegral<std::uint16_t>();
  const std::string text = fdp.ConsumeRemainingBytesAsString();

  const std::vector<JournalEntry> entries = parseJournal(text);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(entries.size() <= lines);
  for (const auto& e : entries) {
    const std::string line = encodeJournalLine(e);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    auto [back, err] = decodeJournalLine(line);
    FUZZ_CHECK(!err);
    // Text that is not UTF-8 is written as U+FFFD; what reads back from the line stays as it is.
    auto [again, againErr] = decodeJournalLine(encodeJournalLine(back));
    FUZZ_CHECK(!againErr);
    FUZZ_CHECK(again == back);
  }

  const std::vector<JournalEntry> cut =
      parseJournal(std::string_view(text).substr(0, cutAt % (text.size() + 1)));
  FUZZ_CHECK(cut.size() <= entries.size());
  FUZZ_CHECK(std::equal(cut.begin(), cut.end(), entries.begin()));

  if (text.empty() || text.back() == '\n') {
    JournalEntry e;
    e.Time = "2026-01-02T03:04:05.678+01:00";
    e.Operation = "provision";
    e.MAC = "bc:24:11:00:00:01";
    e.Outcome = "ok";
    e.DurationMs = 12;
    std::vector<JournalEntry> more = parseJournal(text + encodeJournalLine(e) + "\n");
    FUZZ_CHECK(more.size() == entries.size() + 1);
    FUZZ_CHECK(std::equal(entries.begin(), entries.end(), more.begin()));
    FUZZ_CHECK(more.back() == e);
  }
  return 0;
}
