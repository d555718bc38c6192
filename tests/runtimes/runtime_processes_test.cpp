// Store-app processes on a runtime folder laid out by hand (the launcher copied from a real
// managed interpreter, the app's module written into its site-packages): start with the
// early-exit check, the monitor's events, status through app.pid, stop with the tree, clear.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/platform.h"
#include "runtimes/manager.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::RecordingWindow;
using qv::testing::TempDir;

const char* kPrologue = R"PY(import os, sys, time, subprocess
DATA = os.environ.get("QUORVIX_APP_DATA_DIR", "")
with open(os.path.join(DATA, "starts.log"), "a") as f:
    f.write("%d\n" % os.getpid())
print("app pid=%d cwd=%s data=%s" % (os.getpid(), os.getcwd(), DATA), flush=True)
)PY";

// A start check long enough for an interpreter to fail at import on a loaded machine; the
// check ends as soon as the child does, so the tests do not wait it out.
constexpr auto kChildEndsInside = 120s;

const char* kRunForever = "while True:\n    time.sleep(0.2)\n";

const char* kWithGrandchild = R"PY(child = subprocess.Popen([sys.executable, "-s", "-c", "import time\nwhile True: time.sleep(0.2)"])
with open(os.path.join(DATA, "grandchild.pid"), "w") as f:
    f.write(str(child.pid))
while True:
    time.sleep(0.2)
)PY";

const char* kQuitOnFile = R"PY(while not os.path.exists(os.path.join(DATA, "quit")):
    time.sleep(0.05)
sys.exit(0)
)PY";

const char* kCrashAtImport = "raise RuntimeError('boom at import 4711')\n";

const char* kLongLogThenExit = R"PY(sys.stdout.write("".join("line %05d\n" % i for i in range(1500)))
sys.stdout.flush()
sys.exit(3)
)PY";

class RuntimeProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    version_ = qv::testing::anyManagedVersion();
    if (version_.empty()) GTEST_SKIP() << "no managed CPython 3.10 to 3.13 can be had here";
    python_ = qv::testing::managedInterpreter(version_);
    runtimeDir_ = (tmp_ / "base/python_env").string();
    fs::create_directories(runtimeDir_);
    manager_ = makeManager();
  }

  void TearDown() override {
    if (manager_) {
      for (const auto& id : ids_) (void)manager_->stop(id);
    }
    manager_.reset();
  }

  std::unique_ptr<qv::runtimeManager> makeManager(std::chrono::milliseconds startupCheck = qv::appStartupCheck) {
    qv::runtimeManagerOptions o;
    o.startupCheck = startupCheck;
    auto m = qv::newRuntimeManager(data(), runtimeDir_, o);
    m->setWindowContext(window_);
    return m;
  }

  std::string data() const { return (tmp_ / "data").string(); }

  // A deployed runtime whose module's main runs body after the common prologue.
  void layRuntime(const std::string& id, const std::string& body) {
    ids_.insert(id);
    const std::string dir = manager_->appDir(id);
    fs::path interpreter = fs::path(python_).parent_path().parent_path();
    ASSERT_TRUE(qv::installLauncher(interpreter.string(), dir, dir)) << dir;
    const std::string module = "qvapp_" + id;
    fs::path pkg = fs::path(qv::platform::sitePackagesDir(dir, version_)) / module;
    fs::create_directories(pkg);
    std::ofstream(pkg / "__init__.py") << "";
    std::ofstream(pkg / "main.py") << kPrologue << body;
    qv::runtimeMetadata meta;
    meta.mode = qv::runtimeLayoutTag;
    meta.fileMd5 = "0123456789abcdef0123456789abcdef";
    meta.moduleName = module;
    meta.wheelName = module + "-1.0.0-py3-none-any.whl";
    meta.pythonVersion = version_;
    std::ofstream(fs::path(dir) / "runtime.json") << qv::json::write(meta.toJSON(), qv::json::Layout::indented(2));
  }

  std::string appData(const std::string& id) const { return manager_->appDataDir(id); }
  std::string pidFile(const std::string& id) const { return manager_->appDir(id) + "/app.pid"; }

  int startsRecorded(const std::string& id) const {
    std::ifstream in(fs::path(appData(id)) / "starts.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempDir tmp_;
  std::string version_, python_, runtimeDir_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::unique_ptr<qv::runtimeManager> manager_;
  std::set<std::string> ids_;
};

TEST_F(RuntimeProcesses, StartRunsTheModuleInItsDataFolderAndASecondStartChangesNothing) {
  layRuntime("101", kRunForever);
  // A log of an earlier run, readable by all, as older versions made it.
  const std::string oldLog = manager_->appDir("101") + "/last_run.log";
  { std::ofstream(oldLog) << "old run\n"; }
  ASSERT_EQ(::chmod(oldLog.c_str(), 0644), 0);
  auto pid = manager_->start(" 1.0/1 ");  // reduced to the safe id "101"
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(qv::testing::readFile(pidFile("101")), std::to_string(*pid));
  struct stat st{};
  ASSERT_EQ(::stat(pidFile("101").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // What the app prints is its user's alone.
  ASSERT_EQ(::stat(oldLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(appData("101")));

  auto status = manager_->status("101");
  EXPECT_TRUE(status.installed);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.pid, *pid);
  EXPECT_EQ(status.mode, qv::runtimeLayoutTag);
  EXPECT_EQ(status.errorLog, manager_->appDir("101") + "/last_run.log");

  // The start check does not wait for the app's first line.
  const std::string firstLine =
      "app pid=" + std::to_string(*pid) + " cwd=" + appData("101") + " data=" + appData("101") + "\n";
  std::string log;
  EXPECT_TRUE(qv::testing::eventually([&] {
    log = qv::testing::readFile(status.errorLog);
    return log.find(firstLine) != std::string::npos;
  }, 60s)) << log;

  auto started = window_->events(qv::appStatusEvent);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].arg, (nlohmann::json{{"id", "101"}, {"installed", true}, {"running", true}, {"pid", *pid},
                                            {"mode", qv::runtimeLayoutTag}, {"errorLog", status.errorLog}}));

  // Running already: the same pid, no new process, no event, the log not truncated.
  auto again = manager_->start("101");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *pid);
  EXPECT_EQ(startsRecorded("101"), 1);
  EXPECT_EQ(window_->events(qv::appStatusEvent).size(), 1u);
  EXPECT_EQ(qv::testing::readFile(status.errorLog), log);
}

TEST_F(RuntimeProcesses, TheAppsInterpreterSeesNoUserOrSystemPackages) {
  // A user site-packages that an unguarded interpreter would pick up.
  fs::path home = tmp_ / "home";
  fs::path userSite = home / (".local/lib/python" + version_ + "/site-packages");
  fs::create_directories(userSite);
  std::ofstream(userSite / "qvleak.py") << "LEAK = True\n";
  manager_.reset();
  qv::runtimeManagerOptions o;
  o.environ = [home] {
    auto env = qv::currentEnviron();
    env.push_back("HOME=" + home.string());
    env.push_back("PYTHONPATH=" + home.string());
    return env;
  };
  manager_ = qv::newRuntimeManager(data(), runtimeDir_, o);
  layRuntime("102", R"PY(
import importlib.util
print("leak=%s pip=%s ssl=%s" % (importlib.util.find_spec("qvleak") is not None,
      importlib.util.find_spec("pip") is not None, __import__("ssl").OPENSSL_VERSION != ""), flush=True)
print("paths=" + "|".join(sys.path), flush=True)
while True:
    time.sleep(0.2)
)PY");
  auto pid = manager_->start("102");
  ASSERT_TRUE(pid) << pid.error().message();
  // The start check does not wait for the app's first lines.
  std::string log;
  ASSERT_TRUE(qv::testing::eventually([&] {
    log = qv::testing::readFile(manager_->status("102").errorLog);
    return log.find("paths=") != std::string::npos && log.find('\n', log.find("paths=")) != std::string::npos;
  }, 60s)) << log;
  EXPECT_NE(log.find("leak=False pip=False ssl=True"), std::string::npos) << log;
  // Every entry is the interpreter's standard library or the runtime's own site-packages.
  auto at = log.find("paths=");
  ASSERT_NE(at, std::string::npos) << log;
  std::string paths = log.substr(at + 6, log.find('\n', at) - at - 6);
  const std::string interpreter = fs::path(python_).parent_path().parent_path().string();
  std::stringstream ss(paths);
  for (std::string entry; std::getline(ss, entry, '|');) {
    bool ours = entry.rfind(interpreter + "/lib/", 0) == 0 || entry.rfind(manager_->appDir("102") + "/lib/", 0) == 0;
    EXPECT_TRUE(ours) << entry;
    EXPECT_EQ(entry.find("site-packages") != std::string::npos, entry.rfind(manager_->appDir("102"), 0) == 0)
        << entry;
  }
}

TEST_F(RuntimeProcesses, AnAppThatFailsAtImportReportsTheEndOfItsTraceback) {
  manager_ = makeManager(kChildEndsInside);
  layRuntime("103", kCrashAtImport);
  const auto started = std::chrono::steady_clock::now();
  auto pid = manager_->start("103");
  ASSERT_FALSE(pid);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kChildEndsInside / 2) << "the check waited out its window";
  const std::string& message = pid.error().message();
  EXPECT_EQ(message.rfind("应用启动后立即退出:\n", 0), 0u) << message;
  EXPECT_NE(message.find("Traceback"), std::string::npos) << message;
  EXPECT_NE(message.find("RuntimeError: boom at import 4711"), std::string::npos) << message;

  ASSERT_TRUE(window_->waitFor([](auto& ev) {
    for (auto& e : ev) if (e.name == qv::appExitEvent) return true;
    return false;
  }, 10s));
  auto exits = window_->events(qv::appExitEvent);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].arg["id"], "103");
  EXPECT_EQ(exits[0].arg["error"], "exit status 1");
  EXPECT_EQ(exits[0].arg["status"]["running"], false);
  EXPECT_EQ(exits[0].arg["status"]["pid"], 0);
  EXPECT_FALSE(fs::exists(pidFile("103")));
}

TEST_F(RuntimeProcesses, OnlyTheLast6000BytesOfALongLogEnterTheStartFailure) {
  manager_ = makeManager(kChildEndsInside);
  layRuntime("104", kLongLogThenExit);
  auto pid = manager_->start("104");
  ASSERT_FALSE(pid);
  const std::string log = qv::testing::readFile(manager_->appDir("104") + "/last_run.log");
  ASSERT_GT(log.size(), 6000u);
  std::string tail = log.substr(log.size() - 6000);
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  EXPECT_EQ(pid.error().message(), "应用启动后立即退出:\n" + tail);
  EXPECT_EQ(qv::startupFailure((tmp_ / "missing.log").string()).message(), "应用启动后立即退出");
  ASSERT_TRUE(window_->waitFor([](auto& ev) {
    for (auto& e : ev) if (e.name == qv::appExitEvent) return e.arg["error"] == "exit status 3";
    return false;
  }, 10s));
}

TEST_F(RuntimeProcesses, StartFailsWithoutAReadableRecord) {
  ids_.insert("105");
  auto missing = manager_->start("105");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "应用尚未部署");
  for (const std::string& record : {std::string("{"), std::string("{\"moduleName\": \"\"}"),
                                    std::string("{\"moduleName\": 7}")}) {
    fs::create_directories(manager_->appDir("105"));
    std::ofstream(manager_->appDir("105") + "/runtime.json") << record;
    auto broken = manager_->start("105");
    ASSERT_FALSE(broken) << record;
    EXPECT_EQ(broken.error().message(), "应用运行信息损坏，请重新部署") << record;
  }
  EXPECT_TRUE(window_->events().empty());
}

TEST_F(RuntimeProcesses, AnAppEndingWithStatusZeroIsReportedAsStatus) {
  layRuntime("106", kQuitOnFile);
  auto pid = manager_->start("106");
  ASSERT_TRUE(pid) << pid.error().message();
  window_->clear();
  std::ofstream(fs::path(appData("106")) / "quit") << "";
  ASSERT_TRUE(window_->waitFor([](auto& ev) { return !ev.empty(); }, 10s));
  auto ev = window_->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, qv::appStatusEvent);
  EXPECT_EQ(ev[0].arg["running"], false);
  EXPECT_FALSE(fs::exists(pidFile("106")));
}

TEST_F(RuntimeProcesses, StalePidFilesReportNotRunningAndAreRemovedWithoutTouchingOthers) {
  layRuntime("107", kRunForever);
  // A process that is gone, one that runs another program, and a file that names no process.
  qv::SpawnOptions quick;
  quick.program = "/bin/true";
  auto gone = qv::Process::start(quick);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->wait(qv::Context::background()));
  qv::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto other = qv::Process::start(sleeper);
  ASSERT_TRUE(other);

  for (const std::string& text : {std::to_string(gone->pid()), std::to_string(other->pid()), std::string("x12"),
                                  std::string("-5"), std::string(" 0 ")}) {
    std::ofstream(pidFile("107")) << text;
    auto status = manager_->status("107");
    EXPECT_FALSE(status.running) << text;
    EXPECT_EQ(status.pid, 0) << text;
    EXPECT_FALSE(fs::exists(pidFile("107"))) << text;
  }
  std::ofstream(pidFile("107")) << other->pid();
  EXPECT_TRUE(manager_->stop("107"));
  EXPECT_TRUE(qv::testing::processAlive(other->pid()));
  EXPECT_TRUE(window_->events().empty());
  other->kill();
}

TEST_F(RuntimeProcesses, AStudioRestartFindsTheAppAndStopEndsItWithItsGrandchild) {
  layRuntime("108", kWithGrandchild);
  auto pid = manager_->start("108");
  ASSERT_TRUE(pid) << pid.error().message();
  const fs::path grandchildFile = fs::path(appData("108")) / "grandchild.pid";
  ASSERT_TRUE(qv::testing::eventually([&] { return !qv::testing::readFile(grandchildFile).empty(); }, 10s));
  const int grandchild = std::stoi(qv::testing::readFile(grandchildFile));

  manager_.reset();  // the studio ends: the app keeps running
  EXPECT_TRUE(qv::testing::processAlive(*pid));
  window_->clear();
  manager_ = makeManager();
  auto found = manager_->status("108");
  EXPECT_TRUE(found.running);
  EXPECT_EQ(found.pid, *pid);
  EXPECT_EQ(manager_->start("108").value_or(-1), *pid);

  auto began = std::chrono::steady_clock::now();
  auto stopped = manager_->stop("108");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, qv::appStopLimit);
  EXPECT_FALSE(qv::testing::processAlive(*pid));
  EXPECT_TRUE(qv::testing::eventually([&] { return !qv::testing::processAlive(grandchild); }, 2s));
  EXPECT_FALSE(fs::exists(pidFile("108")));
  auto ev = window_->events(qv::appStatusEvent);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].arg["running"], false);
  // Not running: success, no event.
  EXPECT_TRUE(manager_->stop("108"));
  EXPECT_EQ(window_->events().size(), 1u);
}

TEST_F(RuntimeProcesses, ConcurrentStartsOfOneAppStartOneProcess) {
  layRuntime("109", kRunForever);
  std::vector<std::thread> threads;
  std::vector<qv::Result<pid_t>> results(8, qv::fail("not run"));
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = manager_->start("109"); });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(results[0]) << results[0].error().message();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *results[0]);
  }
  // The start check does not wait for the app's first write; one start, and only one, comes.
  EXPECT_TRUE(qv::testing::eventually([&] { return startsRecorded("109") >= 1; }, 60s));
  EXPECT_EQ(startsRecorded("109"), 1);
  EXPECT_EQ(window_->events(qv::appStatusEvent).size(), 1u);
}

TEST_F(RuntimeProcesses, StatusPollsDuringStartsAndStopsNeverLoseALivePidFile) {
  layRuntime("110", kRunForever);
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) (void)manager_->status("110");
  });
  std::vector<pid_t> pids;
  for (int round = 0; round < 4; ++round) {
    // A stale file the poller keeps removing while the start writes the fresh one.
    std::ofstream(pidFile("110")) << "999999999";
    auto pid = manager_->start("110");
    ASSERT_TRUE(pid) << pid.error().message();
    pids.push_back(*pid);
    EXPECT_EQ(qv::testing::readFile(pidFile("110")), std::to_string(*pid)) << round;
    if (round > 0) {
      // The previous process's monitor has reported its end (each round: the start, the stop
      // and the monitor send one status each, and a stop is no abnormal exit); this one stays
      // registered.
      ASSERT_TRUE(window_->waitFor([&](auto& ev) {
        int statuses = 0;
        for (auto& e : ev) statuses += e.name == qv::appStatusEvent;
        return statuses == 3 * round + 1;
      }, 10s)) << [&] {
        std::string names;
        for (auto& e : window_->events()) names += e.name + " " + e.arg.dump() + "\n";
        return names;
      }();
      EXPECT_TRUE(window_->events(qv::appExitEvent).empty());
      auto st = manager_->status("110");
      EXPECT_TRUE(st.running);
      EXPECT_EQ(st.pid, *pid);
      EXPECT_EQ(qv::testing::readFile(pidFile("110")), std::to_string(*pid)) << round;
    }
    ASSERT_TRUE(manager_->stop("110"));
    EXPECT_FALSE(qv::testing::processAlive(*pid));
  }
  done = true;
  poller.join();
  EXPECT_EQ(std::set<pid_t>(pids.begin(), pids.end()).size(), pids.size());
}

TEST_F(RuntimeProcesses, ClearStopsTheAppAndRemovesOnlyItsRuntime) {
  layRuntime("111", kRunForever);
  auto pid = manager_->start("111");
  ASSERT_TRUE(pid) << pid.error().message();
  window_->clear();
  ASSERT_TRUE(manager_->clear("111"));
  EXPECT_FALSE(qv::testing::processAlive(*pid));
  EXPECT_FALSE(fs::exists(manager_->appDir("111")));
  EXPECT_TRUE(fs::is_directory(appData("111")));
  auto status = manager_->status("111");
  EXPECT_FALSE(status.installed);
  EXPECT_FALSE(status.running);
  auto ev = window_->events(qv::appStatusEvent);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().arg["installed"], false);
}

TEST(ProcessMatchesExecutable, ComparesTheRealPathExactly) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_TRUE(qv::processMatchesExecutable(::getpid(), self));
  EXPECT_FALSE(qv::processMatchesExecutable(::getpid(), "/bin/sleep"));
  EXPECT_FALSE(qv::processMatchesExecutable(0, self));
  EXPECT_FALSE(qv::processMatchesExecutable(-1, self));

  // A link to the program names the same file; a deleted program matches nothing.
  TempDir tmp;
  fs::create_symlink(self, tmp / "link");
  EXPECT_TRUE(qv::processMatchesExecutable(::getpid(), (tmp / "link").string()));
  fs::copy_file("/bin/sleep", tmp / "sleep");
  fs::permissions(tmp / "sleep", fs::perms(0755));
  qv::SpawnOptions o;
  o.program = (tmp / "sleep").string();
  o.args = {"60"};
  auto p = qv::Process::start(o);
  ASSERT_TRUE(p);
  EXPECT_TRUE(qv::processMatchesExecutable(p->pid(), (tmp / "sleep").string()));
  fs::remove(tmp / "sleep");
  std::ofstream(tmp / "sleep") << "";  // a new file at the same path
  EXPECT_FALSE(qv::processMatchesExecutable(p->pid(), (tmp / "sleep").string()));
  p->kill();
}

}  // namespace
