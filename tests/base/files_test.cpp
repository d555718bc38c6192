/*
 * Runs the file helpers against real folders, links, FIFOs, devices and child processes, and
 * judges them by what is left on disk as well as by what they return. The save tests list the
 * folder after a success, a failure or a kill, because a save goes through a temporary file there
 * that must not outlive it. The reading tests cover JSON binding, whole reads with a limit, and
 * chunked reads that refuse links. Each test builds its own TempDir, so none depends on the files
 * of another.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using qv::testing::TempDir;

// Sorted, because directory iteration has no fixed order and the tests compare whole lists; a
// stray temporary file then shows as a difference.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The mask drops the file type and keeps the permission and special bits. A failed stat is
// reported as a test failure and gives 0, from the zeroed struct.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SaveDeveloperFile, CreatesFoldersAndReplacesTheFile) {
  TempDir tmp;
  fs::path target = tmp / "a/b/file.txt";
  ASSERT_TRUE(qv::saveDeveloperFile(target, "first version, longer"));
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
  EXPECT_EQ(modeOf(target), 0600u);
  // The new content is shorter than the old, so writing over the old bytes without truncating
  // would leave a tail of them.
  ASSERT_TRUE(qv::saveDeveloperFile(target, "second"));
  EXPECT_EQ(qv::testing::readFile(target), "second");
  EXPECT_EQ(names(tmp / "a/b"), std::vector<std::string>{"file.txt"});
}

// A write that runs out of room must leave the old file whole and no temporary file.
// Root ignores permissions, so the failure comes from a file-size limit in a child.
TEST(SaveDeveloperFile, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  TempDir tmp;
  fs::path target = tmp.write("state.json", "old content\n");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing past the size limit raises SIGXFSZ, which kills the process by default. With the
    // signal ignored the write fails with an error instead, and the save gets the chance to clean
    // up and report it.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    // 64 KiB against 1 MiB of content, so the file can be created and partly written before the
    // failure.
    lim.rlim_cur = lim.rlim_max = 64 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(10);
    auto st = qv::saveDeveloperFile(target, std::string(1 << 20, 'x'));
    // The outcome travels as an exit code, since a test failure recorded in the child would be
    // lost to the parent. _exit also skips the exit handlers and the buffered output that the
    // child inherited from the fork.
    if (st) _exit(0);
    // The error names the failing write.
    _exit(st.error().message().find("File too large") != std::string::npos ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: write succeeded; 2: other error; 10: setrlimit";
  EXPECT_EQ(qv::testing::readFile(target), "old content\n");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(SaveDeveloperFile, ParentThatIsAFileFailsCleanly) {
  TempDir tmp;
  tmp.write("blocker", "keep");
  auto st = qv::saveDeveloperFile(tmp / "blocker/inner/file.txt", "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("blocker"), std::string::npos) << st.error().message();
  EXPECT_EQ(qv::testing::readFile(tmp / "blocker"), "keep");
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"blocker"});
}

TEST(SaveDeveloperFile, RenameFailureRemovesTheTemporary) {
  TempDir tmp;
  tmp.write("target/inside.txt", "x");  // a non-empty folder cannot be renamed over
  auto st = qv::saveDeveloperFile(tmp / "target", "data");
  ASSERT_FALSE(st);
  // The message begins with the step that failed, which shows that the save had got as far as the
  // rename, with its temporary file already made.
  EXPECT_EQ(st.error().message().rfind("rename ", 0), 0u) << st.error().message();
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(names(tmp / "target"), std::vector<std::string>{"inside.txt"});
}

// Picks by prefix alone, which is wider than what a save counts as its own left-over, so it suits
// only folders without user files of that prefix.
std::vector<std::string> saveLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& n : names(dir))
    if (n.rfind(".quorvix-save-", 0) == 0) out.push_back(n);
  return out;
}

// Saves killed mid-way leave their temporary files; the next save (or removeStaleSaves at
// start) takes them away, but never one that a running save holds.
TEST(SaveDeveloperFile, LeftoversOfKilledSavesGoWithTheNextSave) {
  TempDir tmp;
  fs::path target = tmp / "studio_settings.json";
  const std::string content = R"({"pipSources":[{"url":"https://alice:pw@private.example/simple"}]})";
  int leftBehind = 0;
  // Where in a save the kill lands is up to timing, hence the many rounds. The number of files
  // left behind is only reported, never required to be above zero.
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // Saves without end until killed. The content is followed by 0 to 4095 spaces, so the size
      // changes from save to save while the start stays the same; the check after the rounds
      // relies on that start.
      for (int i = 0;; ++i) {
        (void)qv::saveDeveloperFile(target, content + std::string(static_cast<size_t>(i % 4096), ' '));
        // Tells the parent once, after 21 save calls (i from 0 to 20), so that the kill comes
        // while saves follow one another and not during startup.
        if (i == 20) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    // Waits for the child's byte. The parent has closed its own write end, so a child that died
    // early gives end of file and a failure here, not a hang.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once the child is reaped it can write nothing more and its file locks are gone, so the
    // listing is stable and later saves are free to take its files away.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    leftBehind += static_cast<int>(saveLeftovers(tmp.path()).size());
  }
  // Whatever the kills left, the file is whole and one save takes every left-over away.
  EXPECT_EQ(qv::testing::readFile(target).rfind(content, 0), 0u);
  ASSERT_TRUE(qv::saveDeveloperFile(target, content));
  EXPECT_TRUE(saveLeftovers(tmp.path()).empty()) << leftBehind << " left behind by the kills";

  // A temporary file that a running save holds (locked) stays; an unlocked one goes.
  tmp.write(".quorvix-save-111", "stale");
  fs::path held = tmp.write(".quorvix-save-222", "being written");
  // A flock belongs to the open file description, so a descriptor in this same process, even a
  // read-only one, can play the running save. Closing it releases the lock.
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  qv::removeStaleSaves(tmp.path());
  EXPECT_EQ(saveLeftovers(tmp.path()), std::vector<std::string>{".quorvix-save-222"});
  ::close(fd);
  qv::removeStaleSaves(tmp.path());
  EXPECT_TRUE(saveLeftovers(tmp.path()).empty());
}

// Only "<prefix><the digits a save writes>" is a left-over; anything else of that prefix is a
// user's file, and a save beside it leaves it be.
TEST(SaveDeveloperFile, FilesThatOnlyShareThePrefixStay) {
  TempDir tmp;
  // Each name misses the form in its own way: letters, a trailing letter, leading zeros, a sign, a
  // value one above the 32-bit maximum, a longer number, a suffix, and no digits at all.
  const std::vector<std::string> users = {
      ".quorvix-save-notes", ".quorvix-save-draft", ".quorvix-save-12a", ".quorvix-save-007",
      ".quorvix-save-+1", ".quorvix-save-4294967296", ".quorvix-save-12345678901", ".quorvix-save-1.bak",
      ".quorvix-save-"};
  // Includes both ends of the accepted range, 0 and 4294967295.
  const std::vector<std::string> ours = {".quorvix-save-0", ".quorvix-save-4294967295", ".quorvix-save-31337"};
  for (const auto& n : users) tmp.write(n, "mine: " + n);
  for (const auto& n : ours) tmp.write(n, "stale");
  ASSERT_TRUE(qv::saveDeveloperFile(tmp / "main.py", "print(1)\n"));
  for (const auto& n : users) EXPECT_EQ(qv::testing::readFile(tmp / n), "mine: " + n) << n;
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(tmp / n)) << n;
  EXPECT_EQ(qv::testing::readFile(tmp / "main.py"), "print(1)\n");

  // The save has removed these, so they are laid down again to show that the direct call draws the
  // same line.
  for (const auto& n : ours) tmp.write(n, "stale");
  qv::removeStaleSaves(tmp.path());
  for (const auto& n : users) EXPECT_TRUE(fs::exists(tmp / n)) << n;
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(tmp / n)) << n;
}

TEST(JsonFiles, WriteIsCompactWithOneNewline) {
  TempDir tmp;
  qv::json::Value v = qv::json::Value::object();
  v["environmentId"] = "<id>";
  v["list"] = qv::json::Value::array({1, 2});
  fs::path target = tmp / ".quorvix/environment.json";
  ASSERT_TRUE(qv::writeJSONFile(target, v));
  EXPECT_EQ(qv::testing::readFile(target), "{\"environmentId\":\"\\u003cid\\u003e\",\"list\":[1,2]}\n");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(tmp / ".quorvix"), 0700u);
  EXPECT_EQ(names(tmp / ".quorvix"), std::vector<std::string>{"environment.json"});

  auto back = qv::readJSONFile(target);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
}

TEST(JsonFiles, ReadMissingFileIsNotFound) {
  TempDir tmp;
  auto v = qv::readJSONFile(tmp / "missing.json");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(qv::ErrorKind::notFound)) << v.error().message();
  auto st = qv::readJSONFile(tmp / "missing.json", [](qv::json::Reader&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(qv::ErrorKind::notFound));
}

TEST(JsonFiles, ReadBindsAndReportsTheFirstMismatch) {
  TempDir tmp;
  tmp.write("config.json", R"({"Index_URL":"https://example.test/simple","timeout":"5"})");
  std::string url;
  int timeout = 30;
  // The wrong type of timeout is met first, yet the next field is still bound: url is filled, the
  // error names timeout, and the int keeps its 30. The file spells the key Index_URL, so the match
  // on index_url ignores case.
  auto st = qv::readJSONFile(tmp / "config.json", [&](qv::json::Reader& r) {
    r.field("timeout", timeout);
    r.field("index_url", url);
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("timeout"), std::string::npos) << st.error().message();
  EXPECT_EQ(url, "https://example.test/simple");
  EXPECT_EQ(timeout, 30);

  // The closing brace is missing. The binder must not run at all on text that does not parse, so
  // no target can be half filled.
  tmp.write("broken.json", R"({"index_url":"x")");
  bool bound = false;
  st = qv::readJSONFile(tmp / "broken.json", [&](qv::json::Reader&) { bound = true; });
  EXPECT_FALSE(st);
  EXPECT_FALSE(bound);
}

TEST(ReadFile, LimitAndErrors) {
  TempDir tmp;
  fs::path p = tmp.write("ten.bin", std::string("0123456789"));
  auto whole = qv::readFile(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
  // The limit is inclusive: ten bytes pass a limit of 10, while a limit of 9 gives an error and
  // not the first nine bytes.
  auto atLimit = qv::readFile(p, 10);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(*atLimit, "0123456789");
  EXPECT_FALSE(qv::readFile(p, 9));
  EXPECT_FALSE(qv::readFile(p, 0));
  EXPECT_TRUE(qv::readFile(tmp / "missing").error().is(qv::ErrorKind::notFound));
  EXPECT_FALSE(qv::readFile(tmp.path()));  // a folder
  // Neither read without end nor waited on.
  fs::path zero = tmp / "zero";
  fs::create_symlink("/dev/zero", zero);
  ASSERT_FALSE(qv::readFile(zero));
  EXPECT_NE(qv::readFile(zero).error().message().find("not a regular file"), std::string::npos);
  fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(qv::readFile(fifo));
  EXPECT_FALSE(qv::readJSONFile(fifo));

  // Longer than one read buffer.
  std::string big(200000, 'z');
  // One odd byte deep inside catches a buffer that is repeated or put in the wrong place, which
  // equal bytes would hide.
  big[123456] = 'q';
  fs::path bp = tmp.write("big.bin", big);
  auto got = qv::readFile(bp, big.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  EXPECT_FALSE(qv::readFile(bp, big.size() - 1));
}

// For paths other people can change: a link in the file's place is never followed, even to
// a regular file, and a FIFO is refused without waiting for a writer.
TEST(ReadOwnFileChunks, TakesOnlyTheRegularFileItself) {
  TempDir tmp;
  std::string big(150000, 'a');
  big.back() = 'b';
  fs::path p = tmp.write("own.txt", big);
  std::string got;
  size_t pieces = 0;
  auto taken = qv::readOwnFileChunks(p, [&](std::string_view chunk) -> qv::Status {
    got.append(chunk);
    ++pieces;
    return qv::ok();
  });
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(got, big);
  // More than one piece shows that the 150000 bytes were handed over in parts and not gathered
  // first.
  EXPECT_GT(pieces, 1u);

  // Shared by the refused paths: a chunk handed over before the error would already be a failure,
  // even if the call then returned one.
  auto never = [](std::string_view) -> qv::Status {
    ADD_FAILURE() << "a chunk was taken";
    return qv::ok();
  };
  fs::path link = tmp / "link.txt";
  fs::create_symlink(p, link);
  // The link leads to the very file that was just read, so only the link itself can be the reason
  // for the refusal.
  EXPECT_FALSE(qv::readOwnFileChunks(link, never));
  fs::path fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = qv::readOwnFileChunks(fifo, never);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not a regular file"), std::string::npos);
  EXPECT_FALSE(qv::readOwnFileChunks(tmp.path(), never));
  EXPECT_TRUE(qv::readOwnFileChunks(tmp / "missing", never).error().is(qv::ErrorKind::notFound));

  // The taker's error ends the reading and comes back as it is.
  auto stopped = qv::readOwnFileChunks(p, [](std::string_view) -> qv::Status { return qv::fail("enough"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
}

TEST(FileTests, ExistsFollowsLinksAndTellsFoldersApart) {
  TempDir tmp;
  fs::path file = tmp.write("file.txt", "x");
  fs::path dir = tmp / "dir";
  fs::create_directory(dir);
  fs::create_symlink(file, tmp / "link-file");
  fs::create_symlink(dir, tmp / "link-dir");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    bool file, dir;
  };
  // fileExists answers for whatever exists and is not a folder. Both tests follow links, so a link
  // gives the answer of its target and a dangling one counts as missing. A path below a regular
  // file and the empty path are plain false, not errors.
  const Case cases[] = {
      {file, true, false},
      {dir, false, true},
      {tmp / "link-file", true, false},
      {tmp / "link-dir", false, true},
      {tmp / "dangling", false, false},
      {tmp / "fifo", true, false},  // exists and is not a folder
      {tmp / "missing", false, false},
      {tmp / "file.txt/below", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::fileExists(c.path), c.file) << c.path;
    EXPECT_EQ(qv::dirExists(c.path), c.dir) << c.path;
  }
}

TEST(MakeDirs, CreatesAncestorsAndRefusesFilesInTheWay) {
  TempDir tmp;
  // The trailing slash must not count as one more folder, and the mode goes to the ancestors made
  // on the way as well as to the last folder.
  ASSERT_TRUE(qv::makeDirs(tmp / "x/y/z/", 0700));
  EXPECT_TRUE(qv::dirExists(tmp / "x/y/z"));
  EXPECT_EQ(modeOf(tmp / "x"), 0700u);
  EXPECT_EQ(modeOf(tmp / "x/y/z"), 0700u);
  // An existing folder is a success even when the mode asked for is not the one it has.
  EXPECT_TRUE(qv::makeDirs(tmp / "x/y", 0755));  // already there

  tmp.write("file", "x");
  // First the file stands where the last folder should be, then, below, where an ancestor should
  // be; both must fail and leave the file there.
  auto st = qv::makeDirs(tmp / "file", 0700);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Not a directory"), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(qv::makeDirs(tmp / "file/sub", 0700));
  EXPECT_TRUE(qv::fileExists(tmp / "file"));
}

// A full disk is said in the page's language, naming what was written; /dev/full answers
// every write as a full disk does.
TEST(WriteAll, AFullDiskIsWordedForTheUserWithThePath) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  // The bytes go to the descriptor; the path serves the message, which is why it can name a file
  // that was never opened here.
  auto st = qv::writeAll(fd, "some bytes", "/data/apps/1001/pip.log");
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "磁盘空间不足: write /data/apps/1001/pip.log");
}

}  // namespace
