#pragma once
// The notification-area icon as the desktop's panel offers it. A backend makes one icon with
// a title, a "show" entry and an "exit" entry; the tray (tray.h beside the App) owns the
// threads, the time limits and the order of creation and removal.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

struct trayItem {
  std::string title;
  // Called by the backend from its own loop when the user asks; the tray hands each call
  // to a thread of its own.
  std::function<void()> onShow;
  std::function<void()> onExit;
};

class trayBackend {
 public:
  virtual ~trayBackend() = default;
  // Shows the icon; returns once it is shown, failed, or cancelled (a failure then, with
  // nothing left behind). At most once per backend.
  virtual Status add(const trayItem& item) = 0;
  // Ends an add that still waits, from another thread; nothing once add has returned.
  virtual void cancel() {}
  // Removes a shown icon and what it keeps on disk; returns once it is gone.
  virtual void remove() = 0;
};

using trayFactory = std::function<std::unique_ptr<trayBackend>()>;

// A private folder (0700) holding the icon image while the panel may read it; removed with
// its contents when the object goes.
class trayIconFolder {
 public:
  // "<parent>/quorvixstudio-tray-XXXXXX/icon.png" with the bytes; a failure leaves no folder
  // behind and reads "加载托盘图标失败: ...".
  static Result<std::unique_ptr<trayIconFolder>> create(const std::filesystem::path& parent,
                                                        std::string_view png);
  ~trayIconFolder();
  trayIconFolder(const trayIconFolder&) = delete;
  trayIconFolder& operator=(const trayIconFolder&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The icon's name without ".png", as an icon theme path lookup wants it.
  static constexpr const char* iconName = "icon";

 private:
  explicit trayIconFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// $XDG_RUNTIME_DIR when it names a folder, else the temporary folder.
std::filesystem::path trayIconParent();

}  // namespace qv::platform
