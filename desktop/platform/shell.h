#pragma once
// The desktop web-view shell: one window showing the embedded page tree, one bound object
// whose methods the page calls, named events sent to the page, show/restore, opening a URL
// in the system browser, quitting. Two implementations: the GTK + WebKitGTK window and the
// loopback shell (the page served on 127.0.0.1 to a browser, for tests and for machines
// without a display).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

// What bound code may do with the window once the shell has started. Every operation is
// safe from any thread; the shell marshals it onto its own loop.
class WindowRuntime {
 public:
  virtual ~WindowRuntime() = default;
  // Sends a named event; args is a JSON array (one element per event argument).
  virtual void emit(const std::string& event, const nlohmann::json& args) = 0;
  virtual void show() = 0;
  virtual void unminimise() = 0;
  // Opens an http(s) URL in the system browser (through the opener hook).
  virtual void openURL(const std::string& url) = 0;
  virtual void quit() = 0;
  // Whether closing the window only hides it; off when nothing else could bring it back.
  virtual void setHideOnClose(bool) {}
  // The origin ("http://127.0.0.1:<port>") of the local service whose pages the window's
  // page frames: its navigations are allowed and the windows it opens stay in the studio.
  virtual void allowFrameOrigin(const std::string&) {}
};
using WindowContext = std::shared_ptr<WindowRuntime>;

struct WindowOptions {
  std::string title = "QuorvixStudio";
  int width = 1180;
  int height = 760;
  int minWidth = 920;
  int minHeight = 620;
  // Opaque background: red, green, blue 0-255, alpha 0-1.
  int red = 20, green = 22, blue = 24;
  double alpha = 1.0;
  bool hideOnClose = true;
  // The embedded page tree (resource path prefix) and its start page.
  std::string pageRoot = "frontend/dist/";
  std::string startPage = "index.html";
  // The web engine's data folder (chosen by the start-up write test). The engine's cache
  // lives in <dataDir>/cache, its data in <dataDir>/data.
  std::string dataDir;
};

// The bound object and the hooks, called by the shell.
struct ShellBindings {
  // Called once on a thread of its own when the window (or the loopback server) is up.
  std::function<void(WindowContext)> startup;
  // Called each time a page reports that its document is ready.
  std::function<void(WindowContext)> domReady;
  // Called once on quit, before run() returns.
  std::function<void(WindowContext)> shutdown;
  // A bound method call: args is the JSON array of the page's arguments. An error makes the
  // page's promise reject with the error's message text. Each call runs on its own thread.
  std::function<Result<nlohmann::json>(const std::string& method, const nlohmann::json& args)> call;
};

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The web engine's version; an error (or empty text) when no engine is usable.
  virtual Result<std::string> webRuntimeVersion() = 0;
  // Opens the window and runs until quit. Returns the shell's failure, if any.
  virtual Status run(const WindowOptions& options, ShellBindings bindings) = 0;
  // An error message box (bounded; returns when closed or when it cannot be shown).
  virtual void showError(const std::string& caption, const std::string& text) = 0;
};

// Opens a URL or folder with the desktop's opener (xdg-open), never through a shell. The
// hook is replaceable so tests can record what would open. A URL that carries a secret
// (a "#token=" fragment) is opened through a private redirect file instead of the command
// line, where any local user could read it.
// The opener's end is awaited for openerCheck: a non-zero end within it is the call's error
// (with the opener's last error line); one still running then counts as opened.
inline constexpr std::chrono::milliseconds openerCheck{5000};
using OpenerHook = std::function<Status(const std::string& target)>;
void setOpenerHook(OpenerHook hook);
Status openWithDesktop(const std::string& target);
// The folder where secret-bearing redirect files are written (mode 0700); empty = temp.
void setRedirectFolder(const std::string& folder);

}  // namespace qv
