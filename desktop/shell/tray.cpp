#include "shell/tray.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"

namespace qv {

struct systemTray::State {
  std::string title;
  std::function<void()> onShow;
  std::function<void()> onExit;
  std::function<void()> onLateIcon;
  std::unique_ptr<platform::trayBackend> backend;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;  // the one slot
  bool started = false;
  bool closing = false;          // close was asked for
  bool shown = false;            // the icon is there
  bool done = false;             // the creation has ended, icon removed or never made
  bool closeOnce = false;
  bool gaveUp = false;           // start returned before the result came

  // The user's choices reach the App on threads of their own, never on the panel's loop.
  static std::function<void()> offLoop(std::function<void()> fn) {
    return [fn = std::move(fn)] {
      if (!fn) return;
      try {
        std::thread(fn).detach();
      } catch (const std::system_error& e) {
        log::warn(std::string("托盘操作无法启动: ") + e.what());
      }
    };
  }

  void finish(std::unique_lock<std::mutex>& lock) {
    done = true;
    lock.unlock();
    cv.notify_all();
  }

  // The tray's thread: creation, then waiting for close, then removal.
  void run() {
    {
      std::unique_lock lock(mu);
      if (closing) {
        result = fail("系统托盘已关闭");
        finish(lock);
        return;
      }
    }
    platform::trayItem item{title, offLoop(onShow), offLoop(onExit)};
    Status added = backend->add(item);
    std::unique_lock lock(mu);
    result = added;
    cv.notify_all();
    if (!added) {
      finish(lock);
      return;
    }
    shown = true;
    if (gaveUp && !closing && onLateIcon) {
      lock.unlock();
      onLateIcon();
      lock.lock();
    }
    // A close that came while the icon was being made (after start gave up) removes it now.
    cv.wait(lock, [&] { return closing; });
    lock.unlock();
    backend->remove();
    lock.lock();
    shown = false;
    finish(lock);
  }
};

systemTray::systemTray(std::string title, std::function<void()> onShow, std::function<void()> onExit,
                       std::unique_ptr<platform::trayBackend> backend)
    : systemTray(std::move(title), std::move(onShow), std::move(onExit), std::move(backend), Options{}) {}

systemTray::systemTray(std::string title, std::function<void()> onShow, std::function<void()> onExit,
                       std::unique_ptr<platform::trayBackend> backend, Options options)
    : state_(std::make_shared<State>()), options_(options) {
  state_->title = std::move(title);
  state_->onShow = std::move(onShow);
  state_->onExit = std::move(onExit);
  state_->backend = std::move(backend);
}

systemTray::~systemTray() { close(); }

void systemTray::onLateIcon(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->onLateIcon = std::move(fn);
}

Status systemTray::start() {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    if (s->started) return fail("系统托盘已启动");
    s->started = true;
    if (!s->backend) {
      s->done = true;
      return fail("添加系统托盘图标失败: 没有托盘实现");
    }
  }
  try {
    // The thread holds the state, so a creation that outlives start (and the tray) ends well.
    std::thread([s] { s->run(); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(s->mu);
    s->done = true;
    return fail(std::string("启动系统托盘失败: ") + e.what());
  }
  std::unique_lock lock(s->mu);
  if (!s->cv.wait_for(lock, options_.startLimit, [&] { return s->result.has_value(); })) {
    s->gaveUp = true;
    return fail("创建系统托盘超时");
  }
  return *s->result;
}

void systemTray::close() {
  auto s = state_;
  std::unique_lock lock(s->mu);
  if (!s->closeOnce) {
    s->closeOnce = true;
    s->closing = true;
    s->cv.notify_all();
    // A creation still waiting for its panel is called off; it leaves nothing behind.
    if (s->started && !s->result && s->backend) {
      lock.unlock();
      s->backend->cancel();
      lock.lock();
    }
  }
  if (!s->started) return;
  s->cv.wait_for(lock, options_.closeLimit, [&] { return s->done; });
}

bool systemTray::shown() const {
  std::lock_guard lock(state_->mu);
  return state_->shown;
}

void bringAppWindowToFront(const WindowContext& window) {
  if (!window) return;
  window->show();
  window->unminimise();
}

}  // namespace qv
