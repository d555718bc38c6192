/*
 * Drives a qv::App through its string-named call() interface and checks the JSON results, the
 * error texts, the files it leaves and the events a recording window receives. AppTest gives each
 * test its own base folder, found through QUORVIX_HOME, while AppEnvironments shares one base
 * folder and one package index across its suite, so its tests must allow for what earlier ones
 * left behind. Tests with a window call startup(window), act, and mostly end with
 * shutdown(window). The app may call the window from threads of its own, so waits poll a locked
 * copy or count. A few tests go straight to free functions for listener options, record size
 * limits and the host manifest.
 */
#include "shell/app.h"


#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "common/app_info.h"
#include "platform/tray.h"
#include "support/loopback_http.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tool_wheels.h"
#include "support/wait.h"
#include "workspace/app_export.h"
#include "workspace/host_bundle.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;
using Progress = std::vector<std::pair<std::string, int>>;

namespace {

// Takes the place of the real window and keeps what the app asks of it. The event list and the
// hide-on-close values are written under the mutex because they can arrive from other threads; the
// counters and urls are read by the tests after the call that changes them has returned.
class RecordingWindow : public qv::WindowRuntime {
 public:
  void emit(const std::string& event, const nlohmann::json& args) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, args);
  }
  void show() override { ++shows; }
  void unminimise() override { ++unminimises; }
  void openURL(const std::string& url) override { urls.push_back(url); }
  void quit() override { ++quits; }
  // Keeps the whole sequence and not just the last value, so a test can tell {false, true} from a
  // lone {true}.
  void setHideOnClose(bool hide) override {
    std::lock_guard lock(mu);
    hideOnClose.push_back(hide);
  }
  // Returns a copy made under the lock, so a polling test does not look into a vector that the
  // tray's thread is growing.
  std::vector<bool> hideOnCloseCalls() {
    std::lock_guard lock(mu);
    return hideOnClose;
  }

  // The "python-env:progress" reports, in order; each is a message and a percentage.
  Progress progress() {
    std::lock_guard lock(mu);
    Progress out;
    for (const auto& [name, args] : events) {
      if (name != qv::events::pythonEnvProgress) continue;
      // EXPECT lets the loop go on, but a report with fewer than two elements still stops at
      // args.at, which throws.
      EXPECT_EQ(args.size(), 2u) << args.dump();
      out.emplace_back(args.at(0).get<std::string>(), args.at(1).get<int>());
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> urls;
  std::vector<bool> hideOnClose;
  int shows = 0, unminimises = 0, quits = 0;
};

// Member order matters here. The folder and both variables are in place before SetUp constructs
// the app, and because members are destroyed in reverse, the app goes first, then the variables
// are restored, then the folder is removed.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty file is enough for the app to report runtimeReady as true. Tests that really run
    // Python have to name another interpreter.
    dir.write("base/python_env/bin/python3", "");
    dir.write("base/python_env/config.json", R"({"app_id": " 42 "})");
    app = qv::NewApp();
  }

  TempDir dir;
  ScopedEnv home{"QUORVIX_HOME", (dir / "base").string()};
  // Port 0 lets the system pick a free port, so tests can run beside each other and beside a
  // studio that holds the default port.
  ScopedEnv developerAddress{"QUORVIX_DEVELOPER_ADDRESS", "127.0.0.1:0"};
  std::unique_ptr<qv::App> app;
};

}  // namespace

TEST_F(AppTest, ConstructionFindsFoldersAndWritesThePrivateBridgeScript) {
  EXPECT_EQ(app->baseDir(), (dir / "base").string());
  EXPECT_EQ(app->runtimeDir(), (dir / "base/python_env").string());
  EXPECT_EQ(app->dataDir(), (dir / "base/user_data").string());
  EXPECT_EQ(app->serviceRuntime(), "");
  // The script has to exist straight after construction, before a window or a call. The 0777 mask
  // drops the file-type bits that st_mode also carries: a regular file of mode 0600 reads as
  // 0100600.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "base/user_data/runtime/store_service.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The whole object is compared, so an added key fails as surely as a missing one. defaultId
  // keeps the blanks around the configured app_id: " 42 " is not trimmed.
  auto init = app->call("GetInitConfig", nlohmann::json::array());
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(*init, (nlohmann::json{{"defaultId", " 42 "},
                                   {"baseDir", (dir / "base").string()},
                                   {"runtimeDir", (dir / "base/python_env").string()},
                                   {"serviceRuntime", ""},
                                   {"runtimeReady", true},
                                   {"serviceReady", false},
                                   {"version", "2.0.33"}}));
}

// A panel that takes its icon only when the test lets it.
class HeldTray : public qv::platform::trayBackend {
 public:
  explicit HeldTray(std::shared_future<bool> release) : release_(std::move(release)) {}
  // Blocks the thread that adds the icon until the test sets the promise. A value of false gives
  // the same failure as a timeout, and the 60 second bound stops an unreleased tray from waiting
  // for ever.
  qv::Status add(const qv::platform::trayItem&) override {
    if (release_.wait_for(60s) != std::future_status::ready || !release_.get()) return qv::fail("面板没有登记托盘图标");
    return qv::ok();
  }
  void remove() override {}

 private:
  std::shared_future<bool> release_;
};

TEST_F(AppTest, ClosingHidesTheWindowOnlyWhileAnIconIsThere) {
  struct Case {
    const char* what;
    bool inTime;  // the icon comes before the start's limit
    bool comes;   // the icon comes at all
    // The rule starts as false, so closing really closes, and true is added only when the icon is
    // there. A late icon therefore gives {false} when startup returns and {false, true}
    // afterwards.
    std::vector<bool> before, after;  // the window's rule when start returns, and at the end
  };
  const Case cases[] = {
      {"in time", true, true, {false, true}, {false, true}},
      {"after the start timed out", false, true, {false}, {false, true}},
      {"never: the late creation fails", false, false, {false}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = qv::NewApp();
    std::promise<bool> release;
    // A shared future can be copied into the factory and from there into the tray, and get() may
    // be called on it more than once, which a plain future does not allow.
    auto released = release.get_future().share();
    // The in-time case is released before startup, so add() returns at once within the 30 second
    // limit. The others stay held past the 100 ms limit, which makes startup return without an
    // icon.
    if (c.inTime) release.set_value(true);
    made->setTrayFactory([released] { return std::make_unique<HeldTray>(released); },
                         {.startLimit = c.inTime ? 30s : 100ms, .closeLimit = 5s});
    auto window = std::make_shared<RecordingWindow>();
    made->startup(window);
    EXPECT_EQ(window->hideOnCloseCalls(), c.before);
    if (!c.inTime) release.set_value(c.comes);
    // Only the late icon has something to wait for. In the failing case both lists hold one value,
    // so the test goes on to shutdown and checks there that no second value came.
    if (c.after.size() > c.before.size()) {
      EXPECT_TRUE(qv::testing::eventually([&] { return window->hideOnCloseCalls().size() == c.after.size(); }, 30s));
    }
    made->shutdown(window);  // the tray's thread has ended (or been waited for) here
    EXPECT_EQ(window->hideOnCloseCalls(), c.after);
  }
}

TEST_F(AppTest, EventsBeforeStartupAreDroppedAndLaterOnesArrive) {
  // The false result tells the caller that the event went nowhere, since no window is attached
  // yet.
  EXPECT_FALSE(app->emit(qv::events::pythonEnvProgress, nlohmann::json::array({"early", 1})));
  app->restoreFromTray();  // no context yet: nothing to show, no crash

  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  EXPECT_TRUE(app->emit(qv::events::pythonEnvProgress, nlohmann::json::array({"安装中", 40})));
  app->restoreFromTray();
  ASSERT_TRUE(app->call("QuitApp", nlohmann::json::array()));

  // Exactly one event shows two things: the early one was dropped and not queued for delivery at
  // startup, and startup itself emitted nothing.
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events[0].first, "python-env:progress");
  EXPECT_EQ(window->events[0].second, nlohmann::json::array({"安装中", 40}));
  EXPECT_EQ(window->shows, 1);
  EXPECT_EQ(window->unminimises, 1);
  EXPECT_EQ(window->quits, 1);
  app->shutdown(window);
}

TEST_F(AppTest, TheDeveloperServiceStartsWithTheWindowAndOpensItsLocalAddress) {
  // Before startup the two calls differ: GetDeveloperInfo succeeds and carries the reason in its
  // error field, while OpenDeveloper fails with that same text.
  auto before = app->call("GetDeveloperInfo", nlohmann::json::array());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (nlohmann::json{{"localUrl", ""}, {"lanUrl", ""}, {"error", "开发服务尚未启动"}}));
  auto refused = app->call("OpenDeveloper", nlohmann::json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "开发服务尚未启动");

  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  auto info = app->call("GetDeveloperInfo", nlohmann::json::array());
  ASSERT_TRUE(info);
  const std::string local = info->at("localUrl").get<std::string>();
  // The port is left open in the pattern because the system chooses it. The token must be exactly
  // 64 lower-case hex digits, placed in the fragment.
  EXPECT_THAT(local, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/index\\.html#token=[0-9a-f]{64}"));
  // The expected text is built with the app's own token, so the port is the only part that can
  // make the two differ.
  EXPECT_NE(local, "http://127.0.0.1:9090/index.html#token=" + app->developer().token) << "tests never take 9090";
  ASSERT_TRUE(app->call("OpenDeveloper", nlohmann::json::array()));
  EXPECT_EQ(window->urls, std::vector<std::string>{local});

  // A folder holding only a build.qv already counts as a project, and one made after startup is
  // found without a restart.
  fs::create_directories(dir / "base/user_data/projects/demo");
  dir.write("base/user_data/projects/demo/build.qv", "{}");
  auto projects = app->call("GetLocalProjects", nlohmann::json::array());
  ASSERT_TRUE(projects) << projects.error().message();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->at(0).at("name"), "demo");
  // Nothing runs yet: the page's status poll gets the service's idle state.
  auto status = app->call("GetLocalProjectStatus", nlohmann::json::array());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (nlohmann::json{{"running", false}, {"project", ""}, {"log", nlohmann::json::array()}}));
  // The line is put in the log directly, which shows that the status call reads the service's live
  // log even when no project has run.
  app->developer().appendLog("first line");
  status = app->call("GetLocalProjectStatus", nlohmann::json::array());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("log"), nlohmann::json::array({"first line"}));
  app->shutdown(window);
  // Shutdown has to leave the developer server without open connections by the time it returns.
  EXPECT_EQ(app->developer().server->connections(), 0u);
}

TEST_F(AppTest, LocalProjectsRunAndStopThroughTheirMethods) {
  // The fixture's own python3 is an empty file, so running a project needs the system interpreter.
  // It is set before the first run.
  app->developer().python = "/usr/bin/python3";
  // The long sleep keeps the project running for the second start and the stop below. The flush
  // matters because Python buffers output that does not go to a terminal, and "up" would otherwise
  // stay in the buffer during the sleep.
  dir.write("base/user_data/projects/demo/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");

  // All of these must be refused while nothing runs, and none may start a process, or the
  // successful run below would meet "已有工程正在运行". "../demo" has to fail on the name rule, not as a
  // missing project, and the number 7 is refused instead of being turned into text.
  struct Refusal {
    std::string method;
    nlohmann::json args;
    std::string message;
  } refusals[] = {
      {"StopLocalProject", nlohmann::json::array(), "没有正在运行的工程"},
      {"RunLocalProject", nlohmann::json::array({"missing"}), "工程不存在"},
      {"RunLocalProject", nlohmann::json::array({"../demo"}), "工程名称只能包含"},
      {"RunLocalProject", nlohmann::json::array({7}), "参数 1 应为文本"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto r = app->call(c.method, c.args);
    ASSERT_FALSE(r);
    // Only the start is compared because some messages go on, such as the list of characters a
    // project name may contain.
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message));
  }

  auto run = app->call("RunLocalProject", nlohmann::json::array({"demo"}));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->at("running"), true);
  EXPECT_EQ(run->at("project"), "demo");
  EXPECT_EQ(run->at("log").at(0), "运行 demo/main.py");
  EXPECT_FALSE(run->contains("logStart"));
  // The first log line is the app's own "运行 demo/main.py" and the second is the script's "up".
  // Stopping before the second has arrived could leave the three-line log expected below without
  // it.
  ASSERT_TRUE(qv::testing::eventually(
      [&] { return app->call("GetLocalProjectStatus", nlohmann::json::array())->at("log").size() >= 2; }, 60s));
  auto again = app->call("RunLocalProject", nlohmann::json::array({"demo"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "已有工程正在运行");

  auto stopped = app->call("StopLocalProject", nlohmann::json::array());
  ASSERT_TRUE(stopped) << stopped.error().message();
  // The result already contains the exit line, so the stop must wait until the process has ended
  // and its end has been logged. The project name stays after the run is over.
  EXPECT_EQ(*stopped, (nlohmann::json{{"running", false},
                                      {"project", "demo"},
                                      {"log", {"运行 demo/main.py", "up", "进程退出: exit status 1"}}}));
}

TEST(DeveloperAddress, TheVariableMovesTheListenerOnlyWhenItIsWellFormed) {
  struct Case {
    qv::EnvList environ;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {{}, "0.0.0.0", 9090},
      {{"QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:0"}, "127.0.0.1", 0},
      {{"QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:18080", "QUORVIX_DEVELOPER_ADDRESS=nonsense"}, "127.0.0.1", 18080},
      {{"QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:70000"}, "0.0.0.0", 9090},
      {{"QUORVIX_DEVELOPER_ADDRESS=:80"}, "0.0.0.0", 9090},
      {{"QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:8x"}, "0.0.0.0", 9090},
  };
  for (const auto& c : cases) {
    qv::developerServiceOptions o;
    qv::applyDeveloperAddress(o, c.environ);
    EXPECT_EQ(o.host, c.host) << ::testing::PrintToString(c.environ);
    EXPECT_EQ(o.port, c.port) << ::testing::PrintToString(c.environ);
  }
}

TEST(DeveloperAddress, TheDebugPortVariableTakesOnlyAPort) {
  // 65536 is one past the highest port, and "12ab" is refused whole instead of being read as 12.
  // An empty value counts as no setting, and a later 0 leaves the earlier 40123 in force.
  const std::pair<qv::EnvList, int> cases[] = {
      {{}, qv::developerDebugPort},
      {{"QUORVIX_DEBUG_PORT=40123"}, 40123},
      {{"QUORVIX_DEBUG_PORT=40123", "QUORVIX_DEBUG_PORT=0"}, 40123},
      {{"QUORVIX_DEBUG_PORT=65536"}, qv::developerDebugPort},
      {{"QUORVIX_DEBUG_PORT=12ab"}, qv::developerDebugPort},
      {{"QUORVIX_DEBUG_PORT="}, qv::developerDebugPort},
  };
  for (const auto& [environ, port] : cases) {
    qv::developerServiceOptions o;
    qv::applyDeveloperAddress(o, environ);
    EXPECT_EQ(o.debugPort, port) << ::testing::PrintToString(environ);
    // The debug variable must leave the service's main port at its default in every case.
    EXPECT_EQ(o.port, qv::developerPort) << ::testing::PrintToString(environ);
  }
}

TEST_F(AppTest, CallsFailWithTheirMessageText) {
  struct Case {
    std::string method;
    nlohmann::json args;
    std::string message;
  };
  // The cases show how far each call gets. A blank id is refused as empty, the number 1001 fails
  // the type check, and the text "1001" passes both and fails only because this base folder has no
  // service runtime.
  const std::vector<Case> cases = {
      {"NoSuchMethod", nlohmann::json::array(), "unknown method: NoSuchMethod"},
      {"SearchApp", nlohmann::json::array({"  "}), "请输入应用 ID"},
      {"SearchApp", nlohmann::json::array({1001}), "参数 1 应为文本"},
      {"SearchApp", nlohmann::json::array({"1001"}), "查询应用失败: 商店服务的 Python 运行时不可用"},
      {"DownloadApp", nlohmann::json::array({"x"}), "参数 1 应为应用记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto r = app->call(c.method, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Without a service runtime the diagnostics carry neither service nor serviceError.
  auto d = app->call("GetDiagnostics", nlohmann::json::array());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->contains("service"));
  EXPECT_FALSE(d->contains("serviceError"));
  EXPECT_EQ((*d)["dataDir"], (dir / "base/user_data").string());
}

TEST_F(AppTest, SettingsAreSharedAndCaptureExclusionIsRefusedWithoutWindows) {
  fs::path file = dir / "base/user_data/studio_settings.json";
  // The fixture does not set this variable. Constructing the app has to put the path into the
  // process environment, and the settings file must already exist by then.
  const char* shared = ::getenv("QUORVIX_STUDIO_SETTINGS");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(fs::path(shared), file);
  auto before = qv::testing::readFile(file);
  ASSERT_FALSE(before.empty());

  auto settings = app->call("GetSettings", nlohmann::json::array());
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ((*settings)["captureExclusion"], false);  // nothing on Linux can honour it
  EXPECT_EQ((*settings)["captureExclusionSupported"], false);

  auto on = app->call("SetCaptureExclusion", nlohmann::json::array({true}));
  ASSERT_FALSE(on);
  EXPECT_THAT(on.error().message(), ::testing::StartsWith("设置截图屏蔽失败: "));
  // A refused change must leave the file as it was, byte for byte, and not store a setting that
  // cannot take effect.
  EXPECT_EQ(qv::testing::readFile(file), before);

  // The outer array is the argument list and the inner one is the single argument, a list of
  // sources.
  auto sources = app->call("SetPipSources",
                           nlohmann::json::array({nlohmann::json::array({{{"name", "本地"}, {"url", "http://127.0.0.1:1/simple"}}})}));
  ASSERT_TRUE(sources) << sources.error().message();
  EXPECT_THAT(qv::testing::readFile(file), ::testing::HasSubstr("http://127.0.0.1:1/simple"));
}

TEST_F(AppTest, CancelAppDeploymentEndsADownloadAppAtOnce) {
  qv::testing::LoopbackHttp server;
  ASSERT_TRUE(server.started());
  // The response has no end, so the download cannot finish by itself before the cancellation.
  server.on("/w/endless.whl", server.endless());
  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  // Counts under the window's mutex because the download emits from the thread started below.
  auto progressEvents = [&] {
    std::lock_guard lock(window->mu);
    return std::count_if(window->events.begin(), window->events.end(),
                         [](auto& e) { return e.first == qv::events::downloadProgress; });
  };

  nlohmann::json record = {{"id", 1001}, {"name", "demo"}, {"filePath", server.url("/w/endless.whl")},
                           {"fileMd5", std::string(32, 'a')}};
  // DownloadApp returns only when the download is over, so it needs a thread of its own while this
  // one cancels it.
  auto download = std::async(std::launch::async, [&] { return app->call("DownloadApp", nlohmann::json::array({record})); });
  // Waiting for a first progress event makes sure that the cancellation hits a running transfer
  // and not a call that has yet to begin.
  ASSERT_TRUE(qv::testing::eventually([&] { return progressEvents() > 0; }, std::chrono::seconds(20)));
  auto started = std::chrono::steady_clock::now();
  // The id is passed as text although the record carries it as the number 1001; both must name the
  // same deployment.
  ASSERT_TRUE(app->call("CancelAppDeployment", nlohmann::json::array({"1001"})));
  ASSERT_EQ(download.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - started;
  auto r = download.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "部署已取消");
  // This is the real requirement. The 20 seconds above only keep a cancellation that does nothing
  // from holding up the test.
  EXPECT_LT(took, std::chrono::seconds(1));
  // With an error code, a modules folder that does not exist gives an empty loop instead of an
  // exception. Folders may remain, but no partly downloaded file.
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir / "base/user_data/modules", ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  app->shutdown(window);
}

// Settings and state files that are not files: the studio starts with its defaults, neither
// reading without end nor waiting on a FIFO.
TEST_F(AppTest, StateFilesThatAreNotFilesGiveDefaults) {
  const fs::path data = dir / "base/user_data";
  struct Case {
    const char* name;
    // Returns void because the ASSERT in the FIFO case expands to a plain return.
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The app from SetUp or from the previous case must be gone before its state files are
    // replaced.
    app.reset();
    for (const char* name : {"studio_settings.json", "store_state.json"}) {
      // Handles whatever was there before: a regular file, a FIFO, a folder with contents, or a
      // link, of which only the link itself is removed and not its target.
      fs::remove_all(data / name);
      c.make(data / name);
    }
    // If construction hangs, the test can fail and leave: the thread is detached, and its own
    // share of the promise keeps that alive. A future from std::async would block in its
    // destructor instead.
    auto made = std::make_shared<std::promise<std::unique_ptr<qv::App>>>();
    auto future = made->get_future();
    std::thread([made] { made->set_value(qv::NewApp()); }).detach();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "start-up hangs";
    app = future.get();
    // store_state.json has to give an empty cache, and studio_settings.json the default shortcut
    // and a non-empty list of pip sources.
    EXPECT_TRUE(app->GetSearchCache().empty());
    auto settings = app->call("GetSettings", nlohmann::json::array());
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["shortcuts"]["save"], "Ctrl+S");
    EXPECT_FALSE((*settings)["pipSources"].empty());
  }
}

// Environments made through the App, with the SDK stand-in and the tool wheels packed from this
// machine's Debian packages on the index stand-in, and one managed interpreter: the first
// supported version this machine has.
class AppEnvironments : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> base;
  static inline std::unique_ptr<qv::testing::ToolWheelIndex> served;
  static inline std::string version;

  static void SetUpTestSuite() {
    // The check for an empty version makes the first match in the list's order win.
    for (const auto& v : qv::supportedPythonVersions)
      if (version.empty() && !qv::testing::pyenvPython(v).empty()) version = v;
    served = std::make_unique<qv::testing::ToolWheelIndex>(true);
    // Leaves base null when the index cannot be served. SetUp skips every test in that case, so
    // neither newApp nor root gets to dereference it.
    if (!served->skipReason().empty()) return;
    base = std::make_unique<TempDir>();
    base->write("python_env/bin/python3", "");
    // The index is the only download source, with no fallback, so a package it lacks fails at
    // once. The mirror names a folder that is not created here, so an interpreter cannot be
    // fetched from it and has to come from this machine.
    base->write("python_env/config.json",
                nlohmann::json{{"index_url", served->index().simpleURL()},
                               {"fallback_index_urls", nlohmann::json::array()},
                               {"python_install_mirror", "file://" + base->str() + "/no-mirror"}}
                    .dump());
  }

  static void TearDownTestSuite() {
    base.reset();
    served.reset();
  }

  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (version.empty()) GTEST_SKIP() << "no pyenv CPython 3.10 to 3.13 on this machine";
    if (!served->skipReason().empty()) GTEST_SKIP() << served->skipReason();
  }

  static fs::path root() { return base->path() / "user_data/python"; }

  // An App over the suite's base folder, constructed while the two variables hold the pins
  // (nullopt: unset); they are gone again once it exists.
  static std::unique_ptr<qv::App> newApp(const std::optional<std::string>& languageServer,
                                         const std::optional<std::string>& debugger) {
    ScopedEnv home("QUORVIX_HOME", base->str());
    ScopedEnv developerAddress("QUORVIX_DEVELOPER_ADDRESS", "127.0.0.1:0");
    ScopedEnv lsp("QUORVIX_LANGUAGE_SERVER_VERSION", languageServer);
    ScopedEnv debug("QUORVIX_DEBUGGER_VERSION", debugger);
    return qv::NewApp();
  }

  // A missing environments folder gives an empty list and not an exception, so this can be asked
  // before the first environment is made.
  static std::vector<std::string> environmentFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / "environments", ec))
      out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(AppEnvironments, ThePinsComeFromTheVariablesAtConstruction) {
  struct Case {
    std::optional<std::string> languageServer, debugger;
    qv::developmentToolPins expected;
  };
  // An unset variable and an empty one both give the default pins, and blanks around a version are
  // trimmed.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "", {}},
           {" " + served->pins().languageServer + " ", served->pins().debugger, served->pins()},
       }) {
    SCOPED_TRACE(c.languageServer.value_or("(unset)") + " " + c.debugger.value_or("(unset)"));
    auto app = newApp(c.languageServer, c.debugger);
    EXPECT_EQ(app->developmentTools().pins().languageServer, c.expected.languageServer);
    EXPECT_EQ(app->developmentTools().pins().debugger, c.expected.debugger);
  }
}

TEST_F(AppEnvironments, CreatePythonEnvironmentInstallsBothToolsForTheNewInterpreter) {
  auto app = newApp(served->pins().languageServer, served->pins().debugger);
  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  // Has to be read before the call, which unpacks the tool. Tests of this suite share the base
  // folder, so the stage at 8 percent appears only if no earlier test has already caused the
  // unpacking.
  bool unpack = !fs::exists(root() / "tools/uv");

  auto result = app->call("CreatePythonEnvironment", nlohmann::json::array({version}));
  ASSERT_TRUE(result) << result.error().message();
  const std::string python = (*result)["pythonPath"].get<std::string>();
  EXPECT_EQ(python,
            (root() / "environments" / (*result)["id"].get<std::string>() / "venv/bin/python3").string());

  const Progress stages = [&] {
    Progress out = {{"准备 Python 环境管理器", 5}};
    if (unpack) out.emplace_back("下载 Python 环境管理器", 8);
    out.insert(out.end(), {{"下载并安装 Python " + version, 20},
                           {"创建独立虚拟环境", 55},
                           {"安装 quorvix SDK", 72},
                           {"安装独立语法服务", 80},
                           {"安装独立调试工具", 88},
                           {"Python 环境已就绪", 95}});
    return out;
  }();
  // The stages in order. After an install stage, its index and the installer's lines come as
  // messages of their own at that stage's percentage; no other stage has messages.
  const std::string source = "正在使用下载源（1/1）：" + served->index().simpleURL();
  Progress seen;
  std::map<std::string, std::vector<std::string>> messages;
  // A report equal to the next expected stage moves the sequence on; anything else is filed under
  // the current stage and must carry its percentage. After {"安装 quorvix SDK", 72}, for example,
  // the source line at 72 differs from the next stage at 80 and so becomes a message of the SDK
  // stage. A skipped stage shows up as later reports with the wrong percentage.
  for (const auto& report : window->progress()) {
    if (seen.size() < stages.size() && report == stages[seen.size()]) {
      seen.push_back(report);
      continue;
    }
    // A message before the first stage has nothing to belong to, and seen.back() must not be
    // reached on an empty list.
    ASSERT_FALSE(seen.empty()) << report.first;
    EXPECT_EQ(report.second, seen.back().second) << report.first;
    messages[seen.back().first].push_back(report.first);
  }
  EXPECT_EQ(seen, stages);
  for (const std::string stage : {"安装 quorvix SDK", "安装独立语法服务", "安装独立调试工具"}) {
    SCOPED_TRACE(stage);
    const auto& lines = messages[stage];
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), source);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("Successfully installed ", 0) == 0;
    })) << ::testing::PrintToString(lines);
  }
  // Three keys mean that no stage besides the three installs had messages, as a fourth one would
  // have added its own entry.
  EXPECT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);

  // Both tools are ready in the interpreter's own folders, and the environment got neither.
  auto& tools = app->developmentTools();
  const auto& pins = served->pins();
  struct Tool {
    std::string kind, probe, module;
  };
  for (const auto& [kind, probe, module] : {Tool{"lsp", qv::languageServerProbe(pins), "pylsp"},
                                            Tool{"debugpy", qv::debugToolProbe(pins), "debugpy"}}) {
    SCOPED_TRACE(kind);
    auto folder = tools.developmentToolPath(python, kind);
    ASSERT_TRUE(folder) << folder.error().message();
    // The tool's folder lies exactly two levels below development_tools, outside the environment.
    EXPECT_EQ(fs::path(*folder).parent_path().parent_path(), root() / "development_tools");
    EXPECT_TRUE(qv::probePythonTool(qv::Context::background(), qv::currentEnviron(), python, *folder, probe));
    // The -I option makes Python ignore its environment variables and the user's site folder, so
    // the import sees only what the environment holds. The run itself must succeed and the import
    // must fail.
    auto imported = qv::run(qv::Context::background(),
                            qv::SpawnOptions{.program = python, .args = {"-I", "-c", "import " + module}});
    ASSERT_TRUE(imported);
    EXPECT_FALSE(imported->status.success());
  }
  EXPECT_GT(served->index().requests("/simple/python-lsp-server/"), 0);
  EXPECT_GT(served->index().requests("/simple/debugpy/"), 0);
}

TEST_F(AppEnvironments, ProjectsShowTheirEnvironmentAndABoundEnvironmentStays) {
  auto app = newApp(served->pins().languageServer, served->pins().debugger);
  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  auto env = app->call("CreatePythonEnvironment", nlohmann::json::array({version}));
  ASSERT_TRUE(env) << env.error().message();
  const std::string id = (*env)["id"].get<std::string>();
  const fs::path projects = base->path() / "user_data/projects";
  fs::create_directories(projects / "bound");
  fs::create_directories(projects / "loose");
  base->write("user_data/projects/bound/build.qv", "{}");
  base->write("user_data/projects/loose/main.py", "print(2)\n");
  auto bound = app->developer().bindProjectEnvironment("bound", id);
  ASSERT_TRUE(bound) << bound.error().message();

  auto listed = app->call("GetLocalProjects", nlohmann::json::array());
  ASSERT_TRUE(listed) << listed.error().message();
  // Both marker files count: "bound" has only a build.qv and "loose" only a main.py.
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& row : *listed) {
    SCOPED_TRACE(row.dump());
    // The row must carry the same object that the creation returned, not just the id.
    if (row.at("name") == "bound") EXPECT_EQ(row.at("environment"), *env);
    else EXPECT_FALSE(row.contains("environment"));
  }

  auto refused = app->call("DeletePythonEnvironment", nlohmann::json::array({id}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Python 环境已被工程 bound 使用");
  EXPECT_TRUE(fs::exists(root() / "environments" / id));

  // Removing the project's folder is enough to free the environment; no separate call to unbind it
  // is needed.
  fs::remove_all(projects / "bound");
  ASSERT_TRUE(app->call("DeletePythonEnvironment", nlohmann::json::array({id})));
  EXPECT_FALSE(fs::exists(root() / "environments" / id));
  auto left = app->call("GetPythonEnvironments", nlohmann::json::array());
  ASSERT_TRUE(left);
  // Only this id is looked for, because environments made by other tests may still be in the
  // shared folder.
  for (const auto& e : *left) EXPECT_NE(e.at("id"), id);
  app->shutdown(window);
}

TEST_F(AppEnvironments, AToolTheIndexCannotServeFailsTheCreationAndLeavesNothing) {
  // This machine's debugger, but a language server the index does not have.
  auto app = newApp("0.0.1", served->pins().debugger);
  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  // Taken as the point of comparison because earlier tests of the suite may have left environments
  // behind.
  const auto before = environmentFolders();

  auto result = app->call("CreatePythonEnvironment", nlohmann::json::array({version}));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("安装 Python 开发工具失败: "));
  Progress progress = window->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_NE(std::find(progress.begin(), progress.end(), std::pair<std::string, int>{"安装独立语法服务", 80}),
            progress.end());
  EXPECT_EQ(progress.back().second, 80) << progress.back().first;  // the debugger is never tried
  // By the language server stage at 80 the virtual environment (55) and the SDK (72) had been
  // dealt with, so equal lists mean that the half-made environment was removed again.
  EXPECT_EQ(environmentFolders(), before);
  auto listed = app->call("GetPythonEnvironments", nlohmann::json::array());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), before.size());
}

// The record an export writes carries the project's icon (up to the export's 2 MiB) as a data
// address: an offline host takes it back from its page, a store record stays small.
TEST_F(AppTest, TheLogoBoundTakesEveryExportedIconAndKeepsStoreRecordsSmall) {
  dir.write("project/res/img/logo.ico", std::string(qv::exportLogoLimit, '\x7f'));
  auto largest = qv::projectLogoDataURL((dir / "project").string());
  ASSERT_TRUE(largest) << largest.error().message();
  // The text limit is exactly the length of the data address made from a file at the byte limit,
  // so an icon the export accepts is not refused later because encoding made it longer.
  ASSERT_EQ(largest->size(), qv::exportLogoTextLimit);
  qv::AppInfo record;
  record.id = 77;
  record.name = "Exported";
  record.fileMd5 = std::string(32, 'a');
  record.filePath = "https://offline.quorvix.invalid/x-1.0-py3-none-any.whl";

  const std::string storeRefusal = "应用信息过大: logo 超过 8192 字节";
  const std::string bundleRefusal = "应用信息过大: logo 超过 " + std::to_string(qv::exportLogoTextLimit) + " 字节";
  // The source chooses the bound: 8192 bytes for a store record, exportLogoTextLimit for a bundle.
  // Both are inclusive, so 8192 passes and 8193 fails, and the same large icon is refused from the
  // store but accepted in its bundle. An empty error means that the check must succeed.
  struct Case {
    std::string label;
    std::string logo;
    qv::appInfoSource source;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a store address", "https://store.example/logo.png", qv::appInfoSource::store, ""},
      {"a store logo at its bound", std::string(8192, 'l'), qv::appInfoSource::store, ""},
      {"a store logo past its bound", std::string(8193, 'l'), qv::appInfoSource::store, storeRefusal},
      {"the largest exported icon from the store", *largest, qv::appInfoSource::store, storeRefusal},
      {"the largest exported icon in its bundle", *largest, qv::appInfoSource::bundle, ""},
      {"past the largest exported icon", *largest + "A", qv::appInfoSource::bundle, bundleRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    record.logo = c.logo;
    auto st = qv::checkAppInfoSize(record, c.source);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // The page passes the record back: the studio refuses the icon, the offline host of that
  // record takes it (and then finds no wheel, as none was unpacked here).
  record.logo = *largest;
  auto refused = app->call("StartApp", nlohmann::json::array({record.toJSON()}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), storeRefusal);

  qv::hostManifest manifest;
  manifest.formatVersion = 1;
  manifest.mode = "offline";
  manifest.bundleId = "offline-0123456789abcdef";
  manifest.bundleVersion = "1.0-1";
  manifest.appId = "77";
  manifest.app = record;
  // The round trip must bring the largest icon back whole, and the decoded manifest is what the
  // host below is built from.
  auto decoded = qv::hostManifest::decode(manifest.encode());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->app->logo, *largest);
  // Without the reset, the assignment would construct the second app while the first was still
  // alive over the same base folder.
  app.reset();
  app = qv::NewApp(*decoded);
  auto taken = app->call("StartApp", nlohmann::json::array({record.toJSON()}));
  ASSERT_FALSE(taken);
  // The missing bundle is a later failure than the size check, so this message proves that the
  // record with the large icon was let through.
  EXPECT_EQ(taken.error().message(), "离线应用包缺失，请使用 QuorvixStudio 重新导出 EXE");
  auto init = app->call("GetInitConfig", nlohmann::json::array());
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["hostApp"]["logo"], *largest);

  // A bundle whose record is past the bound is refused as a whole.
  manifest.app->logo = *largest + "A";
  auto bloated = qv::hostManifest::decode(manifest.encode());
  ASSERT_FALSE(bloated);
  EXPECT_EQ(bloated.error().message(), bundleRefusal);
}
