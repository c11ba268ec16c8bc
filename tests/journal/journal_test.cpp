#include "journal/journal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "common/files.hpp"
#include "fakes/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tolvin {
namespace {

using testing::TempDir;

JournalEntry entry(int i, std::size_t errorBytes = 0) {
  JournalEntry e;
  e.Time = "2026-12-15T14:00:00.000Z";
  e.Operation = "provision";
  e.MAC = "aa:bb:cc:dd:ee:" + std::to_string(i);
  e.Node = "pve1";
  e.Domain = "web.pve1.lan";
  e.Outcome = errorBytes ? "error" : "ok";
  e.Error = std::string(errorBytes, 'x');
  e.DurationMs = i;
  return e;
}

std::vector<std::string> macs(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.MAC);
  return out;
}

TEST(Journal, LinesRoundTripAndAReplayCarriesItsCountAndErrors) {
  JournalEntry replay;
  replay.Time = "2026-12-15T14:00:00.000+03:00";
  replay.Operation = "replay";
  replay.Outcome = "error";
  replay.DurationMs = 1500;
  replay.ReplayCount = 2;
  replay.ReplayErrors = std::vector<std::string>{"a.lan: boom \"quoted\"\n"};
  const std::string line = encodeJournalLine(replay);
  EXPECT_EQ(line,
            R"({"time":"2026-12-15T14:00:00.000+03:00","operation":"replay","mac":"","node":"","domain":"",)"
            R"("outcome":"error","error":"","duration_ms":1500,"replay_count":2,)"
            R"("replay_errors":["a.lan: boom \"quoted\"\n"]})");
  auto [back, err] = decodeJournalLine(line);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back, replay);
  // Not a replay: no replay members at all.
  EXPECT_EQ(encodeJournalLine(entry(1)).find("replay"), std::string::npos);
}

// The operator's lines keep their exact bytes; automatic mode's carry "origin" and a hold its count.
TEST(Journal, LinesOfAutomaticModeCarryTheirOriginAndTheOperatorsStayAsTheyWere) {
  JournalEntry change = entry(7);
  change.Operation = "publish";
  change.Origin = "auto";
  JournalEntry hold;
  hold.Time = "2026-12-15T14:00:00.000Z";
  hold.Operation = "hold";
  hold.Outcome = "held";
  hold.Error = "auto removals held back: a.lan, b.lan";
  hold.DurationMs = 2400;
  hold.Origin = "auto";
  hold.HeldRemovals = 2;
  struct Case {
    const char* name;
    JournalEntry entry;
    std::string line;
  };
  const Case cases[] = {
      {"operator", entry(7),
       R"({"time":"2026-12-15T14:00:00.000Z","operation":"provision","mac":"aa:bb:cc:dd:ee:7","node":"pve1",)"
       R"("domain":"web.pve1.lan","outcome":"ok","error":"","duration_ms":7})"},
      {"auto change", change,
       R"({"time":"2026-12-15T14:00:00.000Z","operation":"publish","mac":"aa:bb:cc:dd:ee:7","node":"pve1",)"
       R"("domain":"web.pve1.lan","outcome":"ok","error":"","duration_ms":7,"origin":"auto"})"},
      {"auto hold", hold,
       R"({"time":"2026-12-15T14:00:00.000Z","operation":"hold","mac":"","node":"","domain":"","outcome":"held",)"
       R"("error":"auto removals held back: a.lan, b.lan","duration_ms":2400,"origin":"auto","held_removals":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeJournalLine(c.entry), c.line);
    auto [back, err] = decodeJournalLine(c.line);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(back, c.entry);
  }
}

TEST(Journal, ReadersSkipAPartialLastLineAndTheNextAppendStaysReadable) {
  TempDir dir;
  Journal j(dir.file("journal.jsonl"), 1 << 20);
  j.append(entry(1));
  // What a writer killed in the middle of its write leaves behind.
  std::string half = encodeJournalLine(entry(2));
  dir.write("journal.jsonl", readFile(dir.file("journal.jsonl")).value + half.substr(0, half.size() / 2));
  EXPECT_EQ(macs(j.last(10).value), (std::vector<std::string>{"aa:bb:cc:dd:ee:1"}));
  j.append(entry(3));
  EXPECT_EQ(macs(j.last(10).value), (std::vector<std::string>{"aa:bb:cc:dd:ee:3", "aa:bb:cc:dd:ee:1"}));
}

// A writer process killed at random moments, some in the middle of a line: every complete line
// reads back, in order, and a partial one never shows.
TEST(Journal, AWriterKilledAtRandomMomentsLeavesOnlyReadableLines) {
  TempDir dir;
  const std::string path = dir.file("journal.jsonl");
  std::mt19937 rng(14);
  int partial = 0;
  const std::size_t fullLine = encodeJournalLine(entry(0, 50000)).size();
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Journal j(path, 1 << 30);
      for (int i = 0;; ++i) j.append(entry(i, 50000));
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(500, 5000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const std::string text = readFile(path).value;
    // A partial line left by one writer is ended by the next writer's first append; it never
    // decodes and never swallows the line after it.
    std::size_t broken = 0;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (decodeJournalLine(std::string_view(text).substr(start, nl - start)).err) {
        ++broken;
        EXPECT_LT(nl - start, fullLine);
      }
    }
    EXPECT_LE(broken, static_cast<std::size_t>(partial));
    if (!text.empty() && text.back() != '\n') ++partial;
    const auto complete = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(parseJournal(text).size(), complete - broken);
  }
  std::cout << "killed with a partial line: " << partial << " of 12\n";
}

TEST(Journal, RotatesToOneOlderFilePastItsLimit) {
  TempDir dir;
  const std::string path = dir.file("journal.jsonl");
  const std::size_t lineBytes = encodeJournalLine(entry(1)).size() + 1;
  Journal j(path, static_cast<std::int64_t>(lineBytes * 3));  // three lines a file
  for (int i = 1; i <= 8; ++i) j.append(entry(i));
  // 1-3 rotated away and replaced by 4-6; 7-8 in the file.
  EXPECT_EQ(std::filesystem::file_size(path), lineBytes * 2);
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), lineBytes * 3);
  EXPECT_EQ(macs(j.last(100).value),
            (std::vector<std::string>{"aa:bb:cc:dd:ee:8", "aa:bb:cc:dd:ee:7", "aa:bb:cc:dd:ee:6",
                                      "aa:bb:cc:dd:ee:5", "aa:bb:cc:dd:ee:4"}));
  EXPECT_EQ(macs(j.last(2).value), (std::vector<std::string>{"aa:bb:cc:dd:ee:8", "aa:bb:cc:dd:ee:7"}));
}

// The state file's directory may not exist yet when the first operation ends: the journal makes it
// as the state store would.
TEST(Journal, MakesItsMissingDirectory) {
  TempDir dir;
  fakes::LogCapture logs;
  const std::string path = dir.file("tolvin/plugins/journal.jsonl");
  Journal j(path, 1 << 20);
  j.append(entry(1));
  EXPECT_EQ(macs(j.last(10).value), (std::vector<std::string>{"aa:bb:cc:dd:ee:1"}));
  EXPECT_TRUE(logs.records().empty()) << logs.records().front();
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const std::string& d : {dir.file("tolvin"), dir.file("tolvin/plugins")}) {
    EXPECT_EQ(std::filesystem::status(d).permissions(),
              static_cast<std::filesystem::perms>(kDataDirMode & ~umask))
        << d;
  }
}

// A read while appends rotate the file every third line: each answer is an unbroken run of the
// newest entries (a rotation between reading the older file and the live one would leave a gap).
// Stress, bounded by a number of reads.
TEST(Journal, AReadDuringRotationsSeesAnUnbrokenRun) {
  TempDir dir;
  const std::size_t lineBytes = encodeJournalLine(entry(100000)).size() + 1;
  Journal j(dir.file("journal.jsonl"), static_cast<std::int64_t>(lineBytes * 3));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 100000; i < 999999 && !stop; ++i) j.append(entry(i));
  });
  int reads = 0, gaps = 0;
  for (; reads < 10000 && gaps == 0; ++reads) {
    auto [entries, err] = j.last(100);
    ASSERT_FALSE(err) << err.text();
    for (std::size_t k = 1; k < entries.size(); ++k) {
      if (entries[k].DurationMs != entries[k - 1].DurationMs - 1) ++gaps;
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(gaps, 0) << "after " << reads << " reads";
}

TEST(Journal, AnUnwritableJournalWarnsAtMostOnceAMinuteAndNeverThrows) {
  TempDir dir;
  fakes::LogCapture logs;
  auto now = std::chrono::steady_clock::time_point{};
  // A file where its directory should be: no directory can be made there, not even by root.
  Journal j(dir.write("file", "") + "/journal.jsonl", 1 << 20, [&] { return now; });
  for (int s : {0, 30, 59, 60, 61, 125}) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s);
    j.append(entry(s));
  }
  std::size_t warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.find("msg=\"journal write failed\"") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 3u);  // at 0, 60 and 125
  EXPECT_EQ(j.last(10).value.size(), 0u);
}

}  // namespace
}  // namespace tolvin
