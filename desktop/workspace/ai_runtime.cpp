// The AI project's runtime: its environment of the build file's version.
#include "workspace/ai_runtime.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "common/project_build.h"
#include "common/python_child.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr size_t bindingFileLimit = 64 * 1024;

// The environment the binding names, when both the binding and its environment can be read.
Result<pythonEnvironment> boundEnvironment(const developerService& dev, const fs::path& folder) {
  // Both failures look alike to prepareAIRuntime: its first call takes them as a reason to make an
  // environment, its second as the end of the preparation.
  auto id = readBoundEnvironmentId((folder / aiBindingPath).string());
  if (!id) return fail(id.error());
  return dev.envs->environmentForID(*id);
}

}  // namespace

Result<std::string> readBoundEnvironmentId(const std::string& bindingFile) {
  std::string id;
  auto read = readJSONFile(bindingFile, [&](json::Reader& r) { r.field("environmentId", id); }, bindingFileLimit);
  if (!read) return fail(read.error());
  return id;
}

Status prepareAIRuntime(developerService& dev, const Ctx& ctx, const std::string& project,
                        const pythonProgress& progress) {
  auto report = [&](const std::string& text, int percent) {
    if (progress) progress(text, percent, "");
  };
  auto folder = dev.projectPath(project);
  if (!folder) return fail(folder.error());
  const fs::path root(*folder);

  auto bytes = readFile(root / "build.qv", buildFileLimit);
  if (!bytes) return failWrap(aiRuntimeReadFailed, bytes.error());
  auto config = parseProjectBuild(*bytes);
  if (!config) return fail(config.error());
  // A blank version means the default, 3.13. Any other text must equal a supported version
  // exactly, so "3.12.1" would be refused unless the list held it.
  std::string version(trimSpace(config->Python.Version));
  if (version.empty()) version = aiRuntimeDefaultPython;
  if (std::find(supportedPythonVersions.begin(), supportedPythonVersions.end(), version) ==
      supportedPythonVersions.end())
    return fail(aiRuntimeBadVersion);
  if (auto st = ctx->check(); !st) return st;

  // Held until the function returns, the installs included, so two preparations can't both find
  // the binding missing and create an environment each.
  std::lock_guard create(dev.createMu);
  auto bound = boundEnvironment(dev, root);
  // A project bound to 3.11 whose build file now says 3.12 gets a new environment, just like one
  // with no readable binding.
  if (!bound || bound->PythonVersion != version) {
    report(aiRuntimeCreating + version + " 环境并安装 SDK", aiRuntimeCreatingPercent);
    if (!dev.runtimeEnvironmentFactory) return fail("Python 环境创建不可用");
    auto made = dev.runtimeEnvironmentFactory(ctx, version, progress);
    if (!made) return fail(made.error());
    if (auto st = ctx->check(); !st) return st;
    json::Value binding = json::Value::object();
    binding["environmentId"] = made->ID;
    // Written only after the factory succeeded and the context was checked, so a cancelled or
    // failed creation leaves the former binding as it was. The dependency snapshot goes after it,
    // so that none from before the switch stays; remove sets no error when there is no such file.
    if (auto st = writeJSONFile(root / aiBindingPath, binding); !st) return st;
    std::error_code ec;
    fs::remove(root / dependencySnapshotPath, ec);
    if (ec) return fail(systemError("remove " + (root / dependencySnapshotPath).string(), ec.value()));
  }
  // Looked up again from the file in both cases, so a new binding that can't be resolved fails
  // here and not in the install.
  auto environment = boundEnvironment(dev, root);
  if (!environment) return fail(environment.error());

  dev.setLogOwner(project);
  auto restore = dev.setProjectRuntimeContext(project, ctx);
  // Runs the restore function on every way out below, the failed install and the cancelled check
  // included. It holds a reference, so restore must be declared before it and outlive it.
  struct restoreOnExit {
    std::function<void()>& fn;
    ~restoreOnExit() { fn(); }
  } restoring{restore};

  report(aiRuntimeDependencies, aiRuntimeDependenciesPercent);
  if (auto st = dev.ensureProjectDependencies(project, *folder, environment->PythonPath); !st) return st;
  if (auto st = ctx->check(); !st) return st;
  report(aiRuntimeReady, 100);
  return ok();
}

}  // namespace qv
