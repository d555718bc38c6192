#pragma once
// The top-level windows of the desktop and their display affinity (whether screen capture
// may see them). Capture exclusion drives it through this interface only; each operating
// system supplies its implementation, tests a fake.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace qv::platform {

using WindowHandle = std::uintptr_t;

// Display affinities.
inline constexpr std::uintptr_t affinityNone = 0;                 // normal display
inline constexpr std::uintptr_t affinityExcludeFromCapture = 17;  // hidden from capture

// What a window refuses exclusion with where the system cannot keep windows out of
// screen capture.
inline constexpr const char* captureExclusionUnsupportedMessage = "此系统不支持在截图中屏蔽窗口";

class windowSystem {
 public:
  // Called once per top-level window with the enumeration's parameter; false stops.
  using EnumCallback = bool (*)(WindowHandle window, std::uintptr_t param);

  virtual ~windowSystem() = default;

  virtual std::uint32_t currentProcessID() = 0;
  // Calls callback for every top-level window; the error is the enumeration's own failure.
  virtual Status enumWindows(EnumCallback callback, std::uintptr_t param) = 0;
  // The process that owns the window; 0 when unknown.
  virtual std::uint32_t windowProcessID(WindowHandle window) = 0;
  virtual bool isWindowVisible(WindowHandle window) = 0;
  virtual Status setWindowDisplayAffinity(WindowHandle window, std::uintptr_t affinity) = 0;
  // False where setting affinityExcludeFromCapture can never succeed.
  virtual bool supportsCaptureExclusion() const = 0;
};

// One of this process's top-level windows as its toolkit sees it.
struct TopLevelWindow {
  WindowHandle handle = 0;
  bool visible = false;
};

// Lists this process's top-level windows, for systems that cannot enumerate a process's
// windows themselves (the window shell supplies it). Called from any thread; it does its
// toolkit work wherever the toolkit needs it and waits for the answer.
using TopLevelWindowLister = std::function<Result<std::vector<TopLevelWindow>>()>;

// The process's window system. Until a shell registers its lister there are no windows.
windowSystem& systemWindows();
// Registers (or with nullptr removes) the lister systemWindows() enumerates through.
void setTopLevelWindowLister(TopLevelWindowLister lister);

// A window system over the given lister (tests, or a shell of its own).
std::unique_ptr<windowSystem> newWindowSystem(TopLevelWindowLister lister);

// The GTK windows of this process, read on the GTK main loop: the lister queues the read
// onto the default main context and waits for it, at most limit (a loop that is not
// running, or is blocked, gives an error rather than a hang). Called on the loop's own
// thread it reads at once. Whatever waits on it must not hold a lock that code on the main
// loop takes; the main loop never takes the settings lock, which capture passes hold.
TopLevelWindowLister gtkTopLevelWindowLister(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace qv::platform
