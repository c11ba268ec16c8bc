/*
 * Checks the state store through the file it leaves on disk, the list it loads back and the file
 * system operations it makes. The fixture's stores share one path, one recording file system and
 * one clock that tests can move. Most tests prepare the file by hand or through the store, make a
 * change, then compare bytes, order of records or the operation log. The main rule under test is
 * that a change either replaces the whole file or leaves it as it was. The last test drops the
 * fixture and changes one store from many threads.
 */
#include "state/state_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/json.hpp"
#include "state/route_record_json.hpp"
#include "state_fixture.hpp"

namespace tolvin {
namespace {

using namespace tolvin::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TimePoint = std::chrono::system_clock::time_point;

// 2025-03-01T11:05:09.700Z: the fraction never shows.
const TimePoint kT1 = TimePoint(std::chrono::milliseconds(1740827109700));
// One hour later, so a record stamped anew shows 15:05:09 and an untouched one 14:05:09.
const TimePoint kT2 = kT1 + std::chrono::hours(1);
const Error kInjected = Error::New("injected");

// The last field, the time, stays empty because the store fills it in. The TLS ID is made from the
// route ID, so records with different IDs differ in two fields.
RouteRecord rec(const std::string& id, const std::string& domain = "web.pve1.lan") {
  return {domain, "10.1.7.12", "8080", "http", id, "tls-" + id, "pve1", ""};
}

// Keeps order and duplicates, since tests check both.
std::vector<std::string> ids(const std::vector<RouteRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.RouteID);
  return out;
}

class StateStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<StateStore> store() {
    // The clock reads `now` at each call, so a test that sets `now` changes the time even for a
    // store it already has.
    return NewStateStore(file, fs, [this] { return now; });
  }
  Result<std::vector<RouteRecord>> load() { return store()->Load(); }

  // In this notation the sign is turned round: MSK-3 lies three hours east of UTC, so 11:05:09Z is
  // written as 14:05:09+03:00.
  EnvGuard zone{"TZ", "MSK-3"};
  TempDir dir;
  // The paths build on one another, so these members have to keep this order. Two levels are
  // missing at first, which lets tests see whether parent folders are created.
  std::string stateDir = dir.path() + "/sub/dir";
  std::string file = stateDir + "/routes.json";
  std::string tmp = file + ".tmp";
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  TimePoint now = kT1;
};

TEST_F(StateStoreTest, LoadWithoutFileIsEmptyAndCreatesNothing) {
  auto [records, err] = load();
  EXPECT_FALSE(err) << err.text();
  EXPECT_THAT(records, IsEmpty());
  EXPECT_FALSE(exists(dir.path() + "/sub"));
  EXPECT_THAT(fs->ops(), ElementsAre("ReadFile " + file));
}

TEST_F(StateStoreTest, RemoveWithoutFileCreatesDirectoriesAndAnEmptyList) {
  struct Case {
    // The first row shows the full modes, 0660 and 0750. The umask then takes bits away: 0660
    // without 022 is 0640, and without 077 it is 0600, while 0750 becomes 0700 only under 077.
    mode_t umask, file, dir;
  } cases[] = {{0, 0660, 0750}, {022, 0640, 0750}, {077, 0600, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    // The folders have to go before each round, as existing ones would keep the mode of the round
    // before.
    std::filesystem::remove_all(dir.path() + "/sub");
    UmaskGuard mask(c.umask);
    // Removing an unknown ID is no error and still writes the file, here as an empty list.
    EXPECT_FALSE(store()->Remove("proxy-1-a"));
    EXPECT_EQ(readAll(file), "[]");
    EXPECT_EQ(modeOf(file), c.file);
    EXPECT_EQ(modeOf(stateDir), c.dir);
    EXPECT_EQ(modeOf(dir.path() + "/sub"), c.dir);
    EXPECT_FALSE(exists(tmp));
  }
}

TEST_F(StateStoreTest, WritesTheIndentedFormWithoutFinalLineFeed) {
  EXPECT_FALSE(store()->Upsert(rec("proxy-110-pve1")));
  EXPECT_EQ(readAll(file),
            "[\n"
            "  {\n"
            "    \"domain\": \"web.pve1.lan\",\n"
            "    \"target_ip\": \"10.1.7.12\",\n"
            "    \"target_port\": \"8080\",\n"
            "    \"protocol\": \"http\",\n"
            "    \"route_id\": \"proxy-110-pve1\",\n"
            "    \"tls_id\": \"tls-proxy-110-pve1\",\n"
            "    \"node\": \"pve1\",\n"
            "    \"updated_at\": \"2025-03-01T14:05:09+03:00\"\n"
            "  }\n"
            "]");
}

TEST_F(StateStoreTest, AnAccessPolicyIsKeptAndOnlyWhenThereIsOne) {
  RouteRecord guarded = rec("proxy-111-pve1");
  guarded.Access = "office";
  EXPECT_FALSE(store()->Upsert(rec("proxy-110-pve1")));
  EXPECT_FALSE(store()->Upsert(guarded));
  const std::string text = readAll(file);
  // The record without a policy is written as before policies existed; the other names its policy last.
  EXPECT_NE(text.find("    \"node\": \"pve1\",\n"
                      "    \"updated_at\": \"2025-03-01T14:05:09+03:00\"\n"
                      "  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    \"updated_at\": \"2025-03-01T14:05:09+03:00\",\n"
                      "    \"access\": \"office\"\n"
                      "  }\n]"),
            std::string::npos)
      << text;
  auto [records, err] = load();
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(records.size(), 2u);
  // Without a policy the field is absent, not an empty text, and the compact form leaves out the
  // key as well.
  EXPECT_EQ(records[0].Access, std::nullopt);
  EXPECT_EQ(records[1].Access, std::optional<std::string>("office"));
  EXPECT_EQ(json::encode(records[0]).find("access"), std::string::npos);
}

TEST_F(StateStoreTest, SuccessfulWriteSyncsDataBeforeRenameAndDirectoryAfter) {
  EXPECT_FALSE(store()->Upsert(rec("a")));
  // The order is what protects the file in a crash. The data is synced before the rename, so the
  // final name never points to content that may not be on disk, and the folder is synced
  // afterwards to make the rename itself last. The size in the Append entry equals the file's
  // size, so the content is written in one piece.
  EXPECT_EQ(fs->ops(),
            (std::vector<std::string>{"ReadFile " + file, "CreateDirs " + stateDir, "RemoveFile " + tmp,
                                      "CreateFile " + tmp, "Append " + std::to_string(readAll(file).size()),
                                      "Sync", "Close", "Rename " + tmp + " " + file, "SyncDir " + stateDir}));
}

TEST_F(StateStoreTest, UpsertReplacesInPlaceWithLaterValuesAndTime) {
  EXPECT_FALSE(store()->Upsert(rec("a", "first.lan")));
  EXPECT_FALSE(store()->Upsert(rec("b")));
  now = kT2;
  RouteRecord again{"second.lan", "10.9.9.9", "9090", "https",
                    "a",          "tls-x",    "pve2", "caller's time is ignored"};
  EXPECT_FALSE(store()->Upsert(again));

  auto [records, err] = load();
  ASSERT_FALSE(err);
  ASSERT_THAT(ids(records), ElementsAre("a", "b"));
  // The clock's time replaces the text the caller gave, while the other fields are stored as
  // given. The second record keeps the time of its own change.
  again.UpdatedAt = "2025-03-01T15:05:09+03:00";
  EXPECT_EQ(records[0], again);
  EXPECT_EQ(records[1].UpdatedAt, "2025-03-01T14:05:09+03:00");
}

// A batch is one read and one rewrite, whatever its size; an ID both given and removed is replaced
// in place, and a removal drops every record of its ID.
TEST_F(StateStoreTest, ABatchIsOneRewrite) {
  std::filesystem::create_directories(stateDir);
  // The list holds "a" twice, so the batch has to drop both.
  writeAll(file, json::encodeIndented(std::vector<RouteRecord>{rec("a"), rec("b"), rec("c"), rec("a")}));
  now = kT2;
  RouteRecord b = rec("b", "new.lan");
  // From a, b, c, a this makes b, c, d, e. Both "a" go, "b" is given and so replaced where it
  // stands although it is also to be removed, "d" and "e" join at the end, and the unknown "x"
  // changes nothing.
  EXPECT_FALSE(store()->UpsertAndRemove({b, rec("d"), rec("e")}, {"a", "b", "x"}));
  EXPECT_EQ(fs->ops(),
            (std::vector<std::string>{"ReadFile " + file, "CreateDirs " + stateDir, "RemoveFile " + tmp,
                                      "CreateFile " + tmp, "Append " + std::to_string(readAll(file).size()),
                                      "Sync", "Close", "Rename " + tmp + " " + file, "SyncDir " + stateDir}));
  auto records = load().value;
  ASSERT_THAT(ids(records), ElementsAre("b", "c", "d", "e"));
  EXPECT_EQ(records[0].Domain, "new.lan");
  // Index 1 is "c", which the batch did not touch, so it gets no new time.
  for (std::size_t i : {0, 2, 3}) EXPECT_EQ(records[i].UpdatedAt, "2025-03-01T15:05:09+03:00");

  // Nothing to change: nothing read, nothing written.
  fs->clear();
  EXPECT_FALSE(store()->UpsertAndRemove({}, {}));
  EXPECT_THAT(fs->ops(), IsEmpty());
}

TEST_F(StateStoreTest, RouteIDsAreComparedWithCase) {
  EXPECT_FALSE(store()->Upsert(rec("proxy-1-a")));
  EXPECT_FALSE(store()->Upsert(rec("PROXY-1-A")));
  // Matches neither stored spelling, so both records stay.
  EXPECT_FALSE(store()->Remove("Proxy-1-A"));
  EXPECT_THAT(ids(load().value), ElementsAre("proxy-1-a", "PROXY-1-A"));
}

TEST_F(StateStoreTest, DuplicatesFromAHandEditedFile) {
  std::filesystem::create_directories(stateDir);
  writeAll(file, R"([{"route_id":"a","domain":"1"},{"route_id":"b"},{"route_id":"a","domain":"2"}])");
  // Of two records with one ID, Upsert replaces the first and leaves the second alone. Remove,
  // further down, drops both.
  EXPECT_FALSE(store()->Upsert(rec("a", "new")));
  auto records = load().value;
  ASSERT_THAT(ids(records), ElementsAre("a", "b", "a"));
  EXPECT_EQ(records[0].Domain, "new");
  EXPECT_EQ(records[2].Domain, "2");

  EXPECT_FALSE(store()->Remove("a"));
  EXPECT_THAT(ids(load().value), ElementsAre("b"));
}

TEST_F(StateStoreTest, ReadsLeniently) {
  std::filesystem::create_directories(stateDir);
  writeAll(file, R"([{"DOMAIN":"a\u003cb>&c","Route_ID":"r1","extra":{"x":[1]},"target_ip":null}])");
  auto [records, err] = load();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(records, (std::vector<RouteRecord>{{"a<b>&c", "", "", "", "r1", "", "", ""}}));

  // A rewrite without change writes the canonical form, with <, > and & escaped.
  EXPECT_FALSE(store()->Remove("not-stored"));
  EXPECT_EQ(readAll(file), json::encodeIndented(records));
  EXPECT_NE(readAll(file).find(R"("domain": "a\u003cb\u003e\u0026c")"), std::string::npos);
}

TEST_F(StateStoreTest, NullReadsAsEmptyList) {
  std::filesystem::create_directories(stateDir);
  // A null is a valid empty list, even with white space around it, and the store can write over
  // it. The files that can't be decoded are treated differently below.
  writeAll(file, " null\n");
  auto [records, err] = load();
  EXPECT_FALSE(err);
  EXPECT_THAT(records, IsEmpty());
  EXPECT_FALSE(store()->Upsert(rec("a")));
  EXPECT_THAT(ids(load().value), ElementsAre("a"));
}

TEST_F(StateStoreTest, OneStoreSeesEveryChangeOfTheFile) {
  // The same store throughout: what it decoded before must never stand in for changed bytes.
  std::filesystem::create_directories(stateDir);
  auto s = store();
  const std::string first = json::encodeIndented(std::vector<RouteRecord>{rec("aa")});
  const std::string sameSize = json::encodeIndented(std::vector<RouteRecord>{rec("bb")});
  // Equal sizes matter here: a store that looked for changes by file size alone would miss the
  // step from "aa" to "bb".
  ASSERT_EQ(first.size(), sameSize.size());
  struct Step {
    std::string content;
    std::vector<std::string> want;
    // The steps load the same bytes twice, swap them for others of equal length, break the file
    // and repair it, then empty the list and fill it again. Neither an old list nor an old error
    // may survive a change.
    bool fails;
  } steps[] = {{first, {"aa"}, false}, {first, {"aa"}, false}, {sameSize, {"bb"}, false}, {"[", {}, true},
               {first, {"aa"}, false}, {"null", {}, false},    {first, {"aa"}, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.content);
    writeAll(file, step.content);
    auto [records, err] = s->Load();
    EXPECT_EQ(static_cast<bool>(err), step.fails);
    EXPECT_EQ(ids(records), step.want);
  }
  // The change has to build on the content last written by hand, so "cc" joins "aa".
  ASSERT_FALSE(s->Upsert(rec("cc")));
  EXPECT_THAT(ids(s->Load().value), ElementsAre("aa", "cc"));
  // With the file gone the list is empty, whatever the store decoded earlier.
  std::filesystem::remove(file);
  EXPECT_THAT(s->Load().value, IsEmpty());
}

TEST_F(StateStoreTest, UndecodableFileIsNeverOverwritten) {
  // Among these are valid JSON of the wrong kind, a number where a text is wanted, a second value
  // after the list, and a list that never ends.
  const char* contents[] = {"",         " \n",   "{}", "[1]",  R"([{"target_port": 80}])",
                            "not json", "[] []", "[",  "\"x\""};
  std::filesystem::create_directories(stateDir);
  for (const std::string content : contents) {
    SCOPED_TRACE(content);
    writeAll(file, content);
    auto [records, loadErr] = load();
    ASSERT_TRUE(loadErr);
    EXPECT_THAT(records, IsEmpty());
    // A change has to read the list first, so it fails with the very error Load gives and stops
    // before it writes. Otherwise a damaged file would be replaced by a list that has lost its
    // records.
    EXPECT_EQ(store()->Upsert(rec("a")).text(), loadErr.text());
    EXPECT_EQ(store()->Remove("a").text(), loadErr.text());
    EXPECT_EQ(readAll(file), content);
    EXPECT_FALSE(exists(tmp));
  }
  writeAll(file, "");
  EXPECT_EQ(load().err.text(), "unexpected end of JSON input");
}

TEST_F(StateStoreTest, UnreadableFileFailsEveryOperation) {
  struct Case {
    std::string name, path, err;
    std::function<void()> arrange;
  } cases[] = {
      {"a directory in the file's place", file, "read " + file + ": is a directory",
       [&] { std::filesystem::create_directories(file); }},
      {"a file in a directory's place", stateDir + "/routes.json/x",
       "open " + stateDir + "/routes.json/x: not a directory",
       [&] {
         // Makes routes.json a plain file, so the path of this case, which goes on below it, can't
         // be opened.
         std::filesystem::create_directories(stateDir);
         writeAll(file, "[]");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/sub");
    c.arrange();
    auto s = NewStateStore(c.path, fs, [] { return kT1; });
    EXPECT_EQ(s->Load().err.text(), c.err);
    EXPECT_EQ(s->Upsert(rec("a")).text(), c.err);
    EXPECT_EQ(s->Remove("a").text(), c.err);
    // A missing file counts as an empty list. If this error passed for a missing file, the store
    // would take unreadable state for no state.
    EXPECT_FALSE(is(s->Load().err, ErrNotExist));
  }
}

TEST_F(StateStoreTest, StaleTemporaryFileIsReplaced) {
  struct Case {
    std::string name;
    // Leaves behind what a broken write or someone else may have put at the temporary path. A file
    // and an empty folder can both be removed, so the write goes on.
    std::function<void()> leave;
  } cases[] = {
      {"file", [&] { writeAll(tmp, "[{\"half"); }},
      {"empty directory", [&] { std::filesystem::create_directory(tmp); }},
  };
  for (const auto& c : cases) {
    for (bool upsert : {true, false}) {
      SCOPED_TRACE(c.name + (upsert ? " upsert" : " remove"));
      std::filesystem::remove_all(dir.path() + "/sub");
      std::filesystem::create_directories(stateDir);
      c.leave();
      EXPECT_FALSE(upsert ? store()->Upsert(rec("a")) : store()->Remove("a"));
      EXPECT_FALSE(exists(tmp));
      EXPECT_EQ(load().value.size(), upsert ? 1u : 0u);
    }
  }
}

TEST_F(StateStoreTest, UndeletableTemporaryFileFailsTheWrite) {
  EXPECT_FALSE(store()->Upsert(rec("a")));
  const std::string before = readAll(file);
  // A folder with something in it can't be removed in one step, so the write has to fail before it
  // creates anything and the stored list stays as it was.
  std::filesystem::create_directories(tmp + "/inner");
  for (bool upsert : {true, false}) {
    SCOPED_TRACE(upsert);
    Error err = upsert ? store()->Upsert(rec("b")) : store()->Remove("a");
    EXPECT_EQ(err.text(), "clean stale tmp: remove " + tmp + ": directory not empty");
    EXPECT_EQ(readAll(file), before);
  }
}

TEST_F(StateStoreTest, FailedWriteLeavesTheFileAndNoTemporaryFile) {
  // One row for each operation of a write, in the order the store makes them. Only SyncDir comes
  // after the rename, so only there is the new content in place although the change reports an
  // error.
  struct Case {
    std::string op;
    std::string err;  // empty: the injected error itself
    bool replaced;    // the new content is in place nonetheless
  } cases[] = {
      {"ReadFile", "", false},
      {"CreateDirs", "", false},
      {"RemoveFile", "clean stale tmp: injected", false},
      {"CreateFile", "", false},
      {"Append", "", false},
      {"Sync", "", false},
      {"Close", "", false},
      {"Rename", "", false},
      {"SyncDir", "", true},
  };
  // Each change starts from a list with just "a" and runs against each failing operation, 27
  // rounds in all. The batch removes "a" and adds two records, so its result is "b", "c".
  struct Change {
    std::string name;
    std::function<Error(StateStore&)> apply;
    std::vector<std::string> after;  // the IDs once the change is in place
  } changes[] = {
      {"upsert", [](StateStore& s) { return s.Upsert(rec("b")); }, {"a", "b"}},
      {"remove", [](StateStore& s) { return s.Remove("a"); }, {}},
      {"batch",
       [](StateStore& s) {
         return s.UpsertAndRemove({rec("b"), rec("c")}, {"a"});
       },
       {"b", "c"}},
  };
  for (const auto& c : cases) {
    for (const auto& change : changes) {
      SCOPED_TRACE(c.op + " " + change.name);
      // Drops the failure of the round before; otherwise the Upsert that prepares the file would
      // fail too.
      fs->clear();
      std::filesystem::remove_all(dir.path() + "/sub");
      ASSERT_FALSE(store()->Upsert(rec("a")));
      const std::string before = readAll(file);

      fs->fail(c.op, kInjected);
      Error err = change.apply(*store());
      EXPECT_EQ(err.text(), c.err.empty() ? "injected" : c.err);
      // The cause has to be found even where the text has a prefix, as for RemoveFile.
      EXPECT_TRUE(is(err, kInjected));
      EXPECT_FALSE(exists(tmp));
      // The injected failure has to go before the result is loaded through the same file system.
      fs->clear();
      if (c.replaced) {
        EXPECT_EQ(ids(load().value), change.after);
      } else {
        EXPECT_EQ(readAll(file), before);
      }
    }
  }
}

TEST_F(StateStoreTest, UpdatedAtInTheLocalZone) {
  struct Case {
    const char* tz;
    std::string want;
  } cases[] = {
      {"UTC0", "2025-03-01T11:05:09Z"},
      {"MSK-3", "2025-03-01T14:05:09+03:00"},
      {"<-0530>5:30", "2025-03-01T05:35:09-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EnvGuard tz("TZ", c.tz);
    // The ID is the same in each round, so the record is replaced and index 0 holds the time of
    // this zone.
    EXPECT_FALSE(store()->Upsert(rec("a")));
    EXPECT_EQ(load().value.at(0).UpdatedAt, c.want);
  }
}

TEST(StateStoreConcurrency, ConcurrentUpsertsLoseNoRecord) {
  TempDir dir;
  auto store = NewStateStore(dir.path() + "/routes.json");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. `i` is captured by value because the loop goes on changing it.
  std::vector<Error> errors(100);
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&, i] {
      errors[i] = store->Upsert(rec("proxy-" + std::to_string(i) + "-a"));
      // Loads run between the writes of other threads and have to succeed as well, so no thread
      // may meet a half-written list.
      if (!errors[i]) errors[i] = store->Load().err;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_FALSE(e) << e.text();

  auto [records, err] = store->Load();
  ASSERT_FALSE(err);
  std::set<std::string> got;
  for (const auto& r : records) got.insert(r.RouteID);
  // A lost record would lower both counts. One stored twice would show only as a difference
  // between the list and the set.
  EXPECT_EQ(records.size(), 100u);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_TRUE(got.count("proxy-0-a") && got.count("proxy-99-a"));
}

}  // namespace
}  // namespace tolvin
