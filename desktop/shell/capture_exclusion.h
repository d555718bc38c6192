#pragma once
// Keeping the program's own windows out of screen capture: one window pass over the
// window system, and the retries run after the page is ready or the window comes back
// from the notification area (the window may not exist yet when they are scheduled).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/window_system.h"

namespace qv {

inline constexpr const char* noCaptureWindowsMessage = "未找到可设置的应用窗口";

// One pass, registered in a process-wide table under a fresh number while it runs; the
// number is the enumeration's parameter, by which the callback finds it.
struct captureAffinityRequest {
  std::uint32_t processID = 0;
  std::uintptr_t affinity = platform::affinityNone;
  int applied = 0;            // windows whose affinity was set
  std::optional<Error> err;   // the last single-window failure
  platform::windowSystem* windows = nullptr;
};

// Sets the visible top-level windows of this process to exclusion (enabled), or all of
// them back to normal display. Succeeds when at least one window was set. Callers that
// pass the stored setting hold the settings lock; the pass may wait on the window
// toolkit's main loop, which therefore never takes that lock.
Status applyCaptureExclusion(platform::windowSystem& windows, bool enabled);

// Waits before each attempt of a scheduled task; the last starts about 750 ms after the call.
inline const std::vector<std::chrono::milliseconds> captureRetryWaits = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(50), std::chrono::milliseconds(200),
    std::chrono::milliseconds(500)};

struct CaptureRetryOptions {
  std::vector<std::chrono::milliseconds> waits = captureRetryWaits;
  // Waits d unless ctx ends first; false when it ended. Empty: ctx->waitFor.
  std::function<bool(const Ctx& ctx, std::chrono::milliseconds d)> wait;
};

// Runs retry tasks of one attempt function. The App's attempt takes the settings lock,
// reads the stored value and runs applyCaptureExclusion with it:
//   [&store] { return store.withCaptureExclusion([](bool on) {
//       return applyCaptureExclusion(platform::systemWindows(), on); }); }
class CaptureExclusionScheduler {
 public:
  using Attempt = std::function<Status()>;

  explicit CaptureExclusionScheduler(Attempt attempt, CaptureRetryOptions options = {});
  // Cancels the waits of running tasks and waits for them to end: destroy it before what
  // the attempt uses (the settings store).
  ~CaptureExclusionScheduler();
  CaptureExclusionScheduler(const CaptureExclusionScheduler&) = delete;
  CaptureExclusionScheduler& operator=(const CaptureExclusionScheduler&) = delete;

  // Starts a task of its own and returns at once. Each task tries until the first success
  // and logs the last failure after the last attempt. Tasks do not coordinate.
  void scheduleCaptureExclusion();

  // Blocks until no task runs, at most limit; true when none runs.
  bool waitIdle(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv
