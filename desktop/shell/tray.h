#pragma once
// The studio's notification-area icon: "显示" brings the main window back, "完全退出" quits.
// start() waits a bounded time for the icon; a creation that takes longer goes on and may still
// show its icon later; close() calls off a creation still waiting and removes an icon shown.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/shell.h"
#include "platform/tray.h"

namespace qv {

inline constexpr std::chrono::seconds trayStartLimit{5};
inline constexpr std::chrono::seconds trayCloseLimit{2};
inline constexpr const char* trayTitle = "QuorvixStudio";

class systemTray {
 public:
  struct Options {
    std::chrono::milliseconds startLimit = trayStartLimit;
    std::chrono::milliseconds closeLimit = trayCloseLimit;
  };
  systemTray(std::string title, std::function<void()> onShow, std::function<void()> onExit,
             std::unique_ptr<platform::trayBackend> backend);
  systemTray(std::string title, std::function<void()> onShow, std::function<void()> onExit,
             std::unique_ptr<platform::trayBackend> backend, Options options);
  ~systemTray();
  systemTray(const systemTray&) = delete;
  systemTray& operator=(const systemTray&) = delete;

  // Set before start: run on the tray's thread when the icon comes after start gave up
  // waiting for it (and no close was asked for), as the icon is there after all.
  void onLateIcon(std::function<void()> fn);
  // Starts the creation and waits for its result, at most startLimit ("创建系统托盘超时").
  Status start();
  // Asks once for the icon to go, then waits at most closeLimit for the end.
  void close();
  // Whether the icon is shown now.
  bool shown() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Options options_;
};

// Shows the main window, un-minimises it and brings it forward.
void bringAppWindowToFront(const WindowContext& window);

}  // namespace qv
