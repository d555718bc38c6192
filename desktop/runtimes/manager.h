#pragma once
// Store-app runtimes. Each app gets a private runtime folder <data>/apps/<id>: a copy of a
// managed interpreter's launcher (bin/python3 and its libpython), bin/python3._pth pointing
// back at that interpreter's standard library (the pyvenv.cfg form for 3.10), the app's
// packages in lib/python3.X/site-packages and runtime.json. The runtime manager deploys a
// wheel into such a folder (staging folder, install, two validations, atomic switch with
// roll-back), and starts, watches, stops and clears the app process.
//
// Every operation first reduces the caller's app id with safeID; folders, table keys and the
// id of events are that safe id.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "base/progress_throttle.h"
#include "common/app_info.h"
#include "common/paths.h"
#include "common/python_child.h"
#include "common/window_context.h"
#include "runtimes/package_indexes.h"
#include "runtimes/python_environment.h"

namespace qv {

// ---------------------------------------------------------------- constants

// The layout version of runtime.json; any other value makes a runtime not current.
inline constexpr const char* runtimeLayoutTag = "quorvix-linux-runtime-1";
// The interpreter of a runtime, relative to its folder, as runtime.json records it.
inline constexpr const char* runtimePythonPath = "bin/python3";
inline constexpr const char* sdkWheelFileName = "quorvix-1.3.36-py3-none-any.whl";
// The SDK's package name, installed from the index when the wheel is not at hand.
inline constexpr const char* sdkPackageName = "quorvix";
// Python of a new app whose record and wheel name no version.
inline constexpr const char* defaultAppPythonVersion = "3.13";

inline constexpr std::chrono::milliseconds appStartupCheck{500};
inline constexpr std::chrono::seconds appStopLimit{3};
inline constexpr std::chrono::milliseconds appStopPoll{100};

// Bytes of a log that go into an error message.
inline constexpr std::size_t startupLogTail = 6000;
inline constexpr std::size_t installOutputTail = 6000;
// A detail longer than this is cut (at a character boundary) and ends in "...".
inline constexpr std::size_t deployDetailLimit = 1000;
// An installer line longer than this is published in pieces of at most this many bytes, the
// cut of the run log's reader (1 MiB): an installer that never ends its line must not make
// the writer hold or rescan an ever longer one.
inline constexpr std::size_t deployLineLimit = lineReaderLimit;

// Event names.
inline constexpr const char* deployProgressEvent = "deploy:progress";
inline constexpr const char* appStatusEvent = "app:status";
inline constexpr const char* appExitEvent = "app:exit";

// ---------------------------------------------------------------- records

// The status of one app, returned to the window and sent with the events.
struct AppStatus {
  std::string id;         // safe app id
  bool installed = false; // runtime.json exists as a file
  bool running = false;
  std::int64_t pid = 0;   // 0 when not running
  std::string mode;       // runtime.json's mode, empty when unreadable
  std::string errorLog;   // <appDir>/last_run.log, whether or not it exists

  json::Value toJSON() const;
  bool operator==(const AppStatus&) const = default;
};

// runtime.json of a runtime (two-space indentation, no final newline, mode 0600).
struct runtimeMetadata {
  std::string mode;
  std::string fileMd5;
  std::string moduleName;
  std::string wheelName;
  std::string pythonVersion;   // left out when empty
  std::string requiresPython;  // left out when empty
  std::string pythonPath = runtimePythonPath;

  json::Value toJSON() const;
  void read(json::Reader& r);
};

// The file of a runtime folder; a read or parse error as it comes (wrong-typed keys are
// left empty, lenient as every state file is read).
Result<runtimeMetadata> readRuntimeMetadata(const std::string& appDir);
// The same for the file's text already read.
Result<runtimeMetadata> parseRuntimeMetadata(std::string_view text);

// ---------------------------------------------------------------- deployment task

// One running deployment: its cancel and the installer child that runs now, so that a cancel
// from another thread can end that child's whole tree at once.
class deploymentTask {
 public:
  explicit deploymentTask(Ctx ctx) : ctx_(std::move(ctx)) {}

  const Ctx& context() const { return ctx_; }
  void cancel() { ctx_->cancel(); }

  void setCommand(std::shared_ptr<Process> cmd);
  // Clears the field only when it still holds cmd.
  void clearCommand(const std::shared_ptr<Process>& cmd);
  // Ends the current child's process tree (outside the lock).
  void terminateCommand();

 private:
  Ctx ctx_;
  std::mutex mu_;
  std::shared_ptr<Process> cmd_;
};

// ---------------------------------------------------------------- installer output

// One "install" report: percentage, message and detail, and whether it is a raw progress
// line of the running download (those come by the thousand).
using installProgressSink =
    std::function<void(int percent, const std::string& message, const std::string& detail, bool rawProgress)>;

// Turns pip's output into progress: lines (carriage returns count as line ends, repeats
// dropped), a percentage between 28 and 78 and a running download total. One per attempt;
// both output streams of the child share it.
class deployOutputWriter {
 public:
  explicit deployOutputWriter(installProgressSink sink, credentialScrubber scrubber = {});

  // Takes a piece of output; complete lines are published in order, and a line longer than
  // deployLineLimit in pieces as it comes.
  void write(std::string_view bytes);
  // Publishes the unfinished last line when it is not blank.
  void flush();
  // Everything written, unchanged.
  std::string bytes() const;
  int percent() const;

 private:
  struct Download {
    std::int64_t total = 0;
    std::optional<std::int64_t> done;
  };

  void publish(const std::string& line);
  void downloadStarted(const std::string& name, const std::string& number, const std::string& unit);
  void downloadEnded(const std::string& name);
  void rawProgress(const std::string& done, const std::string& total);
  std::string transferSummary() const;

  installProgressSink sink_;
  credentialScrubber scrubber_;
  mutable std::mutex mu_;
  std::string output_;
  std::string pending_;
  int percent_ = 28;
  std::map<std::string, Download> downloads_;
  std::string currentDownload_;
  std::string lastLine_;
};

// The detail of a progress event: longer than deployDetailLimit bytes is cut to its first
// 997 bytes (fewer, so no UTF-8 character is split) followed by "...".
std::string cutDetail(std::string detail);
// The last n bytes of text, starting at a character boundary.
std::string tailBytes(std::string_view text, std::size_t n);

// "12.5" "MB" -> 12500000; unknown unit: "未知容量单位: %s".
Result<std::int64_t> parseBinarySize(std::string_view number, std::string_view unit);
// "512 B", "1.5 KiB", "1.0 MiB" ...
std::string formatBinarySize(std::int64_t n);

// "> python3.12 -m pip ...": the interpreter's file name and the arguments, each holding a
// blank, tab or double quote wrapped in double quotes.
std::string formatInstallerCommand(const std::string& python, const std::vector<std::string>& args);

// The environment of the pip child: cleanPythonEnv, every PIP_* and NO_COLOR dropped, pip's
// own settings appended. The machine's and the user's pip.conf files are read as usual.
EnvList pipStoreInstallEnv(const EnvList& environ, const std::string& cacheDir, int timeoutSeconds);

// Whether module can be imported from folder with python; "找不到入口包 %s: %s" otherwise.
Status validateModule(const std::string& python, const std::string& folder,
                      const std::string& module, const EnvList& environ);

// ---------------------------------------------------------------- launcher and switch

// Copies the launcher of the managed interpreter rooted at interpreterFolder into staging
// (bin/python3 mode 0755 and its libpython) and writes the file that points the copy back
// at the interpreter's standard library, with paths relative to final's bin folder.
Status installLauncher(const std::string& interpreterFolder, const std::string& staging,
                       const std::string& final);

// Moves final aside to backup (when it exists) and staging into its place; on failure the
// old runtime is put back. The result tells whether an old runtime was moved aside.
// beforeRename (may be empty) runs before each rename.
using renameObserver = std::function<void(const std::string& from, const std::string& to)>;
Result<bool> atomicSwitchRuntime(const std::string& staging, const std::string& final,
                                 const std::string& backup, const renameObserver& beforeRename = {});

// ---------------------------------------------------------------- processes

// Whether process pid runs the file exe: /proc/<pid>/exe equal to exe's real path (an
// unreadable link, a deleted file or any other path is no match).
bool processMatchesExecutable(pid_t pid, const std::string& exe);
// "应用启动后立即退出", with ":\n" and the trimmed end of the log when there is one.
Error startupFailure(const std::string& logPath);

// ---------------------------------------------------------------- the manager

// The managed interpreter of a version ("3.12"): its path, progress as it goes.
using managedPythonFunc = std::function<Result<std::string>(
    const Ctx& ctx, const std::string& version, const pythonProgress& progress)>;

struct installOutcome {
  std::string log;  // the attempt log (headers and the output of every attempt, masked)
  Status status;
};

struct runtimeManagerOptions {
  // The managed interpreter; empty: the runtime manager's own environment manager
  // (ensureManagedPython over <data>/python).
  managedPythonFunc managedPython{};
  // Options of that environment manager.
  pythonEnvironmentOptions environment{};
  // The program's environment, the base of every child's; empty: this process's own.
  std::function<EnvList()> environ{};
  std::chrono::milliseconds startupCheck = appStartupCheck;
  std::chrono::milliseconds stopLimit = appStopLimit;
  std::chrono::milliseconds stopPoll = appStopPoll;
  // Runs before each rename of the switch and the roll-back (tests put things in the way).
  renameObserver beforeRename{};
  // The least time between two "deploy:progress" events of one step.
  std::chrono::milliseconds progressInterval = kProgressInterval;
};

class runtimeManager {
 public:
  // dataDir: the user data folder; runtimeDir: <base>/python_env (its config.json and
  // sdk/ folder are read).
  runtimeManager(std::string dataDir, std::string runtimeDir, runtimeManagerOptions options = {});
  // Ends deployments and the watch over running apps; the apps themselves keep running
  // (the next instance finds them through app.pid).
  ~runtimeManager();
  runtimeManager(const runtimeManager&) = delete;
  runtimeManager& operator=(const runtimeManager&) = delete;

  // The window context, set by the start-up hook; before it no event is sent.
  void setWindowContext(WindowContext ctx) { window_.set(std::move(ctx)); }
  // Sends an event through the window context when it is set.
  bool emit(const std::string& event, const json::Value& argument) const;

  // The package indexes of the app installs (the user's pip sources replace them).
  void setIndexes(std::string_view primary, const std::vector<std::string>& fallbacks,
                  std::string_view mirror);
  packageIndexSettings indexes() const;
  pythonEnvironmentManager& installer() { return *installer_; }

  const std::string& appsDir() const { return appsDir_; }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& sdkWheel() const { return sdkWheel_; }
  const launcherConfig& config() const { return config_; }

  std::string appDir(std::string_view id) const;
  std::string appPython(std::string_view id) const;
  // <data>/app_data/<id>: the app's working folder.
  std::string appDataDir(std::string_view id) const;

  // ---- deployment
  bool deploymentCurrent(std::string_view id, std::string_view fileMd5,
                         std::string_view pythonVersion, std::string_view requiresPython) const;
  // The app's one deployment (its context in task->context()), or "应用正在部署中".
  Result<std::shared_ptr<deploymentTask>> beginDeployment(std::string_view id);
  Status deployWithContext(const Ctx& ctx, const std::shared_ptr<deploymentTask>& task,
                           std::string_view id, const std::string& wheel,
                           const std::string& fileMd5, const std::string& pythonVersion,
                           const std::string& requiresPython);
  void finishDeployment(std::string_view id, const std::shared_ptr<deploymentTask>& task);
  // True when a deployment was running (it is cancelled and its installer tree ended).
  bool cancelDeployment(std::string_view id);
  // Sends every report; a paced one only when it changes the stage, the message or the
  // percent of the last one sent, or the interval has passed since.
  void emitDeployProgress(std::string_view id, const std::string& stage, int percent,
                          const std::string& message, const std::string& detail, bool paced = false) const;

  // pip over each package index in turn into target; the attempt log goes to logPath.
  installOutcome installWheel(const Ctx& ctx, const std::shared_ptr<deploymentTask>& task,
                              std::string_view id, const std::string& python,
                              const std::string& target, const std::string& logPath,
                              const std::string& wheel);

  // ---- processes
  AppStatus status(std::string_view id);
  Result<pid_t> start(std::string_view id);
  Status stop(std::string_view id);
  Status clear(std::string_view id);

 private:
  struct managedProcess {
    std::uint64_t token = 0;
    bool starting = true;               // reserved by a start that has not spawned yet
    std::shared_ptr<Process> process;   // set once spawned
    pid_t pid = 0;
  };

  EnvList programEnviron() const;
  std::string pidFile(const std::string& id) const;
  std::string runLog(const std::string& id) const;
  AppStatus statusOf(const std::string& id);
  // Deletes app.pid when it still reads expected and no other start owns the app.
  void removePidFile(const std::string& id, const std::string& expected, pid_t ownPid);
  void monitor(std::string id, std::uint64_t token, std::shared_ptr<Process> process, int logFd);
  void reapMonitors(bool all);
  Status stopOf(const std::string& id);
  Status restoreBackupFirst(const std::string& final, const std::string& backup) const;
  void rollBack(const std::string& final, const std::string& backup, const std::string& rejected,
                bool movedOld) const;
  // Runs the beforeRename observer, then renames.
  Status rename(const std::string& from, const std::string& to) const;

  const std::string dataDir_;
  const std::string runtimeDir_;
  const std::string appsDir_;
  const std::string appDataRoot_;
  const std::string sdkWheel_;
  const launcherConfig config_;
  runtimeManagerOptions options_;
  std::unique_ptr<pythonEnvironmentManager> installer_;
  WindowContextSlot window_;
  // Ends with the manager: deployments derive from it, monitors stop watching.
  const Ctx life_;

  std::mutex mu_;  // the two tables, the interpreter paths and the monitor threads
  std::condition_variable startCv_;
  std::map<std::string, managedProcess> processes_;
  // Processes (by token) that stop has ended: their monitors report no failure.
  std::set<std::uint64_t> stopped_;
  std::map<std::string, std::shared_ptr<deploymentTask>> deployments_;
  // One pace for the "deploy:progress" events of each app.
  mutable std::mutex progressMu_;
  mutable std::map<std::string, std::shared_ptr<ProgressThrottle>> progressPace_;
  // The managed interpreter of each version once ensured: later deployments of the session
  // skip uv while the file is there.
  std::map<std::string, std::string> interpreters_;
  std::uint64_t nextToken_ = 1;
  struct monitorThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<monitorThread> monitors_;
};

std::unique_ptr<runtimeManager> newRuntimeManager(const std::string& dataDir,
                                                  const std::string& runtimeDir,
                                                  runtimeManagerOptions options = {});

// ---------------------------------------------------------------- the StartApp road

struct storeAppStart {
  // <base>/python_env: without its interpreter nothing starts ("Python 运行时不可用").
  std::string runtimeDir;
  // The wheel for a record and the record in force (the download, or an offline bundle's
  // own), under the deployment's context.
  std::function<Result<std::pair<std::string, AppInfo>>(const Ctx& ctx, const AppInfo& record)> resolvePackage;
  // Remembers a started app; its failure is ignored.
  std::function<Status(const std::string& id, const std::string& name)> addHistory;
};

// Starts a current runtime at once; otherwise opens the app's one deployment, resolves the
// wheel, deploys it and starts the app. The deployment is finished on every way out.
Result<AppStatus> startStoreApp(runtimeManager& runtime, const AppInfo& record, const storeAppStart& with);

}  // namespace qv
