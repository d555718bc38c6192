// The window pass and its scheduled retries, on a fake window system; the Linux window
// system over a given list of windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "platform/window_system.h"
#include "shell/capture_exclusion.h"
#include "shell/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using qv::platform::affinityExcludeFromCapture;
using qv::platform::affinityNone;
using qv::platform::WindowHandle;

namespace {

// Neither value is 0, which the fake returns as the owner of an unknown window.
constexpr std::uint32_t kOurPID = 4242;
constexpr std::uint32_t kOtherPID = 7;

// The tables below fill the fields in this order: {1, kOurPID, true, {}} is a visible window of
// ours that accepts any affinity.
struct FakeWindow {
  WindowHandle handle;
  std::uint32_t pid;
  bool visible;
  std::optional<std::string> refuse;  // the system's message when setting fails
};

// A desktop held in memory that remembers the last affinity accepted for each handle. The mutex
// covers the window lists, the counter and the affinities, because scheduled passes run outside
// the test's thread.
class FakeWindows : public qv::platform::windowSystem {
 public:
  explicit FakeWindows(std::vector<FakeWindow> windows = {}) : windows_(std::move(windows)) {}

  std::uint32_t currentProcessID() override { return kOurPID; }
  // The callback runs on a copy, outside the lock: a pass calls back into methods that take the
  // same non-recursive mutex and would deadlock. enumError is returned only after the windows were
  // visited, so a pass can set a window and still see the enumeration fail.
  qv::Status enumWindows(EnumCallback callback, std::uintptr_t param) override {
    std::vector<FakeWindow> windows;
    {
      std::lock_guard lock(mu_);
      ++enumerations_;
      // Replaces the stored list, not just the copy, so that find() knows the new windows too.
      // With appearAt_ at 2, the first enumeration sees the old list and the second the new one.
      if (appearAt_ && enumerations_ >= *appearAt_) windows_ = later_;
      windows = windows_;
    }
    for (const auto& w : windows)
      if (!callback(w.handle, param + paramOffset)) break;
    if (enumError) return qv::fail(*enumError);
    return qv::ok();
  }
  std::uint32_t windowProcessID(WindowHandle h) override {
    auto w = find(h);
    return w ? w->pid : 0;
  }
  bool isWindowVisible(WindowHandle h) override {
    auto w = find(h);
    return w && w->visible;
  }
  qv::Status setWindowDisplayAffinity(WindowHandle h, std::uintptr_t affinity) override {
    auto w = find(h);
    // A refusal returns before anything is recorded, so affinity() lists only windows that
    // accepted. find() has already released the mutex here, which is why it can be locked below.
    if (w && w->refuse) return qv::fail(*w->refuse);
    std::lock_guard lock(mu_);
    affinity_[h] = affinity;
    return qv::ok();
  }
  bool supportsCaptureExclusion() const override { return true; }

  // From the n-th enumeration on (1-based) the desktop holds these windows.
  void windowsFrom(int n, std::vector<FakeWindow> windows) {
    std::lock_guard lock(mu_);
    appearAt_ = n;
    later_ = std::move(windows);
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::map<WindowHandle, std::uintptr_t> affinity() {
    std::lock_guard lock(mu_);
    return affinity_;
  }
  int enumerations() {
    std::lock_guard lock(mu_);
    return enumerations_;
  }

  // This and paramOffset are read without the lock, so set them before a pass starts.
  std::optional<std::string> enumError;
  std::uintptr_t paramOffset = 0;  // a wrong parameter: the callback must find no request

 private:
  // Returns a copy because a later enumeration may replace the list, which would leave a pointer
  // into it dangling.
  std::optional<FakeWindow> find(WindowHandle h) {
    std::lock_guard lock(mu_);
    for (const auto& w : windows_)
      if (w.handle == h) return w;
    return std::nullopt;
  }

  std::mutex mu_;
  std::vector<FakeWindow> windows_;
  // Empty means the window list never changes.
  std::optional<int> appearAt_;
  std::vector<FakeWindow> later_;
  std::map<WindowHandle, std::uintptr_t> affinity_;
  int enumerations_ = 0;
};

struct PassCase {
  std::string name;
  std::vector<FakeWindow> windows;
  bool enabled;
  std::optional<std::string> enumError;
  std::optional<std::string> wantError;              // nothing: success
  std::map<WindowHandle, std::uintptr_t> wantSet;    // affinities set afterwards
};

TEST(ApplyCaptureExclusion, RetryFreeRules) {
  const std::string none = qv::noCaptureWindowsMessage;
  // Together the cases fix which outcome wins: an enumeration failure first, then success if at
  // least one window accepted, then the last window's refusal, and the "none" message when there
  // was no window to try. Switching on tries visible windows only; switching off takes hidden ones
  // as well.
  std::vector<PassCase> cases = {
      {"on: visible windows only, our own only",
       {{1, kOurPID, true, {}}, {2, kOurPID, false, {}}, {3, kOtherPID, true, {}}},
       true, {}, {}, {{1, affinityExcludeFromCapture}}},
      {"off: hidden windows are reset as well",
       {{1, kOurPID, true, {}}, {2, kOurPID, false, {}}, {3, kOtherPID, true, {}}},
       false, {}, {}, {{1, affinityNone}, {2, affinityNone}}},
      {"on with only hidden windows", {{2, kOurPID, false, {}}}, true, {}, none, {}},
      {"no window of ours", {{3, kOtherPID, true, {}}}, true, {}, none, {}},
      {"on without any window", {}, true, {}, none, {}},
      {"off without a window of ours", {{3, kOtherPID, true, {}}}, false, {}, none, {}},
      {"one accepts, one refuses: success",
       {{1, kOurPID, true, {"拒绝访问。"}}, {2, kOurPID, true, {}}},
       true, {}, {}, {{2, affinityExcludeFromCapture}}},
      {"all refuse: the last window's failure",
       {{10, kOurPID, true, {"参数错误。"}}, {11, kOurPID, true, {"不支持该请求。"}}},
       true, {}, std::string("窗口 11: 不支持该请求。"), {}},
      {"enumeration failure wins over a window that was set",
       {{1, kOurPID, true, {}}},
       true, std::string("enum windows: access denied"), std::string("enum windows: access denied"),
       {{1, affinityExcludeFromCapture}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each case, so recorded affinities start out empty.
    FakeWindows ws(c.windows);
    ws.enumError = c.enumError;
    auto st = qv::applyCaptureExclusion(ws, c.enabled);
    if (c.wantError) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), *c.wantError);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    // Compared as a whole map and after failures too: a foreign or hidden window that was wrongly
    // touched shows up as an extra entry.
    EXPECT_EQ(ws.affinity(), c.wantSet);
  }
}

TEST(ApplyCaptureExclusion, WindowFailureKeepsTheSystemErrorAsCause) {
  FakeWindows ws({{99, kOurPID, true, {"不支持该请求。"}}});
  auto st = qv::applyCaptureExclusion(ws, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "窗口 99: 不支持该请求。");
  // The outer message adds the window's handle, while the cause keeps the system's text unchanged
  // for callers that need it.
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), "不支持该请求。");
}

// The callback finds its pass by the enumeration's parameter; any other number is no pass.
TEST(ApplyCaptureExclusion, EachPassFindsOnlyItsOwnRequest) {
  FakeWindows stray({{1, kOurPID, true, {}}});
  // The callback gets the pass's parameter plus 1000, which belongs to no running pass. It must
  // then leave the window alone, and the pass ends as if it had found none.
  stray.paramOffset = 1000;
  auto st = qv::applyCaptureExclusion(stray, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), qv::noCaptureWindowsMessage);
  EXPECT_TRUE(stray.affinity().empty());

  // Passes on many threads at once, each over its own windows.
  std::vector<std::unique_ptr<FakeWindows>> systems;
  // The fakes sit behind unique_ptr because their mutex makes them immovable. Handles run from 100
  // to 115, one for each system, so a pass that picked up another's request would leave a foreign
  // handle behind.
  for (int i = 0; i < 16; ++i)
    systems.push_back(std::make_unique<FakeWindows>(std::vector<FakeWindow>{
        {static_cast<WindowHandle>(100 + i), kOurPID, true, {}}}));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // On and off alternate, and neighbouring threads start on opposite values: thread 0 begins
      // with on, thread 1 with off. Requests with different settings are therefore in flight
      // together.
      for (int k = 0; k < 50; ++k)
        if (!qv::applyCaptureExclusion(*systems[i], (k + i) % 2 == 0)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 16; ++i) {
    auto set = systems[i]->affinity();
    // One entry, since each system has one window that is set over and over. Only the handle is
    // checked, not the affinity.
    ASSERT_EQ(set.size(), 1u) << i;
    EXPECT_EQ(set.begin()->first, static_cast<WindowHandle>(100 + i));
  }
}

// ---------------------------------------------------------------- the Linux window system

TEST(LinuxWindowSystem, NormalDisplaySucceedsExclusionIsRefused) {
  auto ws = qv::platform::newWindowSystem([] {
    return qv::Result<std::vector<qv::platform::TopLevelWindow>>(
        std::vector<qv::platform::TopLevelWindow>{{31, true}, {32, false}});
  });
  // Exclusion is unsupported here, yet switching it off succeeds, because going back to normal
  // display asks nothing special of the system. Switching it on tries only the visible window 31,
  // so the refusal names 31 and not 32.
  EXPECT_FALSE(ws->supportsCaptureExclusion());
  EXPECT_TRUE(qv::applyCaptureExclusion(*ws, false));
  auto on = qv::applyCaptureExclusion(*ws, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), std::string("窗口 31: ") + qv::platform::captureExclusionUnsupportedMessage);

  // The lister's error must come through unchanged, without a window prefix.
  auto failing = qv::platform::newWindowSystem(
      [] { return qv::Result<std::vector<qv::platform::TopLevelWindow>>(qv::fail("window list: stuck")); });
  auto st = qv::applyCaptureExclusion(*failing, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "window list: stuck");

  // Without a shell there are no windows: either pass finds nothing to set.
  auto bare = qv::platform::newWindowSystem(nullptr);
  for (bool enabled : {false, true}) {
    st = qv::applyCaptureExclusion(*bare, enabled);
    ASSERT_FALSE(st) << enabled;
    EXPECT_EQ(st.error().message(), qv::noCaptureWindowsMessage);
  }
}

TEST(LinuxWindowSystem, ProcessWindowSystemUsesTheRegisteredLister) {
  // Taken before a lister is registered, so the passes below also show that registering one takes
  // effect on an object already in use. The first pass expects no windows and so relies on no
  // lister being left over from elsewhere.
  auto& ws = qv::platform::systemWindows();
  auto st = qv::applyCaptureExclusion(ws, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), qv::noCaptureWindowsMessage);

  qv::platform::setTopLevelWindowLister([] {
    return qv::Result<std::vector<qv::platform::TopLevelWindow>>(
        std::vector<qv::platform::TopLevelWindow>{{77, true}});
  });
  EXPECT_TRUE(qv::applyCaptureExclusion(ws, false));
  st = qv::applyCaptureExclusion(ws, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string("窗口 77: ") + qv::platform::captureExclusionUnsupportedMessage);
  // The lister is shared by the whole process; left in place, it would show window 77 to later
  // users of systemWindows().
  qv::platform::setTopLevelWindowLister(nullptr);
  EXPECT_FALSE(qv::applyCaptureExclusion(ws, true));
}

// ---------------------------------------------------------------- scheduled retries

using qv::testing::LogCapture;

// Records the waits instead of sleeping them.
struct RecordedWaits {
  // Guards the list against waits made from the scheduler's tasks. The tests read the list without
  // it, but only after waitIdle() has returned.
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  qv::CaptureRetryOptions options() {
    qv::CaptureRetryOptions o;
    // Captures this, so the object must outlive the scheduler; the tests declare it first for that
    // reason. Returning true lets the task go on at once, and false, once the context is done,
    // tells it to stop.
    o.wait = [this](const qv::Ctx& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return !ctx->done();
    };
    return o;
  }
};

TEST(ScheduleCaptureExclusion, FourAttemptsThenTheLastErrorIsLogged) {
  LogCapture log;
  RecordedWaits recorded;
  std::atomic<int> attempts{0};
  // Each attempt puts its number into its error, so the log shows which attempt's error was
  // reported.
  qv::CaptureExclusionScheduler scheduler(
      [&]() -> qv::Status { return qv::fail("尝试 " + std::to_string(++attempts)); }, recorded.options());
  scheduler.scheduleCaptureExclusion();
  ASSERT_TRUE(scheduler.waitIdle(30s));
  EXPECT_EQ(attempts.load(), 4);
  // A wait comes before each attempt, the first one included, and its length there is 0.
  EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 200ms, 500ms}));
  EXPECT_EQ(log.count("应用截图屏蔽设置失败: 尝试 4\n"), 1u) << log.text();
  // The first count checks the exact line; this one, on the prefix alone, shows that attempts 1 to
  // 3 were not logged.
  EXPECT_EQ(log.count("应用截图屏蔽设置失败"), 1u) << log.text();
}

// The window does not exist yet when the page reports ready: the retry after 50 ms finds it.
TEST(ScheduleCaptureExclusion, RetriesUntilTheWindowExistsUnderTheSettingsLock) {
  LogCapture log;
  qv::testing::TempDir dir;
  auto store = qv::newSettingsStore(dir / "studio_settings.json", qv::defaultLauncherConfig());
  ASSERT_TRUE(store->get().captureExclusion);
  FakeWindows ws;
  // The first enumeration finds an empty desktop, the second a visible window 5 and a hidden
  // window 6.
  ws.windowsFrom(2, {{5, kOurPID, true, {}}, {6, kOurPID, false, {}}});
  RecordedWaits recorded;
  {
    // The store hands the current setting to the callback on each attempt. The inner scope ends
    // the scheduler before the results are read.
    qv::CaptureExclusionScheduler scheduler(
        [&] { return store->withCaptureExclusion([&](bool on) { return qv::applyCaptureExclusion(ws, on); }); },
        recorded.options());
    scheduler.scheduleCaptureExclusion();
    ASSERT_TRUE(scheduler.waitIdle(30s));
  }
  EXPECT_EQ(ws.enumerations(), 2);
  EXPECT_EQ(recorded.waits, (std::vector<std::chrono::milliseconds>{0ms, 50ms}));
  // The hidden window 6 is absent, as exclusion is set on visible windows only.
  EXPECT_EQ(ws.affinity(), (std::map<WindowHandle, std::uintptr_t>{{5, affinityExcludeFromCapture}}));
  EXPECT_EQ(log.count("应用截图屏蔽设置失败"), 0u) << log.text();

  // With the setting off the scheduled pass resets every window of ours, and it waits for
  // them as well.
  auto change = store->setCaptureExclusion(false, [](bool) { return qv::ok(); });
  // The callback passed above reports success without touching a window, so any reset seen below
  // is the scheduled pass's own work.
  ASSERT_TRUE(change.status);
  FakeWindows late;
  // Attempts 1 and 2 find nothing and attempt 3 finds both windows, hence the three recorded
  // waits.
  late.windowsFrom(3, {{5, kOurPID, true, {}}, {6, kOurPID, false, {}}});
  RecordedWaits off;
  {
    qv::CaptureExclusionScheduler again(
        [&] { return store->withCaptureExclusion([&](bool on) { return qv::applyCaptureExclusion(late, on); }); },
        off.options());
    again.scheduleCaptureExclusion();
    ASSERT_TRUE(again.waitIdle(30s));
  }
  EXPECT_EQ(late.enumerations(), 3);
  EXPECT_EQ(off.waits, (std::vector<std::chrono::milliseconds>{0ms, 50ms, 200ms}));
  EXPECT_EQ(late.affinity(), (std::map<WindowHandle, std::uintptr_t>{{5, affinityNone}, {6, affinityNone}}));
  EXPECT_EQ(log.count("应用截图屏蔽设置失败"), 0u) << log.text();
}

TEST(ScheduleCaptureExclusion, EachCallRunsItsOwnTask) {
  LogCapture log;
  RecordedWaits recorded;
  // Atomic because the tasks of the two calls may run at the same time.
  std::atomic<int> attempts{0};
  qv::CaptureExclusionScheduler scheduler(
      [&]() -> qv::Status {
        ++attempts;
        return qv::fail(qv::noCaptureWindowsMessage);
      },
      recorded.options());
  scheduler.scheduleCaptureExclusion();
  scheduler.scheduleCaptureExclusion();
  ASSERT_TRUE(scheduler.waitIdle(30s));
  // Two calls with four attempts each: the second call neither joins nor replaces the first, and
  // each logs its own final failure.
  EXPECT_EQ(attempts.load(), 8);
  EXPECT_EQ(log.count(std::string("应用截图屏蔽设置失败: ") + qv::noCaptureWindowsMessage), 2u) << log.text();
}

// The real waits: the fourth attempt starts no sooner than 750 ms after the call.
TEST(ScheduleCaptureExclusion, RealWaitsAddUpTo750Milliseconds) {
  LogCapture log;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
  qv::CaptureExclusionScheduler scheduler([&]() -> qv::Status {
    std::lock_guard lock(mu);
    starts.push_back(std::chrono::steady_clock::now());
    return qv::fail("no window");
  });
  // Taken before scheduling, so the total also covers the time before the first attempt.
  auto called = std::chrono::steady_clock::now();
  scheduler.scheduleCaptureExclusion();
  ASSERT_TRUE(scheduler.waitIdle(30s));
  ASSERT_EQ(starts.size(), 4u);
  // Only lower bounds are checked, since a loaded machine may wake a task late. The total is 0 +
  // 50 + 200 + 500 = 750 ms.
  EXPECT_GE(starts[1] - starts[0], 50ms);
  EXPECT_GE(starts[2] - starts[1], 200ms);
  EXPECT_GE(starts[3] - called, 750ms);
}

// Ending the scheduler cuts a waiting task short; it logs nothing.
TEST(ScheduleCaptureExclusion, EndingTheSchedulerStopsWaitingTasks) {
  LogCapture log;
  std::atomic<int> attempts{0};
  std::promise<void> firstAttempt;
  qv::CaptureRetryOptions o;
  // The second wait is far longer than the test, so the task is sure to be still waiting when the
  // scheduler is destroyed.
  o.waits = {0ms, std::chrono::minutes(10)};
  auto scheduler = std::make_unique<qv::CaptureExclusionScheduler>(
      [&]() -> qv::Status {
        // A promise can be set only once; a second set_value would throw.
        if (++attempts == 1) firstAttempt.set_value();
        return qv::fail("no window");
      },
      o);
  scheduler->scheduleCaptureExclusion();
  // Without this, the scheduler could be destroyed before the first attempt, and the attempt count
  // of 1 would not hold.
  firstAttempt.get_future().wait();
  // Destroying it on another thread lets the test put a time bound on it: 30 s against a
  // ten-minute wait.
  auto ended = std::async(std::launch::async, [&] { scheduler.reset(); });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  // The interrupted wait must not be followed by another attempt.
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(log.count("应用截图屏蔽设置失败"), 0u) << log.text();
}

}  // namespace
