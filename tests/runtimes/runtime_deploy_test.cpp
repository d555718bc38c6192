// Store-app deployments with real pip against the package-index stand-in: the stages a user
// watches, the runtime folder they leave, currency, cancellation, index credentials, pip
// settings inherited through the environment, retries over indexes, and the switch with its
// roll-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/platform.h"
#include "runtimes/manager.h"
#include "support/package_index.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// The app's run log once it holds text: a start returns after its check, not after the app's
// first line, and a loaded machine may take a while to print it.
std::string runLogOnceItHas(const std::filesystem::path& file, const std::string& text) {
  std::string log;
  // The result of the wait is dropped on purpose: on a timeout the log as last read is still
  // returned, so the caller's own expectation fails and can print what the app did write.
  qv::testing::eventually(
      [&] {
        log = qv::testing::readFile(file);
        return log.find(text) != std::string::npos;
      },
      std::chrono::seconds(60));
  return log;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::PackageIndex;
using qv::testing::RecordingWindow;
using qv::testing::TempDir;
using Json = nlohmann::json;

// Permission bits only, of the file a link leads to. A missing file gives 0, which matches none of
// the modes the tests expect.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string appMain(const std::string& label, const std::string& dependency) {
  return "import os, sys, time\nimport " + dependency + ", quorvix\n" +
         "print('demo " + label + " dep=%s quorvix=%s' % (" + dependency +
         ".VERSION, quorvix.__version__), flush=True)\n"
         "while True:\n    time.sleep(0.2)\n";
}

// Each test gets its own temp folder, index and config, but no manager: deploy(), appDir() and
// recordedMd5() use manager_ directly, so a test must call manager() first. Tests that need
// another index rewrite the config before that call.
class RuntimeDeploy : public ::testing::Test {
 protected:
  // A skip or a failed assertion leaves SetUp at once, but TearDown still runs, so nothing there
  // may rely on what is set up here.
  void SetUp() override {
    version_ = qv::testing::anyManagedVersion();
    if (version_.empty()) GTEST_SKIP() << "no managed CPython 3.10 to 3.13 can be had here";
    // Two dependencies big enough for pip to report raw progress (over 512 KiB).
    for (std::string dep : {"qvdep", "qvdep2"}) {
      // Random bytes barely compress, so the wheel stays above pip's limit however it is packed:
      // 700 * 1024 is 716800 bytes against 524288.
      auto payload = qv::crypto::randomBytes(700 * 1024);
      ASSERT_TRUE(payload);
      qv::testing::WheelSpec spec;
      spec.distribution = dep;
      spec.files = {{dep + "/__init__.py", "VERSION = '1.0'\n"}, {dep + "/payload.bin", *payload}};
      spec.stored = true;
      ASSERT_FALSE(qv::testing::writeWheel((tmp_ / "index-wheels").string(), spec).empty());
    }
    PackageIndex::Options io;
    io.wheelDirs = {(tmp_ / "index-wheels").string()};
    index_ = std::make_unique<PackageIndex>(io);
    ASSERT_TRUE(index_->started()) << index_->error();
    // The index has to be up before its URL goes into the config.
    writeConfig(index_->simpleURL(), {});
    makeHostileHome();
  }

  // The demo app loops until it is stopped, so a test that left it running would leave a process
  // behind. The result is ignored because many tests have nothing running here. manager_ is null
  // if SetUp skipped.
  void TearDown() override {
    if (manager_) (void)manager_->stop("42");
    manager_.reset();
  }

  // Replaces the whole config file. The stream is a temporary, so it is closed and the text
  // written out by the end of that statement, before a manager is made that could read it.
  void writeConfig(const std::string& primary, const std::vector<std::string>& fallbacks) {
    fs::create_directories(tmp_ / "base/python_env");
    Json config = {{"app_id", "42"}, {"index_url", primary}, {"fallback_index_urls", fallbacks},
                   {"python_install_mirror", ""}, {"timeout", 30}};
    std::ofstream(tmp_ / "base/python_env/config.json") << config.dump();
  }

  // pip settings in the studio's own environment that would each break or redirect an
  // install if they reached pip, and a user site-packages the app must not see. The home is
  // the test's own, so no pip.conf of this machine's user applies.
  void makeHostileHome() {
    fs::path home = tmp_ / "home";
    // Two settings that would each end an install: an index on a loopback port where no package
    // index answers, and a ban on indexes altogether.
    const std::string dead = "[global]\nindex-url = http://127.0.0.1:9/simple\nno-index = true\n";
    fs::create_directories(home);
    std::ofstream(home / "hostile.conf") << dead;
    fs::path userSite = home / (".local/lib/python" + version_ + "/site-packages");
    fs::create_directories(userSite);
    // A marker module in the user site-packages of exactly the version under test. The first
    // deployment test asks the app's interpreter whether it can find it.
    std::ofstream(userSite / "qvleak.py") << "LEAK = True\n";
    // The uv substitute finds the local CPython builds under PYENV_ROOT, which would
    // otherwise follow HOME.
    const std::string pyenvRoot =
        fs::path(qv::testing::pyenvPython(version_)).parent_path().parent_path().parent_path().parent_path().string();
    // pyenv keeps an interpreter at root/versions/name/bin/python, so the four parent steps above
    // lead from the file to the root. These entries go to the manager through options(), and once
    // more to the interpreter probe in the first test.
    hostileEnv_ = {"PYENV_ROOT=" + pyenvRoot, "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                   "PIP_CONFIG_FILE=" + (home / "hostile.conf").string(), "PIP_INDEX_URL=http://127.0.0.1:9/simple",
                   "PIP_NO_INDEX=1", "PIP_FIND_LINKS=" + (home / "nowhere").string(),
                   "PIP_TARGET=" + (home / "pip-target").string()};
  }

  // With ownInstaller the managedPython hook stays unset and the manager prepares CPython by
  // itself, which is what the first test watches. Otherwise the tests share one prepared
  // interpreter.
  qv::runtimeManagerOptions options(bool ownInstaller = false) {
    qv::runtimeManagerOptions o;
    auto extra = hostileEnv_;
    // The lambda holds its own copy of the hostile entries, so it does not depend on the fixture.
    // They are appended after the real environment: a name set in both appears twice, the hostile
    // value last.
    o.environ = [extra] {
      auto env = qv::currentEnviron();
      env.insert(env.end(), extra.begin(), extra.end());
      return env;
    };
    if (!ownInstaller) o.managedPython = qv::testing::sharedManagedPython;
    // Every line of pip becomes an event, for the checks of what the events say.
    o.progressInterval = std::chrono::milliseconds(0);
    return o;
  }

  // Replaces the manager of an earlier call; the new one is built before the old one is destroyed.
  // Both work on the same data folder, so what was deployed before stays visible. The window is
  // shared as well, and its events pile up until a test clears them.
  qv::runtimeManager& manager(qv::runtimeManagerOptions o) {
    manager_ = qv::newRuntimeManager((tmp_ / "data").string(), (tmp_ / "base/python_env").string(), std::move(o));
    manager_->setWindowContext(window_);
    return *manager_;
  }
  qv::runtimeManager& manager() { return manager(options()); }

  struct AppWheel {
    std::string path, md5;
  };
  // Wheels go into one folder per version, so the wheels of two versions do not overwrite each
  // other. The dependency is declared in the wheel, which makes pip fetch it from the index.
  // topLevel lets a test name an entry module that the wheel does not contain. An unreadable wheel
  // gives an empty MD5.
  AppWheel appWheel(const std::string& version, const std::string& dependency = "qvdep",
                    const std::string& topLevel = {}) {
    qv::testing::WheelSpec spec;
    spec.distribution = "qv_demo_app";
    spec.version = version;
    spec.files = {{"qv_demo_app/__init__.py", ""}, {"qv_demo_app/main.py", appMain(version, dependency)}};
    spec.requires_ = {dependency};
    spec.topLevel = topLevel;
    AppWheel w;
    w.path = qv::testing::writeWheel((tmp_ / ("app-wheels-" + version)).string(), spec);
    w.md5 = qv::crypto::md5FileHex(w.path).value_or("");
    return w;
  }

  // As the StartApp road runs it: one deployment from begin to finish.
  qv::Status deploy(const AppWheel& w, const std::string& pythonVersion) {
    auto task = manager_->beginDeployment("42");
    if (!task) return qv::fail(task.error());
    auto st = manager_->deployWithContext((*task)->context(), *task, "42", w.path, w.md5, pythonVersion, "");
    // Also reached when the deployment failed: as long as a task is registered, the next
    // beginDeployment for the same app is refused.
    manager_->finishDeployment("42", *task);
    return st;
  }

  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (auto& e : window_->events(qv::deployProgressEvent)) out.push_back(e.arg);
    return out;
  }
  // Only neighbouring repeats are folded, so a stage that comes back is listed again: prepare,
  // python, python, prepare becomes prepare, python, prepare.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (auto& e : progress())
      if (out.empty() || out.back() != e["stage"]) out.push_back(e["stage"]);
    return out;
  }

  std::string appDir() const { return manager_->appDir("42"); }
  // An empty string stands for a runtime without readable metadata.
  std::string recordedMd5() const {
    auto meta = qv::readRuntimeMetadata(appDir());
    return meta ? meta->fileMd5 : std::string();
  }
  // Hidden siblings such as .42.installing and .42.previous are listed too, so a result of just
  // "42" proves that neither staging nor backup was left. With the error code overload a missing
  // apps folder gives an empty set instead of an exception; tests that must tell missing from
  // empty ask fs::exists.
  std::set<std::string> appsEntries() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(tmp_ / "data/apps", ec)) out.insert(e.path().filename().string());
    return out;
  }

  // Members are destroyed in reverse order, so the temp folder goes last, after the manager and
  // the index that work in it.
  TempDir tmp_;
  std::string version_;
  std::unique_ptr<PackageIndex> index_;
  std::vector<std::string> hostileEnv_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::unique_ptr<qv::runtimeManager> manager_;
};

TEST_F(RuntimeDeploy, AFirstDeploymentShowsItsStagesAndLeavesAPrivateRuntime) {
  // The manager's own environment manager: uv unpacked and CPython installed on the way.
  manager(options(true));
  auto w = appWheel("1.0.0");
  auto st = deploy(w, version_);
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(stages(), (std::vector<std::string>{"analyze", "prepare", "python", "prepare", "install", "metadata",
                                                "validate", "switch", "complete"}));
  auto ev = progress();
  std::vector<std::pair<std::string, int>> fixed;
  bool rawProgress = false;
  // Sorts the events into three kinds: install, whose percent depends on pip's output and is only
  // held to a range; python, checked by itself below; and the rest, whose stage and percent are
  // fixed.
  for (auto& e : ev) {
    EXPECT_EQ(e["id"], "42");
    const std::string stage = e["stage"];
    const int percent = e["percent"];
    if (stage == "install") {
      EXPECT_GE(percent, 28);
      EXPECT_LE(percent, 78);
      rawProgress |= e.value("detail", "").rfind("Progress ", 0) == 0;
    } else if (stage != "python") {
      fixed.emplace_back(stage, percent);
    } else {
      EXPECT_EQ(e["detail"], "应用将使用 Python " + version_);
    }
  }
  EXPECT_TRUE(rawProgress) << "pip reported no raw download progress";
  EXPECT_EQ(fixed, (std::vector<std::pair<std::string, int>>{{"analyze", 5}, {"prepare", 12}, {"prepare", 20},
                                                             {"metadata", 80}, {"validate", 86}, {"switch", 92},
                                                             {"complete", 100}}));
  std::vector<Json> python;
  for (auto& e : ev)
    if (e["stage"] == "python") python.push_back(e);
  // Taken together with the stage order, the percent does not only rise: prepare 12 is followed by
  // python 8 and 14, then prepare 20.
  ASSERT_EQ(python.size(), 2u);
  EXPECT_EQ(python[0]["message"], "下载 Python 环境管理器");
  EXPECT_EQ(python[0]["percent"], 8);
  EXPECT_EQ(python[1]["message"], "正在准备 Python " + version_ + " 运行时");
  EXPECT_EQ(python[1]["percent"], 14);
  EXPECT_EQ(ev.back(), (Json{{"id", "42"}, {"stage", "complete"}, {"percent", 100}, {"message", "环境部署完成"},
                             {"detail", "应用环境已校验并切换成功"}}));

  // The folder: only the final runtime is left, with its files and modes.
  EXPECT_EQ(appsEntries(), std::set<std::string>{"42"});
  const fs::path dir = appDir();
  EXPECT_EQ(modeOf(dir / "runtime.json"), 0600u);
  EXPECT_EQ(modeOf(dir / "pip.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "install.log"), 0600u);
  EXPECT_EQ(modeOf(dir / "bin/python3"), 0755u);
  // symlink_status does not follow links, so this fails if the launcher is a link to the shared
  // interpreter and not a copy of it.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "bin/python3")));
  auto meta = qv::json::parse(qv::testing::readFile(dir / "runtime.json"));
  ASSERT_TRUE(meta);
  // Parsing and writing again must give the same bytes, which pins the file's layout to an indent
  // of two.
  EXPECT_EQ(qv::json::write(*meta, qv::json::Layout::indented(2)), qv::testing::readFile(dir / "runtime.json"));
  // Json sorts its keys, so it cannot show the order in the file. The order is checked on meta,
  // which keeps it, and the values after that on a Json copy.
  std::vector<std::string> keys;
  for (auto it = meta->begin(); it != meta->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "fileMd5", "moduleName", "wheelName", "pythonVersion", "pythonPath"}));
  EXPECT_EQ(Json::parse(meta->dump()),
            (Json{{"mode", qv::runtimeLayoutTag}, {"fileMd5", w.md5}, {"moduleName", "qv_demo_app"},
                  {"wheelName", fs::path(w.path).filename().string()}, {"pythonVersion", version_},
                  {"pythonPath", "bin/python3"}}));
  if (version_ != "3.10") {
    EXPECT_EQ(modeOf(dir / "bin/python3._pth"), 0644u);
    // The interpreter's own library lines come first and look like ../../../name/lib/python3.x,
    // which this search does not match. It lands on the app's site-packages line, and comparing
    // from there to the end shows that nothing follows "import site".
    const std::string pth = qv::testing::readFile(dir / "bin/python3._pth");
    EXPECT_EQ(pth.substr(pth.find("../lib/python")),
              "../lib/python" + version_ + "/site-packages\nimport site\n");
    EXPECT_NE(pth.find("/lib/python" + version_ + "/lib-dynload\n"), std::string::npos) << pth;
    EXPECT_EQ(pth.find(tmp_.str()), std::string::npos) << "absolute paths in " << pth;
  }
  EXPECT_NE(qv::testing::readFile(dir / "install.log").find("--- dependency install attempt 1/1"), std::string::npos);
  // The inherited pip settings changed nothing: the packages came from the index.
  EXPECT_GT(index_->requests("/simple/qvdep/"), 0);

  // It runs, with its own packages only.
  auto pid = manager_->start("42");
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string log = runLogOnceItHas(dir / "last_run.log", "demo 1.0.0 dep=1.0 quorvix=1.3.36");
  EXPECT_NE(log.find("demo 1.0.0 dep=1.0 quorvix=1.3.36"), std::string::npos) << log;
  // Asks the deployed interpreter directly which of three modules it can find, with the hostile
  // HOME in its environment. qvleak would come from the user site-packages, and pip must not be
  // part of the runtime. qvdep has to be found, or an interpreter that sees no packages would pass
  // as well.
  qv::SpawnOptions probe;
  probe.program = (dir / "bin/python3").string();
  probe.args = {"-c", "import importlib.util as u; print([m for m in ('qvleak', 'pip', 'qvdep') if u.find_spec(m)])"};
  auto env = qv::cleanPythonEnv(qv::currentEnviron());
  env.insert(env.end(), hostileEnv_.begin(), hostileEnv_.end());
  probe.env = env;
  probe.stdErr = qv::Redirect::toStdout();
  auto seen = qv::run(qv::Context::background(), probe);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->out, "['qvdep']\n");

  // The same record again: current (letter case of the MD5 aside), nothing but "ready".
  std::string upper = w.md5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(manager_->deploymentCurrent("42", upper, version_, ""));
  // An empty version asks for nothing in particular, and blanks around the MD5 are ignored.
  EXPECT_TRUE(manager_->deploymentCurrent("42", " " + w.md5 + " ", "", ""));
  // Picks a version that surely differs from the deployed one: 3.12 if that is 3.13, otherwise
  // 3.13.
  EXPECT_FALSE(manager_->deploymentCurrent("42", w.md5, version_ == "3.13" ? "3.12" : "3.13", ""));
  EXPECT_FALSE(manager_->deploymentCurrent("42", "", version_, ""));
  window_->clear();
  // The app started above is still running here. A deployment that finds the runtime current
  // reports one event and must not stop it, which the last check of this test confirms.
  ASSERT_TRUE(deploy(w, version_));
  EXPECT_EQ(progress(), (std::vector<Json>{{{"id", "42"}, {"stage", "ready"}, {"percent", 100},
                                            {"message", "运行环境已就绪"}, {"detail", "检测到已部署且校验通过的应用环境"}}}));
  EXPECT_TRUE(manager_->status("42").running);
}

TEST_F(RuntimeDeploy, ANewVersionStopsTheRunningOneAndSwitches) {
  manager();
  auto v1 = appWheel("1.0.0");
  ASSERT_TRUE(deploy(v1, version_));
  auto old = manager_->start("42");
  ASSERT_TRUE(old) << old.error().message();
  auto v2 = appWheel("2.0.0");
  EXPECT_FALSE(manager_->deploymentCurrent("42", v2.md5, version_, ""));
  auto st = deploy(v2, version_);
  ASSERT_TRUE(st) << st.error().message();
  // The test never calls stop: the deployment itself ended the old process on its way to the
  // switch.
  EXPECT_FALSE(qv::testing::processAlive(*old));
  EXPECT_EQ(recordedMd5(), v2.md5);
  EXPECT_EQ(appsEntries(), std::set<std::string>{"42"});
  auto fresh = manager_->start("42");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(*fresh, *old);
  EXPECT_NE(runLogOnceItHas(fs::path(appDir()) / "last_run.log", "demo 2.0.0").find("demo 2.0.0"), std::string::npos);
}

TEST_F(RuntimeDeploy, TheVersionIsResolvedFromTheRecordThenTheWheelAndUnsupportedOnesTouchNothing) {
  // The first field that is filled decides: the record's version, then the record's requirement,
  // then the wheel's. In these rows a range asks for its lower end if that is supported, so ">=
  // 3.12, < 4" gives 3.12 although 3.13 fits too; ">=3.9,<4" starts below the supported versions
  // and gives 3.13, as does no requirement at all. A version in the record is taken literally: "
  // 3.12" is refused for its leading blank, which the message repeats.
  struct Case {
    std::string recordVersion, recordRequirement, wheelRequirement;
    std::string asked;  // the version the interpreter is asked for; empty: refused before
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", "", "3.13", ""},
      {"", "", ">=3.11,<3.12", "3.11", ""},
      {"", ">= 3.12, < 4", ">=3.11,<3.12", "3.12", ""},
      {"3.10", "", ">=3.11,<3.12", "3.10", ""},
      {"3.9", "", "", "", "应用要求 Python 3.9，当前部署器不支持"},
      {"", ">=3.9,<4", "", "3.13", ""},
      {" 3.12", "", "", "", "应用要求 Python  3.12，当前部署器不支持"},
  };
  for (const auto& c : cases) {
    std::string asked;
    auto o = options();
    // Notes the version and then fails, so each row ends right after the version was chosen and no
    // pip has to run.
    o.managedPython = [&asked](const qv::Ctx&, const std::string& v, const qv::pythonProgress&)
        -> qv::Result<std::string> {
      asked = v;
      return qv::fail("no interpreter in this test");
    };
    // The hook refers to this row's asked, so every row needs a manager of its own, and the plain
    // manager() after the loop replaces the last one before anything is deployed again.
    manager(o);
    window_->clear();
    // Starts each row without an apps folder. Only then does its absence afterwards show that a
    // refused version was turned down before anything was created.
    fs::remove_all(tmp_ / "data/apps");
    qv::testing::WheelSpec spec;
    spec.distribution = "qv_demo_app";
    spec.files = {{"qv_demo_app/__init__.py", ""}};
    spec.requiresPython = c.wheelRequirement;
    std::string wheel = qv::testing::writeWheel((tmp_ / "versions").string(), spec);
    auto task = manager_->beginDeployment("42");
    ASSERT_TRUE(task);
    auto st = manager_->deployWithContext((*task)->context(), *task, "42", wheel, "abc", c.recordVersion,
                                          c.recordRequirement);
    manager_->finishDeployment("42", *task);
    ASSERT_FALSE(st);
    EXPECT_EQ(asked, c.asked) << c.recordVersion << "|" << c.recordRequirement << "|" << c.wheelRequirement;
    if (c.asked.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_FALSE(fs::exists(tmp_ / "data/apps"));
      EXPECT_TRUE(progress().empty());
    } else {
      EXPECT_EQ(st.error().message(), "no interpreter in this test");
      EXPECT_EQ(appsEntries(), std::set<std::string>{});  // the staging folder is gone
    }
  }
  manager();
  auto broken = manager_->beginDeployment("42");
  ASSERT_TRUE(broken);
  std::ofstream(tmp_ / "not-a-wheel.whl") << "zip?";
  // Neither a version nor a requirement comes from the record, so the wheel has to be opened to
  // find one, and that is where this file fails.
  auto st = manager_->deployWithContext((*broken)->context(), *broken, "42", (tmp_ / "not-a-wheel.whl").string(),
                                        "abc", "", "");
  manager_->finishDeployment("42", *broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("读取应用 Python 版本要求失败: ", 0), 0u) << st.error().message();
}

TEST_F(RuntimeDeploy, OneDeploymentPerAppAndCancelOfNoneIsQuiet) {
  manager();
  auto first = manager_->beginDeployment("42");
  ASSERT_TRUE(first);
  // The id is normalised before the lookup: without the blanks and the slash this is "42" again,
  // so it meets the task that is already registered.
  auto second = manager_->beginDeployment(" 4/2 ");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "应用正在部署中");
  auto other = manager_->beginDeployment("43");
  EXPECT_TRUE(other);
  // No deployment of this app is registered, so cancelling reports false and, as the next line
  // checks, sends no event.
  EXPECT_FALSE(manager_->cancelDeployment("44"));
  EXPECT_TRUE(window_->events().empty());

  // Finishing with a task that is not the registered one leaves the registered one alone.
  auto stray = std::make_shared<qv::deploymentTask>(qv::Context::withCancel(qv::Context::background()));
  manager_->finishDeployment("42", stray);
  // Still refused, so the stray task did not free the app.
  EXPECT_FALSE(manager_->beginDeployment("42"));
  manager_->finishDeployment("42", *first);
  // Finishing also ends the task's context, so work that still watches it is told to stop.
  EXPECT_TRUE((*first)->context()->done());
  auto again = manager_->beginDeployment("42");
  EXPECT_TRUE(again);
  // Unlike finishing, cancelling tells the window. It is the only event of this whole test, and
  // its percent is 0 because app 43 had not reported any progress.
  EXPECT_TRUE(manager_->cancelDeployment("43"));
  EXPECT_TRUE((*other)->context()->done());
  EXPECT_EQ(progress(), (std::vector<Json>{{{"id", "43"}, {"stage", "canceling"}, {"percent", 0},
                                            {"message", "正在停止部署"}, {"detail", "正在终止下载、依赖安装及其子进程"}}}));
}

TEST_F(RuntimeDeploy, CancelWhilePipDownloadsEndsPipAndLeavesTheRunningOldVersionAlone) {
  manager();
  auto v1 = appWheel("1.0.0");
  ASSERT_TRUE(deploy(v1, version_));
  auto old = manager_->start("42");
  ASSERT_TRUE(old) << old.error().message();
  const std::string oldRecord = qv::testing::readFile(fs::path(appDir()) / "runtime.json");

  // Set only now, so the first deployment ran at full speed and the cancel below has time to hit
  // pip in the middle of its download.
  ASSERT_TRUE(index_->control({{"throttle", 20000}}));
  auto v2 = appWheel("2.0.0", "qvdep2");  // a dependency that is not in pip's cache yet
  window_->clear();
  auto task = manager_->beginDeployment("42");
  ASSERT_TRUE(task);
  // The lambda uses task and v2 by reference. Both are declared before the future, whose
  // destructor waits for the deployment, so a failed assertion further down cannot leave the
  // thread with dead objects.
  auto running = std::async(std::launch::async, [&] {
    return manager_->deployWithContext((*task)->context(), *task, "42", v2.path, v2.md5, version_, "");
  });
  const std::string staging = (tmp_ / "data/apps/.42.installing").string();
  ASSERT_TRUE(window_->waitFor([](auto& ev) {
    for (auto& e : ev)
      if (e.arg["stage"] == "install" && e.arg.value("detail", "").rfind("Progress ", 0) == 0) return true;
    return false;
  }, 120s)) << "pip never reported its download";
  // Shows that the search by the staging path does find the installer. Without this the same
  // search coming back empty after the cancel would prove nothing.
  EXPECT_FALSE(qv::testing::processesWithArgument(staging).empty());
  EXPECT_TRUE(manager_->cancelDeployment("42"));
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  auto st = running.get();
  manager_->finishDeployment("42", *task);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "部署已取消");
  EXPECT_TRUE(st.error().is(qv::ErrorKind::cancelled));

  bool canceling = false;
  for (auto& e : progress()) canceling |= e["stage"] == "canceling";
  EXPECT_TRUE(canceling);
  EXPECT_TRUE(qv::testing::processesWithArgument(staging).empty()) << "an installer process is left";
  EXPECT_FALSE(fs::exists(staging));
  // The old app is spared because it was not stopped before the install: pip works in the staging
  // folder while the previous version keeps running.
  EXPECT_TRUE(qv::testing::processAlive(*old));
  EXPECT_EQ(manager_->status("42").pid, *old);
  EXPECT_EQ(qv::testing::readFile(fs::path(appDir()) / "runtime.json"), oldRecord);
  EXPECT_EQ(appsEntries(), std::set<std::string>{"42"});
}

TEST_F(RuntimeDeploy, IndexCredentialsReachPipThroughItsEnvironmentOnly) {
  const std::string password = "Qv-S3cret-Passw0rd";
  // The throttle stretches the install, so the sampling loop below gets a chance to see pip's
  // processes.
  ASSERT_TRUE(index_->control({{"auth", {{"user", "qvuser"}, {"password", password}}}, {"throttle", 250000}}));
  writeConfig(index_->simpleURL("qvuser", password), {});
  manager();
  auto w = appWheel("1.0.0");
  std::atomic<bool> done{false};
  auto running = std::async(std::launch::async, [&] {
    auto st = deploy(w, version_);
    // Set whether the deployment succeeded or not, so the sampling loop ends in both cases.
    done = true;
    return st;
  });
  // Every command line of the machine while the install runs.
  bool sawInstaller = false, sawPassword = false;
  const std::string staging = (tmp_ / "data/apps/.42.installing").string();
  // Samples the process list about every 20 ms. sawInstaller is the counter-check: only if the
  // installer was seen at least once does it mean something that the password was not.
  while (!done) {
    sawInstaller |= !qv::testing::processesWithArgument(staging).empty();
    sawPassword |= !qv::testing::processesWithArgument(password).empty();
    std::this_thread::sleep_for(20ms);
  }
  auto st = running.get();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(sawInstaller);
  EXPECT_FALSE(sawPassword);
  EXPECT_GT(index_->requests("/simple/qvdep/", true), 0);
  for (const char* log : {"pip.log", "install.log"}) {
    const std::string text = qv::testing::readFile(fs::path(appDir()) / log);
    // The log must hold text first, or the search for the password would pass on an empty or
    // missing file.
    EXPECT_FALSE(text.empty()) << log;
    EXPECT_EQ(text.find(password), std::string::npos) << log;
  }
  for (auto& e : progress()) EXPECT_EQ(e.dump().find(password), std::string::npos) << e.dump();
  bool shown = false;
  // The event that shows the install command must have been sent, since it is the likeliest one to
  // carry the index URL and gives the check above its point.
  for (auto& e : progress())
    if (e["message"] == "执行依赖安装命令") shown = true;
  EXPECT_TRUE(shown);
}

TEST_F(RuntimeDeploy, AFailingIndexIsFollowedByTheNextWithTheAttemptShown) {
  PackageIndex::Options dead;
  dead.notFound = true;
  PackageIndex broken(dead);
  ASSERT_TRUE(broken.started()) << broken.error();
  // Replaces the config from SetUp: the index without packages comes first, the working one is the
  // fallback.
  writeConfig(broken.simpleURL(), {index_->simpleURL()});
  manager();
  auto st = deploy(appWheel("1.0.0"), version_);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> heads;
  // highest is the furthest percent reported between the first and second headline, afterRetry the
  // percent of the second headline itself.
  int highest = 0, afterRetry = -1;
  for (auto& e : progress()) {
    if (e["stage"] != "install") continue;
    std::string m = e["message"];
    if (m.rfind("正在安装脚本依赖", 0) == 0) {
      heads.push_back(m);
      if (heads.size() == 2) afterRetry = e["percent"];
    } else if (heads.size() == 1) {
      highest = std::max(highest, e["percent"].get<int>());
    }
  }
  EXPECT_EQ(heads, (std::vector<std::string>{"正在安装脚本依赖（线路 1/2）", "正在安装脚本依赖（线路 2/2）"}));
  // The first attempt has to move past 28, or the return to 28 for the second one would not show a
  // reset.
  EXPECT_GT(highest, 28);
  EXPECT_EQ(afterRetry, 28);
  const std::string log = qv::testing::readFile(fs::path(appDir()) / "install.log");
  EXPECT_NE(log.find("--- dependency install attempt 1/2 (" + broken.simpleURL() + ") ---"), std::string::npos);
  EXPECT_NE(log.find("--- dependency install attempt 2/2 (" + index_->simpleURL() + ") ---"), std::string::npos);
}

TEST_F(RuntimeDeploy, ABrokenSwitchedRuntimeIsRolledBack) {
  // The module disappears between the two validations: found in staging, not after the switch.
  auto o = options();
  bool breakNext = false;
  std::string site;
  o.beforeRename = [&](const std::string& from, const std::string& to) {
    // Both names are compared so that only the switch from staging to the final folder is hit, not
    // the rename that brings the backup home. The hook runs just before the rename, after staging
    // was already validated.
    if (breakNext && from.ends_with(".42.installing") && to.ends_with("/42"))
      fs::remove_all(fs::path(from) / site / "qv_demo_app");
  };
  manager(o);
  // relative_path drops the leading slash. Joined to another path, an absolute one would replace
  // it, and the hook would look outside the runtime. The lambda holds site by reference, so
  // setting it after the manager was made is early enough.
  site = fs::path(qv::platform::sitePackagesDir("", version_)).relative_path().string();

  // A first deployment that fails leaves no runtime at all.
  breakNext = true;
  auto st = deploy(appWheel("1.0.0"), version_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("独立解释器校验失败: 找不到入口包 qv_demo_app: ", 0), 0u) << st.error().message();
  // Without a previous runtime there is nothing to go back to, so the broken one is removed
  // together with the staging folder.
  EXPECT_EQ(appsEntries(), std::set<std::string>{});

  // With a previous runtime, that one comes back whole.
  breakNext = false;
  auto v1 = appWheel("1.0.0");
  ASSERT_TRUE(deploy(v1, version_));
  breakNext = true;
  st = deploy(appWheel("2.0.0"), version_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("独立解释器校验失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(appsEntries(), std::set<std::string>{"42"});
  // The MD5 on record is that of the first version, and the start below shows that its packages
  // came back with it, not just its metadata.
  EXPECT_EQ(recordedMd5(), v1.md5);
  auto pid = manager_->start("42");
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_NE(runLogOnceItHas(fs::path(appDir()) / "last_run.log", "demo 1.0.0").find("demo 1.0.0"), std::string::npos);
}

TEST_F(RuntimeDeploy, AFailedRestoreKeepsTheBackupAndTheNextDeploymentRestoresItFirst) {
  auto o = options();
  bool sabotage = false;
  std::string site;
  o.beforeRename = [&](const std::string& from, const std::string& to) {
    if (!sabotage) return;
    // As in the test before, this makes the validation after the switch fail, which sets off the
    // roll-back that the next step then blocks.
    if (from.ends_with(".42.installing")) fs::remove_all(fs::path(from) / site / "qv_demo_app");
    // A file in the way of the old runtime's way back.
    if (from.ends_with(".42.previous") && !fs::exists(to)) std::ofstream(to) << "in the way";
  };
  manager(o);
  site = fs::path(qv::platform::sitePackagesDir("", version_)).relative_path().string();
  auto v1 = appWheel("1.0.0");
  ASSERT_TRUE(deploy(v1, version_));

  sabotage = true;
  auto st = deploy(appWheel("2.0.0"), version_);
  // From here on no rename is disturbed; the later deployments only meet the file that was left in
  // place of the runtime.
  sabotage = false;
  ASSERT_FALSE(st);
  const fs::path backup = tmp_ / "data/apps/.42.previous";
  EXPECT_TRUE(fs::is_regular_file(appDir()));
  ASSERT_TRUE(fs::is_directory(backup));
  // The backup still holds the first version's metadata, so it is the only copy of a working
  // runtime at this point.
  EXPECT_EQ(qv::readRuntimeMetadata(backup.string())->fileMd5, v1.md5);

  // While the file stays in the way the backup is not given up.
  auto brokenWheel = appWheel("3.0.0", "qvdep", "qv_missing_module");
  st = deploy(brokenWheel, version_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("恢复旧运行环境失败: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(fs::is_directory(backup));

  // Once it is gone the old runtime is put back before anything else happens; the
  // deployment itself then fails on its own (its module is not in its wheel).
  fs::remove(appDir());
  st = deploy(brokenWheel, version_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("找不到入口包 qv_missing_module: ", 0), 0u) << st.error().message();
  EXPECT_EQ(appsEntries(), std::set<std::string>{"42"});
  // Restored by the failed deployment, the first version counts as current again and would not
  // have to be installed anew.
  EXPECT_TRUE(manager_->deploymentCurrent("42", v1.md5, version_, ""));
}

TEST_F(RuntimeDeploy, EveryLauncherFormRuns) {
  // 3.11 and later read bin/python3._pth; 3.10 reads the venv form.
  for (const char* v : {"3.10", "3.13"}) {
    // The fixture's own version is covered by the other tests, and a version that cannot be had on
    // this machine is passed over without failing.
    if (v == version_ || qv::testing::managedInterpreter(v).empty()) continue;
    SCOPED_TRACE(v);
    manager();
    auto w = appWheel(std::string(v) == "3.10" ? "1.0.10" : "1.0.13");
    auto st = deploy(w, v);
    ASSERT_TRUE(st) << st.error().message();
    // Exactly one of the two forms may be there: pyvenv.cfg for 3.10, bin/python3._pth for the
    // later one.
    EXPECT_EQ(fs::exists(fs::path(appDir()) / "pyvenv.cfg"), std::string(v) == "3.10");
    EXPECT_EQ(fs::exists(fs::path(appDir()) / "bin/python3._pth"), std::string(v) != "3.10");
    auto pid = manager_->start("42");
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_NE(runLogOnceItHas(fs::path(appDir()) / "last_run.log", "quorvix=1.3.36").find("quorvix=1.3.36"), std::string::npos);
    // Stopped here because the next round replaces the manager that started the app.
    ASSERT_TRUE(manager_->stop("42"));
  }
}

TEST(AtomicSwitchRuntime, MovesTheOldRuntimeAsideAndBackOnFailure) {
  TempDir tmp;
  const std::string final = (tmp / "apps/7").string(), staging = (tmp / "apps/.7.installing").string(),
                    backup = (tmp / "apps/.7.previous").string();
  tmp.write("apps/.7.installing/new", "1");
  auto first = qv::atomicSwitchRuntime(staging, final, backup);
  ASSERT_TRUE(first) << first.error().message();
  // The value tells whether an old runtime was moved to the backup: false for the first switch,
  // true for the second.
  EXPECT_FALSE(*first);
  tmp.write("apps/.7.installing/newer", "2");
  auto second = qv::atomicSwitchRuntime(staging, final, backup);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_TRUE(fs::exists(fs::path(final) / "newer"));
  EXPECT_TRUE(fs::exists(fs::path(backup) / "new"));
  // A successful switch leaves the backup for its caller to delete. It is removed here so that the
  // next case starts without one.
  fs::remove_all(backup);

  // No staging folder: the old runtime goes back.
  auto missing = qv::atomicSwitchRuntime(staging, final, backup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("切换运行环境失败: rename ", 0), 0u) << missing.error().message();
  EXPECT_TRUE(fs::exists(fs::path(final) / "newer"));
  EXPECT_FALSE(fs::exists(backup));

  // And when its way back is blocked too, it stays the backup.
  auto blocked = qv::atomicSwitchRuntime(staging, final, backup, [&](const std::string& from, const std::string& to) {
    // A folder cannot be renamed onto a regular file, so this makes the rename back fail too. The
    // message then carries both failures, and the runtime stays under the backup name.
    if (from == backup) std::ofstream(to) << "in the way";
  });
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("；恢复旧环境失败: rename "), std::string::npos) << blocked.error().message();
  EXPECT_TRUE(fs::exists(fs::path(backup) / "newer"));

  // A file where the apps folder must be.
  TempDir other;
  other.write("apps", "file");
  other.write("stage/x", "1");
  // The parent of the final folder cannot be created while "apps" is a file, so the call fails
  // before it gets to any rename.
  auto noParent = qv::atomicSwitchRuntime((other / "stage").string(), (other / "apps/7").string(),
                                          (other / "apps/.7.previous").string());
  ASSERT_FALSE(noParent);
  EXPECT_EQ(noParent.error().message().rfind("创建应用目录失败: ", 0), 0u) << noParent.error().message();
}

TEST(InstallLauncher, CopiesTheInterpreterAndPointsItBack) {
  TempDir tmp;
  auto missing = qv::installLauncher((tmp / "none").string(), (tmp / "s").string(), (tmp / "f").string());
  ASSERT_FALSE(missing);
  // A folder with a standard library but no interpreter to copy.
  fs::create_directories(tmp / "py/lib/python3.12/lib-dynload");
  auto noExe = qv::installLauncher((tmp / "py").string(), (tmp / "s").string(), (tmp / "f").string());
  ASSERT_FALSE(noExe);
  EXPECT_EQ(noExe.error().message(), "无法创建应用 Python 启动器");
  tmp.write("py/bin/python3.12", "#!/bin/sh\n");
  // The shared library has to land in the lib folder beside bin, the same place relative to the
  // copied interpreter as in the original.
  tmp.write("py/lib/libpython3.12.so.1.0", "lib");
  ASSERT_TRUE(qv::installLauncher((tmp / "py").string(), (tmp / "apps/.1.installing").string(),
                                  (tmp / "apps/1").string()));
  // The copy is called python3 whatever the source was named, here python3.12, so callers need not
  // know the version.
  EXPECT_EQ(qv::testing::readFile(tmp / "apps/.1.installing/bin/python3"), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(tmp / "apps/.1.installing/bin/python3"), 0755u);
  EXPECT_EQ(qv::testing::readFile(tmp / "apps/.1.installing/lib/libpython3.12.so.1.0"), "lib");
  // Relative to the final folder's bin, not to the staging folder.
  EXPECT_EQ(qv::testing::readFile(tmp / "apps/.1.installing/bin/python3._pth"),
            "../../../py/lib/python3.12\n../../../py/lib/python3.12/lib-dynload\n"
            "../lib/python3.12/site-packages\nimport site\n");

  // The other form: an interpreter named plain python3, and a 3.10 library folder. Here the
  // launcher is pointed back by an absolute home in pyvenv.cfg and no _pth file is written.
  fs::create_directories(tmp / "py310/lib/python3.10");
  tmp.write("py310/bin/python3", "#!/bin/sh\n");
  ASSERT_TRUE(qv::installLauncher((tmp / "py310").string(), (tmp / "s310").string(), (tmp / "f310").string()));
  EXPECT_EQ(qv::testing::readFile(tmp / "s310/pyvenv.cfg"),
            "home = " + (tmp / "py310/bin").string() + "\ninclude-system-site-packages = false\nversion = 3.10\n");
  EXPECT_FALSE(fs::exists(tmp / "s310/bin/python3._pth"));
}

}  // namespace
