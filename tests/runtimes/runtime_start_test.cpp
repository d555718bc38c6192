// The StartApp road over the real parts: the wheel downloaded from a loopback server by the
// store-app downloader, deployed with real pip from the index stand-in, started, recorded in
// the history; a current runtime starts at once; cancelling during the download.
#include <gtest/gtest.h>

#include <Poco/Net/HTTPServerResponse.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/crypto.h"
#include "runtimes/manager.h"
#include "shell/state.h"
#include "shell/store_apps.h"
#include "support/loopback_http.h"
#include "support/package_index.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::RecordingWindow;
using qv::testing::TempDir;

// The downloader's callback emits under this name and the tests look events up by it, so both
// sides must use the same constant.
const std::string kDownloadProgress = "download:progress";

// Each test gets its own temp folder, loopback server, index and manager, so counts and history
// start from nothing. The wheel bytes in wheel_ are both what the server hands out and what the
// record's MD5 is taken from.
class StartAppRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    version_ = qv::testing::anyManagedVersion();
    if (version_.empty()) GTEST_SKIP() << "no managed CPython 3.10 to 3.13 can be had here";
    ASSERT_TRUE(index_.started()) << index_.error();
    fs::create_directories(runtimeDir());
    // The file has to be in place before the manager is made below. With an empty fallback list it
    // names no index but the loopback one.
    nlohmann::json config = {{"index_url", index_.simpleURL()}, {"fallback_index_urls", nlohmann::json::array()}};
    std::ofstream(fs::path(runtimeDir()) / "config.json") << config.dump();
    fs::create_directories(fs::path(runtimeDir()) / "bin");
    // The file is empty and is never meant to run. It only gives the runtime folder an interpreter
    // to be found, which the folder used in the refusal test lacks.
    std::ofstream(fs::path(runtimeDir()) / "bin/python3") << "";

    qv::testing::WheelSpec spec;
    spec.distribution = "qv_start_app";
    spec.files = {{"qv_start_app/__init__.py", ""},
                  {"qv_start_app/main.py", "import time, quorvix\nprint('started', flush=True)\n"
                                           "while True:\n    time.sleep(0.2)\n"}};
    wheel_ = qv::testing::readFile(qv::testing::writeWheel(tmp_.str(), spec));
    ASSERT_FALSE(wheel_.empty());
    http_.on("/wheels/qv_start_app-1.0.0-py3-none-any.whl", qv::testing::LoopbackHttp::text(200, wheel_));

    qv::runtimeManagerOptions o;
    o.managedPython = qv::testing::sharedManagedPython;
    runtime_ = qv::newRuntimeManager(data(), runtimeDir(), o);
    runtime_->setWindowContext(window_);
    // The callback reaches the window through runtime_, so the manager must exist before the first
    // download and must outlive the downloader.
    downloader_ = std::make_unique<qv::appDownloader>(data(), [this](const qv::json::Value& event) {
      runtime_->emit(kDownloadProgress, event);
    });
    state_ = qv::newStateStore(fs::path(data()) / "store_state.json");
  }

  // TearDown also runs after a skip or a failed assertion in SetUp, when runtime_ may still be
  // null. The result of the stop is dropped because in some tests the app never ran.
  void TearDown() override {
    if (runtime_) (void)runtime_->stop("42");
  }

  std::string data() const { return (tmp_ / "data").string(); }
  std::string runtimeDir() const { return (tmp_ / "base/python_env").string(); }

  // The MD5 is that of wheel_ whatever the path, so a record for another path matches only if the
  // server sends the same bytes there.
  qv::AppInfo record(const std::string& path = "/wheels/qv_start_app-1.0.0-py3-none-any.whl") const {
    qv::AppInfo r;
    r.id = 42;
    r.name = "演示应用";
    r.filePath = http_.url(path);
    r.fileMd5 = qv::crypto::md5Hex(wheel_);
    r.pythonVersion = version_;
    return r;
  }

  // Builds the callbacks startStoreApp works through. The parameter hides the method of the same
  // name, hence this-> in the default. The lambdas hold this, so the result must not outlive the
  // fixture.
  qv::storeAppStart road(std::string runtimeDir = {}) {
    qv::storeAppStart with;
    with.runtimeDir = runtimeDir.empty() ? this->runtimeDir() : runtimeDir;
    with.resolvePackage = [this](const qv::Ctx& ctx, const qv::AppInfo& r)
        -> qv::Result<std::pair<std::string, qv::AppInfo>> {
      auto path = downloader_->downloadAppWithContext(ctx, r);
      if (!path) return qv::fail(path.error());
      return std::make_pair(*path, r);
    };
    with.addHistory = [this](const std::string& id, const std::string& name) { return state_->addHistory(id, name); };
    return with;
  }

  // The error code turns a missing modules folder into an empty list, so the result is the same
  // whether the folder was removed or never made.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(tmp_ / "data/modules", ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  // Declared first and so destroyed last: the manager, downloader and store below are gone before
  // their folder is.
  TempDir tmp_;
  std::string version_;
  std::string wheel_;
  qv::testing::PackageIndex index_;
  qv::testing::LoopbackHttp http_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::unique_ptr<qv::runtimeManager> runtime_;
  std::unique_ptr<qv::appDownloader> downloader_;
  std::unique_ptr<qv::stateStore> state_;
};

TEST_F(StartAppRoad, DeploysAndStartsThenTheSameRecordStartsAtOnce) {
  auto started = qv::startStoreApp(*runtime_, record(), road());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->running);
  EXPECT_TRUE(started->installed);
  EXPECT_EQ(started->id, "42");
  EXPECT_EQ(state_->history(), (std::vector<qv::HistoryItem>{{"42", "演示应用"}}));
  EXPECT_FALSE(window_->events(kDownloadProgress).empty());
  EXPECT_EQ(window_->events(qv::deployProgressEvent).back().arg["stage"], "complete");
  EXPECT_EQ(http_.count("/wheels/qv_start_app-1.0.0-py3-none-any.whl"), 1);

  // Stopping the app and clearing the window make the checks below speak of the second start
  // alone. A new pid, a download count still at 1 and no events together show that nothing was
  // fetched or deployed again.
  ASSERT_TRUE(runtime_->stop("42"));
  window_->clear();
  auto again = qv::startStoreApp(*runtime_, record(), road());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->running);
  EXPECT_NE(again->pid, started->pid);
  EXPECT_EQ(http_.count("/wheels/qv_start_app-1.0.0-py3-none-any.whl"), 1);
  EXPECT_TRUE(window_->events(qv::deployProgressEvent).empty());
  EXPECT_TRUE(window_->events(kDownloadProgress).empty());

  // Two starts at once of the deployed app: one process.
  ASSERT_TRUE(runtime_->stop("42"));
  auto a = std::async(std::launch::async, [&] { return qv::startStoreApp(*runtime_, record(), road()); });
  auto b = std::async(std::launch::async, [&] { return qv::startStoreApp(*runtime_, record(), road()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(ra->pid, rb->pid);
  // Equal pids could hide an extra process that nobody reported, so the processes running the
  // app's own interpreter are counted as well.
  EXPECT_EQ(qv::testing::processesWithArgument(runtime_->appDir("42") + "/bin/python3").size(), 1u);
}

TEST_F(StartAppRoad, CancelDuringTheWheelDownloadLeavesNothingBehind) {
  // 40 pieces of 64 KiB make 2,621,440 bytes, and at 250 ms apiece the body takes about ten
  // seconds. That leaves room for the refused second start and the cancel while the download is
  // still running.
  std::vector<std::string> pieces(40, std::string(64 * 1024, 'w'));
  http_.on("/slow/qv_start_app-1.0.0-py3-none-any.whl",
           http_.paced(pieces, 250ms, static_cast<std::int64_t>(pieces.size() * pieces[0].size())));
  auto slow = record("/slow/qv_start_app-1.0.0-py3-none-any.whl");
  auto running = std::async(std::launch::async, [&] { return qv::startStoreApp(*runtime_, slow, road()); });
  // The first progress event proves the download is under way. Cancelling earlier could hit a
  // deployment that had not begun yet.
  ASSERT_TRUE(window_->waitFor([](auto& ev) {
    for (auto& e : ev) if (e.name == kDownloadProgress) return true;
    return false;
  }, 30s));
  // A second start of the same app meanwhile is refused.
  auto second = qv::startStoreApp(*runtime_, slow, road());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "应用正在部署中");

  EXPECT_TRUE(runtime_->cancelDeployment("42"));
  // The bounded wait comes before get(), which would otherwise block without limit if the cancel
  // did not reach the download.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "部署已取消");
  // Covers partial files too, since every regular file under the modules folder is listed,
  // whatever its name.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(tmp_ / "data/apps"));
  EXPECT_TRUE(state_->history().empty());
  // The deployment is finished: the next one may begin.
  EXPECT_TRUE(runtime_->beginDeployment("42"));
}

TEST_F(StartAppRoad, RefusalsBeforeAnythingIsDeployed) {
  // The folder is never created, so no interpreter can be found in it. The request total of 0
  // shows that this is checked before the download.
  auto noRuntime = qv::startStoreApp(*runtime_, record(), road((tmp_ / "empty").string()));
  ASSERT_FALSE(noRuntime);
  EXPECT_EQ(noRuntime.error().message(), "Python 运行时不可用");
  EXPECT_EQ(http_.total(), 0);

  auto old = record();
  // Only the version differs from a record that would deploy, so the refusal can come from nothing
  // else.
  old.pythonVersion = "3.9";
  auto refused = qv::startStoreApp(*runtime_, old, road());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "应用要求 Python 3.9，当前部署器不支持");
  EXPECT_FALSE(fs::exists(tmp_ / "data/apps"));
  EXPECT_TRUE(state_->history().empty());
  // A refusal must also give up the app's deployment slot, or every later start of 42 would be
  // turned away as already deploying.
  EXPECT_TRUE(runtime_->beginDeployment("42"));
}

}  // namespace
