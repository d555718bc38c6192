#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "common/helper_modes.h"
#include "common/leftovers.h"
#include "platform/gtk_module.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "platform/shell_loopback.h"
#include "platform/window_system.h"
#include "shell/app.h"
#include "shell/startup.h"
#include "workspace/host_bundle.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

// Ends the process without static destructors: other threads may still be running.
[[noreturn]] void exitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// A positive whole number of milliseconds from the environment, or nothing.
std::optional<std::chrono::milliseconds> envMilliseconds(const char* name) {
  const char* value = ::getenv(name);
  if (!value || !*value) return std::nullopt;
  long ms = 0;
  auto [end, ec] = std::from_chars(value, value + std::strlen(value), ms);
  if (ec != std::errc() || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The window when a display is there and the window module loads, else the loopback shell.
const platform::GtkModule* chooseWindowModule(const std::string& bundleFolder) {
  const char* choice = ::getenv("QUORVIX_SHELL");
  if (choice && std::string(choice) == "loopback") return nullptr;
  const char* x11 = ::getenv("DISPLAY");
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return nullptr;
  auto module = platform::loadGtkModule(bundleFolder);
  if (!module) {
    log::warn("无法加载窗口模块，改用本机浏览器页面: " + module.error().message());
    return nullptr;
  }
  return (*module)->displayAvailable() ? *module : nullptr;
}

// The loopback shell's address, with its secret, for whoever opens the page: one line in a
// private file, replaced on every start.
void writeShellURL(const std::string& dataDir, const std::string& url) {
  if (dataDir.empty()) return;
  AtomicWrite how;
  how.mode = 0600;
  how.folderMode = 0755;  // as the bridge makes the runtime folder
  how.syncFile = false;  // replaced on every start
  if (auto st = writeFileAtomically(fs::path(dataDir) / "runtime" / "shell.url", url + "\n", how); !st)
    log::warn("写入页面地址失败: " + st.error().message());
}

// The address dies with this run: its file goes, unless a later run has replaced it.
void removeShellURL(const std::string& dataDir, const std::string& url) {
  if (dataDir.empty() || url.empty()) return;
  const fs::path file = fs::path(dataDir) / "runtime" / "shell.url";
  auto text = readFile(file);
  if (text && *text == url + "\n") ::unlink(file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = runHelperMode(argc, argv)) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Read the time zone once, before any thread: later local-time stamps then never read the
  // environment while the settings path is being added to it.
  ::tzset();
  // An exported program runs as the host of its one app; any fault of its bundle leaves
  // the ordinary studio. The check sets QUORVIX_HOME, so it runs before any thread.
  std::optional<embeddedHost> host;
  if (auto self = platform::programPath())
    if (auto found = prepareEmbeddedHost(*self); found && *found) host = std::move(**found);
  const platform::GtkModule* window = chooseWindowModule(host ? host->folder : "");
  const bool loopback = window == nullptr;

  // The loopback shell needs the session and the data folder, both made after the shell.
  struct Late {
    std::mutex mu;
    std::shared_ptr<StartupSession> session;
    std::string dataDir;
    std::string url;  // the loopback page's address, once served
    bool watchdogStarted = false;
  };
  auto late = std::make_shared<Late>();

  std::shared_ptr<DesktopShell> shell;
  if (loopback) {
    LoopbackOptions lo;
    lo.onServing = [late](const std::string& url) {
      std::string data;
      {
        std::lock_guard lock(late->mu);
        data = late->dataDir;
        late->url = url;
      }
      writeShellURL(data, url);
    };
    // Nobody may open a headless studio for a long time, and anybody may fetch its start
    // page: count from the first page that proved the secret.
    lo.onFirstWelcome = [late] {
      std::lock_guard lock(late->mu);
      if (late->session && !late->watchdogStarted) {
        late->watchdogStarted = true;
        late->session->startWatchdog();
      }
    };
    shell = makeLoopbackShell(std::move(lo));
  } else {
    shell = window->makeShell();
    // Capture exclusion lists our windows on the GTK main loop.
    platform::setTopLevelWindowLister(window->windowLister());
  }

  StartupOptions options;
  options.webRuntimeVersion = [shell] { return shell->webRuntimeVersion(); };
  // Tests of the entry point shorten the watchdog (milliseconds); nothing else sets it.
  if (auto limit = envMilliseconds("QUORVIX_STARTUP_WATCHDOG_MS")) options.watchdogLimit = *limit;
  if (!loopback)
    options.dialog = [shell](const std::string& caption, const std::string& text) {
      shell->showError(caption, text);
    };

  auto [session, error] = prepareStartup(options);
  if (error) {
    if (session) session->fail(*error);
    else showStartupFailureWithoutSession(options, error->message());
    exitNow(1);
  }

  try {
    if (!loopback) session->startWatchdog();
    auto app = NewApp(host ? std::optional<hostManifest>(host->manifest) : std::nullopt);
    app->setStartupSession(session);
    // What a killed export or first start left goes, beside the start-up: it can be large.
    leftoverPlaces leftovers;
    leftovers.tempDir = platform::tempDir();
    if (!app->baseDir().empty()) leftovers.exportsDir = app->baseDir() + "/exports";
    if (auto root = platform::appBundlesRootDir()) leftovers.bundlesRoot = *root + "/QuorvixApps";
    std::thread([leftovers] { (void)sweepLeftovers(leftovers); }).detach();
    if (window) {
      // Tests set how long the start waits for the panel to take the icon (milliseconds).
      systemTray::Options trayOptions;
      if (auto limit = envMilliseconds("QUORVIX_TRAY_REGISTER_MS")) trayOptions.startLimit = *limit;
      app->setTrayFactory(window->makeTray, trayOptions);
    }
    {
      std::lock_guard lock(late->mu);
      late->session = session;
      late->dataDir = app->dataDir();
    }
    WindowOptions windowOptions;
    windowOptions.dataDir = session->webviewPath();
    windowOptions.title = app->windowTitle();
    log::info("startup: initializing main window");
    auto st = shell->run(windowOptions, app->bindings());
    if (loopback) {
      std::lock_guard lock(late->mu);
      removeShellURL(late->dataDir, late->url);
    }
    if (!st) {
      session->fail(st.error());
      exitNow(1);
    }
  } catch (const std::exception& e) {
    session->fail(Error(std::string("启动异常：") + e.what()));
    exitNow(1);
  } catch (...) {
    session->fail(Error("启动异常：unknown fault"));
    exitNow(1);
  }
  session->complete();
  log::flush();
  exitNow(0);
}
