// The notification-area icon as a StatusNotifierItem through Ayatana AppIndicator. GTK
// objects belong to the GTK main loop, so creation and removal are posted onto it. The
// session bus is asked without blocking the loop (a bus that never answers must not freeze
// the window); the tray's thread waits for the panel to take the item until it is cancelled.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
  GCancellable* cancel = nullptr;  // the creation's calls on the bus
  bool abandoned = false;          // the creation was given up; late answers only clean up

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;      // the panel took the item (under mu)
  bool cancelled = false;      // the tray gave up on the creation (under mu)
  std::optional<Status> failed;  // the creation failed (under mu)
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

void post(const SharedRef& shared, std::function<void(Shared&)> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runJob, new Job{shared, std::move(fn)}, deleteJob);
}

// Runs fn on the GTK loop and waits for it; the loop must be (or come) running.
void onLoop(const SharedRef& shared, std::function<void(Shared&)> fn) {
  bool finished = false;
  auto wrapped = [&finished, fn = std::move(fn)](Shared& s) {
    fn(s);
    std::lock_guard lock(s.mu);
    finished = true;
    s.cv.notify_all();
  };
  post(shared, wrapped);
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return finished; });
}

void report(Shared& s, Status st) {
  std::lock_guard lock(s.mu);
  if (!s.failed) s.failed = std::move(st);
  s.cv.notify_all();
}

Status busFailure(GError* err, const char* otherwise) {
  std::string why = err ? err->message : otherwise;
  if (err) g_error_free(err);
  return fail("添加系统托盘图标失败: " + why);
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

void makeIndicator(const SharedRef& shared) {
  Shared& s = *shared;
  AppIndicator* indicator = app_indicator_new_with_path(indicatorId, trayIconFolder::iconName,
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        s.icon->folder().c_str());
  if (!indicator) {
    report(s, fail("添加系统托盘图标失败: app_indicator_new failed"));
    return;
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
}

// Someone on the session bus must show status items, or the icon would be nowhere.
void onWatcherOwner(GObject* source, GAsyncResult* res, gpointer data) {
  SharedRef shared = *static_cast<SharedRef*>(data);
  delete static_cast<SharedRef*>(data);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (shared->abandoned) {
    if (reply) g_variant_unref(reply);
    if (err) g_error_free(err);
    return;
  }
  if (!reply) {
    report(*shared, busFailure(err, "NameHasOwner failed"));
    return;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) {
    report(*shared, fail(std::string("添加系统托盘图标失败: 会话总线上没有 ") + watcherName));
    return;
  }
  makeIndicator(shared);
}

void onSessionBus(GObject*, GAsyncResult* res, gpointer data) {
  SharedRef shared = *static_cast<SharedRef*>(data);
  delete static_cast<SharedRef*>(data);
  Shared& s = *shared;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (s.abandoned) {
    if (bus) g_object_unref(bus);
    if (err) g_error_free(err);
    return;
  }
  if (!bus) {
    report(s, busFailure(err, "no session bus"));
    return;
  }
  s.bus = bus;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", watcherName), G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NONE, busCallLimitMs, s.cancel, onWatcherOwner, new SharedRef(shared));
}

// Loop: the first step of the creation; the others follow as the bus answers.
void beginCreate(const SharedRef& shared) {
  Shared& s = *shared;
  auto png = resources::find("resources/icon.png");
  auto icon = trayIconFolder::create(trayIconParent(), png ? *png : std::string_view());
  if (!icon) {
    report(s, fail(icon.error()));
    return;
  }
  s.icon = std::move(*icon);
  s.cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, s.cancel, onSessionBus, new SharedRef(shared));
}

void destroy(Shared& s) {
  if (s.cancel) {
    g_cancellable_cancel(s.cancel);
    g_object_unref(s.cancel);
    s.cancel = nullptr;
  }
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
  GtkTrayBackend() : shared_(std::make_shared<Shared>()) {}

  Status add(const trayItem& item) override {
    shared_->item = item;
    SharedRef shared = shared_;
    post(shared_, [shared](Shared&) { beginCreate(shared); });
    // The icon counts as shown once the panel has taken the item; until then closing the
    // window must not hide it. A panel slower than the tray's start limit still gets it.
    Status result = ok();
    {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->connected || shared_->failed || shared_->cancelled; });
      if (shared_->failed) result = *shared_->failed;
      else if (shared_->connected) return ok();
      else result = fail("添加系统托盘图标失败: 系统托盘已关闭");
    }
    onLoop(shared_, [](Shared& s) {
      s.abandoned = true;
      destroy(s);
    });
    return result;
  }

  void cancel() override {
    std::lock_guard lock(shared_->mu);
    shared_->cancelled = true;
    shared_->cv.notify_all();
  }

  void remove() override {
    onLoop(shared_, [](Shared& s) { destroy(s); });
  }

 private:
  SharedRef shared_;
};

}  // namespace

std::unique_ptr<trayBackend> makeGtkTrayBackend() { return std::make_unique<GtkTrayBackend>(); }

}  // namespace qv::platform
