#pragma once
// The main window: a GTK 3 window holding one WebKitGTK web view that shows the embedded
// page tree under the "quorvix" scheme.
#include <chrono>
#include <memory>
#include <string>

#include "platform/shell.h"

namespace qv {

struct GtkShellOptions {
  // How long showError waits for a running GTK loop to take its dialog before giving up
  // (a stuck loop must not hang the caller for good).
  std::chrono::milliseconds dialogWaitLimit = std::chrono::minutes(5);
};

class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // "WebKitGTK <major>.<minor>.<micro>".
  Result<std::string> webRuntimeVersion() override;
  // Call once, on the thread that is to run the GTK loop. SIGTERM and SIGINT quit it
  // cleanly (shutdown runs, run() returns success).
  Status run(const WindowOptions& options, ShellBindings bindings) override;
  // Callable from any thread, also before run() and after it has returned.
  void showError(const std::string& caption, const std::string& text) override;

  // Ends run() the way the window's quit does. Safe from any thread; a request made before
  // the loop starts ends it as soon as it has started.
  void requestQuit();

  struct State;

 private:
  GtkShellOptions options_;
  std::shared_ptr<State> state_;
};

std::shared_ptr<GtkShell> makeGtkShell(GtkShellOptions options = {});

// True when DISPLAY or WAYLAND_DISPLAY is set and GTK can open the display.
bool gtkDisplayAvailable();

}  // namespace qv
