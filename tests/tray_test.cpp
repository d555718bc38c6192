// The notification-area icon over a fake panel: time limits, the late icon, the order of
// close and creation, where the user's choices run, and the icon's private folder.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tray.h"
#include "support/temp_dir.h"
#include "tray.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::TempDir;

namespace {

// A panel with a loop thread of its own. Creation can be held until released, and it can
// fail; the user's clicks are delivered from the loop thread.
struct FakePanel {
  // Guards the panel's fields between the creating thread, the loop thread and the test. Changes
  // that a test waits for are announced through cv.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::optional<std::string> failWith;
  int adds = 0;
  int removes = 0;
  bool iconShown = false;
  qv::platform::trayItem item;
  std::thread::id loopThread;

  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // The predicate runs with mu held, so it may read the fields directly but must not call
  // release() or anything else that locks mu.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  // Runs fn on a fresh "loop" thread and waits for it.
  void onLoop(const std::function<void()>& fn) {
    std::thread t([&] {
      {
        // The lock ends before fn runs, so a callback that comes back to the panel does not
        // deadlock.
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
    // Counted before the hold, so a test can tell that a creation has begun although it is still
    // stuck.
    ++panel_->adds;
    panel_->cv.notify_all();
    panel_->cv.wait(lock, [&] { return !panel_->hold; });
    // A failed add leaves item and iconShown as they were.
    if (panel_->failWith) return qv::fail(*panel_->failWith);
    panel_->item = item;
    panel_->iconShown = true;
    panel_->cv.notify_all();
    return qv::ok();
  }
  void remove() override {
    std::lock_guard lock(panel_->mu);
    // Counts calls even when no icon is shown, which is how the tests notice a second removal.
    ++panel_->removes;
    panel_->iconShown = false;
    panel_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakePanel> panel_;
};

struct Tray {
  // Shared with the backend, so a creation that outlasts its time limit still has a panel to work
  // on.
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> shows, exits;
  // Declared last and so destroyed first, while the mutex and the lists its callbacks use still
  // exist.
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
  // The choices run on another thread, so they may come after onLoop has returned.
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
    // The limits are 200 ms while the check below allows 10 s, which leaves room for a slow
    // machine and still catches an unlimited wait.
    Tray t({.startLimit = 200ms, .closeLimit = 200ms});
    t.panel->hold = true;
    auto t0 = std::chrono::steady_clock::now();
    auto st = t.tray->start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "创建系统托盘超时");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_TRUE(t.panel->waitFor([&] { return t.panel->adds == 1; }));

    if (closeFirst) {
      // The close gives up waiting while the creation still hangs; the icon that comes
      // afterwards is removed by the creation itself.
      t.tray->close();
      t.panel->release();
    } else {
      t.panel->release();
      // The icon must be up before close() is called, otherwise this round would repeat the other
      // case.
      ASSERT_TRUE(t.panel->waitFor([&] { return t.panel->iconShown; }));
      t.tray->close();
    }
    EXPECT_TRUE(t.panel->waitFor([&] { return t.panel->removes == 1 && !t.panel->iconShown; }));
    // The panel's removal can be seen before the tray's own flag changes, and that flag has no
    // condition to wait on, so it is polled for up to 2000 × 10 ms = 20 s.
    for (int i = 0; i < 2000 && t.tray->shown(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(t.tray->shown());
  }
}

TEST(SystemTray, CloseAfterAFailedStartReturnsAtOnce) {
  // Both limits lie above the 10 s allowed below, so a close that waits out its limit fails the
  // test.
  Tray t({.startLimit = 20s, .closeLimit = 20s});
  t.panel->failWith = "添加系统托盘图标失败: no watcher";
  auto st = t.tray->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "添加系统托盘图标失败: no watcher");
  auto t0 = std::chrono::steady_clock::now();
  t.tray->close();
  t.tray->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // well below the close limit
  // The add failed, so there is no icon to take back.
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
    // The bytes are no real image; the test asks that they reach the file unchanged.
    auto icon = qv::platform::trayIconFolder::create(dir.path(), "\x89PNG fake");
    ASSERT_TRUE(icon) << icon.error().message();
    folder = (*icon)->folder();
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_THAT(folder.filename().string(), ::testing::StartsWith("quorvixstudio-tray-"));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(qv::testing::readFile(folder / "icon.png"), "\x89PNG fake");
  }
  // The icon object went out of scope with the block above, and its folder went with it.
  EXPECT_FALSE(fs::exists(folder));
}

TEST(TrayIconFolder, AFailedWriteLeavesNoFolder) {
  TempDir dir;
  // Empty image data is an error, and the check on dir shows that no half-made folder stays
  // behind.
  auto empty = qv::platform::trayIconFolder::create(dir.path(), "");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().message(), ::testing::StartsWith("加载托盘图标失败: "));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The parent given here is a regular file, so no folder can be created in it.
  auto blocked = dir.write("not-a-folder", "x");
  auto nowhere = qv::platform::trayIconFolder::create(blocked, "\x89PNG");
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().message(), ::testing::StartsWith("加载托盘图标失败: "));
}
