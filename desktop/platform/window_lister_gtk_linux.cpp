#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macros collide with our names.
#undef Status
#undef None

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/window_system.h"

// Our top-level windows as GTK knows them. Lives with the GTK shell in the window module.
namespace qv::platform {
namespace {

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
