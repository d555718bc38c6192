/*
 * Exercises a store that keeps two lists, the history and the search cache, in one JSON file,
 * along with the JSON form and the time stamp of its records. The typical test changes a store and
 * then builds a second one on the same path: what that one loads is what the first saved, so
 * comparing them shows whether file and memory agree. Other tests prepare the path first, with
 * broken text, a folder or a stale temporary file, and check both the error returned and what
 * remains on disk. The fixture fixes the umask, which the checks of file and folder modes depend
 * on.
 */
#include "shell/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using qv::AppInfo;
using qv::HistoryItem;
using qv::SearchCacheItem;
using qv::stateStore;
using qv::testing::TempDir;

// The mask keeps the setuid, setgid and sticky bits too, so comparing with 0600 also shows that
// none of them is set.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The result depends only on the arguments, so a test can rebuild the expected record from an id
// alone: record(7) is named "app 7" and has uid 70. The two optional Python fields are left unset.
AppInfo record(int64_t id, const std::string& name = "") {
  AppInfo a;
  a.id = id;
  a.name = name.empty() ? "app " + std::to_string(id) : name;
  a.uid = id * 10;
  a.desc = "desc";
  a.filePath = "http://127.0.0.1:1/wheels/app_" + std::to_string(id) + "-1.0-py3-none-any.whl";
  a.fileMd5 = "0123456789ABCDEF0123456789abcdef";
  a.logo = "http://127.0.0.1:1/logo.png";
  a.type = 2;
  a.formatVer = 3;
  a.auth = "author";
  return a;
}

// Reduces a list to its ids, so that one comparison covers length, membership and order.
std::vector<std::string> historyIds(const std::vector<HistoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& h : items) out.push_back(h.id);
  return out;
}

std::vector<int64_t> cacheIds(const std::vector<SearchCacheItem>& items) {
  std::vector<int64_t> out;
  for (const auto& s : items) out.push_back(s.id);
  return out;
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM";
// nothing when the text has any other form.
std::optional<std::time_t> parseRfc3339(const std::string& s) {
  std::tm tm{};
  int consumed = 0;
  // %n stores the number of characters read and does not count towards the result, hence 6. "%2d"
  // also accepts a single digit, so "2001-1-1T0:0:0" would fill the six fields; the length check
  // of 19 turns it away.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string zone = s.substr(19);
  long offset = 0;
  if (zone != "Z") {
    int h = 0, m = 0, used = 0;
    // The size and the count of 5 characters after the sign together demand two digits on both
    // sides of the colon: "+8:00" and "+08:0" are refused.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &h, &m, &used) != 2 || used != 5)
      return std::nullopt;
    // The sign applies to hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600
    // seconds.
    offset = (h * 3600L + m * 60L) * (zone[0] == '-' ? -1 : 1);
  }
  // timegm takes the fields as UTC whatever TZ says, so the zone tests cannot disturb it. The
  // offset is then subtracted: 08:00:00 at +08:00 minus 28800 seconds is 00:00:00 UTC.
  return timegm(&tm) - offset;
}

class StateStoreTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is set to a known value for the test and put
  // back afterwards. With 022 a folder made with mode 0777 or 0755 ends up as 0755.
  void SetUp() override { oldUmask_ = ::umask(022); }
  void TearDown() override { ::umask(oldUmask_); }

  // The data folder does not exist yet: the first save makes it.
  fs::path file() const { return tmp_ / "data/store_state.json"; }
  fs::path tmpFile() const { return tmp_ / "data/store_state.json.tmp"; }
  void writeFile(const std::string& content) const { tmp_.write("data/store_state.json", content); }
  std::string fileText() const { return qv::testing::readFile(file()); }

  TempDir tmp_;
  mode_t oldUmask_ = 0;
};

TEST_F(StateStoreTest, HistoryKeepsTenNewestFirst) {
  stateStore store(file());
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(store.addHistory(std::to_string(i), "n" + std::to_string(i)));
  // Eleven entries go in and ten stay: the oldest, "1", falls off the end.
  std::vector<std::string> want{"11", "10", "9", "8", "7", "6", "5", "4", "3", "2"};
  EXPECT_EQ(historyIds(store.history()), want);
  EXPECT_EQ(store.history().front().name, "n11");
  // What is in the file reads back as the same list.
  EXPECT_EQ(stateStore(file()).history(), store.history());
}

TEST_F(StateStoreTest, HistoryRepeatMovesToFrontWithNewName) {
  stateStore store(file());
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(store.addHistory(id, std::string("old ") + id));
  ASSERT_TRUE(store.addHistory("2", "renamed"));
  auto h = store.history();
  // The list was 3, 2, 1; the repeat takes "2" out of the middle and puts it in front, and the
  // others keep their order.
  EXPECT_EQ(historyIds(h), (std::vector<std::string>{"2", "3", "1"}));
  EXPECT_EQ(h[0].name, "renamed");
  // Ids match as exact text: "02" is another entry.
  ASSERT_TRUE(store.addHistory("02", "x"));
  EXPECT_EQ(historyIds(store.history()), (std::vector<std::string>{"02", "2", "3", "1"}));
}

// A repeat in a full list drops only the duplicate, never the oldest distinct entry.
TEST_F(StateStoreTest, HistoryRepeatInFullListKeepsEveryOtherEntry) {
  stateStore store(file());
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(store.addHistory(std::to_string(i), "n"));
  // The list is full at this point. Trimming it to ten before the old "5" is taken out would lose
  // "1".
  ASSERT_TRUE(store.addHistory("5", "n"));
  EXPECT_EQ(historyIds(store.history()),
            (std::vector<std::string>{"5", "10", "9", "8", "7", "6", "4", "3", "2", "1"}));
}

TEST_F(StateStoreTest, SearchCacheKeepsTwelveNewestWithEveryField) {
  stateStore store(file());
  // The clock is read before and after the saves, so every stamp must lie between the two. The
  // bounds are inclusive because the stamps hold whole seconds.
  std::time_t before = std::time(nullptr);
  for (int i = 1; i <= 13; ++i) ASSERT_TRUE(store.cacheSearchResult(record(i)));
  std::time_t after = std::time(nullptr);

  auto cache = store.searchCache();
  std::vector<int64_t> want;
  // Thirteen records against a limit of twelve: ids 13 down to 2 remain.
  for (int i = 13; i >= 2; --i) want.push_back(i);
  EXPECT_EQ(cacheIds(cache), want);
  for (const auto& item : cache) {
    // The cast compares only the AppInfo part; cachedAt has no fixed value and is checked as a
    // range below.
    EXPECT_EQ(static_cast<const AppInfo&>(item), record(item.id));
    auto at = parseRfc3339(item.cachedAt);
    ASSERT_TRUE(at) << item.cachedAt;
    EXPECT_GE(*at, before);
    EXPECT_LE(*at, after);
  }
  EXPECT_EQ(stateStore(file()).searchCache(), cache);
}

TEST_F(StateStoreTest, SearchCacheRepeatMovesToFrontWithNewTime) {
  // The list starts from a file with stamps that are years old. Two saves made by the test itself
  // could fall in the same second, and a stamp that was not renewed would go unnoticed.
  writeFile(R"({"history": [], "searchCache": [
    {"id": 3, "name": "three", "cachedAt": "2001-01-01T00:00:00Z"},
    {"id": 7, "name": "seven", "cachedAt": "2000-01-01T00:00:00Z"},
    {"id": 1, "name": "one", "cachedAt": "1999-01-01T00:00:00Z"}]})");
  stateStore store(file());
  std::time_t before = std::time(nullptr);
  ASSERT_TRUE(store.cacheSearchResult(record(7, "seven again")));

  auto cache = store.searchCache();
  EXPECT_EQ(cacheIds(cache), (std::vector<int64_t>{7, 3, 1}));
  EXPECT_EQ(cache[0].name, "seven again");
  auto at = parseRfc3339(cache[0].cachedAt);
  ASSERT_TRUE(at) << cache[0].cachedAt;
  EXPECT_GE(*at, before);
  // Moving one entry must not renew the stamps of the others.
  EXPECT_EQ(cache[1].cachedAt, "2001-01-01T00:00:00Z");
}

TEST_F(StateStoreTest, ClearSearchCacheKeepsHistoryAndWritesFile) {
  stateStore store(file());
  ASSERT_TRUE(store.addHistory("1001", "demo"));
  ASSERT_TRUE(store.cacheSearchResult(record(1001)));
  ASSERT_TRUE(store.clearSearchCache());
  EXPECT_TRUE(store.searchCache().empty());
  // Read from the file again, because clearing memory alone would let the old results return at
  // the next start.
  stateStore reread(file());
  EXPECT_TRUE(reread.searchCache().empty());
  EXPECT_EQ(historyIds(reread.history()), std::vector<std::string>{"1001"});
}

// Records within their own limits that escaping grows sixfold: twelve of them used to make a
// file the next start refused, so both lists came back empty and the next save lost the
// history for good.
TEST_F(StateStoreTest, WhatASaveWritesTheNextStartReads) {
  for (char filler : {'<', '\x01'}) {
    SCOPED_TRACE(int(filler));
    // The second pass must not load what the first one saved.
    fs::remove(file());
    stateStore store(file());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store.addHistory(std::to_string(i), "app " + std::to_string(i)));
    for (int i = 1; i <= 12; ++i) {
      AppInfo r = record(i);
      r.desc = std::string(qv::appInfoDescLimit, filler);
      // Each record is acceptable by itself, so only the sum of them can bring the file to its
      // limit.
      ASSERT_TRUE(qv::checkAppInfoSize(r));
      ASSERT_TRUE(store.cacheSearchResult(r));
    }
    EXPECT_LE(fs::file_size(file()), qv::stateFileLimit);
    auto cache = store.searchCache();
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(cache.front().id, 12) << "the newest lookup stays";
    // How many results fit is left open. Those that remain must run down from 12 without a gap, so
    // only the oldest may have been dropped.
    for (size_t k = 0; k < cache.size(); ++k) EXPECT_EQ(cache[k].id, 12 - static_cast<int64_t>(k)) << "oldest go first";

    stateStore reread(file());
    // The history must survive whole, even where cached results had to give way to the size limit.
    EXPECT_EQ(historyIds(reread.history()), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(reread.searchCache(), cache) << "memory holds what the file holds";
    ASSERT_TRUE(reread.addHistory("4", "app 4"));
    EXPECT_EQ(historyIds(stateStore(file()).history()), (std::vector<std::string>{"4", "3", "2", "1"}));
  }
}

// Two-space indentation, no closing newline, "<" ">" "&" escaped, mode 0600, folder 0755.
TEST_F(StateStoreTest, FileLayout) {
  stateStore store(file());
  ASSERT_TRUE(store.addHistory("1001", "<Demo & Co>"));
  // Compared as exact text, so key order, indentation and the form of an empty list are all fixed
  // here.
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"history\": [\n"
            "    {\n"
            "      \"id\": \"1001\",\n"
            "      \"name\": \"\\u003cDemo \\u0026 Co\\u003e\"\n"
            "    }\n"
            "  ],\n"
            "  \"searchCache\": []\n"
            "}");
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file().parent_path()), 0755u);
  EXPECT_FALSE(fs::exists(tmpFile()));
}

// The record's keys in record order at the top level, the optional two only when set,
// then cachedAt.
TEST_F(StateStoreTest, SearchCacheItemKeys) {
  stateStore store(file());
  AppInfo bare = record(1);
  AppInfo full = record(2);
  full.pythonVersion = "3.12";
  full.requiresPython = ">=3.12";
  ASSERT_TRUE(store.cacheSearchResult(bare));
  ASSERT_TRUE(store.cacheSearchResult(full));

  auto doc = qv::json::parse(fileText());
  ASSERT_TRUE(doc) << doc.error().message();
  // Collects the keys in iteration order. The expected order is not alphabetical, so the
  // comparison relies on a JSON value that keeps its members in the order of the text.
  auto keys = [](const qv::json::Value& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
  };
  std::vector<std::string> base{"id",   "name",       "uid",  "desc", "filePath",
                                "fileMd5", "logo", "type", "format_ver", "auth"};
  std::vector<std::string> withOptional = base;
  withOptional.insert(withOptional.end(), {"pythonVersion", "requiresPython", "cachedAt"});
  // Added only after withOptional was copied from base, so that in both lists cachedAt comes last,
  // behind the optional keys where they exist.
  base.push_back("cachedAt");
  const auto& cache = (*doc)["searchCache"];
  ASSERT_EQ(cache.size(), 2u);
  // The newest entry comes first, so index 0 is the full record that was saved second.
  EXPECT_EQ(keys(cache[0]), withOptional);
  EXPECT_EQ(keys(cache[1]), base);
  EXPECT_EQ(cache[0]["id"], 2);
  EXPECT_EQ(cache[0]["format_ver"], 3);
}

// A folder at the temporary path makes the save fail: the cause is returned, the change
// stays in memory (ahead of the file), the old file is whole, and the next save after the
// cause is gone writes everything.
TEST_F(StateStoreTest, FolderAtTemporaryPathKeepsOldFile) {
  stateStore store(file());
  ASSERT_TRUE(store.addHistory("1", "one"));
  std::string before = fileText();

  // The inner folder makes the obstacle a directory that is not empty: it cannot be opened for
  // writing, and a plain remove cannot clear it away.
  fs::create_directories(tmpFile() / "inner");
  auto st = store.addHistory("2", "two");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("store_state.json.tmp: Is a directory"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(historyIds(store.history()), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(historyIds(stateStore(file()).history()), std::vector<std::string>{"1"});
  // The failed save must leave alone what it did not create.
  EXPECT_TRUE(fs::is_directory(tmpFile() / "inner"));

  fs::remove_all(tmpFile());
  ASSERT_TRUE(store.addHistory("3", "three"));
  // A save writes the whole of memory, so "2" reaches the file here although its own save failed.
  EXPECT_EQ(historyIds(stateStore(file()).history()), (std::vector<std::string>{"3", "2", "1"}));
}

// A rename that fails leaves no temporary file behind.
TEST_F(StateStoreTest, FailedRenameRemovesTemporary) {
  // The target path is itself a folder with something in it, so writing the temporary file works
  // and only the final rename fails.
  fs::create_directories(file().string() + "/inner");
  stateStore store(file());
  auto st = store.addHistory("1", "one");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(tmpFile()));
  EXPECT_TRUE(fs::is_directory(file() / "inner"));
}

TEST_F(StateStoreTest, FileWhereDataFolderMustBeFailsSave) {
  tmp_.write("data", "not a folder");
  stateStore store(file());
  // Loading reports nothing: a path that cannot be read simply gives an empty store, and the cause
  // shows up at the first save.
  EXPECT_TRUE(store.history().empty());
  auto st = store.addHistory("1", "one");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("mkdir"), std::string::npos) << st.error().message();
  EXPECT_EQ(historyIds(store.history()), std::vector<std::string>{"1"});
}

// A stale temporary from a crash is replaced, and the new file has the save's own mode.
TEST_F(StateStoreTest, StaleTemporaryIsReplaced) {
  tmp_.write("data/store_state.json.tmp", "half a fi");
  ::chmod(tmpFile().c_str(), 0666);
  stateStore store(file());
  ASSERT_TRUE(store.addHistory("1", "one"));
  EXPECT_FALSE(fs::exists(tmpFile()));
  // Opening an existing file does not change its mode, so 0666 would show here if the save had
  // merely written into the stale file.
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(historyIds(stateStore(file()).history()), std::vector<std::string>{"1"});
}

// While saves run, a reader always finds a whole file at the path: the old content stays
// in place until the new one replaces it.
TEST_F(StateStoreTest, FileNeverMissingDuringSaves) {
  stateStore store(file());
  // One save is finished before the reader starts, so an empty read can only mean that a later
  // save took the file away or cut it short.
  ASSERT_TRUE(store.addHistory("0", "zero"));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, broken{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = qv::testing::readFile(file());
      if (text.empty())
        ++missing;
      else if (!qv::json::parse(text))
        ++broken;
      ++reads;
    }
  });
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(store.addHistory(std::to_string(i), "n"));
  // The reader refers to locals of this test, so it is told to stop and joined before they are
  // checked and go out of scope.
  done = true;
  reader.join();
  // Without at least one read, the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(broken.load(), 0);
}

struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  std::vector<std::string> history;
  std::vector<int64_t> cache;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadTest : public StateStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, ListsAsDecoded) {
  const LoadCase& c = GetParam();
  if (c.content) writeFile(*c.content);
  stateStore store(file());
  EXPECT_EQ(historyIds(store.history()), c.history);
  EXPECT_EQ(cacheIds(store.searchCache()), c.cache);
}

// Text that does not parse gives two empty lists, even when, as in Truncated, the history was
// complete before the cut. A value of the wrong type costs only itself: a string in place of the
// history leaves the cache readable, and an id given as "7" leaves its element in the list with id
// 0. Keys match in any letter case.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTest,
    ::testing::Values(
        LoadCase{"Missing", std::nullopt, {}, {}},
        LoadCase{"Empty", "", {}, {}},
        LoadCase{"Truncated", R"({"history": [{"id": "1", "name": "a"}], "searchCache": [{"id": 5)", {}, {}},
        LoadCase{"NotAnObject", R"([{"id": "1"}])", {}, {}},
        LoadCase{"OnlyHistory", R"({"history": [{"id": "1", "name": "a"}]})", {"1"}, {}},
        LoadCase{"NullCache", R"({"history": [{"id": "1"}], "searchCache": null})", {"1"}, {}},
        LoadCase{"WrongTypedHistoryKeepsCache",
                 R"({"history": "nope", "searchCache": [{"id": 5, "name": "x"}, {"id": 6}]})", {}, {5, 6}},
        LoadCase{"KeysInOtherCase", R"({"HISTORY": [{"ID": "9", "Name": "n"}], "SearchCache": [{"Id": 4}]})",
                 {"9"}, {4}},
        LoadCase{"WrongTypedElementField", R"({"searchCache": [{"id": "7", "name": "n"}]})", {}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateStoreTest, FolderAtFilePathLoadsEmpty) {
  fs::create_directories(file());
  stateStore store(file());
  EXPECT_TRUE(store.history().empty());
  EXPECT_TRUE(store.searchCache().empty());
}

TEST_F(StateStoreTest, BrokenFileIsReplacedByNextChange) {
  writeFile("{\"history\": [");
  stateStore store(file());
  ASSERT_TRUE(store.cacheSearchResult(record(1001)));
  auto doc = qv::json::parse(fileText());
  ASSERT_TRUE(doc) << fileText();
  // The list that had nothing to load is written as an empty array, so the broken file becomes a
  // complete one.
  EXPECT_EQ((*doc)["history"], qv::json::Value::array());
  EXPECT_EQ((*doc)["searchCache"][0]["id"], 1001);
}

// Many callers at once: every copy handed out is a consistent list, the limits and
// uniqueness hold throughout, and the file ends equal to memory (saves never interleave).
TEST_F(StateStoreTest, ConcurrentCallersSeeConsistentCopies) {
  stateStore store(file());
  constexpr int kWriters = 4, kOps = 30;
  std::atomic<int> failures{0}, bad{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kOps; ++i) {
        // The four writers start at ids 0, 7, 14 and 1 and run through overlapping ranges, so they
        // often add the same id. Twenty different ids are more than either list may hold, which
        // puts both the limits and the uniqueness under pressure.
        int id = (w * 7 + i) % 20;
        if (!store.addHistory(std::to_string(id), "n")) ++failures;
        if (!store.cacheSearchResult(record(id))) ++failures;
        // True for i = 9, 19 and 29, so each writer clears the cache three times amid the others'
        // additions.
        if (i % 10 == 9 && !store.clearSearchCache()) ++failures;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      auto h = store.history();
      auto s = store.searchCache();
      std::set<std::string> hs;
      std::set<int64_t> ss;
      for (auto& x : h) hs.insert(x.id);
      for (auto& x : s) ss.insert(x.id);
      // A set drops repeats, so a set smaller than its list means that an id was there twice.
      if (h.size() > qv::historyLimit || hs.size() != h.size()) ++bad;
      if (s.size() > qv::searchCacheLimit || ss.size() != s.size()) ++bad;
    }
  });
  // The writers are joined first and the reader is stopped only afterwards, so it goes on checking
  // copies for as long as changes are made.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  // The thirty steps of one writer cover all twenty ids, more than the limit, so the history must
  // be full. The cache has no such fixed size, because its last clear may come at any point.
  EXPECT_EQ(store.history().size(), qv::historyLimit);
  stateStore reread(file());
  EXPECT_EQ(reread.history(), store.history());
  EXPECT_EQ(reread.searchCache(), store.searchCache());
  EXPECT_FALSE(fs::exists(tmpFile()));
}

// A copy handed out does not change when the store does.
TEST_F(StateStoreTest, CopiesAreDetached) {
  stateStore store(file());
  ASSERT_TRUE(store.addHistory("1", "one"));
  auto copy = store.history();
  ASSERT_TRUE(store.addHistory("2", "two"));
  // Changing the copy must not reach into the store, just as the second addHistory must not show
  // up in the copy.
  copy[0].name = "changed by caller";
  EXPECT_EQ(historyIds(copy), std::vector<std::string>{"1"});
  EXPECT_EQ(store.history()[1].name, "one");
}

struct ZoneCase {
  const char* tz;
  const char* suffix;
};
// Shows the TZ text in test output in place of the raw bytes of the struct.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.tz; }

class CachedAtZoneTest : public ::testing::TestWithParam<ZoneCase> {};

// The local time with its offset; UTC is written "Z".
TEST_P(CachedAtZoneTest, OffsetOfLocalZone) {
  // Declared outside the block because they are checked after the zone setting has gone out of
  // scope.
  std::time_t before = 0, after = 0;
  std::string now;
  {
    // The C library takes up a changed TZ for sure only when tzset is called. It is called inside
    // the block for the test zone and once more after it, so that later tests do not run with this
    // one.
    qv::testing::ScopedEnv tz("TZ", std::string(GetParam().tz));
    ::tzset();
    before = std::time(nullptr);
    now = qv::rfc3339Now();
    after = std::time(nullptr);
  }
  ::tzset();

  // The date and time take 19 characters, so this length leaves no room for fractions of a second.
  EXPECT_EQ(now.size(), 19 + std::string(GetParam().suffix).size()) << now;
  EXPECT_EQ(now.substr(19), GetParam().suffix) << now;
  // The parser applies the offset, so a local time paired with the wrong offset would miss the
  // range even if the suffix looked right.
  auto at = parseRfc3339(now);
  ASSERT_TRUE(at) << now;
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, after);
}

// POSIX zone texts count hours west of Greenwich as positive, the reverse of the written offset:
// "CST-8" lies eight hours east and gives "+08:00", while "NST3:30" lies west and gives "-03:30".
INSTANTIATE_TEST_SUITE_P(Zones, CachedAtZoneTest,
                         ::testing::Values(ZoneCase{"UTC0", "Z"}, ZoneCase{"CST-8", "+08:00"},
                                           ZoneCase{"NST3:30", "-03:30"}));

TEST(AppInfoJSON, ReadsLenientlyAndWritesBack) {
  // Covers several kinds of leniency in one record: keys in other letter case, a value of the
  // wrong type, a null and an unknown key.
  auto doc = qv::json::parse(R"({"ID": 1001, "name": "demo", "uid": "wrong", "desc": null,
      "filePath": "http://h/x.whl", "FILEMD5": "ab", "logo": "l", "type": 1, "Format_Ver": 2,
      "auth": "me", "pythonVersion": "3.12", "unknown": [1]})");
  ASSERT_TRUE(doc);
  // uid and desc get values beforehand, so that a field left alone can be told from one that was
  // reset.
  AppInfo a;
  a.uid = 5;
  a.desc = "kept";
  auto st = qv::readAppInfo(*doc, a);
  ASSERT_FALSE(st);  // the wrong-typed uid is reported...
  EXPECT_NE(st.error().message().find("uid"), std::string::npos) << st.error().message();
  EXPECT_EQ(a.uid, 5);  // ...and leaves its field alone, while the others apply
  EXPECT_EQ(a.desc, "kept");
  EXPECT_EQ(a.id, 1001);
  EXPECT_EQ(a.fileMd5, "ab");
  EXPECT_EQ(a.formatVer, 2);
  EXPECT_EQ(a.pythonVersion, "3.12");
  EXPECT_EQ(a.requiresPython, "");
  // Writing uses the fixed spelling of the keys whatever the input had. requiresPython is empty
  // and left out, while pythonVersion is set and written.
  EXPECT_EQ(qv::json::write(a.toJSON()),
            R"({"id":1001,"name":"demo","uid":5,"desc":"kept","filePath":"http://h/x.whl",)"
            R"("fileMd5":"ab","logo":"l","type":1,"format_ver":2,"auth":"me","pythonVersion":"3.12"})");
  AppInfo back;
  ASSERT_TRUE(qv::readAppInfo(a.toJSON(), back));
  // Reading the written form back must give an equal record, so the omitted field has to come back
  // as empty.
  EXPECT_EQ(back, a);
}

}  // namespace
