// The notification-area icon as a StatusNotifierItem through Ayatana AppIndicator. GTK
// objects belong to the GTK main loop, so creation and removal are posted onto it and the
// tray's thread waits for them there.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/resources.h"
#include "platform/tray.h"
#include "platform/tray_gtk_linux.h"

namespace qv::platform {

namespace {

constexpr const char* indicatorId = "quorvix-studio";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr int busCallLimitMs = 2000;

struct Shared {
  trayItem item;
  // Loop only.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::unique_ptr<trayIconFolder> icon;
  // The shared session connection, held while the item lives: the indicator uses the same
  // one, and dropping its last reference would close it under the indicator.
  GDBusConnection* bus = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;  // the panel took the item (under mu)
};
using SharedRef = std::shared_ptr<Shared>;

struct Job {
  SharedRef shared;
  std::function<void(Shared&)> fn;
};

gboolean runJob(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->fn(*job->shared);
  return G_SOURCE_REMOVE;
}

void deleteJob(gpointer data) { delete static_cast<Job*>(data); }

// Runs fn on the GTK loop and waits for it; the loop must be (or come) running.
void onLoop(const SharedRef& shared, std::function<void(Shared&)> fn) {
  bool finished = false;
  auto wrapped = [&finished, fn = std::move(fn)](Shared& s) {
    fn(s);
    std::lock_guard lock(s.mu);
    finished = true;
    s.cv.notify_all();
  };
  g_idle_add_full(G_PRIORITY_DEFAULT, runJob, new Job{shared, wrapped}, deleteJob);
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return finished; });
}

void deleteRef(gpointer data, GClosure*) { delete static_cast<SharedRef*>(data); }

void onShowItem(GtkMenuItem*, gpointer data) {
  auto& s = **static_cast<SharedRef*>(data);
  if (s.item.onShow) s.item.onShow();
}

void onConnectionChanged(AppIndicator*, gboolean connected, gpointer data) {
  auto& s = **static_cast<SharedRef*>(data);
  std::lock_guard lock(s.mu);
  s.connected = connected;
  s.cv.notify_all();
}

void onExitItem(GtkMenuItem*, gpointer data) {
  auto& s = **static_cast<SharedRef*>(data);
  if (s.item.onExit) s.item.onExit();
}

GtkWidget* menuItem(const SharedRef& shared, const char* label, void (*handler)(GtkMenuItem*, gpointer)) {
  GtkWidget* w = gtk_menu_item_new_with_label(label);
  g_signal_connect_data(w, "activate", G_CALLBACK(handler), new SharedRef(shared), deleteRef, GConnectFlags(0));
  return w;
}

// Someone on the session bus must show status items, or the icon would be nowhere. The
// connection is the caller's on success.
Status requireWatcher(GDBusConnection*& out) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string why = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return fail("添加系统托盘图标失败: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", watcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, busCallLimitMs, nullptr, &err);
  if (!reply) {
    g_object_unref(bus);
    std::string why = err ? err->message : "NameHasOwner failed";
    if (err) g_error_free(err);
    return fail("添加系统托盘图标失败: " + why);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) {
    g_object_unref(bus);
    return fail(std::string("添加系统托盘图标失败: 会话总线上没有 ") + watcherName);
  }
  out = bus;
  return ok();
}

Status create(const SharedRef& shared) {
  Shared& s = *shared;
  auto png = resources::find("resources/icon.png");
  auto icon = trayIconFolder::create(trayIconParent(), png ? *png : std::string_view());
  if (!icon) return fail(icon.error());
  GDBusConnection* bus = nullptr;
  if (auto st = requireWatcher(bus); !st) return st;  // the icon folder goes with `icon`

  AppIndicator* indicator = app_indicator_new_with_path(indicatorId, trayIconFolder::iconName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        (*icon)->folder().c_str());
  if (!indicator) {
    g_object_unref(bus);
    return fail("添加系统托盘图标失败: app_indicator_new failed");
  }
  g_signal_connect_data(indicator, "connection-changed", G_CALLBACK(onConnectionChanged), new SharedRef(shared),
                        deleteRef, GConnectFlags(0));
  app_indicator_set_title(indicator, s.item.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = menuItem(shared, "显示", onShowItem);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menuItem(shared, "完全退出", onExitItem));
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Panels have no left-click signal for status items; a middle click activates this.
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  s.indicator = indicator;
  s.menu = menu;
  s.icon = std::move(*icon);
  s.bus = bus;
  return ok();
}

void destroy(Shared& s) {
  if (s.indicator) {
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(s.indicator);  // unregisters the item from the bus
    s.indicator = nullptr;
  }
  if (s.menu) {
    gtk_widget_destroy(s.menu);
    g_object_unref(s.menu);
    s.menu = nullptr;
  }
  s.icon.reset();
  {
    std::lock_guard lock(s.mu);
    s.connected = false;
  }
  if (s.bus) {
    g_object_unref(s.bus);
    s.bus = nullptr;
  }
}

class GtkTrayBackend final : public trayBackend {
 public:
  explicit GtkTrayBackend(std::chrono::milliseconds registerLimit)
      : shared_(std::make_shared<Shared>()), registerLimit_(registerLimit) {}

  Status add(const trayItem& item) override {
    shared_->item = item;
    SharedRef shared = shared_;
    Status result = ok();
    onLoop(shared_, [&result, shared](Shared&) { result = create(shared); });
    if (!result) return result;
    // The icon counts as shown once the panel has taken the item; one it never takes (seen
    // on a heavily loaded machine) would leave a hidden window nobody can bring back.
    {
      std::unique_lock lock(shared_->mu);
      if (shared_->cv.wait_for(lock, registerLimit_, [&] { return shared_->connected; })) return ok();
    }
    onLoop(shared_, [](Shared& s) { destroy(s); });
    return fail("添加系统托盘图标失败: 面板没有登记托盘图标");
  }

  void remove() override {
    onLoop(shared_, [](Shared& s) { destroy(s); });
  }

 private:
  SharedRef shared_;
  std::chrono::milliseconds registerLimit_;
};

}  // namespace

std::unique_ptr<trayBackend> makeGtkTrayBackend(std::chrono::milliseconds registerLimit) {
  return std::make_unique<GtkTrayBackend>(registerLimit);
}

}  // namespace qv::platform
