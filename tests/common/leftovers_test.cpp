// What killed exports and first starts leave, and the start-up sweep that removes it while
// sparing whatever a live process still works on.
#include "common/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/android_support.h"
#include "support/log_capture.h"
#include "support/stopped_child.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/host_bundle.h"

namespace fs = std::filesystem;
using qv::testing::TempDir;

namespace {

const std::string leftoverProbe = std::string(QV_BINARY_DIR) + "/tools/leftover_probe";
const std::string hostProbe = std::string(QV_BINARY_DIR) + "/tools/host_bundle_probe";

// A copy of this process's environment without QUORVIX_HOME, so a value set on the developer's
// machine does not reach the child; extra goes at the end.
qv::EnvList environWith(const std::vector<std::string>& extra) {
  qv::EnvList env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("QUORVIX_HOME=")) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Neither a folder listing nor the sweep's result has an order the tests rely on, so both sides of
// a comparison are sorted.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The names in folder that contain part.
std::vector<std::string> named(const fs::path& folder, const std::string& part) {
  std::vector<std::string> out;
  // With the error code a missing folder gives an empty list instead of an exception. The match
  // looks at the last path component, but the full path is returned.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().string());
  return sorted(out);
}

// Gives each test its own temporary tree and the three places the sweep is pointed at. The helpers
// start a child, hold it at one stage of its work and hand it back; the test then decides whether
// it is killed before the sweep or still alive during it.
class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "tmp");
    fs::create_directories(exports);
    fs::create_directories(dir / "local");
    // The last of the three is named but not made here: it appears when a first start unpacks into
    // it or a test writes there.
    places = {(dir / "tmp").string(), exports.string(), (dir / "local/QuorvixApps").string()};
  }

  // A child stopped inside the export's work folder.
  qv::testing::StoppedChild exportWorking() {
    // The probe's first line is the path of the work folder it made, so the folder exists by the
    // time this returns and tests can use child->line as its path.
    auto child = qv::testing::startUntilFirstLine(leftoverProbe, {"work", places.tempDir});
    EXPECT_TRUE(child) << child.error().message();
    EXPECT_TRUE(fs::is_directory(child->line)) << child->line;
    return *std::move(child);
  }

  // A child stopped while it writes the exported file "<exports>/<name>": its payload is a
  // FIFO that this test holds open and never writes.
  qv::testing::StoppedChild exportWriting(const std::string& name) {
    std::string fifo = (dir / ("payload-" + name)).string();
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, which on Linux does not wait for a peer. As this side counts
    // as a writer, the child's read blocks instead of seeing the end of the file, and that holds
    // it in the middle of the export. O_CLOEXEC keeps the descriptor out of later children.
    fifos.push_back(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    auto program = dir.write("program", std::string(4096, 'p'));
    // Counted before the start, so a file left by an earlier call with the same name is not taken
    // for this child's.
    auto before = named(exports, name + ".building-");
    auto child = qv::testing::startUntilFirstLine(
        leftoverProbe, {"building", program.string(), fifo, (exports / name).string()});
    EXPECT_TRUE(child) << child.error().message();
    // The child's first line does not show that the unfinished file exists yet, so the folder is
    // polled until one more name appears.
    EXPECT_TRUE(qv::testing::eventually(
        [&] { return named(exports, name + ".building-").size() > before.size(); },
        std::chrono::seconds(60)));
    return *std::move(child);
  }

  // A first start of an exported program stopped after the first file it unpacked.
  qv::testing::StoppedChild firstStartUnpacking(const std::string& version) {
    // host.json comes first, so it is the file found on disk when the child stops, with the two
    // python_env files still to come. Its bundleId and bundleVersion decide the folder: version
    // "v1" unpacks to online-7/v1.extracting.
    std::string zip = dir.write("payload-" + version + ".zip",
                                qv::testing::makeZip({{.name = "host.json",
                                                       .data = R"({"formatVersion":1,"mode":"online",)"
                                                               R"("bundleId":"online-7","bundleVersion":")" +
                                                               version + R"(","appId":"7"})"},
                                                      {.name = "python_env/a", .data = "a"},
                                                      {.name = "python_env/b", .data = "b"}}))
                          .string();
    auto exe = qv::appendBundle(hostProbe, zip, (dir / ("host-" + version)).string(), "");
    EXPECT_TRUE(exe) << exe.error().message();
    // LOCALAPPDATA sends the unpacking into this test's tree, and QV_PROBE_STOP_UNPACKING makes
    // the probe halt part-way and report it in a line that starts with "unpacking ".
    auto child = qv::testing::startUntilFirstLine(
        *exe, {}, environWith({"LOCALAPPDATA=" + (dir / "local").string(), "QV_PROBE_STOP_UNPACKING=1"}));
    EXPECT_TRUE(child) << child.error().message();
    EXPECT_TRUE(child->line.starts_with("unpacking ")) << child->line;
    return *std::move(child);
  }
  // Where firstStartUnpacking(version) leaves its half-unpacked files.
  std::string extracting(const std::string& version) const {
    return (dir / "local/QuorvixApps/online-7" / (version + ".extracting")).string();
  }

  void TearDown() override {
    // The children are locals of a test's body, so they have left scope before this runs; closing
    // a FIFO sooner would let a waiting reader see its end and go on.
    for (int fd : fifos) ::close(fd);
  }

  // Declared ahead of exports, whose initializer uses it.
  TempDir dir;
  fs::path exports = dir / "base/exports";
  qv::leftoverPlaces places;
  std::vector<int> fifos;
};

// Two children at each of the three stages, one killed and one left alive, so a single sweep must
// tell them apart within the same folder.
TEST_F(Leftovers, KilledWritersLeaveWhatTheNextStartRemovesLiveOnesKeepTheirs) {
  auto killedWork = exportWorking();
  auto liveWork = exportWorking();
  auto killedFile = exportWriting("Killed App");
  auto liveFile = exportWriting("Live App");
  auto killedStart = firstStartUnpacking("v1");
  auto liveStart = firstStartUnpacking("v2");
  // The part after ".building-" differs from run to run, so the real names are read from the
  // folder while both files are there.
  const auto killedFiles = named(exports, "Killed App.building-");
  const auto liveFiles = named(exports, "Live App.building-");
  ASSERT_EQ(killedFiles.size(), 1u);
  ASSERT_EQ(liveFiles.size(), 1u);
  // Pointers, so that the loop acts on the children themselves and not on copies.
  for (auto* child : {&killedWork, &killedFile, &killedStart}) ASSERT_TRUE(qv::testing::killHard(child->process));
  // Killed: nothing of theirs was cleaned up.
  ASSERT_TRUE(fs::exists(killedWork.line + "/payload.zip"));
  ASSERT_TRUE(fs::exists(extracting("v1") + "/host.json"));

  qv::testing::LogCapture log;
  auto removed = qv::sweepLeftovers(places);
  // Exactly the three dead ones, which also rules out a live child's path in the result.
  EXPECT_EQ(sorted(removed), sorted({killedWork.line, killedFiles[0], extracting("v1")}));
  for (const auto& path : removed) {
    // symlink_status looks at the path itself, so even a dangling link left behind would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    EXPECT_EQ(log.count(path), 1u) << log.text();
  }
  EXPECT_TRUE(fs::exists(liveWork.line + "/payload.zip"));
  EXPECT_EQ(named(exports, ".building-"), liveFiles);
  EXPECT_TRUE(fs::exists(extracting("v2") + "/host.json"));
  // The lock files stay: removing one a process may be about to take would split the lock.
  EXPECT_TRUE(fs::exists(dir / "local/QuorvixApps/online-7/v1.lock"));

  // Once they too are killed, the next sweep takes theirs.
  for (auto* child : {&liveWork, &liveFile, &liveStart}) ASSERT_TRUE(qv::testing::killHard(child->process));
  // The same paths that were spared above go now, so what protected them was the running process
  // and not their names. The call after it finds nothing left to do.
  EXPECT_EQ(sorted(qv::sweepLeftovers(places)), sorted({liveWork.line, liveFiles[0], extracting("v2")}));
  EXPECT_TRUE(qv::sweepLeftovers(places).empty());
}

// Entries that resemble leftovers but differ in one respect, such as type, suffix length, owner or
// a missing lock file. They are made together, swept once, and each must still be there.
TEST_F(Leftovers, OnlyNamesOfOursOwnedByThisUserGo) {
  struct Case {
    std::string label;
    // Creates the entry and returns the path that has to survive.
    std::function<fs::path()> make;
  };
  // Lies outside the swept folders and is reached through links in two cases; a sweep that
  // followed a link would delete keep.txt, which is read back at the end.
  auto target = dir / "precious";
  fs::create_directories(target);
  dir.write("precious/keep.txt", "keep");
  const std::vector<Case> cases = {
      {"a link named like a work folder", [&] {
         fs::create_directory_symlink(target, dir / "tmp/quorvix-exe-export-AAAAAA");
         return dir / "tmp/quorvix-exe-export-AAAAAA";
       }},
      {"a file named like a work folder", [&] { return dir.write("tmp/quorvix-exe-export-BBBBBB", "x"); }},
      {"a work folder's name with a longer suffix", [&] {
         // Seven characters after the last dash, where the names beside it have six.
         fs::create_directories(dir / "tmp/quorvix-exe-export-CCCCCCC");
         return dir / "tmp/quorvix-exe-export-CCCCCCC";
       }},
      {"another program's folder", [&] {
         fs::create_directories(dir / "tmp/quorvix-open-DDDDDD");
         return dir / "tmp/quorvix-open-DDDDDD";
       }},
      {"an exported file", [&] { return dir.write("base/exports/My App", "exported"); }},
      {"a folder named like an unfinished file", [&] {
         fs::create_directories(dir / "exports/x.building-EEEEEE");
         return dir / "exports/x.building-EEEEEE";
       }},
      {"an exported app named like an unfinished file", [&] {
         // The name has the form of an unfinished file, six characters after ".building-", so the
         // name alone must not be enough; the executable mode marks it as a finished program.
         auto path = dir.write("base/exports/Tool.building-HHHHHH", "a finished program");
         fs::permissions(path, fs::perms(0755));
         return path;
       }},
      {"an unfinished file's name with a short suffix", [&] { return dir.write("base/exports/x.building-FFF", "x"); }},
      {"a user's file named like an unfinished one", [&] { return dir.write("base/exports/notes.building-abc12x", "notes"); }},
      {"a user's file with six digits and a leading zero", [&] { return dir.write("base/exports/n.building-012345", "n"); }},
      {"a half-unpacked bundle without its lock file", [&] {
         // No v.lock is written beside it. The returned path is the folder, not the file in it.
         return dir.write("local/QuorvixApps/online-8/v.extracting/a", "a").parent_path();
       }},
      {"an unpacked bundle", [&] {
         // Has its lock file, but the folder carries the plain version name and the .bundle-ready
         // marker of a complete unpacking.
         dir.write("local/QuorvixApps/online-9/v.lock", "");
         return dir.write("local/QuorvixApps/online-9/v/.bundle-ready", "v").parent_path();
       }},
      {"a bundle whose version ends like a half-unpacked one", [&] {
         // The version here is itself "v.extracting", so its own lock is v.extracting.lock. With
         // v.lock present as well, the folder also reads as a half-unpacked "v"; the .bundle-ready
         // marker is what shows it is complete.
         dir.write("local/QuorvixApps/online-11/v.lock", "");
         dir.write("local/QuorvixApps/online-11/v.extracting.lock", "");
         return dir.write("local/QuorvixApps/online-11/v.extracting/.bundle-ready", "v.extracting").parent_path();
       }},
      {"a link named like a half-unpacked bundle", [&] {
         // The lock file is there, so a missing lock cannot be the reason the link is spared.
         dir.write("local/QuorvixApps/online-10/w.lock", "");
         fs::create_directory_symlink(target, dir / "local/QuorvixApps/online-10/w.extracting");
         return dir / "local/QuorvixApps/online-10/w.extracting";
       }},
  };
  std::vector<std::pair<std::string, fs::path>> made;
  for (const auto& c : cases) made.emplace_back(c.label, c.make());
  // Giving a folder to another user needs privileges, so this case is added only in a run as root.
  if (::geteuid() == 0) {
    // Root can make what another user left; it is not ours to remove.
    fs::create_directories(dir / "tmp/quorvix-exe-export-GGGGGG");
    ASSERT_EQ(::chown((dir / "tmp/quorvix-exe-export-GGGGGG").c_str(), 65534, 65534), 0);
    made.emplace_back("another user's work folder", dir / "tmp/quorvix-exe-export-GGGGGG");
  }
  // One sweep over everything: it must report no removal, and the next line checks that nothing
  // went unreported either.
  EXPECT_TRUE(qv::sweepLeftovers(places).empty());
  for (const auto& [label, path] : made) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << label;
  EXPECT_EQ(qv::testing::readFile(target / "keep.txt"), "keep");
}

// The studio itself sweeps when it starts, beside its start-up, and says so in its log.
TEST_F(Leftovers, TheStudioSweepsAtItsStartAndLogsEachRemoval) {
  auto work = exportWorking();
  auto writing = exportWriting("App");
  auto unpacking = firstStartUnpacking("v1");
  // All three are dead before the studio starts, so its first sweep may take them.
  for (auto* child : {&work, &writing, &unpacking}) ASSERT_TRUE(qv::testing::killHard(child->process));
  // at(0) throws and fails the test if the unfinished file is not there.
  const std::vector<std::string> left = {work.line, named(exports, "App.building-").at(0), extracting("v1")};
  // A base folder is recognised by python_env/bin/python3; without this file QUORVIX_HOME would
  // not be accepted as the studio's base.
  fs::create_directories(dir / "base/python_env/bin");
  dir.write("base/python_env/bin/python3", "");
  qv::EnvList env;
  // Takes out the display, the user's own folders and all QUORVIX_ settings; the folders are set
  // again below to point into the test's tree.
  for (const auto& e : environWith({})) {
    std::string name = e.substr(0, e.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "HOME" && name != "TMPDIR" && !name.starts_with("XDG_") &&
        !name.starts_with("QUORVIX_") && name != "LOCALAPPDATA")
      env.push_back(e);
  }
  // TMPDIR, LOCALAPPDATA and QUORVIX_HOME lead to the same three folders as places, so the studio
  // works them out by itself. Port 0 lets the system pick a free one.
  for (const std::string& e : {"HOME=" + (dir / "home").string(), "XDG_CACHE_HOME=" + (dir / "cache").string(),
                               "XDG_CONFIG_HOME=" + (dir / "config").string(), "TMPDIR=" + places.tempDir,
                               "LOCALAPPDATA=" + (dir / "local").string(), "QUORVIX_HOME=" + (dir / "base").string(),
                               std::string("QUORVIX_SHELL=loopback"), std::string("QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:0")})
    env.push_back(e);
  qv::SpawnOptions o;
  o.program = std::string(QV_BINARY_DIR) + "/quorvix-studio";
  o.env = env;
  o.dir = dir.str();
  o.stdOut = qv::Redirect::file((dir / "studio.out").string());
  o.stdErr = qv::Redirect::toStdout();
  auto studio = qv::Process::start(o);
  ASSERT_TRUE(studio) << studio.error().message();
  auto log = [&] {
    // Reads whatever log files exist at the moment; before the studio has made the folder the text
    // is simply empty.
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "cache/QuorvixStudio/logs", ec)) text += qv::testing::readFile(e.path());
    return text;
  };
  // The sweep runs beside the start-up, so there is no moment to wait for: the check repeats until
  // every path is both gone and named in the log.
  bool swept = qv::testing::eventually(
      [&] {
        std::string text = log();
        for (const auto& path : left)
          if (fs::exists(fs::symlink_status(path)) || text.find("startup: removed ") == std::string::npos ||
              text.find(path) == std::string::npos)
            return false;
        return true;
      },
      std::chrono::seconds(60));
  // Stopped before the result is checked, so the logs are read after the studio was told to end
  // and a failure does not leave it running.
  studio->terminateTree();
  EXPECT_TRUE(swept) << log() << qv::testing::readFile(dir / "studio.out");
}

}  // namespace
