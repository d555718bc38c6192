/*
 * Sets or clears the capture affinity on this process's windows and repeats the pass on background
 * threads until one succeeds. applyCaptureExclusion keeps a request on its stack, registers it
 * under a number and hands that number to the window enumeration; the callback looks the request
 * up and records its results there. The scheduler knows nothing of windows: it runs the attempt
 * function it was given after each wait. Its threads share a State that lives as long as one of
 * them holds it.
 */
#include "shell/capture_exclusion.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/log.h"

namespace qv {
namespace {

using platform::WindowHandle;

std::atomic<std::uintptr_t> requestCounter{0};
std::mutex requestsMu;
std::unordered_map<std::uintptr_t, captureAffinityRequest*> liveRequests;

// An unknown number gives nullptr, which the callback takes as nothing to do. The pointer is used
// after the lock is released, so the request must stay registered until the enumeration returns.
captureAffinityRequest* findRequest(std::uintptr_t id) {
  std::lock_guard lock(requestsMu);
  auto it = liveRequests.find(id);
  return it == liveRequests.end() ? nullptr : it->second;
}

// The one enumeration callback of every pass.
bool captureAffinityCallback(WindowHandle window, std::uintptr_t param) {
  captureAffinityRequest* req = findRequest(param);
  if (!req) return true;
  platform::windowSystem& ws = *req->windows;
  if (ws.windowProcessID(window) != req->processID) return true;
  // Turning exclusion on touches what can be seen; turning it off resets hidden windows too.
  if (req->affinity != platform::affinityNone && !ws.isWindowVisible(window)) return true;
  // One refused window does not end the pass; its error is reported only when no window at all
  // could be set.
  if (auto st = ws.setWindowDisplayAffinity(window, req->affinity); st) {
    ++req->applied;
  } else {
    req->err = Error::wrap("窗口 " + std::to_string(window), st.error());
  }
  return true;
}

// Registers a request for the scope of one pass.
class Registration {
 public:
  explicit Registration(captureAffinityRequest* req) : id_(++requestCounter) {
    std::lock_guard lock(requestsMu);
    liveRequests[id_] = req;
  }
  ~Registration() {
    std::lock_guard lock(requestsMu);
    liveRequests.erase(id_);
  }
  std::uintptr_t id() const { return id_; }

 private:
  std::uintptr_t id_;
};

}  // namespace

Status applyCaptureExclusion(platform::windowSystem& windows, bool enabled) {
  captureAffinityRequest req;
  req.processID = windows.currentProcessID();
  req.affinity = enabled ? platform::affinityExcludeFromCapture : platform::affinityNone;
  req.windows = &windows;
  Status listed;
  {
    Registration reg(&req);
    listed = windows.enumWindows(captureAffinityCallback, reg.id());
  }
  if (!listed) return listed;
  if (req.applied > 0) return ok();
  if (req.err) return fail(*req.err);
  // Also when switching off: a window made later must still be reset, so the retries go on.
  return fail(noCaptureWindowsMessage);
}

struct CaptureExclusionScheduler::State {
  Attempt attempt;
  CaptureRetryOptions options;
  Ctx ctx = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

CaptureExclusionScheduler::CaptureExclusionScheduler(Attempt attempt, CaptureRetryOptions options)
    : state_(std::make_shared<State>()) {
  state_->attempt = std::move(attempt);
  state_->options = std::move(options);
  if (!state_->options.wait)
    state_->options.wait = [](const Ctx& ctx, std::chrono::milliseconds d) { return !ctx->waitFor(d); };
}

CaptureExclusionScheduler::~CaptureExclusionScheduler() {
  // Cancelling comes first, or the wait below would sit through the remaining pauses. An attempt
  // already running is still waited for.
  state_->ctx->cancel();
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

void CaptureExclusionScheduler::scheduleCaptureExclusion() {
  {
    std::lock_guard lock(state_->mu);
    // Counted here and not in the thread, so waitIdle and the destructor cannot see zero before a
    // new thread has started.
    ++state_->running;
  }
  // The copied shared_ptr keeps the mutex and condition variable alive for the final unlock, which
  // can come after the destructor has returned.
  std::thread([s = state_] {
    std::optional<Error> last;
    bool succeeded = false;
    for (auto d : s->options.waits) {
      if (!s->options.wait(s->ctx, d)) break;
      auto st = s->attempt();
      if (st) {
        succeeded = true;
        break;
      }
      last = st.error();
    }
    // A task cut short by the scheduler's end logs nothing.
    if (!succeeded && last && !s->ctx->done()) log::info("应用截图屏蔽设置失败: " + last->message());
    std::lock_guard lock(s->mu);
    --s->running;
    s->cv.notify_all();
  }).detach();
}

bool CaptureExclusionScheduler::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->running == 0; });
}

}  // namespace qv
