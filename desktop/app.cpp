/*
 * Builds the desktop application object and lets the page drive it by method name. NewApp works
 * out the folders, loads configuration and settings, creates the managers and fills a table of
 * named methods; bindings then gives the shell the window hooks and one generic call entry. A page
 * call is looked up in the table, the matching member does the work through the runtime,
 * environment, bridge or store objects, and the answer returns as JSON. Showing and quitting the
 * window work only after startup has stored its context.
 */
#include "app.h"

#include <filesystem>

#include "base/files.h"
#include "platform/window_system.h"
#include "base/log.h"
#include "base/progress_throttle.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "startup.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace qv {

ordered_json InitConfig::toJSON() const {
  return ordered_json{{"defaultId", defaultId},       {"baseDir", baseDir},
                      {"runtimeDir", runtimeDir},     {"serviceRuntime", serviceRuntime},
                      {"runtimeReady", runtimeReady}, {"serviceReady", serviceReady},
                      {"version", version}};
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
  // An empty icon or absent environment leaves its key out, so a reader must test for the key and
  // not expect an empty string or null.
  if (!icon.empty()) j["icon"] = icon;
  if (environment) j["environment"] = environment->toJSON();
  return j;
}

ordered_json LocalProjectStatus::toJSON() const {
  return ordered_json{{"running", running}, {"project", project}, {"log", log}};
}

ordered_json DeveloperInfo::toJSON() const {
  return ordered_json{{"localUrl", localUrl}, {"lanUrl", lanUrl}, {"error", error}};
}

// Builds the parts in order of dependency: folders, configuration, settings, the environment
// manager, the tools that use it, the runtime manager, then bridge and downloader. There is no
// error return; failures on the way are logged, left for later or show as empty paths.
std::unique_ptr<App> NewApp() {
  std::unique_ptr<App> app(new App());

  // Without a base folder the program's own folder serves; if that is unknown too, baseDir_ and
  // runtimeDir_ stay empty and GetInitConfig reports the runtime as not ready.
  auto base = findBaseDir();
  if (base) {
    app->baseDir_ = *base;
  } else if (auto program = platform::programPath()) {
    app->baseDir_ = fs::path(*program).parent_path().string();
  }
  if (!app->baseDir_.empty()) app->runtimeDir_ = (fs::path(app->baseDir_) / "python_env").string();
  app->serviceRuntime_ = findServiceRuntime(app->baseDir_);
  if (auto data = userDataDir(app->baseDir_)) app->dataDir_ = *data;
  fs::path data(app->dataDir_);

  std::string script = (data / "runtime" / "store_service.py").string();
  (void)writeBridgeScript(app->dataDir_);  // a failure shows on the bridge's first call

  app->config_ = readLauncherConfig(app->runtimeDir_);
  app->state_ = newStateStore(data / "store_state.json");

  SettingsStoreOptions settingsOptions;
  settingsOptions.captureExclusionSupported = platform::systemWindows().supportsCaptureExclusion();
  app->settings_ = newSettingsStore(data / settingsFileName, app->config_, settingsOptions);
  if (auto st = app->settings_->shareWithSDK(); !st) log::warn("共享 SDK 截图设置失败: " + st.error().message());
  // The on or off value comes from the settings store when the scheduled work runs, not from this
  // moment. The lambda holds a bare pointer, so settings_ has to stay alive while the scheduler
  // can still run it.
  app->captureScheduler_ = std::make_unique<CaptureExclusionScheduler>([settings = app->settings_.get()] {
    return settings->withCaptureExclusion(
        [](bool on) { return applyCaptureExclusion(platform::systemWindows(), on); });
  });
  // Callbacks below capture this pointer because the local app is gone after the return; the App
  // itself keeps its address when the unique_ptr moves.
  App* raw = app.get();
  pythonEnvironmentOptions environmentOptions;
  // The environment manager and the development tools need each other, so the lambda reads
  // developmentTools_ only when called. It must not run before that member is assigned below.
  environmentOptions.developmentTools = [raw](const Ctx& ctx, const std::string& interpreter,
                                              const std::string& kind, const packageIndexSink& sink) {
    return raw->developmentTools_->ensureTool(ctx, interpreter, kind, sink);
  };
  app->pythonEnvs_ = newPythonEnvironmentManager((data / "python").string(), std::move(environmentOptions));
  pythonToolOptions toolOptions;
  toolOptions.pins = developmentToolPinsFromEnvironment(currentEnviron());
  if (developmentToolPins defaults; toolOptions.pins.languageServer != defaults.languageServer ||
                                    toolOptions.pins.debugger != defaults.debugger)
    log::info("python: development tools pinned at python-lsp-server " + toolOptions.pins.languageServer +
              ", debugpy " + toolOptions.pins.debugger);
  app->developmentTools_ = std::make_unique<pythonDevelopmentTools>(*app->pythonEnvs_, std::move(toolOptions));
  // The configured indexes and mirror go in first. The saved pip sources follow with an empty
  // mirror argument, so this call is the one that passes the configured mirror on.
  app->pythonEnvs_->setIndexes(app->config_.indexURL, app->config_.fallbackIndexURLs,
                               app->config_.pythonInstallMirror);
  app->runtime_ = newRuntimeManager(app->dataDir_, app->runtimeDir_);
  // Needs both managers in place: indexReceivers leaves out one that is still null, and that one
  // would miss the saved sources.
  applyPipSources(app->settings_->get().pipSources, app->indexReceivers());

  std::string servicePython =
      app->serviceRuntime_.empty() ? std::string() : platform::pythonExecutable(app->serviceRuntime_);
  app->bridge_ = std::make_unique<pythonBridge>(servicePython, script, (data / "logs" / "store_service.log").string());
  // Each progress event is wrapped in a one-element array, since events carry their arguments as a
  // list.
  app->downloader_ = std::make_unique<appDownloader>(
      app->dataDir_, [raw](const json::Value& event) { raw->runtimeCtx_.emit(events::downloadProgress, Json::array({Json(event)})); });
  app->bindMethods();
  return app;
}

void App::startup(WindowContext ctx) {
  ctx_.set(ctx);
  runtimeCtx_.set(ctx);
  runtime_->setWindowContext(ctx);
}

void App::domReady(WindowContext) {
  if (startupSession_) startupSession_->windowReady();
  captureScheduler_->scheduleCaptureExclusion();
}

// Gives one receiver for each existing manager. They hold bare pointers into this App, so collect
// them afresh for each use and don't keep them beyond its life.
std::vector<IndexReceiver> App::indexReceivers() {
  std::vector<IndexReceiver> receivers;
  if (pythonEnvs_) {
    // The pip sources leave the CPython mirror as it is.
    receivers.push_back([envs = pythonEnvs_.get()](const std::string& primary,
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
  bridge_->close();
}

void App::restoreFromTray() {
  auto ctx = ctx_.get();
  if (!ctx) return;
  ctx->show();
  ctx->unminimise();
  // The capture setting is scheduled again after the window is shown, just as domReady does after
  // a page load.
  captureScheduler_->scheduleCaptureExclusion();
}

InitConfig App::GetInitConfig() const {
  InitConfig c;
  c.defaultId = config_.appId;
  c.baseDir = baseDir_;
  c.runtimeDir = runtimeDir_;
  c.serviceRuntime = serviceRuntime_;
  // runtimeReady looks at the disk on each call, so it turns true once the interpreter appears.
  // serviceReady only tells that NewApp found a service runtime, not that it answers;
  // GetDiagnostics pings it for that.
  c.runtimeReady = !runtimeDir_.empty() && fileExists(platform::pythonExecutable(runtimeDir_));
  c.serviceReady = !serviceRuntime_.empty();
  c.version = programVersion;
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
  // The report holds service when the ping succeeded, serviceError when it failed, and neither
  // when there is no service runtime to ask.
  if (!serviceRuntime_.empty()) {
    json::Value service;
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

// Asks the service under a 45 second limit and returns the first record of the answer. The others
// are still read and size-checked, so one bad record fails the search even if the first was good.
Result<AppInfo> App::SearchApp(const std::string& rawID) {
  std::string id = rawID;
  // For blank input the first erase empties the string, then npos + 1 wraps to 0 and the second
  // has nothing to do, so the check below sees an empty ID.
  id.erase(0, id.find_first_not_of(" \t\r\n"));
  id.erase(id.find_last_not_of(" \t\r\n") + 1);
  if (id.empty()) return fail("请输入应用 ID");
  std::vector<AppInfo> records;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(45));
  json::Value params = json::Value::object();
  params["app_id"] = id;
  auto st = bridge_->call(ctx, "get_apps", params, [&](const json::Value& data) -> Status {
    if (!data.is_array()) return fail("json: cannot unmarshal " + std::string(data.type_name()) + " into a list of apps");
    for (const auto& item : data) {
      AppInfo record;
      if (auto rs = readAppInfo(item, record); !rs) return rs;
      if (auto size = checkAppInfoSize(record); !size) return size;
      records.push_back(std::move(record));
    }
    return ok();
  });
  if (!st) return failWrap("查询应用失败", st.error());
  if (records.empty()) return fail("未找到应用 " + id);
  // A record that was found but can't be cached fails the call, with a message saying that the
  // query itself worked.
  if (auto cs = state_->cacheSearchResult(records.front()); !cs)
    return failWrap("应用已查询，但缓存写入失败", cs.error());
  return records.front();
}

std::vector<HistoryItem> App::GetHistory() const { return state_->history(); }
std::vector<SearchCacheItem> App::GetSearchCache() const { return state_->searchCache(); }
Status App::ClearSearchCache() { return state_->clearSearchCache(); }

// Runs the download on the calling thread while downloads_ lists its context, so that
// CancelAppDeployment can end it from another thread. The context itself has no deadline.
Result<std::string> App::DownloadApp(const AppInfo& record) {
  // CancelAppDeployment must build its key with safeID as well, or it would not find this
  // download.
  const std::string key = safeID(record.idText());
  Ctx ctx = Context::withCancel(Context::background());
  std::multimap<std::string, Ctx>::iterator slot;
  {
    std::lock_guard lock(downloadsMu_);
    // A multimap lets one app be downloaded twice at once: each call erases exactly its own entry
    // through slot, which stays valid while other entries come and go.
    slot = downloads_.emplace(key, ctx);
  }
  // downloadsMu_ is not held here; otherwise a cancel would wait until the download was over.
  auto path = downloader_->downloadAppWithContext(ctx, record);
  {
    std::lock_guard lock(downloadsMu_);
    downloads_.erase(slot);
  }
  return path;
}

namespace {

// The fields are filled by position, so the order has to follow PythonEnvironmentInfo; two swapped
// strings would still compile.
PythonEnvironmentInfo environmentInfo(const pythonEnvironment& e) {
  return {e.ID, e.Alias, e.PythonVersion, e.PythonPath, e.Created};
}

}  // namespace

Result<std::vector<PythonEnvironmentInfo>> App::GetPythonEnvironments() const {
  auto list = pythonEnvs_->list();
  if (!list) return fail(list.error());
  std::vector<PythonEnvironmentInfo> out;
  for (const auto& e : *list) out.push_back(environmentInfo(e));
  return out;
}

Result<PythonEnvironmentInfo> App::CreatePythonEnvironment(const std::string& version) {
  auto pace = std::make_shared<ProgressThrottle>();
  auto env = pythonEnvs_->createWithProgress(version, [this, pace](const std::string& text, int percent) {
    // Each new step shows; repeats of one step with a moving percentage are paced.
    if (pace->pass(percent >= 100, text)) emit(events::pythonEnvProgress, Json::array({toValidUTF8(text), percent}));
  });
  if (!env) return fail(env.error());
  return environmentInfo(*env);
}

Result<PythonEnvironmentInfo> App::SetPythonEnvironmentAlias(const std::string& id,
                                                             const std::string& alias) {
  auto env = pythonEnvs_->setAlias(id, alias);
  if (!env) return fail(env.error());
  return environmentInfo(*env);
}

Status App::OpenPythonEnvironmentTerminal(const std::string& id) {
  auto command = pythonEnvs_->terminalCommand(id);
  if (!command) return fail(command.error());
  // The terminal runs on its own; dropping the handle leaves it running.
  auto terminal = Process::start(*command);
  if (!terminal) return failWrap("打开 Python 环境命令行失败", terminal.error());
  return ok();
}

Result<AppStatus> App::StartApp(const AppInfo& record) {
  storeAppStart with;
  with.runtimeDir = runtimeDir_;
  // Offline host mode (its manifest's record and bundled wheel) plugs in here.
  with.resolvePackage = [this](const Ctx& ctx, const AppInfo& r) -> Result<std::pair<std::string, AppInfo>> {
    // The context comes from the start and is not entered in downloads_, so the loop in
    // CancelAppDeployment does not cover this download.
    auto path = downloader_->downloadAppWithContext(ctx, r);
    if (!path) return fail(path.error());
    return std::make_pair(*path, r);
  };
  with.addHistory = [this](const std::string& id, const std::string& name) { return state_->addHistory(id, name); };
  return startStoreApp(*runtime_, record, with);
}

// Covers both a deployment and separate downloads of the same app. It returns ok even when nothing
// was running, so a late or repeated cancel is no error.
Status App::CancelAppDeployment(const std::string& id) {
  (void)runtime_->cancelDeployment(id);
  std::vector<Ctx> running;
  {
    std::lock_guard lock(downloadsMu_);
    auto [from, to] = downloads_.equal_range(safeID(id));
    for (auto it = from; it != to; ++it) running.push_back(it->second);
  }
  // cancel runs the contexts' callbacks on this thread, so it waits until downloadsMu_ is
  // released. The copied Ctx values keep the contexts alive if DownloadApp erases its entry
  // meanwhile.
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
  // An app without a folder opens the base folder instead of failing.
  if (!dirExists(folder)) folder = baseDir_;
  return openWithDesktop(folder);
}

void App::QuitApp() {
  if (auto ctx = ctx_.get()) ctx->quit();
}

namespace {

// The page's arguments arrive as a JSON array; a missing or mistyped one fails the call.
Result<std::string> stringArg(const Json& args, size_t i) {
  // i counts from 0 but the message from 1, so a missing first argument is reported as number 1.
  if (i >= args.size() || !args[i].is_string()) return fail("参数 " + std::to_string(i + 1) + " 应为文本");
  return args[i].get<std::string>();
}

Result<AppInfo> recordArg(const Json& args, size_t i) {
  if (i >= args.size() || !args[i].is_object()) return fail("参数 " + std::to_string(i + 1) + " 应为应用记录");
  AppInfo record;
  // The round trip through text gives the value that readAppInfo takes. The replace handler turns
  // invalid UTF-8 into U+FFFD, where a default dump would throw.
  auto value = json::parse(args[i].dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!value) return fail(value.error());
  if (auto st = readAppInfo(*value, record); !st) return fail(st.error());
  if (auto st = checkAppInfoSize(record); !st) return fail(st.error());
  return record;
}

}  // namespace

// Fills the table that call searches. An entry takes its arguments by position, stops at the first
// bad one and turns the member's result into JSON; a method with nothing to return answers null.
// The page calls by these names, so renaming one breaks its callers. The lambdas capture this, so
// the App must stay at its address.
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
  methods_["OpenPythonEnvironmentTerminal"] = [this](const Json& args) -> Result<ordered_json> {
    auto id = stringArg(args, 0);
    if (!id) return fail(id.error());
    if (auto st = OpenPythonEnvironmentTerminal(*id); !st) return fail(st.error());
    return ordered_json(nullptr);
  };
  methods_["StartApp"] = [this](const Json& args) -> Result<ordered_json> {
    auto record = recordArg(args, 0);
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
  // The settings entries hand args on whole to free functions that work on the store, without the
  // argument helpers used above.
  methods_["GetSettings"] = [this](const Json& args) { return getSettingsMethod(*settings_, args); };
  methods_["SetPipSources"] = [this](const Json& args) {
    return setPipSourcesMethod(*settings_, args, indexReceivers());
  };
  methods_["SetEditorShortcuts"] = [this](const Json& args) { return setEditorShortcutsMethod(*settings_, args); };
  methods_["SetCaptureExclusion"] = [this](const Json& args) {
    return setCaptureExclusionMethod(*settings_, args,
                                     [](bool on) { return applyCaptureExclusion(platform::systemWindows(), on); });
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

Result<Json> App::call(const std::string& method, const Json& args) {
  auto it = methods_.find(method);
  if (it == methods_.end()) return fail("unknown method: " + method);
  // Anything but an array counts as no arguments, so a method that needs one answers with its own
  // argument error and one that needs none still runs.
  auto result = it->second(args.is_array() ? args : Json::array());
  if (!result) return fail(result.error());
  // Invalid UTF-8 in a result is replaced, never thrown.
  return Json::parse(result->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The returned functions point back at this App, so it must live as long as the shell holds them.
ShellBindings App::bindings() {
  ShellBindings b;
  b.startup = [this](WindowContext ctx) { startup(std::move(ctx)); };
  b.domReady = [this](WindowContext ctx) { domReady(std::move(ctx)); };
  b.shutdown = [this](WindowContext ctx) { shutdown(std::move(ctx)); };
  b.call = [this](const std::string& method, const Json& args) { return call(method, args); };
  return b;
}

}  // namespace qv
