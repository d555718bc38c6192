#pragma once
// The start-up session: the start-up log that takes over standard output and error, the web
// engine's data folder chosen by a real write test, the web runtime check, the watchdog that
// ends a start-up whose page never reports ready, and the one failure report.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

inline constexpr const char* programVersion = "2.0.33";
inline constexpr const char* programVersionCode = "2033";

// Where the session looks and what it calls; the defaults are the real ones, tests swap them.
struct StartupOptions {
  std::function<Result<std::string>()> programPath;      // default: platform::programPath
  std::function<Result<std::string>()> cacheDir;         // default: platform::userCacheDir
  std::function<Result<std::string>()> configDir;        // default: platform::userConfigDir
  std::function<std::string()> tempDir;                  // default: platform::tempDir
  std::function<Result<std::string>()> webRuntimeVersion;  // the shell's version query
  // Shows the failure box; returns when it is closed. Empty: no dialog (standard error only).
  std::function<void(const std::string& caption, const std::string& text)> dialog;
  std::chrono::milliseconds watchdogLimit{60000};
  // How long a failure report waits for its dialog before the process exits anyway.
  std::chrono::milliseconds dialogLimit{10 * 60 * 1000};
  // Make the log the process's standard output and error (off in in-process tests).
  bool redirectStandardStreams = true;
};

class StartupSession {
 public:
  explicit StartupSession(StartupOptions options);
  ~StartupSession();
  StartupSession(const StartupSession&) = delete;
  StartupSession& operator=(const StartupSession&) = delete;

  const std::string& webviewPath() const { return webviewPath_; }
  const std::string& logPath() const { return logPath_; }
  int logFd() const { return logFd_; }
  // The process's standard error as it was before the log took it over (close-on-exec).
  int originalStderr() const { return originalStderr_; }
  const StartupOptions& options() const { return options_; }

  // Starts the watchdog thread: fails the start-up unless complete() comes within the limit.
  void startWatchdog();
  // The page reports ready: logs and completes.
  void windowReady();
  // Releases the ready signal once; later calls do nothing.
  void complete();
  bool completed() const;
  // The failure report, at most once per session; a concurrent second caller waits until
  // the first report has returned. Does not exit.
  void fail(const Error& error);

  // Exposed for prepareStartup and the tests.
  Status openLog();
  Status chooseWebviewPath(const std::string& programFile);
  Status checkWebRuntime();

 private:
  friend std::pair<std::shared_ptr<StartupSession>, std::optional<Error>> prepareStartup(
      StartupOptions options);
  void showStartupFailure(const std::string& text);

  StartupOptions options_;
  std::string webviewPath_;
  std::string logPath_;
  int logFd_ = -1;
  int originalStderr_ = -1;

  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::once_flag failureOnce_;
};

// Opens the session: log, web data folder, runtime check. A session comes back whenever the
// program path is known, also together with an error, so the report can name the log.
std::pair<std::shared_ptr<StartupSession>, std::optional<Error>> prepareStartup(
    StartupOptions options);

// The first candidate the probe accepts. Blank candidates are skipped, the rest made
// absolute and probed once per distinct cleaned path.
using FolderProbe = std::function<Status(const std::string&)>;
Result<std::string> selectWebviewDataPath(const std::vector<std::string>& candidates,
                                          const FolderProbe& probe);
// The probe of a web data folder: the folder itself and the engine's data and cache folders.
Status probeWebviewDataPath(const std::string& folder);
// Creates the folder and proves a file can be written, renamed and removed inside it.
Status probeStartupDirectory(const std::string& folder);
// The 16-hex-digit folder hash of a program path.
std::string webviewFolderHash(const std::string& programFile);
// Failure report without a session: standard error and the dialog, no log.
void showStartupFailureWithoutSession(const StartupOptions& options, const std::string& text);

// Creates <root>/QuorvixStudio/<rest...> with mode 0700. Under the shared temporary folder the
// QuorvixStudio folder must be ours, a real folder and closed to group and others.
Status makePrivateProgramFolder(const std::string& root, bool sharedRoot,
                                const std::string& rest);

}  // namespace qv
