// The notification-area icon over a fake panel: time limits, the late icon, the order of
// close and creation, where the user's choices run, and the icon's private folder. And the
// desktop's own icon against a session bus that never answers.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tray.h"
#include "platform/tray_gtk_linux.h"
#include "shell/tray.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

namespace {

// A panel with a loop thread of its own. Creation can be held until released, and it can
// fail; the user's clicks are delivered from the loop thread.
struct FakePanel {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool cancellable = false;  // a cancel ends a held creation (else it is only counted)
  bool cancelled = false;
  std::optional<std::string> failWith;
  int adds = 0;
  int removes = 0;
  int cancels = 0;
  bool iconShown = false;
  qv::platform::trayItem item;
  std::thread::id loopThread;

  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  // Runs fn on a fresh "loop" thread and waits for it.
  void onLoop(const std::function<void()>& fn) {
    std::thread t([&] {
      {
        std::lock_guard lock(mu);
        loopThread = std::this_thread::get_id();
      }
      fn();
    });
    t.join();
  }
};

class FakeBackend : public qv::platform::trayBackend {
 public:
  explicit FakeBackend(std::shared_ptr<FakePanel> panel) : panel_(std::move(panel)) {}
  qv::Status add(const qv::platform::trayItem& item) override {
    std::unique_lock lock(panel_->mu);
    ++panel_->adds;
    panel_->cv.notify_all();
    panel_->cv.wait(lock, [&] { return !panel_->hold || panel_->cancelled; });
    if (panel_->cancelled) return qv::fail("cancelled");
    if (panel_->failWith) return qv::fail(*panel_->failWith);
    panel_->item = item;
    panel_->iconShown = true;
    panel_->cv.notify_all();
    return qv::ok();
  }
  void cancel() override {
    std::lock_guard lock(panel_->mu);
    ++panel_->cancels;
    if (panel_->cancellable) panel_->cancelled = true;
    panel_->cv.notify_all();
  }
  void remove() override {
    std::lock_guard lock(panel_->mu);
    ++panel_->removes;
    panel_->iconShown = false;
    panel_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakePanel> panel_;
};

struct Tray {
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> shows, exits;
  std::unique_ptr<qv::systemTray> tray;

  explicit Tray(qv::systemTray::Options options = {}) {
    tray = std::make_unique<qv::systemTray>(
        "QuorvixStudio", [this] { record(shows); }, [this] { record(exits); },
        std::make_unique<FakeBackend>(panel), options);
  }
  void record(std::vector<std::thread::id>& where) {
    std::lock_guard lock(mu);
    where.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
};

}  // namespace

TEST(SystemTray, ShowsTheIconAndRunsChoicesOffTheLoop) {
  Tray t;
  ASSERT_TRUE(t.tray->start());
  EXPECT_TRUE(t.tray->shown());
  EXPECT_EQ(t.panel->item.title, "QuorvixStudio");

  t.panel->onLoop([&] { t.panel->item.onShow(); });
  t.panel->onLoop([&] { t.panel->item.onExit(); });
  ASSERT_TRUE(t.waitFor([&] { return t.shows.size() == 1 && t.exits.size() == 1; }));
  EXPECT_NE(t.shows[0], t.panel->loopThread);
  EXPECT_NE(t.exits[0], t.panel->loopThread);

  t.tray->close();
  EXPECT_EQ(t.panel->removes, 1);
  EXPECT_FALSE(t.tray->shown());
  t.tray->close();  // a second close asks for nothing more
  EXPECT_EQ(t.panel->removes, 1);
}

TEST(SystemTray, AStalledCreationTimesOutAndItsLateIconIsRemoved) {
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "close before the icon comes" : "close after the icon came");
    Tray t({.startLimit = 200ms, .closeLimit = 200ms});
    t.panel->hold = true;  // and a cancel does not end it: the icon may come all the same
    auto t0 = std::chrono::steady_clock::now();
    auto st = t.tray->start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "创建系统托盘超时");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_TRUE(t.panel->waitFor([&] { return t.panel->adds == 1; }));

    if (closeFirst) {
      // The close calls the waiting creation off and gives up waiting while it still hangs;
      // the icon that comes afterwards is removed by the creation itself.
      t.tray->close();
      EXPECT_EQ(t.panel->cancels, 1);
      t.panel->release();
    } else {
      t.panel->release();
      ASSERT_TRUE(t.panel->waitFor([&] { return t.panel->iconShown; }));
      for (int i = 0; i < 2000 && !t.tray->shown(); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(t.tray->shown());
      t.tray->close();
      EXPECT_EQ(t.panel->cancels, 0);  // nothing waits any more
    }
    EXPECT_TRUE(t.panel->waitFor([&] { return t.panel->removes == 1 && !t.panel->iconShown; }));
    for (int i = 0; i < 2000 && t.tray->shown(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(t.tray->shown());
  }
}

TEST(SystemTray, OnlyAnIconThatComesAfterTheStartGaveUpIsAnnouncedLate) {
  struct Case {
    const char* what;
    bool hold;          // the creation waits past the start limit
    bool failing;       // and then fails
    bool closeFirst;    // a close comes before the creation ends
    bool announced;
  };
  const Case cases[] = {
      {"in time", false, false, false, false},
      {"late", true, false, false, true},
      {"late but failing", true, true, false, false},
      {"late after a close", true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tray t({.startLimit = c.hold ? 100ms : 20s, .closeLimit = 100ms});
    std::vector<std::thread::id> late;
    t.tray->onLateIcon([&] { t.record(late); });
    t.panel->hold = c.hold;
    if (c.failing) t.panel->failWith = "添加系统托盘图标失败: 面板没有登记托盘图标";
    auto st = t.tray->start();
    EXPECT_EQ(bool(st), !c.hold);
    if (c.closeFirst) t.tray->close();
    t.panel->release();
    // The creation has ended one way or the other once the icon shows or the failure is in.
    ASSERT_TRUE(t.panel->waitFor([&] { return t.panel->iconShown || c.failing || t.panel->removes > 0; }));
    if (c.announced) {
      ASSERT_TRUE(t.waitFor([&] { return late.size() == 1; }));
      EXPECT_NE(late[0], std::this_thread::get_id());
      EXPECT_TRUE(t.tray->shown());
    }
    t.tray->close();
    std::lock_guard lock(t.mu);
    EXPECT_EQ(late.size(), c.announced ? 1u : 0u);
  }
}

// A creation that waits for its panel past the start limit ends when the tray closes.
TEST(SystemTray, CloseCallsOffACreationStillWaiting) {
  Tray t({.startLimit = 100ms, .closeLimit = 20s});
  t.panel->hold = true;
  t.panel->cancellable = true;
  auto st = t.tray->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "创建系统托盘超时");
  auto t0 = std::chrono::steady_clock::now();
  t.tray->close();  // returns once the creation has ended, far below the close limit
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(t.panel->cancels, 1);
  EXPECT_FALSE(t.panel->iconShown);
  EXPECT_EQ(t.panel->removes, 0);
  EXPECT_FALSE(t.tray->shown());
  t.tray->close();
  EXPECT_EQ(t.panel->cancels, 1);
}

TEST(SystemTray, CloseAfterAFailedStartReturnsAtOnce) {
  Tray t({.startLimit = 20s, .closeLimit = 20s});
  t.panel->failWith = "添加系统托盘图标失败: no watcher";
  auto st = t.tray->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "添加系统托盘图标失败: no watcher");
  auto t0 = std::chrono::steady_clock::now();
  t.tray->close();
  t.tray->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // well below the close limit
  EXPECT_EQ(t.panel->removes, 0);
}

TEST(SystemTray, NeverStartedClosesAtOnce) {
  Tray t({.startLimit = 20s, .closeLimit = 20s});
  auto t0 = std::chrono::steady_clock::now();
  t.tray->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(t.panel->adds, 0);
}

TEST(TrayIconFolder, HoldsTheIconPrivatelyAndGoesWithIt) {
  TempDir dir;
  fs::path folder;
  {
    auto icon = qv::platform::trayIconFolder::create(dir.path(), "\x89PNG fake");
    ASSERT_TRUE(icon) << icon.error().message();
    folder = (*icon)->folder();
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_THAT(folder.filename().string(), ::testing::StartsWith("quorvixstudio-tray-"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(qv::testing::readFile(folder / "icon.png"), "\x89PNG fake");
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST(TrayIconFolder, AFailedWriteLeavesNoFolder) {
  TempDir dir;
  auto empty = qv::platform::trayIconFolder::create(dir.path(), "");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), ::testing::StartsWith("加载托盘图标失败: "));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto blocked = dir.write("not-a-folder", "x");
  auto nowhere = qv::platform::trayIconFolder::create(blocked, "\x89PNG");
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), ::testing::StartsWith("加载托盘图标失败: "));
}

// The desktop's icon on a main loop of its own thread, over the session bus a test names.
class GtkTray : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    loop = g_main_loop_new(nullptr, FALSE);
    loopThread = std::thread([l = loop] { g_main_loop_run(l); });
  }
  void TearDown() override {
    // A blocked loop (the fault looked for) is left behind rather than waited for.
    if (!loopFree) {
      loopThread.detach();
      return;
    }
    g_idle_add([](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    loopThread.join();
    g_main_loop_unref(loop);
  }

  // backend->add on a thread of its own (left behind when it never returns).
  std::future<qv::Status> startAdd() {
    backend = qv::platform::makeGtkTrayBackend();
    auto result = std::make_shared<std::promise<qv::Status>>();
    auto added = result->get_future();
    std::thread([b = backend, result] { result->set_value(b->add({"QuorvixStudio", nullptr, nullptr})); }).detach();
    return added;
  }

  // Whether the loop runs an idle call within a bound (sets loopFree).
  bool loopAnswers() {
    struct Ping {
      std::mutex mu;
      std::condition_variable cv;
      bool ran = false;
    };
    auto* ping = new Ping;  // left to a blocked loop, which may still run it
    g_idle_add([](gpointer p) -> gboolean {
      auto* ping = static_cast<Ping*>(p);
      std::lock_guard lock(ping->mu);
      ping->ran = true;
      ping->cv.notify_all();
      return G_SOURCE_REMOVE;
    }, ping);
    {
      std::unique_lock lock(ping->mu);
      loopFree = ping->cv.wait_for(lock, 20s, [&] { return ping->ran; });
    }
    if (loopFree) delete ping;
    return loopFree;
  }

  std::vector<fs::path> iconFolders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path() / "run"))
      if (e.path().filename().string().starts_with("quorvixstudio-tray-")) out.push_back(e.path());
    return out;
  }

  TempDir dir;
  qv::testing::ScopedEnv run{"XDG_RUNTIME_DIR", (dir.path() / "run").string()};
  GMainLoop* loop = nullptr;
  std::thread loopThread;
  bool loopFree = true;
  std::shared_ptr<qv::platform::trayBackend> backend;
};

TEST_F(GtkTray, ASessionBusThatNeverAnswersLeavesTheLoopFree) {
  qv::testing::SilentBus silent(dir.path() / "bus");
  ASSERT_TRUE(silent.ok());
  qv::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address());

  auto added = startAdd();
  // The creation has begun on the loop (its icon is written) ...
  for (int i = 0; i < 2000 && iconFolders().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(iconFolders().size(), 1u);
  // ... and the loop goes on serving the window while the bus keeps silent.
  ASSERT_TRUE(loopAnswers()) << "the loop is blocked";
  EXPECT_NE(added.wait_for(0s), std::future_status::ready);

  // The creation waits on until the tray calls it off; then nothing of it is left.
  backend->cancel();
  ASSERT_EQ(added.wait_for(60s), std::future_status::ready);
  auto st = added.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "添加系统托盘图标失败: 系统托盘已关闭");
  EXPECT_THAT(iconFolders(), ::testing::IsEmpty());
  EXPECT_TRUE(loopAnswers());
}

TEST_F(GtkTray, ABusWithoutAPanelFailsAtOnce) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon missing (scripts/setup installs it)";
  qv::testing::PrivateBus daemon(dir.path() / "bus");
  ASSERT_EQ(daemon.error(), "");
  qv::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", daemon.address());

  // The bus's answer that nobody shows status items ends it without waiting for a panel.
  auto added = startAdd();
  ASSERT_EQ(added.wait_for(60s), std::future_status::ready);
  auto st = added.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "添加系统托盘图标失败: 会话总线上没有 org.kde.StatusNotifierWatcher");
  EXPECT_THAT(iconFolders(), ::testing::IsEmpty());
  EXPECT_TRUE(loopAnswers());
}
