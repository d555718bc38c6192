// Linux has no display affinity: no compositor protocol lets a client keep its windows out
// of screen capture. The window system lists our own top-level windows (from the shell),
// resets to normal display always succeed, and exclusion is refused for every window.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/window_system.h"

namespace qv::platform {
namespace {

std::mutex listerMu;
TopLevelWindowLister registeredLister;

TopLevelWindowLister currentLister() {
  std::lock_guard lock(listerMu);
  return registeredLister;
}

class LinuxWindowSystem final : public windowSystem {
 public:
  explicit LinuxWindowSystem(std::function<TopLevelWindowLister()> source) : source_(std::move(source)) {}

  std::uint32_t currentProcessID() override { return static_cast<std::uint32_t>(::getpid()); }

  Status enumWindows(EnumCallback callback, std::uintptr_t param) override {
    TopLevelWindowLister lister = source_();
    if (!lister) return ok();  // no shell, no windows
    auto windows = lister();
    if (!windows) return fail(windows.error());
    {
      std::lock_guard lock(mu_);
      known_.clear();
      for (const auto& w : *windows) known_[w.handle] = w.visible;
    }
    for (const auto& w : *windows)
      if (!callback(w.handle, param)) break;
    return ok();
  }

  // Every window the lister names is one of ours.
  std::uint32_t windowProcessID(WindowHandle window) override {
    std::lock_guard lock(mu_);
    return known_.count(window) ? currentProcessID() : 0;
  }

  bool isWindowVisible(WindowHandle window) override {
    std::lock_guard lock(mu_);
    auto it = known_.find(window);
    return it != known_.end() && it->second;
  }

  Status setWindowDisplayAffinity(WindowHandle window, std::uintptr_t affinity) override {
    {
      std::lock_guard lock(mu_);
      if (!known_.count(window)) return fail(systemError("set display affinity", EBADF));
    }
    if (affinity == affinityNone) return ok();  // nothing is ever hidden, so normal is what it is
    if (affinity == affinityExcludeFromCapture) return fail(captureExclusionUnsupportedMessage);
    return fail(systemError("set display affinity", EINVAL));
  }

  bool supportsCaptureExclusion() const override { return false; }

 private:
  std::function<TopLevelWindowLister()> source_;
  std::mutex mu_;
  std::map<WindowHandle, bool> known_;  // the last enumeration: handle -> visible
};

}  // namespace

windowSystem& systemWindows() {
  static LinuxWindowSystem system(currentLister);
  return system;
}

void setTopLevelWindowLister(TopLevelWindowLister lister) {
  std::lock_guard lock(listerMu);
  registeredLister = std::move(lister);
}

std::unique_ptr<windowSystem> newWindowSystem(TopLevelWindowLister lister) {
  return std::make_unique<LinuxWindowSystem>([lister] { return lister; });
}

}  // namespace qv::platform
