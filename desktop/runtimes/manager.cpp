/*
 * Builds and tears down the runtime manager and supplies what its operations share: per-app paths,
 * the base environment of children, window events and the JSON form of its records. An app's paths
 * pass through safeID, and its pid file and run log sit inside its runtime folder. The installer
 * child of a deployment is held in a deploymentTask, where installWheel puts it and another thread
 * or the destructor can end it. The path and config members are built from dataDir_ and
 * runtimeDir_ because the parameters are already moved from, so the declaration order in the class
 * matters.
 */
#include "runtimes/manager.h"

#include <filesystem>

#include "base/files.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qv {

json::Value AppStatus::toJSON() const {
  json::Value j = json::Value::object();
  j["id"] = id;
  j["installed"] = installed;
  j["running"] = running;
  j["pid"] = pid;
  j["mode"] = mode;
  j["errorLog"] = errorLog;
  return j;
}

json::Value runtimeMetadata::toJSON() const {
  json::Value j = json::Value::object();
  j["mode"] = mode;
  j["fileMd5"] = fileMd5;
  j["moduleName"] = moduleName;
  j["wheelName"] = wheelName;
  if (!pythonVersion.empty()) j["pythonVersion"] = pythonVersion;
  if (!requiresPython.empty()) j["requiresPython"] = requiresPython;
  j["pythonPath"] = pythonPath;
  return j;
}

void runtimeMetadata::read(json::Reader& r) {
  r.field("mode", mode);
  r.field("fileMd5", fileMd5);
  r.field("moduleName", moduleName);
  r.field("wheelName", wheelName);
  r.field("pythonVersion", pythonVersion);
  r.field("requiresPython", requiresPython);
  r.field("pythonPath", pythonPath);
}

Result<runtimeMetadata> readRuntimeMetadata(const std::string& appDir) {
  auto text = readFile(fs::path(appDir) / "runtime.json");
  if (!text) return fail(text.error());
  return parseRuntimeMetadata(*text);
}

Result<runtimeMetadata> parseRuntimeMetadata(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  // Valid JSON of another kind, such as an array, is an error and not an empty record.
  if (!value->is_object()) return fail("runtime.json: not an object");
  runtimeMetadata meta;
  // A new record starts with the default interpreter path. It is cleared so that a file without
  // the key reads as empty and does not seem to name that path.
  meta.pythonPath.clear();
  json::Reader r(*value);
  meta.read(r);
  return meta;
}

// ---------------------------------------------------------------- deployment task

void deploymentTask::setCommand(std::shared_ptr<Process> cmd) {
  std::lock_guard lock(mu_);
  cmd_ = std::move(cmd);
}

void deploymentTask::clearCommand(const std::shared_ptr<Process>& cmd) {
  std::lock_guard lock(mu_);
  // The comparison keeps a late clear for one child from removing another that has been set since.
  if (cmd_ == cmd) cmd_.reset();
}

// The pointer is copied under the lock and used after it, so ending a tree does not block
// setCommand or clearCommand. The copy also keeps the Process alive if clearCommand drops the
// task's own reference meanwhile.
void deploymentTask::terminateCommand() {
  std::shared_ptr<Process> cmd;
  {
    std::lock_guard lock(mu_);
    cmd = cmd_;
  }
  if (cmd && cmd->valid()) cmd->terminateTree();
}

// ---------------------------------------------------------------- manager

runtimeManager::runtimeManager(std::string dataDir, std::string runtimeDir,
                               runtimeManagerOptions options)
    : dataDir_(std::move(dataDir)),
      runtimeDir_(std::move(runtimeDir)),
      appsDir_((fs::path(dataDir_) / "apps").string()),
      appDataRoot_((fs::path(dataDir_) / "app_data").string()),
      sdkWheel_((fs::path(runtimeDir_) / "sdk" / sdkWheelFileName).string()),
      config_(readLauncherConfig(runtimeDir_)),
      options_(std::move(options)),
      life_(Context::withCancel(Context::background())) {
  // Must come before the environment manager is made, since that receives these options. An
  // environ set in the nested options wins over the outer one.
  if (!options_.environment.environ && options_.environ) options_.environment.environ = options_.environ;
  installer_ = newPythonEnvironmentManager((fs::path(dataDir_) / "python").string(),
                                           options_.environment);
  installer_->setIndexes(config_.indexURL, config_.fallbackIndexURLs, config_.pythonInstallMirror);
}

// The order matters: life_ is cancelled first, so that whoever is woken or interrupted afterwards
// sees that the manager is ending; then the installer trees are ended, and the monitors are
// collected last.
runtimeManager::~runtimeManager() {
  life_->cancel();
  {
    // Notifying under mu_ closes the gap between a waiter's check of its condition and its going
    // to sleep, in which a wake-up would be lost.
    std::lock_guard lock(mu_);
    startCv_.notify_all();
  }
  // The tasks are copied so that ending the process trees happens without mu_; the shared pointers
  // keep each task alive until then.
  std::vector<std::shared_ptr<deploymentTask>> running;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, task] : deployments_) running.push_back(task);
  }
  for (auto& task : running) task->terminateCommand();
  reapMonitors(true);
}

std::unique_ptr<runtimeManager> newRuntimeManager(const std::string& dataDir,
                                                  const std::string& runtimeDir,
                                                  runtimeManagerOptions options) {
  return std::make_unique<runtimeManager>(dataDir, runtimeDir, std::move(options));
}

bool runtimeManager::emit(const std::string& event, const json::Value& argument) const {
  if (!window_.get()) return false;
  // The writer's text (invalid UTF-8 already replaced) always parses.
  nlohmann::json args = nlohmann::json::array();
  // The value is turned into text and parsed again to change from json::Value to the window's JSON
  // type. The false switches parse exceptions off, so emit does not throw for bad text.
  args.push_back(nlohmann::json::parse(json::write(argument), nullptr, false));
  return window_.emit(event, args);
}

void runtimeManager::setIndexes(std::string_view primary, const std::vector<std::string>& fallbacks,
                                std::string_view mirror) {
  installer_->setIndexes(primary, fallbacks, mirror);
}

packageIndexSettings runtimeManager::indexes() const { return installer_->indexes(); }

// The callback is asked on each call, so a child gets the environment as it is when that child is
// prepared.
EnvList runtimeManager::programEnviron() const {
  return options_.environ ? options_.environ() : currentEnviron();
}

std::string runtimeManager::appDir(std::string_view id) const {
  return (fs::path(appsDir_) / safeID(id)).string();
}

std::string runtimeManager::appPython(std::string_view id) const {
  return platform::pythonExecutable(appDir(id));
}

std::string runtimeManager::appDataDir(std::string_view id) const {
  return (fs::path(appDataRoot_) / safeID(id)).string();
}

std::string runtimeManager::pidFile(const std::string& id) const {
  return (fs::path(appDir(id)) / "app.pid").string();
}

std::string runtimeManager::runLog(const std::string& id) const {
  return (fs::path(appDir(id)) / "last_run.log").string();
}

}  // namespace qv
