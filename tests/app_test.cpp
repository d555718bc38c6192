/*
 * Exercises the application object through its public calls against a throwaway home folder, with
 * a recording window in place of a real one. The fixture points QUORVIX_HOME at that folder before
 * building the app, so the paths the tests expect derive from it. Requests go in by method name
 * with a JSON argument array, and come back as either a value or an error whose message text is
 * checked. Window effects show up as counts and stored events, and settings are checked in the
 * file on disk.
 */
#include "app.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qv::testing::TempDir;

namespace {

class RecordingWindow : public qv::WindowRuntime {
 public:
  void emit(const std::string& event, const nlohmann::json& args) override {
    // The lock guards only the event list; the counters and URLs are written without it.
    std::lock_guard lock(mu);
    events.emplace_back(event, args);
  }
  void show() override { ++shows; }
  void unminimise() override { ++unminimises; }
  void openURL(const std::string& url) override { urls.push_back(url); }
  void quit() override { ++quits; }

  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> urls;
  int shows = 0, unminimises = 0, quits = 0;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("base/python_env/bin/python3", "");
    // The spaces around 42 are deliberate: the init config test expects them back untrimmed.
    dir.write("base/python_env/config.json", R"({"app_id": " 42 "})");
    const char* old = ::getenv("QUORVIX_HOME");
    // Copied into a string because the later setenv may invalidate the pointer getenv returned.
    if (old) oldHome = old;
    ::setenv("QUORVIX_HOME", (dir / "base").c_str(), 1);
    // Must follow setenv, since the expected base folder comes from the variable.
    app = qv::NewApp();
  }
  void TearDown() override {
    if (oldHome) ::setenv("QUORVIX_HOME", oldHome->c_str(), 1);
    else ::unsetenv("QUORVIX_HOME");
  }

  TempDir dir;
  // Empty means the variable was unset, which TearDown restores differently from a variable set to
  // an empty string.
  std::optional<std::string> oldHome;
  // Declared after dir, so it is destroyed first, while dir is still alive.
  std::unique_ptr<qv::App> app;
};

}  // namespace

TEST_F(AppTest, ConstructionFindsFoldersAndWritesThePrivateBridgeScript) {
  EXPECT_EQ(app->baseDir(), (dir / "base").string());
  EXPECT_EQ(app->runtimeDir(), (dir / "base/python_env").string());
  EXPECT_EQ(app->dataDir(), (dir / "base/user_data").string());
  EXPECT_EQ(app->serviceRuntime(), "");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "base/user_data/runtime/store_service.py").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto init = app->call("GetInitConfig", nlohmann::json::array());
  ASSERT_TRUE(init) << init.error().message();
  // Compares the whole object, so an added or missing key fails too. runtimeReady is true even
  // though SetUp wrote python3 as an empty file.
  EXPECT_EQ(*init, (nlohmann::json{{"defaultId", " 42 "},
                                   {"baseDir", (dir / "base").string()},
                                   {"runtimeDir", (dir / "base/python_env").string()},
                                   {"serviceRuntime", ""},
                                   {"runtimeReady", true},
                                   {"serviceReady", false},
                                   {"version", "2.0.33"}}));
}

TEST_F(AppTest, EventsBeforeStartupAreDroppedAndLaterOnesArrive) {
  EXPECT_FALSE(app->emit(qv::events::pythonEnvProgress, nlohmann::json::array({"early", 1})));
  app->restoreFromTray();  // no context yet: nothing to show, no crash

  auto window = std::make_shared<RecordingWindow>();
  app->startup(window);
  EXPECT_TRUE(app->emit(qv::events::pythonEnvProgress, nlohmann::json::array({"安装中", 40})));
  app->restoreFromTray();
  ASSERT_TRUE(app->call("QuitApp", nlohmann::json::array()));

  // Stops the test before events[0] is read from an empty list. A size of 1 also proves that
  // "early" was not queued and replayed at startup.
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events[0].first, "python-env:progress");
  EXPECT_EQ(window->events[0].second, nlohmann::json::array({"安装中", 40}));
  // One, although restoreFromTray ran twice: the call before startup had no window to reach.
  EXPECT_EQ(window->shows, 1);
  EXPECT_EQ(window->unminimises, 1);
  EXPECT_EQ(window->quits, 1);
  app->shutdown(window);
}

TEST_F(AppTest, CallsFailWithTheirMessageText) {
  struct Case {
    std::string method;
    nlohmann::json args;
    std::string message;
  };
  // Each row gets further than simple lookup: two spaces count as no ID, the number 1001 fails the
  // text check, and the string "1001" passes both and fails only for want of a service runtime.
  // Argument positions in messages count from 1.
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
    // Guards the error() access below; a failure here ends the whole test, skipping the remaining
    // rows.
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
  const char* shared = ::getenv("QUORVIX_STUDIO_SETTINGS");
  ASSERT_NE(shared, nullptr);
  // The path lies in this test's own folder, so a value inherited from the environment would not
  // match.
  EXPECT_EQ(fs::path(shared), file);
  // Snapshot used below to show that a refused change leaves the file's content untouched.
  auto before = qv::testing::readFile(file);
  ASSERT_FALSE(before.empty());

  auto settings = app->call("GetSettings", nlohmann::json::array());
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ((*settings)["captureExclusion"], false);  // nothing on Linux can honour it
  EXPECT_EQ((*settings)["captureExclusionSupported"], false);

  auto on = app->call("SetCaptureExclusion", nlohmann::json::array({true}));
  ASSERT_FALSE(on);
  // Only the prefix is pinned; the reason after it may vary.
  EXPECT_THAT(on.error().message(), ::testing::StartsWith("设置截图屏蔽失败: "));
  EXPECT_EQ(qv::testing::readFile(file), before);

  // The outer array is the argument list; the inner one is its single argument, a list holding one
  // name and url record.
  auto sources = app->call("SetPipSources",
                           nlohmann::json::array({nlohmann::json::array({{{"name", "本地"}, {"url", "http://127.0.0.1:1/simple"}}})}));
  ASSERT_TRUE(sources) << sources.error().message();
  EXPECT_THAT(qv::testing::readFile(file), ::testing::HasSubstr("http://127.0.0.1:1/simple"));
}
