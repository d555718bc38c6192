#pragma once
// The one object bound to the main window. It owns every long-lived object of the process;
// its bound methods are the page's whole API.
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/connection.h"
#include "base/error.h"
#include "common/app_info.h"
#include "common/paths.h"
#include "common/window_context.h"
#include "platform/shell.h"
#include "runtimes/manager.h"
#include "runtimes/python_environment.h"
#include "runtimes/python_tools.h"
#include "shell/bridge.h"
#include "shell/capture_exclusion.h"
#include "shell/settings.h"
#include "shell/state.h"
#include "shell/store_apps.h"
#include "shell/tray.h"
#include "shell/update.h"
#include "workspace/developer.h"
#include "workspace/host_bundle.h"

namespace qv {

class StartupSession;

// The events the program sends to the main window.
namespace events {
inline constexpr const char* aiStatus = "ai:status";
inline constexpr const char* downloadProgress = "download:progress";
inline constexpr const char* pythonEnvProgress = "python-env:progress";
inline constexpr const char* updateProgress = "update:progress";
// The runtime manager sends these three itself.
inline constexpr const char* deployProgress = deployProgressEvent;
inline constexpr const char* appStatus = appStatusEvent;
inline constexpr const char* appExit = appExitEvent;
}  // namespace events

struct InitConfig {
  std::string defaultId;
  std::string baseDir;
  std::string runtimeDir;
  std::string serviceRuntime;
  bool runtimeReady = false;
  bool serviceReady = false;
  std::string version;
  // Host mode only.
  std::optional<std::string> hostMode;
  std::optional<std::string> hostAppId;
  std::optional<AppInfo> hostApp;
  nlohmann::ordered_json toJSON() const;
};

struct PythonEnvironmentInfo {
  std::string id;
  std::string alias;
  std::string pythonVersion;
  std::string pythonPath;
  std::string created;
  nlohmann::ordered_json toJSON() const;
};

struct LocalProject {
  std::string name;
  std::string updated;
  std::string icon;
  std::optional<PythonEnvironmentInfo> environment;
  nlohmann::ordered_json toJSON() const;
};

struct LocalProjectStatus {
  bool running = false;
  std::string project;
  std::vector<std::string> log;
  nlohmann::ordered_json toJSON() const;
};

class App {
 public:
  // A bound method: the page's arguments as a JSON array in, a JSON result or an error out.
  using Method = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;

  void setStartupSession(std::shared_ptr<StartupSession> session) { startupSession_ = std::move(session); }
  // The notification-area icon of the window's desktop; none (the loopback shell) means no
  // icon, and closing the window then quits.
  void setTrayFactory(platform::trayFactory factory, systemTray::Options options = {}) {
    trayFactory_ = std::move(factory);
    trayOptions_ = options;
  }

  // The shell's hooks.
  void startup(WindowContext ctx);
  void domReady(WindowContext ctx);
  void shutdown(WindowContext ctx);
  // The notification-area icon's show action.
  void restoreFromTray();

  // Dispatches a bound method by name.
  Result<nlohmann::json> call(const std::string& method, const nlohmann::json& args);
  std::vector<std::string> methodNames() const;
  ShellBindings bindings();

  // Window API.
  InitConfig GetInitConfig() const;
  json::Value GetDiagnostics();
  Result<AppInfo> SearchApp(const std::string& id);
  std::vector<HistoryItem> GetHistory() const;
  std::vector<SearchCacheItem> GetSearchCache() const;
  Status ClearSearchCache();
  Result<std::string> DownloadApp(const AppInfo& record);
  Result<AppStatus> StartApp(const AppInfo& record);
  Status CancelAppDeployment(const std::string& id);
  Result<AppStatus> StopApp(const std::string& id);
  Status ClearApp(const std::string& id);
  AppStatus GetAppStatus(const std::string& id);
  Status OpenAppFolder(const std::string& id);
  Result<std::vector<PythonEnvironmentInfo>> GetPythonEnvironments() const;
  Result<PythonEnvironmentInfo> CreatePythonEnvironment(const std::string& version);
  Result<PythonEnvironmentInfo> SetPythonEnvironmentAlias(const std::string& id, const std::string& alias);
  Status OpenPythonEnvironmentTerminal(const std::string& id);
  Status DeletePythonEnvironment(const std::string& id);
  Result<updateInfo> CheckUpdate();
  Status InstallUpdate();
  DeveloperInfo GetDeveloperInfo() const;
  Status OpenDeveloper();
  Result<std::vector<LocalProject>> GetLocalProjects() const;
  AIStatus GetAIStatus() const;
  Status PairAI(const std::string& code);
  void DisconnectAI();
  LocalProjectStatus GetLocalProjectStatus() const;
  // Starts the project's entry (no package mode, no debugger); the status once it runs.
  Result<LocalProjectStatus> RunLocalProject(const std::string& name);
  Result<LocalProjectStatus> StopLocalProject();
  void QuitApp();

  const std::string& baseDir() const { return baseDir_; }
  // The bundle's manifest in host mode, a single-app shell for that app.
  const std::optional<hostManifest>& host() const { return host_; }
  // "QuorvixStudio", or in host mode the name of the bundle's app record when it has one.
  std::string windowTitle() const;
  const std::string& dataDir() const { return dataDir_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  const std::string& serviceRuntime() const { return serviceRuntime_; }
  const launcherConfig& config() const { return config_; }
  stateStore& state() { return *state_; }
  settingsStore& settings() { return *settings_; }
  // The environment managers that take the pip sources as their package indexes.
  std::vector<IndexReceiver> indexReceivers();
  pythonBridge& bridge() { return *bridge_; }
  // The developer service; its environment manager over <data>/python is behind the
  // window's environment methods.
  developerService& developer() { return *developer_; }
  pythonEnvironmentManager& pythonEnvironments() { return *developer_->envs; }
  // The isolated language server and debugger of that manager's interpreters; every
  // environment it creates gets both.
  pythonDevelopmentTools& developmentTools() { return *developer_->developmentTools; }
  // The store-app runtimes: deployments, app processes and their events.
  runtimeManager& runtime() { return *runtime_; }
  // The AI link over <data>/ai_connection.json.
  aiConnection& ai() { return *ai_; }
  // Sends an event through the App's copy of the window context (dropped before startup).
  bool emit(const std::string& event, const nlohmann::json& args) const { return ctx_.emit(event, args); }

 private:
  friend std::unique_ptr<App> NewApp(std::optional<hostManifest> host);
  App() = default;
  void bindMethods();
  void startTray(const WindowContext& ctx);
  void closeTray();

  WindowContextSlot ctx_;
  // The copy of the window context through which the store-app side reports
  // ("download:progress", later the runtime manager's events).
  WindowContextSlot runtimeCtx_;
  std::optional<hostManifest> host_;
  std::string baseDir_;
  std::string dataDir_;
  std::string runtimeDir_;
  std::string serviceRuntime_;
  launcherConfig config_;
  std::unique_ptr<stateStore> state_;
  // Declared before the scheduler, whose tasks use it, so the scheduler goes first.
  std::unique_ptr<settingsStore> settings_;
  std::unique_ptr<CaptureExclusionScheduler> captureScheduler_;
  std::unique_ptr<pythonBridge> bridge_;
  std::shared_ptr<developerService> developer_;
  std::shared_ptr<aiConnection> ai_;
  std::unique_ptr<runtimeManager> runtime_;
  std::unique_ptr<appDownloader> downloader_;
  // The contexts of DownloadApp calls running, by safe app id, so that CancelAppDeployment
  // reaches them as it reaches a deployment.
  std::mutex downloadsMu_;
  std::multimap<std::string, Ctx> downloads_;
  std::shared_ptr<StartupSession> startupSession_;
  platform::trayFactory trayFactory_;
  systemTray::Options trayOptions_;
  std::mutex trayMu_;
  std::shared_ptr<systemTray> tray_;
  std::map<std::string, Method> methods_;
};

// QUORVIX_DEVELOPER_ADDRESS=<host>:<port> moves the developer service off 0.0.0.0:9090
// (port 0: any free port); the last valid entry counts. QUORVIX_DEBUG_PORT=<port> moves the
// debugger of a debugging run off 5678.
void applyDeveloperAddress(developerServiceOptions& options, const EnvList& environ);

// Builds the object graph in its fixed order; never fails (dropped errors leave fields empty).
// host: the manifest of the program's own bundle (prepareEmbeddedHost), none in ordinary mode.
std::unique_ptr<App> NewApp(std::optional<hostManifest> host = std::nullopt);

}  // namespace qv
