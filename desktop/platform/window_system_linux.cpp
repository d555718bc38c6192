// Linux has no display affinity: no compositor protocol lets a client keep its windows out
// of screen capture. The window system lists our own top-level windows (from the shell),
// resets to normal display always succeed, and exclusion is refused for every window.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros collide with our names.
#undef Status
#undef None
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

// Runs on the GTK main loop.
std::vector<TopLevelWindow> readGtkWindows() {
  std::vector<TopLevelWindow> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* item = list; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // Menus and tooltips are popups, not top-level windows of their own.
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    TopLevelWindow w;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
    if (native && GDK_IS_X11_WINDOW(native))
      w.handle = static_cast<WindowHandle>(gdk_x11_window_get_xid(native));
#endif
    if (w.handle == 0) w.handle = reinterpret_cast<WindowHandle>(window);
    w.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    out.push_back(w);
  }
  g_list_free(list);
  return out;
}

struct ListRequest {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<TopLevelWindow> windows;
};

gboolean runListRequest(gpointer data) {
  auto& req = *static_cast<std::shared_ptr<ListRequest>*>(data);
  auto windows = readGtkWindows();
  std::lock_guard lock(req->mu);
  req->windows = std::move(windows);
  req->done = true;
  req->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void deleteListRequest(gpointer data) { delete static_cast<std::shared_ptr<ListRequest>*>(data); }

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

TopLevelWindowLister gtkTopLevelWindowLister(std::chrono::milliseconds limit) {
  return [limit]() -> Result<std::vector<TopLevelWindow>> {
    if (g_main_context_is_owner(g_main_context_default())) return readGtkWindows();
    // The caller may hold the settings lock while it waits here; code on the main loop
    // never takes that lock, and the wait is bounded in case the loop is stuck or gone.
    auto req = std::make_shared<ListRequest>();
    g_idle_add_full(G_PRIORITY_DEFAULT, runListRequest, new std::shared_ptr<ListRequest>(req),
                    deleteListRequest);
    std::unique_lock lock(req->mu);
    if (!req->cv.wait_for(lock, limit, [&] { return req->done; }))
      return fail("读取窗口列表超时：GTK 主循环没有响应", ErrorKind::timedOut);
    return std::move(req->windows);
  };
}

}  // namespace qv::platform
