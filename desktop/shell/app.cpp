/*
 * Builds the desktop shell's application object and answers the page's calls. NewApp wires the
 * stores, managers, Python bridge and callbacks together and fills a table of named methods;
 * startup later supplies the window that the tray and the event emitters need. A page call goes
 * through call to that table, where a wrapper checks the JSON arguments, runs the typed method and
 * turns its result or error into the reply. With a host manifest the object serves a single app,
 * and startup and shutdown then leave the developer service and the AI link alone.
 */
#include "shell/app.h"

#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/progress_throttle.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/window_system.h"
#include "shell/startup.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace qv {

ordered_json InitConfig::toJSON() const {
  ordered_json j{{"defaultId", defaultId},       {"baseDir", baseDir},
                      {"runtimeDir", runtimeDir},     {"serviceRuntime", serviceRuntime},
                      {"runtimeReady", runtimeReady}, {"serviceReady", serviceReady},
                      {"version", version}};
  // The host fields are left out when unset, not written as null, so a reader must test for the
  // key.
  if (hostMode) j["hostMode"] = *hostMode;
  if (hostAppId) j["hostAppId"] = *hostAppId;
  if (hostApp) j["hostApp"] = hostApp->toJSON();
  return j;
}

ordered_json PythonEnvironmentInfo::toJSON() const {
  return ordered_json{{"id", id},
                      {"alias", alias},
                      {"pythonVersion", pythonVersion},
                      {"pythonPath", pythonPath},
                      {"created", created}};
}

ordered_json LocalProject::toJSON() const {
  ordered_json j{{"name", name}, {"updated", updated}};
  // An empty icon and a missing environment leave no key at all in the row.
  if (!icon.empty()) j["icon"] = icon;
  if (environment) j["environment"] = environment->toJSON();
  return j;
}

ordered_json LocalProjectStatus::toJSON() const {
  return ordered_json{{"running", running}, {"project", project}, {"log", log}};
}

// Scans the whole environment and overwrites options at each valid entry, so the last valid one of
// a name wins. An invalid entry is only warned about and leaves the default or the earlier value
// in place.
void applyDeveloperAddress(developerServiceOptions& options, const EnvList& environ) {
  constexpr std::string_view key = "QUORVIX_DEVELOPER_ADDRESS=";
  // Test runs side by side each give their debugging runs a port of their own.
  constexpr std::string_view debugKey = "QUORVIX_DEBUG_PORT=";
  for (const auto& entry : environ) {
    if (entry.starts_with(debugKey)) {
      auto digits = std::string_view(entry).substr(debugKey.size());
      int port = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // from_chars stops at the first character that is not part of the number, so "8080x" parses
      // as 8080 but fails the end check. Empty text and a number too large for int set ec instead.
      // Port 0 is refused here, though the developer address below accepts it.
      if (ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535)
        options.debugPort = port;
      else
        log::warn("QUORVIX_DEBUG_PORT 无效（应为 1 到 65535 的端口）: " + std::string(digits));
      continue;
    }
    if (!entry.starts_with(key)) continue;
    std::string value = entry.substr(key.size());
    // The last colon splits host from port: "localhost:8080" has it at index 9, giving host
    // "localhost" and port 8080. With no colon, or with one at index 0 and so an empty host, port
    // stays at -1 and the entry is refused.
    auto colon = value.rfind(':');
    int port = -1;
    if (colon != std::string::npos && colon > 0) {
      auto digits = std::string_view(value).substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) port = -1;
    }
    if (port < 0) {
      log::warn("QUORVIX_DEVELOPER_ADDRESS 无效（应为 主机:端口）: " + value);
      continue;
    }
    options.host = value.substr(0, colon);
    options.port = port;
  }
}

// Builds the parts in the order they depend on each other and starts neither the developer service
// nor the AI link; startup does that. Both are built even with a host manifest, so the methods
// that use them find an object in either mode.
std::unique_ptr<App> NewApp(std::optional<hostManifest> host) {
  std::unique_ptr<App> app(new App());
  app->host_ = std::move(host);

  // When no base folder is found, the folder of the running program takes its place; if that is
  // unknown too, baseDir_ stays empty.
  auto base = findBaseDir();
  if (base) {
    app->baseDir_ = *base;
  } else if (auto program = platform::programPath()) {
    app->baseDir_ = fs::path(*program).parent_path().string();
  }
  // Joined only when there is a base folder: otherwise runtimeDir_ would become the relative path
  // "python_env" and be looked up in the working directory, and GetInitConfig could no longer tell
  // from an empty path that there is no runtime.
  if (!app->baseDir_.empty()) app->runtimeDir_ = (fs::path(app->baseDir_) / "python_env").string();
  app->serviceRuntime_ = findServiceRuntime(app->baseDir_);
  if (auto data = userDataDir(app->baseDir_)) app->dataDir_ = *data;
  fs::path data(app->dataDir_);

  std::string script = (data / "runtime" / "store_service.py").string();
  (void)writeBridgeScript(app->dataDir_);  // a failure shows on the bridge's first call
  removeLeftUpdateParts(app->dataDir_);

  // The launcher configuration is read from runtimeDir_, so this must follow the line that sets
  // it. The settings store, the package indexes and the AI endpoint below all take values from it.
  app->config_ = readLauncherConfig(app->runtimeDir_);
  app->state_ = newStateStore(data / "store_state.json");

  SettingsStoreOptions settingsOptions;
  settingsOptions.captureExclusionSupported = platform::systemWindows().supportsCaptureExclusion();
  app->settings_ = newSettingsStore(data / settingsFileName, app->config_, settingsOptions);
  if (auto st = app->settings_->shareWithSDK(); !st) log::warn("共享 SDK 截图设置失败: " + st.error().message());
  // The scheduler keeps a raw pointer to the settings store, so settings_ must not be replaced
  // while the scheduler can still run its callback.
  app->captureScheduler_ = std::make_unique<CaptureExclusionScheduler>([settings = app->settings_.get()] {
    return settings->withCaptureExclusion(
        [](bool on) { return applyCaptureExclusion(platform::systemWindows(), on); });
  });
  // The callbacks keep this plain pointer because the unique_ptr itself is moved out to the
  // caller; the App object stays at the same address.
  App* raw = app.get();
  developerServiceOptions developerOptions;
  developerOptions.tools.pins = developmentToolPinsFromEnvironment(currentEnviron());
  // A line is logged only when a pin differs from the built-in default, which makes an override
  // from the environment visible in the log.
  if (developmentToolPins defaults; developerOptions.tools.pins.languageServer != defaults.languageServer ||
                                    developerOptions.tools.pins.debugger != defaults.debugger)
    log::info("python: development tools pinned at python-lsp-server " + developerOptions.tools.pins.languageServer +
              ", debugpy " + developerOptions.tools.pins.debugger);
  applyDeveloperAddress(developerOptions, currentEnviron());
  app->runtime_ = newRuntimeManager(app->dataDir_, app->runtimeDir_);
  // The options are moved away here, so the tool pins and the developer address must be set before
  // this call.
  app->developer_ = newDeveloperService((data / "projects").string(), app->serviceRuntime_, std::move(developerOptions));
  app->developer_->exportBaseDir = app->baseDir_;
  app->developer_->exportRuntimeDir = app->runtimeDir_;
  // The configured indexes go in first, together with the interpreter mirror. The receivers used
  // further down pass an empty mirror, so this is the place where the mirror is set.
  app->developer_->envs->setIndexes(app->config_.indexURL, app->config_.fallbackIndexURLs,
                                    app->config_.pythonInstallMirror);
  app->developer_->editorShortcuts = [settings = app->settings_.get()] { return settings->get().shortcuts; };
  mountAndroidAPI(*app->developer_);
  // Runs once runtime_ and developer_ exist, because indexReceivers skips a manager that is still
  // null. It also has to follow setIndexes above, or the configured indexes would overwrite the
  // user's saved sources.
  applyPipSources(app->settings_->get().pipSources, app->indexReceivers());

  aiConnectionOptions aiOptions;
  aiOptions.endpoint = aiDeviceEndpoint(app->config_.aiServiceHost);
  // An empty endpoint with a non-empty host means that the host text could not be used. An empty
  // host alone gives no warning: the link is simply not configured.
  if (aiOptions.endpoint.empty() && !app->config_.aiServiceHost.empty())
    log::warn("ai_service_host 无效（应为 主机 或 主机:端口）: " + app->config_.aiServiceHost);
  // The link sets the developer service's exit hook itself.
  app->ai_ = newAIConnection((data / "ai_connection.json").string(), app->developer_, std::move(aiOptions));
  app->ai_->onStatus = [raw](const AIStatus& status) {
    raw->ctx_.emit(events::aiStatus, Json::array({Json(status.toJSON())}));
  };
  // The link was given the developer service when it was built, so a strong pointer kept here
  // could hold the two alive in a circle. With the weak one, log lines that arrive after the link
  // is gone are dropped.
  app->developer_->onLog = [weak = std::weak_ptr<aiConnection>(app->ai_)](const std::string& project,
                                                                          std::span<const std::string> lines) {
    if (auto link = weak.lock()) link->sendProjectLog(project, lines);
  };

  // Without a service runtime the bridge gets an empty interpreter path but is still built, so
  // SearchApp and shutdown can use bridge_ without a null check.
  std::string servicePython =
      app->serviceRuntime_.empty() ? std::string() : platform::pythonExecutable(app->serviceRuntime_);
  app->bridge_ = std::make_unique<pythonBridge>(servicePython, script, (data / "logs" / "store_service.log").string());
  app->downloader_ = std::make_unique<appDownloader>(
      app->dataDir_, [raw](const json::Value& event) { raw->runtimeCtx_.emit(events::downloadProgress, Json::array({Json(event)})); });
  app->bindMethods();
  return app;
}

void App::startup(WindowContext ctx) {
  // The window goes into both holders and the runtime manager before the tray, the service and the
  // link are started, since their callbacks reach the page through it.
  ctx_.set(ctx);
  runtimeCtx_.set(ctx);
  runtime_->setWindowContext(ctx);
  startTray(ctx);
  // A single-app shell: no workspace service, no AI link.
  if (host_) return;
  // A failure stays in the service, which reports it through GetDeveloperInfo.
  (void)developer_->start();
  // The port is read back from the service after its start, not from the options, where 0 is a
  // legal value. Without a positive port no frame origin is allowed.
  if (int port = developer_->port(); port > 0 && ctx) ctx->allowFrameOrigin("http://127.0.0.1:" + std::to_string(port));
  // The link is resumed only when a token was saved and an endpoint is configured. A token without
  // an endpoint is just logged and is not removed here.
  if (std::string token = ai_->saved().resumeToken; !token.empty()) {
    if (ai_->configured()) ai_->startConnection("", token);
    else log::info("ai: 未配置 AI 服务地址，不恢复 AI 连接");
  }
}

void App::startTray(const WindowContext& ctx) {
  // With no factory there will be no icon, so hiding on close is turned off for good and tray_
  // stays null, which closeTray accepts.
  if (!trayFactory_) {
    if (ctx) ctx->setHideOnClose(false);
    return;
  }
  // The quit and late-icon callbacks hold their own copy of ctx, because they can run long after
  // this function and its reference parameter are gone.
  auto tray = std::make_shared<systemTray>(
      trayTitle, [this] { restoreFromTray(); },
      [ctx] {
        if (ctx) ctx->quit();
      },
      trayFactory_(), trayOptions_);
  // Closing hides the window only while an icon can bring it back: not before the icon is
  // there, and again once one comes after its start timed out.
  if (ctx) ctx->setHideOnClose(false);
  tray->onLateIcon([ctx] {
    log::info("tray: the icon came after its start timed out");
    if (ctx) ctx->setHideOnClose(true);
  });
  {
    // The tray is published before it is started, so closeTray can reach it while start is still
    // waiting. The lock covers only the pointer and not the start, which may take until its
    // timeout.
    std::lock_guard lock(trayMu_);
    tray_ = tray;
  }
  if (auto st = tray->start(); !st) log::warn("启动系统托盘失败: " + st.error().message());
  else if (ctx) ctx->setHideOnClose(true);
}

void App::closeTray() {
  std::shared_ptr<systemTray> tray;
  {
    // The pointer is copied under the lock and closed outside it, so trayMu_ is not held while
    // close runs. The copy also keeps the tray alive until close returns.
    std::lock_guard lock(trayMu_);
    tray = tray_;
  }
  if (tray) tray->close();
}

void App::domReady(WindowContext) {
  if (startupSession_) startupSession_->windowReady();
  // Scheduled when the page is ready and again in restoreFromTray, after the window has been
  // brought back. The callback set in NewApp does the work with the value the settings store gives
  // it.
  captureScheduler_->scheduleCaptureExclusion();
}

// The receivers hold raw pointers to the managers, so the list must be used while the App lives
// and keeps them. Callers build a new list each time they need one and do not store it.
std::vector<IndexReceiver> App::indexReceivers() {
  std::vector<IndexReceiver> receivers;
  if (developer_) {
    // The pip sources leave the CPython mirror as it is.
    receivers.push_back([envs = developer_->envs.get()](const std::string& primary,
                                                   const std::vector<std::string>& fallbacks) {
      envs->setIndexes(primary, fallbacks, "");
    });
  }
  if (runtime_) {
    receivers.push_back([rt = runtime_.get()](const std::string& primary,
                                              const std::vector<std::string>& fallbacks) {
      rt->setIndexes(primary, fallbacks, "");
    });
  }
  return receivers;
}

void App::shutdown(WindowContext) {
  log::info("shutdown: closing");
  endUpdateDownloads();
  closeTray();
  // Mirrors startup: in host mode neither of the two was started. The link is closed before the
  // developer service because it works on that service. The bridge serves both modes and is closed
  // outside the condition.
  if (!host_) {
    ai_->close();
    developer_->close();
  }
  bridge_->close();
}

void App::restoreFromTray() {
  auto ctx = ctx_.get();
  if (!ctx) return;
  bringAppWindowToFront(ctx);
  captureScheduler_->scheduleCaptureExclusion();
}

InitConfig App::GetInitConfig() const {
  InitConfig c;
  c.defaultId = config_.appId;
  c.baseDir = baseDir_;
  c.runtimeDir = runtimeDir_;
  c.serviceRuntime = serviceRuntime_;
  // The interpreter file is looked up on disk at each call, so the answer can change while the
  // program runs. serviceReady only tells whether a service runtime was found when the App was
  // built.
  c.runtimeReady = !runtimeDir_.empty() && fileExists(platform::pythonExecutable(runtimeDir_));
  c.serviceReady = !serviceRuntime_.empty();
  c.version = programVersion;
  if (host_) {
    c.hostMode = host_->mode;
    c.hostAppId = host_->appId;
    if (host_->app) c.hostApp = *host_->app;
  }
  return c;
}

json::Value App::GetDiagnostics() {
  auto init = GetInitConfig();
  json::Value d = json::Value::object();
  d["baseDir"] = baseDir_;
  d["dataDir"] = dataDir_;
  d["runtimeDir"] = runtimeDir_;
  d["serviceRuntime"] = serviceRuntime_;
  d["runtimeReady"] = init.runtimeReady;
  d["serviceReady"] = init.serviceReady;
  if (!serviceRuntime_.empty()) {
    json::Value service;
    // The ping is limited to 10 seconds, and its failure becomes serviceError in the report
    // instead of failing the call. With no service runtime the report has neither service nor
    // serviceError.
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    auto st = bridge_->call(ctx, "ping", json::Value::object(), [&](const json::Value& data) {
      service = data;
      return ok();
    });
    if (st) d["service"] = service;
    else d["serviceError"] = st.error().message();
  }
  return d;
}

Result<AppInfo> App::SearchApp(const std::string& rawID) {
  std::string id = rawID;
  // Trims both ends: " 12 " becomes "12 " and then "12". For blank text the first search gives
  // npos, so everything is erased; the second npos plus 1 wraps to 0, and erasing from 0 in the
  // now empty string changes nothing.
  id.erase(0, id.find_first_not_of(" \t\r\n"));
  id.erase(id.find_last_not_of(" \t\r\n") + 1);
  if (id.empty()) return fail("请输入应用 ID");
  std::vector<AppInfo> records;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(45));
  json::Value params = json::Value::object();
  params["app_id"] = id;
  auto st = bridge_->call(ctx, "get_apps", params, [&](const json::Value& data) -> Status {
    if (!data.is_array()) return fail("json: cannot unmarshal " + std::string(data.type_name()) + " into a list of apps");
    // The first record that cannot be read or is over the size limit ends the loop with an error;
    // bad records are not skipped.
    for (const auto& item : data) {
      AppInfo record;
      if (auto rs = readAppInfo(item, record); !rs) return rs;
      if (auto size = checkAppInfoSize(record); !size) return size;
      records.push_back(std::move(record));
    }
    return ok();
  });
  // The limit is ours: its end is worded for the user, the cause kept for the program.
  if (!st && st.error().is(ErrorKind::deadlineExceeded))
    return fail(Error::withCause("查询应用失败: 请求超时，商店服务 45 秒内没有回应", st.error()));
  // Has to come after the deadline check, or a timeout would get this general wording as well.
  if (!st) return failWrap("查询应用失败", st.error());
  if (records.empty()) return fail("未找到应用 " + id);
  // Only the first record is cached and returned, even when the service sends several. A failed
  // cache write fails the search although the record was found, and the message says so.
  if (auto cs = state_->cacheSearchResult(records.front()); !cs)
    return failWrap("应用已查询，但缓存写入失败", cs.error());
  return records.front();
}

std::vector<HistoryItem> App::GetHistory() const { return state_->history(); }
std::vector<SearchCacheItem> App::GetSearchCache() const { return state_->searchCache(); }
Status App::ClearSearchCache() { return state_->clearSearchCache(); }

// Registers a cancellable context under the app's safe ID for as long as the download runs, so
// that CancelAppDeployment can find it from another thread.
Result<std::string> App::DownloadApp(const AppInfo& record) {
  const std::string key = safeID(record.idText());
  Ctx ctx = Context::withCancel(Context::background());
  // The map allows several entries for one key, so two downloads of the same app each get their
  // own. Its iterators stay valid while other entries come and go, so erasing by slot removes this
  // call's entry and not its twin's.
  std::multimap<std::string, Ctx>::iterator slot;
  {
    std::lock_guard lock(downloadsMu_);
    slot = downloads_.emplace(key, ctx);
  }
  // Runs without the lock; holding it here would make CancelAppDeployment wait for the very
  // download it is meant to stop.
  auto path = downloader_->downloadAppWithContext(ctx, record);
  {
    std::lock_guard lock(downloadsMu_);
    downloads_.erase(slot);
  }
  return path;
}

namespace {

PythonEnvironmentInfo environmentInfo(const pythonEnvironment& e) {
  // The braces fill the struct by position, so the order must match its declaration; swapped text
  // fields would still compile.
  return {e.ID, e.Alias, e.PythonVersion, e.PythonPath, e.Created};
}

}  // namespace

Result<std::vector<PythonEnvironmentInfo>> App::GetPythonEnvironments() const {
  auto list = developer_->envs->list();
  if (!list) return fail(list.error());
  std::vector<PythonEnvironmentInfo> out;
  for (const auto& e : *list) out.push_back(environmentInfo(e));
  return out;
}

Result<PythonEnvironmentInfo> App::CreatePythonEnvironment(const std::string& version) {
  // Held by a shared pointer so that copies of the callback share one pace, not one each.
  auto pace = std::make_shared<ProgressThrottle>();
  // Each report is a message and its percentage. The installer's raw progress lines come by
  // the thousand and are paced; every other message shows at once.
  auto env = developer_->envs->createWithProgress(version, [this, pace](const std::string& text, int percent,
                                                                        const std::string&) {
    // Searching backwards from position 0 tests only the start of the text. "Progress 41" counts
    // as raw and may be dropped, while "Done: Progress 41" is shown. The first argument of pass
    // marks the end, from 100 percent on.
    bool rawProgress = text.rfind("Progress ", 0) == 0;
    if (rawProgress && !pace->pass(percent >= 100, std::to_string(percent))) return;
    // The text is made valid UTF-8 first, because dumping a JSON string with broken bytes throws
    // by default.
    emit(events::pythonEnvProgress, Json::array({toValidUTF8(text), percent}));
  });
  if (!env) return fail(env.error());
  return environmentInfo(*env);
}

Result<PythonEnvironmentInfo> App::SetPythonEnvironmentAlias(const std::string& id,
                                                             const std::string& alias) {
  auto env = developer_->envs->setAlias(id, alias);
  if (!env) return fail(env.error());
  return environmentInfo(*env);
}

Status App::DeletePythonEnvironment(const std::string& id) { return developer_->deleteEnvironment(id); }

Status App::OpenPythonEnvironmentTerminal(const std::string& id) {
  auto command = developer_->envs->terminalCommand(id);
  if (!command) return fail(command.error());
  // The terminal runs on its own; dropping the handle leaves it running.
  auto terminal = Process::start(*command);
  if (!terminal && terminal.error().is(ErrorKind::notFound)) {
    // The program name tells the two cases apart: x-terminal-emulator is reported as it is, and
    // another name as the choice of the TERMINAL variable. The error keeps the notFound kind, so a
    // caller can still tell it from other failures.
    const std::string looked = command->program == "x-terminal-emulator"
                                   ? "x-terminal-emulator"
                                   : "环境变量 TERMINAL 指定的 " + command->program;
    return fail("打开 Python 环境命令行失败: 未找到终端程序（查找的是 " + looked +
                    "）。请安装一个终端程序，或用环境变量 TERMINAL 指定要使用的终端",
                ErrorKind::notFound);
  }
  if (!terminal) return failWrap("打开 Python 环境命令行失败", terminal.error());
  return ok();
}

std::string App::windowTitle() const {
  // A host without an app record, or with a record whose name is empty, falls through to the
  // program's own title.
  if (host_ && host_->app && !host_->app->name.empty()) return host_->app->name;
  return "QuorvixStudio";
}

Result<AppStatus> App::StartApp(const AppInfo& argument) {
  const bool offline = host_ && host_->mode == "offline";
  // An offline host uses its bundled record, whatever the page passed in. If the bundle has no
  // record, the argument is taken here, but the resolver below refuses it as soon as it needs
  // deploying.
  const AppInfo& record = offline && host_->app ? *host_->app : argument;
  storeAppStart with;
  with.runtimeDir = runtimeDir_;
  // startStoreApp calls this only when the runtime is not current. The returned record is the one
  // that gets deployed and started, so it has to describe the returned wheel.
  with.resolvePackage = [this, offline](const Ctx& ctx, const AppInfo& r) -> Result<std::pair<std::string, AppInfo>> {
    if (offline) {
      // The record and wheel travel in the bundle: nothing is downloaded.
      if (!host_->app) return fail("离线应用配置损坏：缺少应用信息");
      auto path = wheelPath(dataDir_, *host_->app);
      if (!path) return failWrap("离线应用配置损坏", path.error());
      // A failure to hash the file, whatever its cause, is reported as a missing package.
      auto md5 = fileMD5(*path);
      if (!md5) return fail("离线应用包缺失，请使用 QuorvixStudio 重新导出 EXE");
      std::string want = host_->app->fileMd5, got = *md5;
      auto lower = [](std::string s) {
        for (char& c : s)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
      };
      // An empty recorded hash skips the comparison. Otherwise both sides are put in lower case,
      // so "9AF0" matches "9af0"; only the letters A to Z are changed, without regard to the
      // locale.
      if (!want.empty() && lower(want) != lower(got))
        return fail("离线应用包校验失败，请使用 QuorvixStudio 重新导出 EXE");
      return std::make_pair(*path, *host_->app);
    }
    // This download runs under the deployment task's context and is not entered in downloads_,
    // which is why CancelAppDeployment also has to ask the runtime manager.
    auto path = downloader_->downloadAppWithContext(ctx, r);
    if (!path) return fail(path.error());
    return std::make_pair(*path, r);
  };
  with.addHistory = [this](const std::string& id, const std::string& name) { return state_->addHistory(id, name); };
  return startStoreApp(*runtime_, record, with);
}

// Covers both kinds of work for an app: its deployment in the runtime manager and its downloads
// started by DownloadApp. Finding nothing to cancel is no error, so the result is ok in each case.
Status App::CancelAppDeployment(const std::string& id) {
  (void)runtime_->cancelDeployment(id);
  std::vector<Ctx> running;
  {
    std::lock_guard lock(downloadsMu_);
    // The key must go through safeID just as in DownloadApp, or the entries would not be found.
    auto [from, to] = downloads_.equal_range(safeID(id));
    for (auto it = from; it != to; ++it) running.push_back(it->second);
  }
  // Cancelled after the lock is released, since DownloadApp needs the same lock to remove its
  // entry. The copied contexts stay valid even if their entries are erased in between.
  for (auto& ctx : running) ctx->cancel();
  return ok();
}

Result<AppStatus> App::StopApp(const std::string& id) {
  if (auto st = runtime_->stop(id); !st) return fail(st.error());
  return runtime_->status(id);
}

Status App::ClearApp(const std::string& id) { return runtime_->clear(id); }

AppStatus App::GetAppStatus(const std::string& id) { return runtime_->status(id); }

Status App::OpenAppFolder(const std::string& id) {
  std::string folder = runtime_->appDir(id);
  // An app that has no folder yet opens the program's base folder instead of failing.
  if (!dirExists(folder)) folder = baseDir_;
  if (auto st = openWithDesktop(folder); !st) return failWrap("打开应用目录失败", st.error());
  return ok();
}

Result<updateInfo> App::CheckUpdate() {
  auto ctx = Context::withTimeout(Context::background(), updateCheckLimit);
  auto checked = fetchUpdate(*bridge_, ctx);
  if (!checked) return fail(checked.error());
  return checked->first;
}

Status App::InstallUpdate() {
  auto with = defaultUpdateInstall();
  with.bridge = bridge_.get();
  with.dataDir = dataDir_;
  // Without a window, progress and quit keep whatever defaultUpdateInstall put there. With one,
  // both callbacks hold their own copy of the window and do not look ctx_ up again.
  if (auto window = ctx_.get()) {
    with.progress = [window](std::int64_t downloaded, std::int64_t total) {
      Json progress = Json::object();
      progress["downloaded"] = downloaded;
      progress["total"] = total;
      window->emit(events::updateProgress, Json::array({progress}));
    };
    with.quit = [window] { window->quit(); };
  }
  return installUpdate(with);
}

AIStatus App::GetAIStatus() const { return ai_->status(); }
Status App::PairAI(const std::string& code) { return ai_->connect(code); }
void App::DisconnectAI() { ai_->disconnect(); }

DeveloperInfo App::GetDeveloperInfo() const { return developer_->info(); }

Status App::OpenDeveloper() {
  DeveloperInfo info = developer_->info();
  // An error kept by the service is returned before the window is looked at, so the user sees the
  // cause and no page is opened.
  if (!info.error.empty()) return fail(info.error);
  auto ctx = ctx_.get();
  if (!ctx) return fail("窗口尚未就绪");
  // The shell's opener keeps the token's fragment off every command line.
  ctx->openURL(info.localUrl);
  return ok();
}

Result<std::vector<LocalProject>> App::GetLocalProjects() const {
  auto list = developer_->projects();
  if (!list) return fail(list.error());
  std::vector<LocalProject> out;
  for (const auto& p : *list) {
    LocalProject row{p.name, p.updated, p.icon, std::nullopt};
    // An unbound or broken binding leaves the row without one; the list itself still shows.
    if (auto env = developer_->projectEnvironment(p.name)) row.environment = environmentInfo(*env);
    out.push_back(std::move(row));
  }
  return out;
}

LocalProjectStatus App::GetLocalProjectStatus() const {
  developerStatus s = developer_->status();
  // The status is a local copy, so its text can be moved out without touching the service.
  return LocalProjectStatus{s.running, std::move(s.project), std::move(s.log)};
}

Result<LocalProjectStatus> App::RunLocalProject(const std::string& name) {
  if (auto st = developer_->runEntry(name, false, false); !st) return fail(st.error());
  // The status is read after the run was accepted, so the page gets the new state in the same
  // reply.
  return GetLocalProjectStatus();
}

Result<LocalProjectStatus> App::StopLocalProject() {
  if (auto st = developer_->stop(); !st) return fail(st.error());
  return GetLocalProjectStatus();
}

void App::QuitApp() {
  if (auto ctx = ctx_.get()) ctx->quit();
}

namespace {

// The page's arguments arrive as a JSON array; a missing or mistyped one fails the call.
Result<std::string> stringArg(const Json& args, size_t i) {
  // The message counts from 1, so a bad args[0] is reported as argument 1. Values are not
  // converted: the number 5 is refused where the text "5" is expected.
  if (i >= args.size() || !args[i].is_string()) return fail("参数 " + std::to_string(i + 1) + " 应为文本");
  return args[i].get<std::string>();
}

Result<AppInfo> recordArg(const Json& args, size_t i, appInfoSource source = appInfoSource::store) {
  if (i >= args.size() || !args[i].is_object()) return fail("参数 " + std::to_string(i + 1) + " 应为应用记录");
  AppInfo record;
  // The record is written out as text and parsed again because readAppInfo is fed the project's
  // own JSON parser's value. Broken UTF-8 is replaced on the way, as a plain dump would throw on
  // it.
  auto value = json::parse(args[i].dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!value) return fail(value.error());
  if (auto st = readAppInfo(*value, record); !st) return fail(st.error());
  // The size check is told where the record comes from; callers that name no source are checked as
  // store records.
  if (auto st = checkAppInfoSize(record, source); !st) return fail(st.error());
  return record;
}

}  // namespace

// Fills the table that call looks names up in; the keys are the names the page uses. A wrapper
// reads its arguments in order, so the first bad one fails before the method runs, and a method
// with nothing to return answers null. The wrappers hold this, so the App must stay at its
// address.
void App::bindMethods() {
  methods_["GetInitConfig"] = [this](const Json&) -> Result<ordered_json> {
    return GetInitConfig().toJSON();
  };
  methods_["GetDiagnostics"] = [this](const Json&) -> Result<ordered_json> { return GetDiagnostics(); };
  methods_["SearchApp"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    auto record = SearchApp(*id);
    if (!record) return fail(record.error());
    return record->toJSON();
  };
  methods_["GetHistory"] = [this](const Json&) -> Result<ordered_json> {
    ordered_json list = ordered_json::array();
    for (const auto& h : GetHistory()) list.push_back(h.toJSON());
    return list;
  };
  methods_["GetSearchCache"] = [this](const Json&) -> Result<ordered_json> {
    ordered_json list = ordered_json::array();
    for (const auto& c : GetSearchCache()) list.push_back(c.toJSON());
    return list;
  };
  methods_["ClearSearchCache"] = [this](const Json&) -> Result<ordered_json> {
    if (auto st = ClearSearchCache(); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["DownloadApp"] = [this](const Json& args) -> Result<ordered_json> {
    auto record = recordArg(args, 0);
    if (!record) return fail(record.error());
    auto path = DownloadApp(*record);
    if (!path) return fail(path.error());
    return ordered_json(*path);
  };
  methods_["GetPythonEnvironments"] = [this](const Json&) -> Result<ordered_json> {
    auto list = GetPythonEnvironments();
    if (!list) return fail(list.error());
    ordered_json out = ordered_json::array();
    for (const auto& e : *list) out.push_back(e.toJSON());
    return out;
  };
  methods_["CreatePythonEnvironment"] = [this](const Json& args) -> Result<ordered_json> {
    auto version = stringArg(args, 0);
    if (!version) return fail(version.error());
    auto env = CreatePythonEnvironment(*version);
    if (!env) return fail(env.error());
    return env->toJSON();
  };
  methods_["SetPythonEnvironmentAlias"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    auto alias = stringArg(args, 1);
    if (!alias) return fail(alias.error());
    auto env = SetPythonEnvironmentAlias(*id, *alias);
    if (!env) return fail(env.error());
    return env->toJSON();
  };
  methods_["DeletePythonEnvironment"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    if (auto st = DeletePythonEnvironment(*id); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["OpenPythonEnvironmentTerminal"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    if (auto st = OpenPythonEnvironmentTerminal(*id); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["StartApp"] = [this](const Json& args) -> Result<ordered_json> {
    // An offline host's page passes back the record of its bundle, icon and all.
    const bool offline = host_ && host_->mode == "offline";
    auto record = recordArg(args, 0, offline ? appInfoSource::bundle : appInfoSource::store);
    if (!record) return fail(record.error());
    auto status = StartApp(*record);
    if (!status) return fail(status.error());
    return status->toJSON();
  };
  methods_["CancelAppDeployment"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    (void)CancelAppDeployment(*id);
    return ordered_json(nullptr);
  };
  methods_["StopApp"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    auto status = StopApp(*id);
    if (!status) return fail(status.error());
    return status->toJSON();
  };
  methods_["ClearApp"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    if (auto st = ClearApp(*id); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["GetAppStatus"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    return GetAppStatus(*id).toJSON();
  };
  methods_["OpenAppFolder"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    if (auto st = OpenAppFolder(*id); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  // The settings entries pass the raw arguments on: the functions they call check them and build
  // the reply themselves.
  methods_["GetSettings"] = [this](const Json& args) { return getSettingsMethod(*settings_, args); };
  methods_["SetPipSources"] = [this](const Json& args) {
    // The receiver list is built anew for each call and reaches the same two managers that NewApp
    // applied the saved sources to.
    return setPipSourcesMethod(*settings_, args, indexReceivers());
  };
  methods_["SetEditorShortcuts"] = [this](const Json& args) { return setEditorShortcutsMethod(*settings_, args); };
  methods_["SetCaptureExclusion"] = [this](const Json& args) {
    return setCaptureExclusionMethod(*settings_, args,
                                     [](bool on) { return applyCaptureExclusion(platform::systemWindows(), on); });
  };
  methods_["CheckUpdate"] = [this](const Json&) -> Result<ordered_json> {
    auto info = CheckUpdate();
    if (!info) return fail(info.error());
    return info->toJSON();
  };
  methods_["InstallUpdate"] = [this](const Json&) -> Result<ordered_json> {
    if (auto st = InstallUpdate(); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["GetDeveloperInfo"] = [this](const Json&) -> Result<ordered_json> { return GetDeveloperInfo().toJSON(); };
  methods_["OpenDeveloper"] = [this](const Json&) -> Result<ordered_json> {
    if (auto st = OpenDeveloper(); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["GetLocalProjects"] = [this](const Json&) -> Result<ordered_json> {
    auto list = GetLocalProjects();
    if (!list) return fail(list.error());
    ordered_json out = ordered_json::array();
    for (const auto& p : *list) out.push_back(p.toJSON());
    return out;
  };
  methods_["GetAIStatus"] = [this](const Json&) -> Result<ordered_json> { return GetAIStatus().toJSON(); };
  methods_["PairAI"] = [this](const Json& args) -> Result<ordered_json> {
    auto code = stringArg(args, 0);
    if (!code) return fail(code.error());
    if (auto st = PairAI(*code); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["DisconnectAI"] = [this](const Json&) -> Result<ordered_json> {
    DisconnectAI();
    return ordered_json(nullptr);
  };
  methods_["GetLocalProjectStatus"] = [this](const Json&) -> Result<ordered_json> {
    return GetLocalProjectStatus().toJSON();
  };
  methods_["RunLocalProject"] = [this](const Json& args) -> Result<ordered_json> {
    auto name = stringArg(args, 0);
    if (!name) return fail(name.error());
    auto status = RunLocalProject(*name);
    if (!status) return fail(status.error());
    return status->toJSON();
  };
  methods_["StopLocalProject"] = [this](const Json&) -> Result<ordered_json> {
    auto status = StopLocalProject();
    if (!status) return fail(status.error());
    return status->toJSON();
  };
  methods_["QuitApp"] = [this](const Json&) -> Result<ordered_json> {
    QuitApp();
    return ordered_json(nullptr);
  };
}

std::vector<std::string> App::methodNames() const {
  std::vector<std::string> names;
  for (const auto& [name, fn] : methods_) names.push_back(name);
  return names;
}

// Runs the method on the caller's thread and waits for it, so a slow one such as SearchApp, with
// its 45-second limit, holds that thread. An unknown name is an ordinary error.
Result<Json> App::call(const std::string& method, const Json& args) {
  auto it = methods_.find(method);
  if (it == methods_.end()) return fail("unknown method: " + method);
  // Anything but an array counts as no arguments: a method that needs one then fails with its own
  // message, and one that needs none still runs.
  auto result = it->second(args.is_array() ? args : Json::array());
  if (!result) return fail(result.error());
  // Invalid UTF-8 in a result is replaced, never thrown.
  return Json::parse(result->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The callbacks hold this, so the App must outlive the shell that receives them.
ShellBindings App::bindings() {
  ShellBindings b;
  b.startup = [this](WindowContext ctx) { startup(std::move(ctx)); };
  b.domReady = [this](WindowContext ctx) { domReady(std::move(ctx)); };
  b.shutdown = [this](WindowContext ctx) { shutdown(std::move(ctx)); };
  b.call = [this](const std::string& method, const Json& args) { return call(method, args); };
  return b;
}

}  // namespace qv
