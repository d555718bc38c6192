// The studio's "elevate" helper mode with the pkexec stand-in first on PATH: the answer it
// gives the studio for each outcome of the prompt, and the installer it leaves running
// after the studio's side has gone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "common/python_child.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

namespace {

const std::string kStudio = QV_BINARY_DIR "/quorvix-studio";
const std::string kInstaller = QV_BINARY_DIR "/tools/installer_fixture";
const std::string kFakes = QV_SOURCE_DIR "/testing/elevation";

class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    installer = dir.path() / "QuorvixStudio-2034-installer.run";
    fs::copy_file(kInstaller, installer);
    fs::permissions(installer, fs::perms::owner_all);
  }
  void TearDown() override {
    // Whatever still runs ends with its stop file.
    std::ofstream(installer.string() + ".stop") << "";
  }

  struct Answer {
    std::string line;
    qv::ExitStatus status;
  };
  // Runs the helper as the studio does; its answer is the first line of its output.
  Answer elevate(const std::string& mode, const std::vector<std::string>& args, bool fakeOnPath = true,
                 const qv::EnvList& extraEnv = {}) {
    std::ofstream(dir.path() / "mode") << mode;
    qv::SpawnOptions spawn;
    spawn.program = kStudio;
    spawn.args = {"--quorvix-helper", "elevate"};
    spawn.args.insert(spawn.args.end(), args.begin(), args.end());
    auto env = qv::currentEnviron();
    const char* path = ::getenv("PATH");
    env.push_back("PATH=" + (fakeOnPath ? kFakes + ":" : std::string()) + (path ? path : "/usr/bin:/bin"));
    if (!fakeOnPath) env.back() = "PATH=" + dir.str();  // nothing named pkexec there
    env.push_back("QUORVIX_FAKE_PKEXEC=" + (dir.path() / "mode").string());
    env.push_back("QUORVIX_FAKE_PKEXEC_JOURNAL=" + (dir.path() / "journal").string());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    spawn.env = env;
    spawn.stdOut = qv::Redirect::pipe();
    auto helper = qv::Process::start(spawn);
    EXPECT_TRUE(helper) << helper.error().message();
    if (!helper) return {};
    auto ctx = qv::Context::withTimeout(qv::Context::background(), 60s);
    auto out = helper->readOutput(ctx);
    EXPECT_TRUE(out) << out.error().message();
    auto status = helper->wait(ctx);
    EXPECT_TRUE(status);
    std::string text = out ? out->out : "";
    return {text.substr(0, text.find('\n')), status ? *status : qv::ExitStatus{}};
  }

  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    std::ifstream in(installer.string() + ".record");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool waitForRecord(const std::string& line) const {
    for (int i = 0; i < 3000; ++i) {
      auto r = record();
      if (std::find(r.begin(), r.end(), line) != r.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string recorded(const std::string& key) const {
    for (const auto& l : record())
      if (l.rfind(key + " ", 0) == 0) return l.substr(key.size() + 1);
    return "";
  }

  TempDir dir;
  fs::path installer;
};

}  // namespace

TEST_F(Elevation, GrantedStartsTheInstallerUnderAHelperThatStays) {
  auto answer = elevate("grant", {installer.string()});
  EXPECT_EQ(answer.line, "started");
  EXPECT_TRUE(answer.status.success()) << answer.status.text();
  ASSERT_TRUE(waitForRecord("started"));

  // The installer's parent is the detached helper, not the process that asked, and that
  // helper lives on after the asking process has been reaped.
  int parent = std::stoi(recorded("ppid"));
  EXPECT_NE(parent, ::getpid());
  EXPECT_NE(parent, 1);
  EXPECT_TRUE(qv::testing::processAlive(parent));
  EXPECT_EQ(::getsid(parent), parent);  // a session of its own
  EXPECT_EQ(recorded("pkexec_uid"), std::to_string(::getuid()));
  EXPECT_EQ(recorded("folder"), dir.str());
  EXPECT_EQ(recorded("cwd"), "/root");

  std::ofstream(installer.string() + ".stop") << "";
  ASSERT_TRUE(waitForRecord("ended"));
  for (const auto& l : record()) EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("signal")));
  for (int i = 0; i < 500 && qv::testing::processAlive(parent); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(qv::testing::processAlive(parent));
}

TEST_F(Elevation, ReportsEveryOtherOutcome) {
  struct Case {
    const char* what;
    std::string mode;
    std::vector<std::string> args;
    bool fakeOnPath;
    std::string line;
  };
  const Case cases[] = {
      {"dismissed", "dismiss", {installer.string()}, true, "cancelled"},
      {"denied", "deny", {installer.string()}, true, "failed Error executing command as another user: Not authorized"},
      {"no pkexec", "grant", {installer.string()}, false, "failed pkexec: No such file or directory"},
      {"relative path", "grant", {"setup.run"}, true, "failed 提权助手参数无效"},
      {"no path", "grant", {}, true, "failed 提权助手参数无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = elevate(c.mode, c.args, c.fakeOnPath);
    EXPECT_EQ(answer.line, c.line);
  }
  EXPECT_THAT(record(), ::testing::IsEmpty());  // the installer never ran
}

TEST_F(Elevation, AnInstallerThatEndsIsAnsweredWhenItEnds) {
  // Stands in for the studio that a background child of the installer waits for.
  auto studio = qv::Process::start({.program = "/bin/sleep", .args = {"600"}});
  ASSERT_TRUE(studio) << studio.error().message();
  struct Case {
    const char* what;
    std::string mode;
    std::string line;
    std::string childNote;  // what the child left behind notes once let go; empty: none
  };
  const Case cases[] = {
      {"fails fast", "fail", "installer-failed 安装程序运行失败 (exit status 3): no space left for the new version", ""},
      {"leaves a child holding its output", "background", "started", "background ended"},
      {"leaves a child waiting for the studio", "wait-pid " + std::to_string(studio->pid()), "started", "waited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(installer.string() + ".record");
    fs::remove(installer.string() + ".stop");
    std::ofstream(installer.string() + ".mode") << c.mode;
    // However loaded the machine, these installers end within the helper's grace.
    auto answer = elevate("grant", {installer.string()}, true, {"QUORVIX_ELEVATE_GRACE_MS=30000"});
    EXPECT_EQ(answer.line, c.line);
    EXPECT_TRUE(answer.status.success()) << answer.status.text();
    EXPECT_TRUE(waitForRecord(c.mode == "fail" ? "failed" : "ended"));
    if (c.childNote.empty()) continue;
    // The answer came while the child still held the output; letting it go ends it.
    auto r = record();
    EXPECT_EQ(std::find(r.begin(), r.end(), c.childNote), r.end());
    if (c.mode == "background") std::ofstream(installer.string() + ".stop") << "";
    else {
      studio->terminateTree();
      (void)studio->wait(qv::Context::withTimeout(qv::Context::background(), 30s));
    }
    EXPECT_TRUE(waitForRecord(c.childNote));
  }
}
