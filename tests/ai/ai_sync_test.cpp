// The project sync engine: its path and order rules, every refusal of a session with what it
// leaves behind, the swap and its recovery, and whole syncs by the AI service stand-in's own
// client over a real link.
#include "ai/sync.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/connection.h"
#include "base/crypto.h"
#include "base/files.h"
#include "support/ai_paired_link.h"
#include "support/crash_steps.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Every entry below folder: a folder as "<dir>", a file as its content, a link as "<link>".
std::map<std::string, std::string> tree(const fs::path& folder) {
  // A missing folder gives an empty map instead of an error, so a comparison with an expected tree
  // fails with a readable difference.
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  // The iterator lists a link to a folder but does not descend into it, so nothing outside the
  // given folder can enter the map.
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), folder).string();
    // The link test comes first because is_directory and readFile follow links: a link to a folder
    // would otherwise be recorded as "<dir>", and a dangling one would be read as a file.
    if (it->is_symlink()) out[rel] = "<link>";
    else if (it->is_directory()) out[rel] = "<dir>";
    else out[rel] = qv::testing::readFile(it->path());
  }
  return out;
}

// Directory iteration has no defined order, so the names are sorted by byte value. Callers can
// then compare with ElementsAre; names starting with a dot come before the project's own.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The count includes the descriptor that the iteration itself opens on /proc/self/fd. That extra
// one is there in both readings of a comparison, so use the difference between two calls and not
// the number itself.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Success becomes the text "<ok>", so one string comparison covers a wanted refusal, a wrong
// refusal and an unexpected success, and a failing check prints which of them it got.
std::string errorOf(const Result<Value>& r) { return r ? std::string("<ok>") : r.error().message(); }

// ---------------------------------------------------------------- rules

TEST(SyncRules, PathsAreRefusedOrJoinedAsTheServiceMeansThem) {
  struct Case {
    std::string path;
    std::string want;  // the joined path, or the refusal
  };
  // The rows fall into three groups: names refused as outside, paths refused as invalid (empty,
  // absolute, with a drive letter, a NUL or broken UTF-8), and paths that are joined. A backslash
  // counts as a separator, so "a\\b.py" becomes "/s/a/b.py". The row with the embedded NUL gives
  // its length, 3, because a plain literal would end at "a". COM0, com10 and CONSOLE show that the
  // reserved names are matched whole.
  const std::vector<Case> cases = {
      {"a/../b", syncPathOutside},   {"a//b", syncPathOutside},      {"a/./b", syncPathOutside},
      {"x:y", syncPathOutside},      {"a.", syncPathOutside},        {"a ", syncPathOutside},
      {"d/a.", syncPathOutside},     {"con.txt", syncPathOutside},   {"Lpt3", syncPathOutside},
      {"x/nul", syncPathOutside},    {".QUORVIX/x", syncPathOutside}, {"a/.quorvix", syncPathOutside},
      {"a<b", syncPathOutside},      {"a|b", syncPathOutside},       {"what?", syncPathOutside},
      {"a*", syncPathOutside},       {"say\"", syncPathOutside},     {"tab\tname", syncPathOutside},
      {"a/", syncPathOutside},       {"..", syncPathOutside},
      {"", syncPathInvalid},         {"/a", syncPathInvalid},        {"\\a", syncPathInvalid},
      {"C:/a", syncPathInvalid},     {"c:\\a", syncPathInvalid},     {"\\\\server\\share\\a", syncPathInvalid},
      {std::string("a\0b", 3), syncPathInvalid},                     {"bad\xff", syncPathInvalid},
      {"CONSOLE", "/s/CONSOLE"},     {"COM0", "/s/COM0"},            {"com10", "/s/com10"},
      {"a\\b.py", "/s/a/b.py"},      {"deep/x y/z.txt", "/s/deep/x y/z.txt"},
      {"\xF0\x9F\x98\x80.py", "/s/\xF0\x9F\x98\x80.py"},            {".quorvixx", "/s/.quorvixx"},
  };
  for (const auto& c : cases) {
    auto got = syncRelative("/s", c.path);
    // Path and refusal share one string, so a path joined where a refusal is wanted fails here
    // too, without a separate check for success.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << "path: " << c.path;
  }
}

// Three rules that look alike differ in letter case. The ignore rule is exact, so ".Git" and
// ".QUORVIX" are not ignored, while the reserved names match in any case. ".QUORVIX" is still kept
// out of a sync, but by the path rule and not by this one.
TEST(SyncRules, IgnoredPathsReservedNamesAndManifestOrder) {
  for (std::string p : {".git", "a/.git/x", "__pycache__", "m/__pycache__/x.py", "x.pyc", "a/b.pyc", ".DS_Store",
                        ".quorvix", "a/.quorvix/y"})
    EXPECT_TRUE(ignoredSyncPath(p)) << p;
  // "x.pyc.txt" and "pyc" show that the suffix has to end the name and needs its dot.
  for (std::string p : {".gitignore", "a/.Git/x", "x.pyc.txt", ".ds_store", "pyc", "a/.QUORVIX/y"})
    EXPECT_FALSE(ignoredSyncPath(p)) << p;

  // What counts is the part before the first dot: "Aux.tar.gz" is reserved through "Aux", while
  // "x.con" is not, as its reserved word is the extension. The port numbers run from 1 to 9, which
  // leaves out COM0 and com10.
  for (std::string n : {"CON", "prn.txt", "Aux.tar.gz", "nul", "COM1", "lpt9.log"}) EXPECT_TRUE(reservedWindowsName(n)) << n;
  for (std::string n : {"CONSOLE", "COM0", "com10", "LPT", "x.con", "nul_"}) EXPECT_FALSE(reservedWindowsName(n)) << n;

  // UTF-16 order: a surrogate pair (U+1F600) sorts before U+FF01, unlike code point order.
  std::vector<std::string> paths = {"a/b", "\xEF\xBC\x81", "a.b", "\xF0\x9F\x98\x80", "a", "B", "a/b/c", "ab"};
  // Plain byte order would fail here: U+1F600 starts with 0xF0 in UTF-8 and U+FF01 with 0xEF, but
  // in UTF-16 the first begins with 0xD83D, below 0xFF01. The other names follow their code units:
  // "." (0x2E) before "/" (0x2F), so "a.b" precedes "a/b", and "/" before "b", so "a/b/c" precedes
  // "ab".
  std::sort(paths.begin(), paths.end(), [](const auto& x, const auto& y) { return manifestPathLess(x, y); });
  EXPECT_THAT(paths, ElementsAre("B", "a", "a.b", "a/b", "a/b/c", "ab", "\xF0\x9F\x98\x80", "\xEF\xBC\x81"));
}

TEST(SyncRules, ParameterReaders) {
  // One object holds a good and a bad value of several kinds, so both readers run over the same
  // keys. The reader decides what is acceptable: "z" is a valid number, while "e" is present but
  // counts as missing for a text.
  Value p = Value::parse(R"({"s":"x","e":"","n":3,"z":0,"big":4096.0,"neg":-1,"frac":1.5,"t":"7","b":true})");
  EXPECT_EQ(*syncString(p, "s"), "x");
  // An empty text, a value of another type and an absent key give the same message, so the sender
  // can't tell them apart by it.
  for (std::string key : {"e", "n", "missing", "b"}) EXPECT_EQ(syncString(p, key).error().message(), "缺少参数：" + key);
  EXPECT_EQ(*syncNumber(p, "n"), 3);
  EXPECT_EQ(*syncNumber(p, "z"), 0);
  // A number written as 4096.0 is taken because its value is whole; 1.5 is refused below. What
  // matters is the value and not how JSON spells it.
  EXPECT_EQ(*syncNumber(p, "big"), 4096);
  for (std::string key : {"neg", "frac", "t", "missing", "b"}) EXPECT_EQ(syncNumber(p, key).error().message(), "参数无效：" + key);
}

TEST(SyncRules, ManifestOfATreeAndOfNothing) {
  qv::testing::TempDir dir;
  // A project that doesn't exist yet is an empty manifest and not an error. Its hash is that of an
  // empty text, which is what the first sync over the link reports for the device.
  auto none = buildManifest((dir / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty());
  EXPECT_EQ(none->sha256, crypto::sha256Hex(""));

  dir.write("p/b.txt", "hello");
  dir.write("p/a/empty", "");
  dir.write("p/.git/HEAD", "x");
  dir.write("p/a/__pycache__/m.cpython-311.pyc", "x");
  dir.write("p/m.pyc", "x");
  dir.write("p/.quorvix/environment.json", "{}");
  auto m = buildManifest((dir / "p").string());
  ASSERT_TRUE(m) << m.error().message();
  // Six files were written, yet three entries remain: the folder "a", its empty file and "b.txt".
  // Folder "a" stays although its other child, __pycache__, is left out.
  ASSERT_EQ(m->entries.size(), 3u);
  EXPECT_EQ(m->entries[0], (manifestEntry{"a", "directory", 0, ""}));
  EXPECT_EQ(m->entries[1], (manifestEntry{"a/empty", "file", 0, crypto::sha256Hex("")}));
  EXPECT_EQ(m->entries[2], (manifestEntry{"b.txt", "file", 5, crypto::sha256Hex("hello")}));
  // A folder's digest is an empty string in the entry but is absent from the JSON, not sent as an
  // empty value.
  EXPECT_EQ(m->entries[0].toJSON().dump(), R"({"path":"a","type":"directory","size":0})");
  // The hashed text has one line per entry, with NUL between the fields: "d", path for a folder
  // and "f", path, size, digest for a file. The lengths are given because of those NULs. In
  // "\0000" the escape takes three octal digits, so it is a NUL followed by the size 0; "f", NUL,
  // "a/empty", NUL, "0", NUL makes 12 bytes. In the same way "\0005" is a NUL and the size 5.
  const std::string text = std::string("d\0a\n", 4) + std::string("f\0a/empty\0000\0", 12) + crypto::sha256Hex("") +
                           "\n" + std::string("f\0b.txt\0005\0", 10) + crypto::sha256Hex("hello") + "\n";
  EXPECT_EQ(m->sha256, crypto::sha256Hex(text));

  // A link the service can name ends the manifest naming it, so the service can remove it; one
  // below a folder the service could not name is left out with that folder.
  struct Link {
    std::function<void(const fs::path&)> make;
    // Either the whole refusal, which ends in the link's path relative to the project, or "<ok>"
    // where the link has to be passed over.
    std::string want;
  };
  // The two targets under /nowhere don't exist, so those rows also show that a link left out for
  // its name needs no readable target.
  const std::vector<Link> links = {
      {[](const fs::path& p) { fs::create_symlink("/etc/hostname", p / "a" / "link"); },
       std::string(syncLinkRefused) + "：a/link"},
      {[](const fs::path& p) { fs::create_directory_symlink("/etc", p / "etc"); }, std::string(syncLinkRefused) + "：etc"},
      {[](const fs::path& p) { fs::create_symlink("/nowhere", p / "a:b" / "link"); }, "<ok>"},
      {[](const fs::path& p) { fs::create_symlink("/nowhere", p / "odd:link"); }, "<ok>"},
  };
  for (const auto& l : links) {
    const fs::path p = dir / "q";
    // The tree is built anew for each row, since a link left from the row before would end the
    // next manifest and hide what that row tests.
    fs::remove_all(p);
    fs::create_directories(p / "a");
    fs::create_directories(p / "a:b");
    l.make(p);
    auto r = buildManifest(p.string());
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), l.want);
  }

  // Names Linux allows and the service's path rule refuses are left out, a folder with all
  // below it: the manifest is the one of the tree without them.
  struct Odd {
    std::string path;
    // When set, the odd name belongs to a folder, and a file with ordinary names is written below
    // it. That file has to vanish from the manifest together with its parent.
    bool folder;
  };
  const std::vector<Odd> odd = {
      {"x:y.py", false}, {"what?.txt", false}, {"star*.py", false}, {"trail.", false}, {"blank ", false},
      {"aux.py", false}, {"Lpt3", false}, {"run-2024-01-01T10:00:00.log", false}, {"bad\xff.txt", false},
      {"tab\there", false}, {"a/AUX", false}, {"a/x<y", false}, {"a:b", true}, {".QUORVIX", true},
      {"nul", true}, {"dot.", true}, {"bad\xff", true}, {"a/q|r", true},
      // Every path the service sends is split at a backslash: it could never name these.
      {"x\\y.py", false}, {"..\\up.py", false}, {"a/out\\result.txt", false}, {"dir\\sub", true},
  };
  for (const auto& o : odd) {
    const fs::path p = dir / "q";
    fs::remove_all(p);
    // The copy brings the ignored files of "p" along too, so the digest compared at the end of the
    // loop is that of a tree where both kinds of exclusion apply.
    fs::copy(dir / "p", p, fs::copy_options::recursive);
    dir.write("q/" + o.path + (o.folder ? "/inner/c.py" : ""), "kept out");
    auto r = buildManifest(p.string());
    ASSERT_TRUE(r) << o.path << ": " << r.error().message();
    std::vector<std::string> paths;
    for (const auto& e : r->entries) paths.push_back(e.path);
    EXPECT_THAT(paths, ElementsAre("a", "a/empty", "b.txt")) << o.path;
    // The paths alone would not show a stray byte in the hashed text. The equal hash does: a
    // client that knows nothing of the odd file computes the same value.
    EXPECT_EQ(r->sha256, m->sha256) << o.path;
  }
}

// ---------------------------------------------------------------- sessions

class SyncSession : public ::testing::Test {
 protected:
  // The project is set up with each kind of content a commit treats differently: synced files, a
  // runtime file that is carried over (environment.json), and things that are dropped (other.json
  // and .git). The snapshot in live is taken last, and expectUntouched compares against it; a test
  // that adds files afterwards has to take it again.
  void SetUp() override {
    fs::create_directories(dir / "projects");
    dev = newDeveloperService((dir / "projects").string(), "");
    dir.write("projects/" + project + "/main.py", "print('old')\n");
    dir.write("projects/" + project + "/lib/util.py", "X = 1\n");
    dir.write("projects/" + project + "/.quorvix/environment.json", "{\"environmentId\":\"e\"}\n");
    dir.write("projects/" + project + "/.quorvix/other.json", "{}");
    dir.write("projects/" + project + "/.git/HEAD", "ref\n");
    engine = make();
    live = tree(folder());
  }
  // Builds an engine on the fixture's project root with three system calls routed through the
  // fixture, so a test can fail a chosen one. Building one is also what runs the recovery of
  // interrupted sessions, so assigning a new engine stands for a program start. The counters and
  // failure lists live in the fixture and carry over from one engine to the next.
  std::shared_ptr<aiSyncEngine> make() {
    aiSyncOptions o;
    o.rename = [this](const std::string& from, const std::string& to, unsigned flags) {
      // Counting starts at 1 and failed calls count as well. In a commit, call 1 moves the project
      // to its backup, call 2 moves the stage into place, and after a failure call 3 moves the
      // backup back.
      int call = ++renames;
      if (failRenames.count(call)) {
        // The failure is reported as the system call would report it, through errno and -1, and
        // nothing on the disk is moved.
        errno = EIO;
        return -1;
      }
      return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
    };
    o.fsync = [this](int fd) {
      // The hook is given a bare descriptor, so the file's name is looked up through /proc. Only
      // the last part of the path is kept: files of the same name in different folders can't be
      // told apart in flushed or failFlushes.
      const auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
      {
        // The name is recorded before the failure is decided, so flushed holds attempts, including
        // the failed ones. The lock covers flushes that run on several threads.
        std::lock_guard lock(flushedMu);
        flushed.insert(path);
      }
      if (failFlushes.count(path)) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    o.link = [this](int dirfd, const char* name, const std::string& target) {
      // Looked up by bare file name, so an entry such as "util.py" fails the link in whatever
      // folder the file sits.
      if (auto it = failLinks.find(name); it != failLinks.end()) {
        errno = it->second;
        return -1;
      }
      return ::linkat(dirfd, name, AT_FDCWD, target.c_str(), 0);
    };
    return std::make_shared<aiSyncEngine>(dev, o);
  }
  fs::path folder() const { return dir / "projects" / project; }
  // Adds the fixture's session id unless the parameters bring their own. Cases that test a wrong
  // or empty id depend on that: a present but empty syncId is left as it is.
  Value with(Value p) const {
    if (!p.contains("syncId")) p["syncId"] = syncId;
    return p;
  }
  // Goes through with(), so a case can replace the session id, but the project name is overwritten
  // with the fixture's.
  Result<Value> begin(Value extra = Value::object()) {
    extra["projectName"] = project;
    return engine->begin(with(extra));
  }
  // Sends one file the way a client does: announce it, send its bytes as a single chunk at offset
  // 0, then commit it to the stage. It stops at the first refusal and returns that error. The live
  // project is not involved until engine->commit.
  Status upload(const std::string& path, const std::string& content) {
    auto b = engine->fileBegin(with({{"path", path}, {"size", content.size()}, {"sha256", crypto::sha256Hex(content)}}));
    if (!b) return fail(b.error());
    // An empty file goes straight from begin to commit, because a chunk with empty data is refused
    // as a missing parameter.
    if (!content.empty()) {
      auto c = engine->fileChunk(with({{"path", path}, {"offset", 0}, {"data", crypto::base64Encode(content)}}));
      if (!c) return fail(c.error());
    }
    auto done = engine->fileCommit(with({{"path", path}}));
    if (!done) return fail(done.error());
    return ok();
  }
  // The hash a client would send with its commit, computed from the stage as it is on disk at this
  // moment. Take it after the uploads, as a later change to the stage makes it stale. If the
  // manifest fails the result is empty, which commit refuses as a missing parameter.
  std::string stageHash() {
    auto m = buildManifest((dir / "projects" / (".ai-sync-" + syncId) / "stage").string());
    return m ? m->sha256 : "";
  }
  // What the project root holds once the folders of finished sessions are gone.
  std::vector<std::string> rootNames() {
    // Session folders are removed in the background after a session ends; listing the root without
    // this wait would see them or not depending on timing.
    engine->waitForRemovals();
    return names(dir / "projects");
  }
  // The live project as it was and nothing beside it but the session's own folder.
  void expectUntouched(bool sessionOpen, const std::string& what) {
    // Compares contents and not just names, and the second check catches a forgotten backup or
    // session folder beside the project. Both are EXPECTs, so in a table test the remaining rows
    // still run.
    EXPECT_EQ(tree(folder()), live) << what;
    std::vector<std::string> want = {project};
    if (sessionOpen) want.push_back(".ai-sync-" + syncId);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rootNames(), want) << what;
  }

  // Declared first and therefore destroyed after the service and the engine, which both work
  // inside this folder.
  qv::testing::TempDir dir;
  std::shared_ptr<developerService> dev;
  std::shared_ptr<aiSyncEngine> engine;
  const std::string project = "ai_0123456789abcdef0123456789abcdef";
  // 21 characters. The ids that begin takes in these tests are 16 characters or longer, and one of
  // 15 is refused.
  const std::string syncId = "0123456789abcdef-0001";
  // Runs on for the life of the fixture and is not reset by make(), so the numbers in failRenames
  // count across restarts of the engine.
  std::atomic<int> renames{0};
  std::set<int> failRenames;
  std::set<std::string> failFlushes;  // file names; set before the engine's flushes run
  std::map<std::string, int> failLinks;  // file name and the errno its link fails with
  // Guards flushed, which the fsync hook writes; a test that reads it takes the lock as well.
  std::mutex flushedMu;
  std::set<std::string> flushed;  // names of the files the engine flushed
  std::map<std::string, std::string> live;
};

TEST_F(SyncSession, AStagedCommitReplacesTheProjectAndCarriesItsRuntimeFiles) {
  dir.write("projects/" + project + "/.quorvix/dependencies.json", "{\"d\":1}\n");
  // The snapshot from SetUp lacks the file just written, so the comparison after the uploads needs
  // a new one.
  live = tree(folder());
  // Removing a path that doesn't exist is no error, so the client's list may name things already
  // gone. A requested folder is created together with its missing parents.
  ASSERT_TRUE(begin({{"remove", {"lib/util.py", "never/there"}}, {"directories", {"empty/inner"}}}));
  const auto session = dir / "projects" / (".ai-sync-" + syncId);
  EXPECT_THAT(names(session), ElementsAre("incoming", "project", "stage"));
  // The session folder records which project it belongs to. After a crash the next start needs
  // this to know which name a backup must return to.
  EXPECT_EQ(qv::testing::readFile(session / "project"), project);
  // The stage leaves out what is never synced.
  EXPECT_FALSE(fs::exists(session / "stage/.git"));
  EXPECT_FALSE(fs::exists(session / "stage/.quorvix"));
  ASSERT_TRUE(upload("main.py", "print('new')\n"));
  ASSERT_TRUE(upload("a\\b.py", "B = 2\n"));
  ASSERT_TRUE(upload("zero", ""));
  // Three files have been committed to the stage by now and the live tree is still the old one:
  // fileCommit ends in the stage, and the swap belongs to commit.
  EXPECT_EQ(tree(folder()), live);

  // A commit refused for its parameters must not use the session up: the same session commits a
  // few lines below.
  auto done = engine->commit(with({{"manifestSha256", ""}}));
  EXPECT_EQ(errorOf(done), "缺少参数：manifestSha256");
  std::string hash = stageHash();
  // The service may send its hash in upper case, so the comparison has to ignore case. A byte
  // comparison would refuse this correct hash.
  for (auto& c : hash) c = static_cast<char>(std::toupper(c));
  done = engine->commit(with({{"manifestSha256", hash}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ((*done)["committed"], true);
  EXPECT_EQ((*done)["projectName"], project);
  EXPECT_EQ((*done)["syncProtocolVersion"], 2);
  // The answer's hash is checked against a fresh manifest of the swapped folder. The runtime files
  // carried into it don't disturb the match, because a manifest leaves .quorvix out.
  auto now = buildManifest(folder().string());
  ASSERT_TRUE(now);
  EXPECT_EQ((*done)["manifestSha256"], now->sha256);

  auto after = tree(folder());
  // "lib" stays as an empty folder: its one file was on the removal list, the folder was not. The
  // path sent with a backslash has landed as "a/b.py". Of the old unsynced content the two runtime
  // files are there, while .git and other.json went away with the old project.
  EXPECT_EQ(after, (std::map<std::string, std::string>{{".quorvix", "<dir>"},
                                                      {".quorvix/dependencies.json", "{\"d\":1}\n"},
                                                      {".quorvix/environment.json", "{\"environmentId\":\"e\"}\n"},
                                                      {"a", "<dir>"},
                                                      {"a/b.py", "B = 2\n"},
                                                      {"empty", "<dir>"},
                                                      {"empty/inner", "<dir>"},
                                                      {"lib", "<dir>"},
                                                      {"main.py", "print('new')\n"},
                                                      {"zero", ""}}));
  EXPECT_THAT(rootNames(), ElementsAre(project));
  // A successful commit closes the session, so there is nothing left to abort.
  EXPECT_EQ(errorOf(engine->abort(with({}))), syncNoSession);
}

TEST_F(SyncSession, EveryRefusalLeavesTheProjectAndALaterCommitPossible) {
  ASSERT_TRUE(begin());
  const std::string content = "0123456789abcdefghij";
  // This file is announced with 20 bytes and left half received. It is the state that the refusals
  // below must not disturb, and it is also what makes a commit fail with open files.
  ASSERT_TRUE(engine->fileBegin(with({{"path", "x.txt"}, {"size", 20}, {"sha256", crypto::sha256Hex(content)}})));
  auto first = engine->fileChunk(with({{"path", "x.txt"}, {"offset", 0}, {"data", crypto::base64Encode(content.substr(0, 10))}}));
  ASSERT_TRUE(first);
  // The answer gives the offset the next chunk has to start at, here 0 + 10.
  EXPECT_EQ((*first)["offset"], 10);

  using Call = Result<Value> (aiSyncEngine::*)(const Value&);
  struct Case {
    const char* what;
    // A pointer to the engine method, so one table can cover the begin, chunk and commit calls.
    Call call;
    Value params;
    std::string want;
  };
  // Bytes 10 to 19, the right continuation of the open file. Rows that use it at a wrong offset
  // fail because of the offset alone.
  const std::string chunk = crypto::base64Encode(content.substr(10));
  const std::string digest = crypto::sha256Hex("y");
  // In each row one thing is wrong. Offsets 0 and 11 both miss the expected 10, so repeating a
  // chunk is refused just like skipping bytes. The row beyond the size sends 11 bytes from offset
  // 10, which would end at 21 of 20. Path lookup is exact: "x.TXT" is not the "x.txt" that was
  // begun.
  const std::vector<Case> cases = {
      {"begin without size", &aiSyncEngine::fileBegin, {{"path", "y"}, {"sha256", digest}}, "参数无效：size"},
      {"negative size", &aiSyncEngine::fileBegin, {{"path", "y"}, {"size", -1}, {"sha256", digest}}, "参数无效：size"},
      {"fractional size", &aiSyncEngine::fileBegin, {{"path", "y"}, {"size", 1.5}, {"sha256", digest}}, "参数无效：size"},
      {"text size", &aiSyncEngine::fileBegin, {{"path", "y"}, {"size", "1"}, {"sha256", digest}}, "参数无效：size"},
      {"short digest", &aiSyncEngine::fileBegin, {{"path", "y"}, {"size", 1}, {"sha256", "abc"}}, syncBadDigest},
      {"digest not hex", &aiSyncEngine::fileBegin, {{"path", "y"}, {"size", 1}, {"sha256", std::string(64, 'g')}}, syncBadDigest},
      {"no digest", &aiSyncEngine::fileBegin, {{"path", "y"}, {"size", 1}}, "缺少参数：sha256"},
      {"no path", &aiSyncEngine::fileBegin, {{"size", 1}, {"sha256", digest}}, "缺少参数：path"},
      {"path outside", &aiSyncEngine::fileBegin, {{"path", "../y"}, {"size", 1}, {"sha256", digest}}, syncPathOutside},
      {"live runtime folder", &aiSyncEngine::fileBegin, {{"path", ".quorvix/environment.json"}, {"size", 1}, {"sha256", digest}}, syncPathOutside},
      {"absolute path", &aiSyncEngine::fileBegin, {{"path", "/etc/passwd"}, {"size", 1}, {"sha256", digest}}, syncPathInvalid},
      {"wrong session", &aiSyncEngine::fileBegin, {{"syncId", "ffffffffffffffff"}, {"path", "y"}, {"size", 1}, {"sha256", digest}}, syncNoSession},
      {"no session id", &aiSyncEngine::fileChunk, {{"syncId", ""}, {"path", "x.txt"}, {"offset", 10}, {"data", chunk}}, "缺少参数：syncId"},
      {"empty data", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", 10}, {"data", ""}}, "缺少参数：data"},
      {"offset before the end", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", 0}, {"data", chunk}}, syncOffsetGap},
      {"offset past the end", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", 11}, {"data", chunk}}, syncOffsetGap},
      {"negative offset", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", -10}, {"data", chunk}}, "参数无效：offset"},
      {"fractional offset", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", 10.5}, {"data", chunk}}, "参数无效：offset"},
      {"data beyond the size", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", 10}, {"data", crypto::base64Encode(content.substr(9))}}, syncBeyondSize},
      {"data unpadded", &aiSyncEngine::fileChunk, {{"path", "x.txt"}, {"offset", 10}, {"data", "YWJj ZA"}}, crypto::base64Decode("YWJj ZA").error().message()},
      {"chunk of a file not begun", &aiSyncEngine::fileChunk, {{"path", "x.TXT"}, {"offset", 0}, {"data", chunk}}, syncFileNotBegun},
      {"commit of a file not begun", &aiSyncEngine::fileCommit, {{"path", "x/txt"}}, syncFileNotBegun},
      {"files still open", &aiSyncEngine::commit, {{"manifestSha256", std::string(64, 'a')}}, syncFilesOpen},
  };
  for (const auto& c : cases) {
    // shared_ptr has no ->* operator, so the member pointer is applied to the raw pointer.
    auto got = (engine.get()->*c.call)(with(c.params));
    EXPECT_EQ(errorOf(got), c.want) << c.what;
    // Checked after each row and not once at the end, so a change is blamed on the call that made
    // it.
    expectUntouched(true, c.what);
  }
  // The one part is that of "x.txt": the refused begins left no file behind, even those that
  // failed on their last parameter.
  EXPECT_EQ(names(dir / "projects" / (".ai-sync-" + syncId) / "incoming").size(), 1u);

  // The refused chunk, sent again at the right offset, is taken.
  auto second = engine->fileChunk(with({{"path", "x.txt"}, {"offset", 10}, {"data", chunk}}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)["offset"], 20);
  ASSERT_TRUE(engine->fileCommit(with({{"path", "x.txt"}})));

  // Files whose size or digest are not what was announced never reach the stage.
  ASSERT_TRUE(engine->fileBegin(with({{"path", "short"}, {"size", 5}, {"sha256", crypto::sha256Hex("abcde")}})));
  ASSERT_TRUE(engine->fileChunk(with({{"path", "short"}, {"offset", 0}, {"data", crypto::base64Encode("abc")}})));
  EXPECT_EQ(errorOf(engine->fileCommit(with({{"path", "short"}}))), syncSizeMismatch);
  // The size is right here, 3 of 3 bytes, so the digest is what decides: it was made from "abd",
  // and "abc" is sent.
  ASSERT_TRUE(engine->fileBegin(with({{"path", "forged"}, {"size", 3}, {"sha256", crypto::sha256Hex("abd")}})));
  ASSERT_TRUE(engine->fileChunk(with({{"path", "forged"}, {"offset", 0}, {"data", crypto::base64Encode("abc")}})));
  EXPECT_EQ(errorOf(engine->fileCommit(with({{"path", "forged"}}))), syncDigestMismatch);
  // The first failure already dropped the part, so a second try finds no such file. A client can't
  // repair it with more chunks either; it has to start with fileBegin.
  EXPECT_EQ(errorOf(engine->fileCommit(with({{"path", "forged"}}))), syncFileNotBegun) << "a failed file must be begun again";
  const auto stage = dir / "projects" / (".ai-sync-" + syncId) / "stage";
  EXPECT_FALSE(fs::exists(stage / "short"));
  EXPECT_FALSE(fs::exists(stage / "forged"));
  EXPECT_TRUE(names(dir / "projects" / (".ai-sync-" + syncId) / "incoming").empty());
  // The same call was answered with syncFilesOpen while "x.txt" was open. With no file open the
  // check goes on to the hash, so open files are looked at before the manifest.
  EXPECT_EQ(errorOf(engine->commit(with({{"manifestSha256", std::string(64, 'a')}}))), syncManifestMismatch);
  expectUntouched(true, "wrong manifest hash");

  // The session has survived the whole list of refusals and still commits with the right hash.
  auto done = engine->commit(with({{"manifestSha256", stageHash()}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(qv::testing::readFile(folder() / "x.txt"), content);
}

TEST_F(SyncSession, ARefusedBeginOpensNoSessionAndWritesNothing) {
  struct Case {
    const char* what;
    Value params;
    std::string want;
  };
  // The ids have 15 and 65 characters, just outside what is accepted, and one has a slash, which
  // must not reach a folder name. An empty id is called bad here, whereas the other calls report
  // it as a missing parameter. The list rows show that one bad member refuses the whole begin, as
  // with "main.py" next to the number 1.
  const std::vector<Case> cases = {
      {"short id", {{"syncId", "0123456789abcde"}}, syncBadId},
      {"id with a slash", {{"syncId", "0123456789abcdef/x"}}, syncBadId},
      {"id too long", {{"syncId", std::string(65, 'a')}}, syncBadId},
      {"no id", {{"syncId", ""}}, syncBadId},
      {"removal not a text", {{"remove", {"main.py", 1}}}, syncBadRemove},
      {"folder not a text", {{"directories", {Value::object()}}}, syncBadDirectory},
      {"removal outside", {{"remove", {"../other"}}}, syncPathOutside},
      {"removal of the live runtime", {{"remove", {".quorvix"}}}, syncPathOutside},
      {"folder absolute", {{"directories", {"/tmp/x"}}}, syncPathInvalid},
  };
  for (const auto& c : cases) {
    auto got = begin(c.params);
    EXPECT_EQ(errorOf(got), c.want) << c.what;
    EXPECT_FALSE(engine->sessionOpen()) << c.what;
    // "main.py" was on a removal list that was refused, and it has to be still there.
    expectUntouched(false, c.what);
  }
  // A link in the live project fails the begin too, naming it, and leaves no session folder.
  fs::create_symlink("/etc/passwd", folder() / "lib" / "passwd");
  EXPECT_EQ(errorOf(begin()), std::string(syncLinkRefused) + "：lib/passwd");
  // Neither path names the link: "lib/passwd2" is another file and "li" is just the beginning of a
  // folder's name. Removals match whole path parts, so a plain text prefix must not excuse the
  // link.
  EXPECT_EQ(errorOf(begin({{"remove", {"lib/passwd2", "li"}}})), std::string(syncLinkRefused) + "：lib/passwd");
  EXPECT_EQ(errorOf(engine->manifest(project)), std::string(syncLinkRefused) + "：lib/passwd");
  EXPECT_THAT(rootNames(), ElementsAre(project));
  // With the link in place no begin would pass, so it is deleted by hand before the next part.
  fs::remove(folder() / "lib" / "passwd");

  // Lists of another kind are ignored; a begin over an open session drops that one.
  ASSERT_TRUE(begin({{"remove", "main.py"}, {"directories", 3}}));
  ASSERT_TRUE(engine->fileBegin(with({{"path", "p"}, {"size", 1}, {"sha256", crypto::sha256Hex("p")}})));
  const std::string other = "fedcba9876543210";
  // The new id opens a second session on the same project. The engine holds one session at a time,
  // so the first one's folder goes along with the part of "p" that was begun in it.
  auto again = engine->begin({{"syncId", other}, {"projectName", project}});
  ASSERT_TRUE(again);
  EXPECT_THAT(rootNames(), UnorderedElementsAre(project, ".ai-sync-" + other));
  // The file was begun and the offset is right, but its session is gone, so the id is refused
  // before the file is looked up.
  EXPECT_EQ(errorOf(engine->fileChunk(with({{"path", "p"}, {"offset", 0}, {"data", "cA=="}}))), syncNoSession);
}

// A link in the project is never followed, read or sent: the service removes one it can name
// with the begin's own list (itself, or a folder above it); one it could never name stays.
TEST_F(SyncSession, ALinkGoesWithTheRemovalThatNamesIt) {
  dir.write("outside/secret.txt", "secret");
  // Three ways to name the same link: its own path, that path with a backslash, and the folder
  // above it.
  for (const std::string removal : {"lib/passwd", "lib\\passwd", "lib"}) {
    // The round before ended in a commit that removed the link and may have removed "lib", so the
    // project is built again from nothing.
    fs::remove_all(folder());
    dir.write("projects/" + project + "/main.py", "print('old')\n");
    dir.write("projects/" + project + "/lib/util.py", "X = 1\n");
    fs::create_symlink(dir / "outside/secret.txt", folder() / "lib" / "passwd");
    fs::create_directories(folder() / "odd:folder");
    // The folder's name has a colon, which the path rule refuses, so the service can't ask for its
    // removal. This link must neither block the sync nor get lost in it, and its missing target
    // would make any attempt to follow it fail.
    fs::create_symlink("/nowhere/at/all", folder() / "odd:folder" / "kept");
    // Shows that the link does block without a removal, so the begin that follows passes because
    // of its list.
    ASSERT_EQ(errorOf(engine->manifest(project)), std::string(syncLinkRefused) + "：lib/passwd");

    auto begun = begin({{"remove", {removal}}});
    ASSERT_TRUE(begun) << removal << ": " << begun.error().message();
    const auto stage = dir / "projects" / (".ai-sync-" + syncId) / "stage";
    // symlink_status looks at the name itself. Plain exists would follow the link and, for one
    // whose target is missing, report nothing there although the link is.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage / "lib/passwd"))) << removal;
    auto done = engine->commit(with({{"manifestSha256", stageHash()}}));
    ASSERT_TRUE(done) << removal << ": " << done.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / "lib/passwd"))) << removal;
    // The two narrow removals take the link alone; removing "lib" takes util.py with it.
    EXPECT_EQ(fs::exists(folder() / "lib/util.py"), removal != "lib") << removal;
    ASSERT_TRUE(fs::is_symlink(folder() / "odd:folder" / "kept")) << removal;
    // The link is carried over as a link with its target text unchanged, not replaced by what it
    // points to.
    EXPECT_EQ(fs::read_symlink(folder() / "odd:folder" / "kept").string(), "/nowhere/at/all");
    EXPECT_TRUE(engine->manifest(project)) << removal;
    // The target lies outside the project and must come through unchanged: removing a link must
    // not reach what it points to.
    EXPECT_EQ(qv::testing::readFile(dir / "outside/secret.txt"), "secret");
  }
}

TEST_F(SyncSession, BegunFilesHoldNoDescriptors) {
  ASSERT_TRUE(begin());
  // Measured after begin, so that anything the session itself holds open is part of the baseline.
  const size_t before = openDescriptors();
  for (int i = 0; i < 500; ++i) {
    const std::string path = "many/f" + std::to_string(i);
    ASSERT_TRUE(engine->fileBegin(with({{"path", path}, {"size", 4}, {"sha256", crypto::sha256Hex("data")}})));
    // Two of four bytes, so each file stays begun and unfinished until the abort.
    ASSERT_TRUE(engine->fileChunk(with({{"path", path}, {"offset", 0}, {"data", crypto::base64Encode("da")}})));
  }
  // With 500 files in progress the count has not risen by one. If each begun file kept a
  // descriptor, a large project would run into the process limit.
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(names(dir / "projects" / (".ai-sync-" + syncId) / "incoming").size(), 500u);
  // The abort has to clear all 500 unfinished parts, together with the session folder.
  ASSERT_TRUE(engine->abort(with({})));
  EXPECT_THAT(rootNames(), ElementsAre(project));
}

TEST_F(SyncSession, AFailedSwapRestoresTheProjectAndKeepsTheStage) {
  ASSERT_TRUE(begin());
  ASSERT_TRUE(upload("main.py", "print('new')\n"));
  // The uploads don't go through the rename hook, so the count still stands at 0 when the commit
  // starts. Call 1 moves the project away, call 2 fails, and call 3 is the roll-back, which works.
  failRenames = {2};  // the stage into place
  auto failed = engine->commit(with({{"manifestSha256", stageHash()}}));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("rename"));
  expectUntouched(true, "failed swap");
  // The stage was not consumed by the failed attempt, so the client can commit again without
  // sending anything a second time.
  EXPECT_TRUE(engine->sessionOpen());
  failRenames.clear();
  auto done = engine->commit(with({{"manifestSha256", stageHash()}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(qv::testing::readFile(folder() / "main.py"), "print('new')\n");
  EXPECT_THAT(rootNames(), ElementsAre(project));
}

// A received file that could not be flushed to disk is never swapped in: the commit fails with
// the flush's error, the project stays as it was, and the file has to be received again (a
// second fsync after a failed one proves nothing).
TEST_F(SyncSession, AFileThatCannotBeFlushedIsNeverSwappedIn) {
  ASSERT_TRUE(begin());
  // Fails the flush by file name. The upload below still succeeds: a failed flush comes to light
  // at the session's commit and not at the file's own.
  failFlushes = {"main.py"};
  ASSERT_TRUE(upload("main.py", "print('new')\n"));
  ASSERT_TRUE(upload("lib/new.py", "N = 1\n"));
  // Taken before the failure, and still the right target afterwards, as it describes the tree the
  // client wants and not what happens to be staged.
  const std::string wanted = stageHash();
  auto failed = engine->commit(with({{"manifestSha256", wanted}}));
  EXPECT_THAT(errorOf(failed), ::testing::AllOf(::testing::HasSubstr("fsync"), ::testing::HasSubstr("main.py")));
  expectUntouched(true, "a failed flush");
  // The same hash no longer fits, because the file that failed to flush has been dropped from the
  // stage. If it were still there, this second commit would swap in data that may not be on the
  // disk.
  EXPECT_EQ(errorOf(engine->commit(with({{"manifestSha256", wanted}}))), syncManifestMismatch);
  failFlushes.clear();
  // Only main.py is sent again. lib/new.py is still staged, which the unchanged hash confirms.
  ASSERT_TRUE(upload("main.py", "print('new')\n"));
  auto done = engine->commit(with({{"manifestSha256", wanted}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(qv::testing::readFile(folder() / "main.py"), "print('new')\n");
  EXPECT_EQ(qv::testing::readFile(folder() / "lib/new.py"), "N = 1\n");
}

TEST_F(SyncSession, TheNextStartPutsAnInterruptedSwapRight) {
  ASSERT_TRUE(begin());
  ASSERT_TRUE(upload("main.py", "print('new')\n"));
  // With the roll-back failing as well, the project exists under its backup name alone, and the
  // live name is free.
  failRenames = {2, 3};  // the stage into place and the roll-back: as if the program died between
  ASSERT_FALSE(engine->commit(with({{"manifestSha256", stageHash()}})));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(fs::exists(dir / "projects" / (".ai-backup-" + syncId)));
  // The program ends without closing anything, and the first start cannot put the backup
  // back: the backup and its record stay for the next start, the staged files go.
  engine.reset();
  // The commit used calls 1 to 3, so the rename by which the new engine tries to put the backup
  // back is call 4.
  failRenames = {4};
  engine = make();
  const fs::path session = dir / "projects" / (".ai-sync-" + syncId);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_TRUE(fs::exists(dir / "projects" / (".ai-backup-" + syncId)));
  // This record has to outlive the failed recovery. Without it the following start would have a
  // backup and no name to return it to.
  EXPECT_EQ(qv::testing::readFile(session / "project"), project);
  EXPECT_FALSE(fs::exists(session / "stage"));
  EXPECT_FALSE(fs::exists(session / "incoming"));
  engine.reset();
  failRenames.clear();
  // A leftover session with neither a backup nor a project record. There is nothing to restore, so
  // the start just deletes it.
  dir.write("projects/.ai-sync-00000000000000000000/stage/left", "over");
  // This start is allowed its rename: the backup goes back under the project's name, and both
  // session folders are cleared away.
  engine = make();
  expectUntouched(false, "after the restart");

  // A backup whose swap had finished goes, and so does its session folder.
  fs::create_directories(dir / "projects" / ".ai-backup-aaaaaaaaaaaaaaaa");
  dir.write("projects/.ai-backup-aaaaaaaaaaaaaaaa/main.py", "older");
  dir.write("projects/.ai-sync-aaaaaaaaaaaaaaaa/project", project);
  engine = make();
  expectUntouched(false, "a finished swap");
}

// Tells whether two names are the same file, which is how the tests distinguish a linked file from
// a copy. It looks at a link itself, and gives 0 if the path can't be read.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Writes content over the file's bytes in place (no new file, no truncation) and puts its
// modification time back: only the change time and the bytes tell.
void rewriteInPlace(const fs::path& p, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  // The write must cover the file exactly. Shorter content would leave old bytes at the end, and
  // longer content would change the size and give the edit away.
  ASSERT_EQ(static_cast<size_t>(st.st_size), content.size());
  // Opened without O_TRUNC or O_CREAT, so the inode stays the same and other hard links to it see
  // the new bytes.
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  // The access and modification times can be set back, but the change time can't: the kernel moves
  // it forward on this very call.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// Waits until every file below folder last changed longer ago than the engine's settling time,
// so that their digests are kept.
bool settled(const fs::path& folder) {
  return qv::testing::eventually([&] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto ns = [](const struct timespec& t) { return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      struct stat st {};
      // A file that disappears during the walk counts as not settled yet, and the next attempt
      // looks again.
      if (::lstat(e.path().c_str(), &st) != 0) return false;
      // The change time has to be included, since rewriteInPlace puts the modification time back
      // and would make a fresh edit look old.
      const auto newest = std::max(ns(st.st_mtim), ns(st.st_ctim));
      // Waits for twice the engine's settling time, so that a file near the limit is clearly past
      // it when the engine looks.
      if (newest + 2 * std::chrono::nanoseconds(syncDigestSettle).count() > ns(now)) return false;
    }
    return true;
  }, 10s);
}

// Returns an empty text for a path the manifest lacks and for a folder, whose entry has no digest.
// Neither equals a real digest, so the comparison fails instead of throwing.
std::string digestIn(const Value& manifest, const std::string& path) {
  for (const auto& e : manifest["entries"])
    if (e["path"] == path) return e.value("sha256", "");
  return "";
}

// A file changed behind the engine's back is read again, however much of its stat looks as it
// did: the same size, the modification time put back, a new file of the same size and times
// renamed over it, a change right after a read.
TEST_F(SyncSession, AChangedFileIsNeverAnsweredWithItsOldDigest) {
  const fs::path main = folder() / "main.py";
  // Digests of files changed too recently are not kept. Without the wait the engine would read the
  // files each time, and a wrongly kept digest could not show up.
  ASSERT_TRUE(settled(folder()));
  auto first = engine->manifest(project);
  ASSERT_TRUE(first);
  ASSERT_EQ(digestIn(*first, "main.py"), crypto::sha256Hex("print('old')\n"));

  struct Case {
    const char* what;
    std::string content;  // the same size as what is there
    std::function<void(const std::string&)> change;
    // False leaves the file fresh from the row before, so the read and the next edit both fall
    // within the settling time, where even the timestamps may not tell the edits apart.
    bool settleFirst;
  };
  const std::vector<Case> cases = {
      {"rewritten in place, time put back", "print('OLD')\n", [&](const std::string& c) { rewriteInPlace(main, c); }, true},
      {"replaced by a file of the same size and times", "print('new')\n",
       [&](const std::string& c) {
         struct stat st {};
         ASSERT_EQ(::lstat(main.c_str(), &st), 0);
         const fs::path other = folder() / "main.tmp";
         dir.write("projects/" + project + "/main.tmp", c);
         // The new file gets the old one's times and has its size. What still differs is the inode
         // and the change time.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, main);
       },
       true},
      {"rewritten in place just after it was read", "print('nEw')\n",
       [&](const std::string& c) { rewriteInPlace(main, c); }, false},
  };
  for (const auto& c : cases) {
    if (c.settleFirst) {
      ASSERT_TRUE(settled(folder())) << c.what;
    }
    // This read gives the engine a digest to remember. Without it the changed file would be read
    // for the first time below, and the test would prove nothing.
    ASSERT_TRUE(engine->manifest(project)) << c.what;  // read, and kept where settled
    c.change(c.content);
    auto after = engine->manifest(project);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(digestIn(*after, "main.py"), crypto::sha256Hex(c.content)) << c.what;
  }

  // The stage: its unchanged files are the live ones, and a commit checks them as they are.
  ASSERT_TRUE(settled(folder()));
  ASSERT_TRUE(engine->manifest(project));
  ASSERT_TRUE(begin());
  const std::string wanted = stageHash();
  // The stage holds this file as a second name of the live one, so an edit in place changes both.
  // The service's hash was computed over "X = 1\n" and no longer describes the stage.
  rewriteInPlace(folder() / "lib/util.py", "X = 2\n");
  // The commit has to look at the stage afresh. With the digest remembered from before it would
  // accept the hash and swap in content the service has not agreed to.
  EXPECT_EQ(errorOf(engine->commit(with({{"manifestSha256", wanted}}))), syncManifestMismatch);
  // The refused commit leaves the local edit alone; it does not put the old content back.
  EXPECT_EQ(qv::testing::readFile(folder() / "lib/util.py"), "X = 2\n");
  EXPECT_TRUE(engine->sessionOpen());
}

// The workspace replaces a file by renaming a new one over it: the stage's name keeps the old
// content, as a copy would, and the commit brings the service's version back.
TEST_F(SyncSession, AWorkspaceSaveDuringASessionLeavesTheStageAsItWas) {
  ASSERT_TRUE(begin());
  const std::string wanted = stageHash();
  // Unlike the edit in place in the test before, this gives the live name a new inode. The stage
  // still points to the old one with "X = 1\n", so the hash taken above stays valid.
  ASSERT_TRUE(saveDeveloperFile((folder() / "lib/util.py").string(), "X = 'saved'\n", 0600));
  auto done = engine->commit(with({{"manifestSha256", wanted}}));
  ASSERT_TRUE(done) << done.error().message();
  // The text saved during the session is replaced: after a commit the project is the service's
  // version.
  EXPECT_EQ(qv::testing::readFile(folder() / "lib/util.py"), "X = 1\n");
  EXPECT_EQ(qv::testing::readFile(folder() / ".quorvix/environment.json"), "{\"environmentId\":\"e\"}\n");
}

// A sync that fills the disk gives its parts up, the one that met the full disk and every
// other, so the studio's other writes find room again; the files are begun afresh.
TEST(SyncOnAFullDisk, APartThatFillsTheDiskFreesEveryPartOfTheSession) {
  qv::testing::TempDir dir;
  fs::create_directories(dir / "disk");
  const std::string project = "ai_0123456789abcdef0123456789abcdef";
  const std::string id = "0123456789abcdef-0002";
  // A file system of 2 MiB. The body makes no test assertions of its own: it returns its findings
  // as JSON text, and they are checked after the run.
  auto run = qv::testing::onSmallDisk(dir / "disk", 2 << 20, [&]() -> std::string {
    const fs::path root = dir / "disk" / "projects";
    const fs::path incoming = root / (".ai-sync-" + id) / "incoming";
    fs::create_directories(root / project);
    // The early returns are plain words and not JSON, so the object check after the run fails and
    // prints them.
    if (!saveDeveloperFile(root / project / "main.py", "print(1)\n")) return "no main.py";
    auto dev = newDeveloperService(root.string(), "");
    // Default options: the system calls are the real ones here, and the failure comes from the
    // disk itself.
    aiSyncEngine engine(dev);
    auto with = [&](Value p) {
      p["syncId"] = id;
      return p;
    };
    Value r = Value::object();
    if (!engine.begin(with({{"projectName", project}}))) return "begin failed";
    const std::string small = "a small file";
    r["smallBegun"] = errorOf(engine.fileBegin(with({{"path", "small.txt"}, {"size", small.size()}, {"sha256", crypto::sha256Hex(small)}})));
    r["smallChunk"] = errorOf(engine.fileChunk(with({{"path", "small.txt"}, {"offset", 0}, {"data", crypto::base64Encode(small.substr(0, 4))}})));
    const std::string chunk(256 * 1024, 'z');
    // Announces 8 MiB, four times what the disk holds. The digest is a filler of the right form;
    // it is not compared, because the file doesn't get complete.
    r["bigBegun"] = errorOf(engine.fileBegin(with({{"path", "big.bin"}, {"size", 8 << 20}, {"sha256", std::string(64, '0')}})));
    std::int64_t offset = 0;
    std::string error;
    // 32 chunks of 256 KiB make the announced 8 MiB, so the loop can't go beyond the size. The
    // disk is full by the eighth chunk at the latest, since eight of them alone are 2 MiB.
    for (int i = 0; i < 32 && error.empty(); ++i) {
      auto c = engine.fileChunk(with({{"path", "big.bin"}, {"offset", offset}, {"data", crypto::base64Encode(chunk)}}));
      // The next offset is taken from the answer, so after the failure it still is the end of what
      // was accepted. The retry below is then refused for the missing file and not for a gap.
      if (c) offset = (*c)["offset"].get<std::int64_t>();
      else error = c.error().message();
    }
    r["full"] = error;
    // 99 stands for a missing folder. It keeps a deleted session from passing as one with no parts
    // left.
    r["parts"] = fs::exists(incoming) ? names(incoming).size() : 99;
    r["sessionOpen"] = engine.sessionOpen();
    r["bigAgain"] = errorOf(engine.fileChunk(with({{"path", "big.bin"}, {"offset", offset}, {"data", "eg=="}})));
    // The small file had no failure of its own; its part was given up together with the big one.
    r["smallAgain"] = errorOf(engine.fileChunk(with({{"path", "small.txt"}, {"offset", 4}, {"data", crypto::base64Encode(small.substr(4))}})));
    // 1 MiB, half of the disk. It fits only if the space taken by the big file's part has been
    // given back.
    auto other = saveDeveloperFile(root / "other.bin", std::string(1 << 20, 'o'));
    r["otherWrite"] = other ? "" : other.error().message();
    // Begun afresh, the small file goes through.
    auto begun = engine.fileBegin(with({{"path", "small.txt"}, {"size", small.size()}, {"sha256", crypto::sha256Hex(small)}}));
    // If the begin is refused, its error is carried on in the same type, so the report shows the
    // first thing that went wrong.
    auto sent = begun ? engine.fileChunk(with({{"path", "small.txt"}, {"offset", 0}, {"data", crypto::base64Encode(small)}}))
                      : Result<Value>(fail(begun.error()));
    r["resent"] = sent ? errorOf(engine.fileCommit(with({{"path", "small.txt"}}))) : sent.error().message();
    return r.dump();
  });
  // Where such a file system can't be mounted the test is skipped, not failed.
  if (!run.mounted) GTEST_SKIP() << "no small file system here: " << run.why;
  ASSERT_TRUE(run.finished) << run.why;
  // Parsing without exceptions: text that isn't JSON gives a value that is no object, and the next
  // line then shows the raw report.
  auto r = Value::parse(run.report, nullptr, false);
  ASSERT_TRUE(r.is_object()) << run.report;
  EXPECT_EQ(r["smallBegun"], "<ok>");
  EXPECT_EQ(r["smallChunk"], "<ok>");
  EXPECT_EQ(r["bigBegun"], "<ok>");
  EXPECT_THAT(r["full"].get<std::string>(), ::testing::StartsWith("磁盘空间不足: write ")) << run.report;
  EXPECT_EQ(r["parts"], 0) << run.report;
  // Running out of space costs the parts and not the session, which is why the small file could be
  // begun again without a new begin.
  EXPECT_EQ(r["sessionOpen"], true);
  EXPECT_EQ(r["bigAgain"], syncFileNotBegun);
  EXPECT_EQ(r["smallAgain"], syncFileNotBegun);
  EXPECT_EQ(r["otherWrite"], "") << run.report;
  EXPECT_EQ(r["resent"], "<ok>") << run.report;
}

// Unchanged files enter the stage as second names of the live ones; where the link is refused
// (another file system, a file the kernel will not link) they are copied, and a copy is
// flushed before the swap as received files are.
TEST_F(SyncSession, FilesThatCannotBeLinkedAreCopiedAndFlushed) {
  dir.write("projects/" + project + "/lib/more.py", "M = 1\n");
  dir.write("projects/" + project + "/.quorvix/dependencies.json", "{\"d\":1}\n");
  // Enough files that several threads stage them.
  for (int i = 0; i < 1500; ++i) dir.write("projects/" + project + "/many/m" + std::to_string(i), std::to_string(i));
  live = tree(folder());
  // The inodes are noted before the session. Afterwards an equal number shows that the file was
  // linked into the stage and moved with it, not copied.
  const ino_t linked = inodeOf(folder() / "lib/more.py");
  const ino_t carried = inodeOf(folder() / ".quorvix/dependencies.json");
  const ino_t linkedLast = inodeOf(folder() / "many/m1499");
  // Three different reasons for a refused link: another file system, a file that may not be
  // linked, and too many links. They cover synced files, a runtime file that is carried over, and
  // one of the many that threads stage.
  failLinks = {{"main.py", EXDEV}, {"util.py", EPERM}, {"environment.json", EMLINK}, {"m1400", EXDEV}};
  ASSERT_TRUE(begin());
  ASSERT_TRUE(upload("new.py", "N = 1\n"));
  auto done = engine->commit(with({{"manifestSha256", stageHash()}}));
  ASSERT_TRUE(done) << done.error().message();

  // The result must be the same whether a file was linked or copied. What is missing against the
  // old tree is the unsynced content a commit drops.
  auto want = live;
  want["new.py"] = "N = 1\n";
  want.erase(".git");
  want.erase(".git/HEAD");
  want.erase(".quorvix/other.json");
  EXPECT_EQ(tree(folder()), want);
  // These were linked: still the inodes from before the session.
  EXPECT_EQ(inodeOf(folder() / "lib/more.py"), linked);
  EXPECT_EQ(inodeOf(folder() / "many/m1499"), linkedLast);
  EXPECT_EQ(inodeOf(folder() / ".quorvix/dependencies.json"), carried);
  // The hook writes this set under the same lock.
  std::lock_guard lock(flushedMu);
  // New bytes were written for each of these, four as copies and one as an upload, so each must be
  // flushed before the old project is given up.
  for (const char* copied : {"main.py", "util.py", "environment.json", "new.py", "m1400"})
    EXPECT_TRUE(flushed.count(copied)) << copied;
  // A linked file has no new bytes to flush. Flushing them all would be wasted work in a project
  // with thousands of unchanged files.
  for (const char* notCopied : {"more.py", "dependencies.json", "m1", "m1499"}) EXPECT_FALSE(flushed.count(notCopied)) << notCopied;
  EXPECT_THAT(rootNames(), ElementsAre(project));
}

// Killed at each step of the swap, the next start finds the project whole, old or new, and
// nothing of the session beside it.
TEST_F(SyncSession, AKillAtEveryStepOfTheSwapLeavesTheProjectWhole) {
  // The rounds below delete and rebuild the project root, so no engine may be working in it.
  engine.reset();
  const auto old = tree(folder());
  const auto fresh = [&] {
    fs::remove_all(dir / "projects");
    fs::create_directories(dir / "projects");
    // The map is sorted, so a folder comes before what it contains. "<dir>" is the mark that
    // tree() writes for a folder.
    for (const auto& [rel, content] : old) {
      if (content == "<dir>") fs::create_directories(folder() / rel);
      else dir.write("projects/" + project + "/" + rel, content);
    }
  };
  // The one other outcome that is allowed: the new main.py, with the unsynced content dropped. A
  // mixture of the two trees is neither and fails.
  auto expected = old;
  expected["main.py"] = "print('new')\n";
  expected.erase(".git");
  expected.erase(".git/HEAD");
  expected.erase(".quorvix/other.json");
  auto steps = qv::testing::crashAtEveryStep(fresh, [&] {
    // The service and the engine are built within the crashing part, so each round runs a sync
    // from its start.
    dev = newDeveloperService((dir / "projects").string(), "");
    engine = make();
    if (!begin() || !upload("main.py", "print('new')\n") || !engine->commit(with({{"manifestSha256", stageHash()}})))
      ::_exit(3);
  }, [&](const std::string& step) {
    dev = newDeveloperService((dir / "projects").string(), "");
    engine = make();
    // Read after the new engine has been built, so this is the state after recovery and not what
    // the kill left.
    const auto now = tree(folder());
    EXPECT_TRUE(now == old || now == expected) << step;
    EXPECT_THAT(rootNames(), ElementsAre(project)) << step;
    // Closed again before the next round deletes the project root.
    engine.reset();
  });
  // The order of the swap, fixed by name: the project goes to its backup, the stage takes its
  // place, and the old project is then set aside. A step added, dropped or moved fails here, so
  // this list has to change together with the swap.
  EXPECT_THAT(steps, ElementsAre("ai-sync: project moved to backup", "ai-sync: stage in place",
                                 "ai-sync: previous project set aside"));
}

// ---------------------------------------------------------------- over the link

using Event = qv::testing::PairedLink::Event;

class SyncOverLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "projects");
    // The link is set up while the fixture is constructed, where no assertion can stop the test;
    // its error text is checked here instead.
    ASSERT_TRUE(link.error().empty()) << link.error();
  }
  void TearDown() override {
    // A test may leave its project running, even after a failed assertion, and the program must
    // not outlive the test.
    if (dev->status().running) (void)dev->stop();
  }
  fs::path project() const { return dir / "projects" / link.localName(); }
  // The stand-in's client brings the device to the master tree.
  Event sync(Event options = Event::object()) {
    options["cmd"] = "sync";
    options["root"] = (dir / "master").string();
    options["projectId"] = qv::testing::PairedLink::projectId;
    auto done = link.peer().command(options, 120s);
    return done ? *done : Event(nullptr);
  }
  std::vector<std::string> rootNames() {
    link.link().syncEngine->waitForRemovals();
    return names(dir / "projects");
  }
  // The master tree without what a sync leaves out, as the device must hold it.
  std::map<std::string, std::string> synced(const fs::path& folder) {
    auto all = tree(folder);
    std::erase_if(all, [](const auto& e) { return ignoredSyncPath(e.first); });
    return all;
  }

  // The order matters: dev and link are initialised from the members above them, and they are
  // destroyed before the folder they use.
  qv::testing::TempDir dir;
  std::shared_ptr<developerService> dev = newDeveloperService((dir / "projects").string(), "");
  qv::testing::PairedLink link{dir.path(), dev};
};

TEST_F(SyncOverLink, TheServiceClientBringsTheProjectToItsTreeTwice) {
  // A fixed seed, so that sizes and contents are the same in each run and a failure can be
  // repeated.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string path = "master/pkg" + std::to_string(i % 20) + "/sub" + std::to_string(i % 7) + "/m" +
                             std::to_string(i) + ".py";
    dir.write(path, std::string(random() % 700, static_cast<char>('a' + i % 26)) + "\n");
  }
  dir.write("master/empty.txt", "");
  // 307,217 bytes. In chunks of 64 KiB that is four full ones and a rest of 45,073, so both the
  // joining of chunks and a short last one are covered.
  std::string big(300 * 1024 + 17, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  dir.write("master/data/big.bin", big);
  // A folder and a file whose names need surrogate pairs in UTF-16, so both ends have to agree on
  // the manifest order as well as on the contents.
  dir.write("master/\xF0\x9F\x98\x80/\xF0\x90\x80\x80.py", "print('outside the BMP')\n");
  dir.write("master/a/b.py", "B = 1\n");
  fs::create_directories(dir / "master" / "empty-folder");
  dir.write("master/.git/HEAD", "never sent\n");
  ASSERT_FALSE(fs::exists(project()));

  auto first = sync({{"chunk", 64 * 1024}, {"window", 32}, {"backslash", {"a/b.py"}}});
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(first["error"].is_null()) << first.dump();
  // The device has no such project yet, and it reports the hash of the empty manifest.
  EXPECT_EQ(first["deviceManifestSha256"], crypto::sha256Hex(""));
  // 2000 modules plus empty.txt, big.bin, the file outside the BMP and a/b.py. The file under .git
  // is not sent, and the empty folder is no upload.
  EXPECT_EQ(first["uploaded"], 2004);
  EXPECT_EQ(first["commit"]["manifestSha256"], first["manifestSha256"]);
  EXPECT_EQ(first["commit"]["projectName"], link.localName());
  EXPECT_EQ(synced(project()), synced(dir / "master"));
  // Asks the device itself, over the link, so the match does not rest on the answer to the commit
  // alone.
  auto device = link.request("project.manifest");
  EXPECT_EQ(qv::testing::PairedLink::result(device)["manifestSha256"], first["manifestSha256"]);

  // What the device grew meanwhile: runtime files, caches, a repository.
  dir.write("projects/" + link.localName() + "/.quorvix/environment.json", "{\"environmentId\":\"x\"}\n");
  dir.write("projects/" + link.localName() + "/.quorvix/dependencies.json", "{}\n");
  dir.write("projects/" + link.localName() + "/.quorvix/lsp.json", "{}\n");
  dir.write("projects/" + link.localName() + "/pkg1/__pycache__/m.pyc", "x");
  dir.write("projects/" + link.localName() + "/old.pyc", "x");
  dir.write("projects/" + link.localName() + "/.DS_Store", "x");
  dir.write("projects/" + link.localName() + "/.git/config", "x");

  // Edits, a rename and deletions on the master.
  dir.write("master/pkg3/sub3/m3.py", "edited\n");
  fs::rename(dir / "master" / "pkg4", dir / "master" / "renamed4");
  fs::remove_all(dir / "master" / "pkg5");
  fs::remove(dir / "master" / "empty.txt");
  auto second = sync({{"chunk", 4096}});
  ASSERT_TRUE(second["error"].is_null()) << second.dump();
  // The edited file plus the 100 of pkg4 (2000 files over 20 packages), which are sent again
  // because a rename looks like new paths. The deletions upload nothing, and the unchanged files
  // are not sent again.
  EXPECT_EQ(second["uploaded"], 101);
  EXPECT_EQ(synced(project()), synced(dir / "master"));
  EXPECT_EQ(qv::testing::readFile(project() / ".quorvix/environment.json"), "{\"environmentId\":\"x\"}\n");
  EXPECT_EQ(qv::testing::readFile(project() / ".quorvix/dependencies.json"), "{}\n");
  // Of the runtime folder just environment.json and dependencies.json are carried over. Caches and
  // the device's repository go with the old project, since the stage leaves them out.
  for (std::string gone : {".quorvix/lsp.json", "pkg1/__pycache__", "old.pyc", ".DS_Store", ".git"})
    EXPECT_FALSE(fs::exists(project() / gone)) << gone;
  EXPECT_THAT(rootNames(), ElementsAre(link.localName()));
}

// Files the workspace or a run made under names the service's path rule refuses: the sync
// leaves them out of what it compares, keeps them through every swap, and the service can
// neither upload nor remove them.
TEST_F(SyncOverLink, NamesTheServiceCannotSendStayOutOfTheSyncAndSurviveIt) {
  dir.write("master/main.py", "print('v1')\n");
  dir.write("master/logs/keep.txt", "k\n");
  // The first sync creates the project on the device, so the odd files below are added to a folder
  // that is already in sync.
  ASSERT_TRUE(sync()["error"].is_null());
  const std::vector<std::string> odd = {"logs/run-2024-01-01T10:00:00.log", "aux.py", "what?.txt", "star*.py",
                                        "trail.", ".QUORVIX/state", "a:b/c.py", "bad\xff.txt",
                                        "out\\result.txt", "..\\up.py"};
  // Each file's content contains its own path, so a file that came back under another's name would
  // be noticed.
  for (const auto& path : odd) dir.write("projects/" + link.localName() + "/" + path, "local " + path);
  auto manifest = link.request("project.manifest");
  auto listed = qv::testing::PairedLink::result(manifest);
  ASSERT_TRUE(listed.is_object()) << manifest.dump();
  std::vector<std::string> paths;
  for (const auto& e : listed["entries"]) paths.push_back(e["path"]);
  // None of the ten odd files is listed, nor are the folders "a:b" and ".QUORVIX".
  EXPECT_THAT(paths, ElementsAre("logs", "logs/keep.txt", "main.py"));

  dir.write("master/main.py", "print('v2')\n");
  // "logs" is emptied and gets another file. The folder remains on the master, while its old
  // synced file has to go and the local log beside it has to stay.
  fs::remove_all(dir / "master" / "logs");
  dir.write("master/logs/other.txt", "o\n");
  // The second round starts from a project that has already been through a swap, so it shows that
  // the odd files were really carried into the new tree.
  for (int round = 0; round < 2; ++round) {
    auto done = sync();
    ASSERT_TRUE(done["error"].is_null()) << done.dump();
    EXPECT_EQ(qv::testing::readFile(project() / "main.py"), "print('v2')\n");
    EXPECT_FALSE(fs::exists(project() / "logs/keep.txt"));
    for (const auto& path : odd)
      EXPECT_EQ(qv::testing::readFile(project() / path), "local " + path) << path << " after sync " << round;
  }
  // The service's own path rule still holds for what it sends.
  auto removal = link.request("project.sync.begin", {{"syncId", "00000000000000000002"}, {"remove", {"aux.py"}}});
  EXPECT_EQ(qv::testing::PairedLink::failure(removal), syncPathOutside);
  auto begun = link.request("project.sync.begin", {{"syncId", "00000000000000000001"}});
  ASSERT_TRUE(qv::testing::PairedLink::result(begun).is_object()) << begun.dump();
  auto upload = link.request("project.file.begin", {{"syncId", "00000000000000000001"}, {"path", "aux.py"},
                                                    {"size", 1}, {"sha256", crypto::sha256Hex("x")}});
  EXPECT_EQ(qv::testing::PairedLink::failure(upload), syncPathOutside);
  // Neither the refused removal nor the refused upload touched the local file of that name.
  EXPECT_EQ(qv::testing::readFile(project() / "aux.py"), "local aux.py");
}

TEST_F(SyncOverLink, ForgedUploadsAndClaimsChangeNothing) {
  dir.write("master/main.py", "print('v1')\n");
  ASSERT_TRUE(sync()["error"].is_null());
  const auto before = tree(project());
  dir.write("master/main.py", "print('v2')\n");
  dir.write("master/new.py", "N = 1\n");

  struct Case {
    const char* what;
    Event options;
    std::string error;
  };
  // The last row is no error: the files are sent and the commit is left out, so the project must
  // stay as it was. It leaves its session open, which the next sync's begin replaces.
  const std::vector<Case> cases = {
      {"a wrong digest", {{"wrongDigest", {"new.py"}}}, syncDigestMismatch},
      {"a wrong manifest hash", {{"wrongManifest", true}}, syncManifestMismatch},
      {"no commit", {{"stopAfter", "files"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = sync(c.options);
    ASSERT_TRUE(r.is_object()) << c.what;
    // A null error is turned into an empty text, so that a sync without error can stand in the
    // same table.
    EXPECT_EQ(r["error"].is_null() ? "" : r["error"].get<std::string>(), c.error) << c.what;
    EXPECT_EQ(tree(project()), before) << c.what;
  }
  // Uppercase digests are fine, and a later sync goes through.
  auto r = sync({{"upperDigest", true}});
  ASSERT_TRUE(r["error"].is_null()) << r.dump();
  EXPECT_EQ(qv::testing::readFile(project() / "main.py"), "print('v2')\n");
}

TEST_F(SyncOverLink, TheLinkEndingClosesTheSession) {
  dir.write("master/main.py", "print('v1')\n");
  for (std::string end : {"close", "disconnect"}) {
    // The id is fixed so that the session's folder can be looked for by name. The sync stops
    // before the commit, which leaves the session open.
    auto r = sync({{"stopAfter", "files"}, {"syncId", "00112233445566778899"}});
    ASSERT_EQ(r.value("step", ""), "files") << r.dump();
    ASSERT_TRUE(link.link().syncEngine->sessionOpen());
    EXPECT_TRUE(fs::exists(dir / "projects" / ".ai-sync-00112233445566778899"));
    if (end == "close") {
      link.link().close();
      // The session is closed as the link's threads end, so they are waited for before looking.
      ASSERT_TRUE(link.link().waitThreads(30s));
      EXPECT_FALSE(link.link().syncEngine->sessionOpen()) << end;
      // Paired still: the stored token brings the link back.
      link.link().startConnection("", link.link().saved().resumeToken);
      // The second round needs a working link again, so the test waits until it is up.
      ASSERT_TRUE(qv::testing::eventually([&] { return link.link().status().connected; }, 30s));
    } else {
      link.link().disconnect();
      EXPECT_FALSE(link.link().syncEngine->sessionOpen()) << end;
    }
    // Empty, without even a project: nothing was committed in this test, and the session's folder
    // is gone.
    EXPECT_THAT(rootNames(), ElementsAre()) << end;
  }
}

// A link lost in the middle of a file: what was received of it goes at once, the session stays
// for the resumed link, and the file is sent again from its start.
TEST_F(SyncOverLink, ALostLinkDropsTheHalfReceivedFiles) {
  dir.write("master/main.py", "print('v1')\n");
  ASSERT_TRUE(sync()["error"].is_null());
  const std::string id = "00112233445566778899";
  const auto incoming = dir / "projects" / (".ai-sync-" + id) / "incoming";
  ASSERT_TRUE(qv::testing::PairedLink::result(link.request("project.sync.begin", {{"syncId", id}})).is_object());
  // 4096 bytes announced for each file and 1000 sent, so both are in the middle when the link
  // breaks.
  const std::string content(4096, 'q');
  for (std::string path : {"a.bin", "b.bin"}) {
    auto begun = link.request("project.file.begin",
                              {{"syncId", id}, {"path", path}, {"size", content.size()}, {"sha256", crypto::sha256Hex(content)}});
    ASSERT_TRUE(qv::testing::PairedLink::result(begun).is_object()) << begun.dump();
    auto chunk = link.request("project.file.chunk",
                              {{"syncId", id}, {"path", path}, {"offset", 0}, {"data", crypto::base64Encode(content.substr(0, 1000))}});
    ASSERT_TRUE(qv::testing::PairedLink::result(chunk).is_object()) << chunk.dump();
  }
  ASSERT_EQ(names(incoming).size(), 2u);

  ASSERT_TRUE(link.peer().command({{"cmd", "abort"}}));
  // The folder itself must still exist. Its disappearance would mean that the whole session was
  // dropped, which is not what a lost link should do.
  EXPECT_TRUE(qv::testing::eventually([&] { return fs::exists(incoming) && names(incoming).empty(); }, 30s))
      << names(incoming).size() << " parts kept";
  ASSERT_TRUE(qv::testing::eventually([&] { return link.link().status().connected; }, 30s));
  EXPECT_TRUE(link.link().syncEngine->sessionOpen());
  // 1000 is where the file stood before the break, so the offset is not the reason for the
  // refusal: the part is gone.
  auto later = link.request("project.file.chunk",
                            {{"syncId", id}, {"path", "a.bin"}, {"offset", 1000}, {"data", crypto::base64Encode(content.substr(1000))}});
  EXPECT_EQ(qv::testing::PairedLink::failure(later), syncFileNotBegun);
  auto again = link.request("project.file.begin",
                            {{"syncId", id}, {"path", "a.bin"}, {"size", content.size()}, {"sha256", crypto::sha256Hex(content)}});
  EXPECT_TRUE(qv::testing::PairedLink::result(again).is_object()) << again.dump();
}

TEST_F(SyncOverLink, ACommitWaitsUntilTheRunningProjectIsGone) {
  // Replaces the preparation of the Python runtime by a minimal environment that points to the
  // system's python3, and binds it to the project. The test then needs no download, while the run
  // itself is real.
  dev->ensureAIRuntime = [this](const Ctx&, const std::string& name, const pythonProgress&) -> Status {
    const std::string id(32, 'c');
    const auto folder = dir.path() / "python" / "environments" / id;
    fs::create_directories(folder / "venv" / "bin");
    // The error is collected and not looked at: if the hook is called again the link already
    // exists, which must not throw.
    std::error_code ec;
    fs::create_symlink("/usr/bin/python3", folder / "venv" / "bin" / "python3", ec);
    pythonEnvironment env{id, "Python 3", "3.11", (folder / "venv" / "bin" / "python3").string(), "2026-01-01T00:00:00Z"};
    if (auto st = writeJSONFile(folder / "environment.json", env.toJSON()); !st) return st;
    return dev->bindProjectEnvironment(name, id);
  };
  const std::string pidFile = (dir / "pid").string();
  dir.write("master/build.qv", "{}");
  // The path is written as a JSON string, which also quotes it for Python. The program reports its
  // process id and then sleeps for 300 seconds, long enough to be running when the next sync
  // commits.
  dir.write("master/main.py", "import os, time\nopen(" + json::write(Value(pidFile)) +
                                  ", 'w').write(str(os.getpid()))\nprint('up', flush=True)\ntime.sleep(300)\n");
  ASSERT_TRUE(sync()["error"].is_null());
  auto started = qv::testing::PairedLink::result(link.request("project.run"));
  ASSERT_TRUE(started.is_object());
  auto task = link.waitTask(started["taskId"], 60s);
  ASSERT_EQ(task.value("state", ""), "completed") << task.dump();
  EXPECT_EQ(task["result"], Event({{"completed", true}, {"running", true}}));
  // Opening the file creates it before the number is written, so its existence alone is not
  // enough; an empty file would make stoi throw.
  ASSERT_TRUE(qv::testing::eventually([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; }, 30s));
  const int pid = std::stoi(qv::testing::readFile(pidFile));

  dir.write("master/main.py", "print('replaced')\n");
  auto r = sync();
  ASSERT_TRUE(r["error"].is_null()) << r.dump();
  // Signal 0 delivers nothing and just tests whether the process exists. One that has exited but
  // was not waited for still counts as existing, so the program has to be ended and reaped by the
  // time the commit is answered.
  EXPECT_NE(::kill(pid, 0), 0) << "the answer came while the process still ran";
  EXPECT_FALSE(dev->status().running);
  EXPECT_EQ(qv::testing::readFile(project() / "main.py"), "print('replaced')\n");
}

}  // namespace
}  // namespace qv
