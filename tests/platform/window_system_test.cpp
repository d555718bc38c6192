// Our GTK windows read through the main loop, under Xvfb: the list a capture pass works on.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#undef None
#include <stdlib.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/window_system.h"
#include "shell/capture_exclusion.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using qv::platform::TopLevelWindow;
using qv::platform::WindowHandle;

namespace {

struct Windows {
  WindowHandle shown = 0;
  WindowHandle hidden = 0;
};

std::map<WindowHandle, bool> asMap(const std::vector<TopLevelWindow>& list) {
  std::map<WindowHandle, bool> out;
  for (const auto& w : list) out[w.handle] = w.visible;
  return out;
}

TEST(GtkTopLevelWindows, ListedOnTheMainLoop) {
  auto& x = qv::testing::XServer::shared();
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not available: " << x.error();
  // Before any thread of this test reads the environment.
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");

  std::promise<Windows> made;
  std::promise<bool> inited;
  std::thread loop([&] {
    if (!gtk_init_check(nullptr, nullptr)) {
      inited.set_value(false);
      return;
    }
    inited.set_value(true);
    GtkWidget* shown = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(shown);
    GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_realize(hidden);  // has a native window, never shown
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);  // a menu-like window: not listed
    gtk_widget_show(popup);
    Windows w;
    w.shown = gdk_x11_window_get_xid(gtk_widget_get_window(shown));
    w.hidden = gdk_x11_window_get_xid(gtk_widget_get_window(hidden));
    made.set_value(w);
    gtk_main();
  });
  auto initFuture = inited.get_future();
  ASSERT_EQ(initFuture.wait_for(30s), std::future_status::ready);
  if (!initFuture.get()) {
    loop.join();
    GTEST_SKIP() << "GTK cannot open " << x.display();
  }
  auto madeFuture = made.get_future();
  ASSERT_EQ(madeFuture.wait_for(30s), std::future_status::ready);
  Windows w = madeFuture.get();
  ASSERT_NE(w.shown, 0u);
  ASSERT_NE(w.hidden, 0u);

  auto lister = qv::platform::gtkTopLevelWindowLister(30s);
  auto listed = lister();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(asMap(*listed), (std::map<WindowHandle, bool>{{w.shown, true}, {w.hidden, false}}));

  // A pass to normal display resets both; exclusion is refused for the shown window.
  auto ws = qv::platform::newWindowSystem(lister);
  EXPECT_TRUE(qv::applyCaptureExclusion(*ws, false));
  auto on = qv::applyCaptureExclusion(*ws, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(),
            "窗口 " + std::to_string(w.shown) + ": " + qv::platform::captureExclusionUnsupportedMessage);

  // Called on the loop's own thread the lister reads at once instead of waiting on itself.
  std::promise<qv::Result<std::vector<TopLevelWindow>>> fromLoop;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<std::pair<qv::platform::TopLevelWindowLister*,
                                         std::promise<qv::Result<std::vector<TopLevelWindow>>>*>*>(data);
        p.second->set_value((*p.first)());
        return G_SOURCE_REMOVE;
      },
      new std::pair<qv::platform::TopLevelWindowLister*, std::promise<qv::Result<std::vector<TopLevelWindow>>>*>(
          &lister, &fromLoop),
      [](gpointer data) {
        delete static_cast<std::pair<qv::platform::TopLevelWindowLister*,
                                     std::promise<qv::Result<std::vector<TopLevelWindow>>>*>*>(data);
      });
  auto loopFuture = fromLoop.get_future();
  ASSERT_EQ(loopFuture.wait_for(30s), std::future_status::ready);
  auto onLoop = loopFuture.get();
  ASSERT_TRUE(onLoop) << onLoop.error().message();
  EXPECT_EQ(asMap(*onLoop).size(), 2u);

  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
  loop.join();

  // With no loop running the read cannot happen: a bounded failure, not a hang.
  auto stopped = qv::platform::gtkTopLevelWindowLister(200ms)();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(qv::ErrorKind::timedOut)) << stopped.error().message();
}

}  // namespace
