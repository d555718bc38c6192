#include "app.h"

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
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

std::unique_ptr<App> NewApp() {
  std::unique_ptr<App> app(new App());

  auto base = findBaseDir();
  if (base) {
    app->baseDir_ = *base;
  } else if (auto program = platform::programPath()) {
    app->baseDir_ = fs::path(*program).parent_path().string();
  }
  if (!app->baseDir_.empty()) app->runtimeDir_ = (fs::path(app->baseDir_) / "python_env").string();
  app->serviceRuntime_ = findServiceRuntime(app->baseDir_);
  if (auto data = userDataDir(app->baseDir_)) app->dataDir_ = *data;

  app->config_ = readLauncherConfig(app->runtimeDir_);
  app->bindMethods();
  return app;
}

void App::startup(WindowContext ctx) { ctx_.set(std::move(ctx)); }

void App::domReady(WindowContext) {
  if (startupSession_) startupSession_->windowReady();
}

void App::shutdown(WindowContext) {}

void App::restoreFromTray() {
  auto ctx = ctx_.get();
  if (!ctx) return;
  ctx->show();
  ctx->unminimise();
}

InitConfig App::GetInitConfig() const {
  InitConfig c;
  c.defaultId = config_.appId;
  c.baseDir = baseDir_;
  c.runtimeDir = runtimeDir_;
  c.serviceRuntime = serviceRuntime_;
  c.runtimeReady = !runtimeDir_.empty() && fileExists(platform::pythonExecutable(runtimeDir_));
  c.serviceReady = !serviceRuntime_.empty();
  c.version = programVersion;
  return c;
}

void App::QuitApp() {
  if (auto ctx = ctx_.get()) ctx->quit();
}

void App::bindMethods() {
  methods_["GetInitConfig"] = [this](const Json&) -> Result<ordered_json> {
    return GetInitConfig().toJSON();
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
  auto result = it->second(args.is_array() ? args : Json::array());
  if (!result) return fail(result.error());
  // Invalid UTF-8 in a result is replaced, never thrown.
  return Json::parse(result->dump(-1, ' ', false, Json::error_handler_t::replace));
}

ShellBindings App::bindings() {
  ShellBindings b;
  b.startup = [this](WindowContext ctx) { startup(std::move(ctx)); };
  b.domReady = [this](WindowContext ctx) { domReady(std::move(ctx)); };
  b.shutdown = [this](WindowContext ctx) { shutdown(std::move(ctx)); };
  b.call = [this](const std::string& method, const Json& args) { return call(method, args); };
  return b;
}

}  // namespace qv
