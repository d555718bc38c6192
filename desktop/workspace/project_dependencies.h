#pragma once
// A project's Python dependencies follow its build file: the sync compares build.qv with
// the snapshot of the last successful sync, removes what left the file unless installed
// packages still need it, installs what is new or changed, and logs every step to the run
// log. Also the moves of the language server and the debugger out of project environments
// into their isolated folders.
//
// The snapshot and the build file can be written by users, the workspace pages and the AI
// link, so both are checked before any name of theirs reaches an installer's command line.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "runtimes/package_indexes.h"
#include "runtimes/python_tools.h"
#include "workspace/developer.h"

namespace qv {

inline constexpr const char* dependencySnapshotPath = ".quorvix/dependencies.json";
inline constexpr const char* dependencySnapshotCorrupt =
    "工程依赖快照损坏，请删除 .quorvix/dependencies.json 后重试";

inline constexpr std::chrono::minutes dependencyInstallLimit{45};
inline constexpr std::chrono::minutes dependencyUninstallLimit{15};
// The version question and the consumer program run under dependencyMu: one that hangs
// must not stop every later sync.
inline constexpr std::chrono::minutes dependencyProgramLimit{2};
// How long a uv command's output is read on after uv itself has ended: a child it left
// behind may hold the pipe for ever.
inline constexpr std::chrono::seconds dependencyDrainLimit{2};
inline constexpr size_t dependencyLineLimit = 1 << 20;
inline constexpr size_t dependencyTailLimit = 64 * 1024;

// <project>/.quorvix/dependencies.json: the build file's digest and its cleaned pip lists.
struct projectDependencySnapshot {
  std::string BuildHash;
  std::vector<std::string> Options;
  std::vector<std::string> Requirements;

  json::Value toJSON() const;
  bool operator==(const projectDependencySnapshot&) const = default;
};

// The comparison of the build file with the snapshot. The lists are absent (null in JSON)
// where the build file is missing, and Install/Remove also when nothing changed.
struct projectDependencyPlan {
  bool Changed = false;
  std::optional<std::vector<std::string>> Options;
  std::optional<std::vector<std::string>> Requirements;
  std::optional<std::vector<std::string>> Install;
  std::optional<std::vector<std::string>> Remove;

  json::Value toJSON() const;
};

struct dependencyPlanResult {
  projectDependencyPlan plan;
  projectDependencySnapshot snapshot;  // what a successful sync writes
};

// Requirement key to the display names of the installed distributions that require it.
using dependencyConsumerTable = std::map<std::string, std::vector<std::string>>;

// The protected packages, never uninstalled by the sync, with the text naming each in the
// keep message.
const std::map<std::string, std::string>& protectedProjectPackages();

// The snapshot of a project folder; a missing file is an empty snapshot, anything that
// cannot be read, decoded or whose lists do not pass the build file's checks is corrupt.
Result<projectDependencySnapshot> readDependencySnapshot(const std::string& folder);

// Compares <folder>/build.qv with the snapshot. Writes nothing.
Result<dependencyPlanResult> dependencyPlan(const std::string& folder);
std::vector<std::string> dependencyInstallList(const projectDependencySnapshot& old,
                                               const std::vector<std::string>& options,
                                               const std::vector<std::string>& requirements);
std::vector<std::string> dependencyRemoveList(const projectDependencySnapshot& old,
                                              const std::vector<std::string>& options,
                                              const std::vector<std::string>& requirements);

// Which of keys may go given who uses them: protected packages and packages still used by
// a package that stays are kept, with their users.
developerService::removalPlan classifyDependencyRemovals(const std::vector<std::string>& keys,
                                                         const dependencyConsumerTable& table);

// The keys of the cleaned requirements of <folder>/build.qv (empty without the file).
Result<std::set<std::string>> projectDirectRequirementKeys(const std::string& folder);

// The plan of a project by name, under dependencyMu (for the Android-compatible API).
Result<projectDependencyPlan> projectDependencies(developerService& service, const std::string& project);

// The operations the service's three dependency hooks are bound to.
Status installProjectDependencies(developerService& service, const std::string& project,
                                  const std::string& python, const std::vector<std::string>& options,
                                  const std::vector<std::string>& requirements);
Status uninstallProjectDependencies(developerService& service, const std::string& project,
                                    const std::string& python, const std::vector<std::string>& keys);
Result<developerService::removalPlan> resolveRemovableProjectDependencies(
    developerService& service, const std::string& python, const std::vector<std::string>& keys);
// Binds dependencyInstaller, dependencyUninstaller and dependencyRemovalResolver to the three
// above (the service outlives its hooks, so they hold it by address).
void bindDependencyHooks(developerService& service);

// For each distinct key of names, the installed distributions of python that require it.
Result<dependencyConsumerTable> projectDependencyConsumers(const developerService& service,
                                                           const std::string& python,
                                                           const std::vector<std::string>& names);
// The installed version of a distribution in python's environment.
Result<std::string> installedProjectPackageVersion(const developerService& service,
                                                   const std::string& python, const std::string& name);

// Removes an old copy of a development tool from a project environment when nothing there
// needs it; never from the service runtime, never what the project lists itself.
Status cleanupLegacyDevelopmentPackage(developerService& service, const std::string& project,
                                       const std::string& python, const std::set<std::string>& directKeys,
                                       const std::string& package);

// The environment of uv's dependency commands: the storage's uv settings without the
// CPython mirror, NO_COLOR, and UV_HTTP_TIMEOUT when timeout is not empty.
EnvList dependencyUVEnvironment(const developerService& service, const std::string& timeout);

// One uv command of the sync, with the secrets to keep out of its logged output.
struct dependencyCommand {
  SpawnOptions spawn;
  std::string project;  // whose log takes the output
  Ctx ctx = Context::background();
  credentialScrubber scrubber;
  std::chrono::milliseconds drain = dependencyDrainLimit;
};
// Runs the command with its output logged line by line ("[pip] " + line) to the project's
// log; a failure with output carries its last 64 KiB. When ctx ends the whole tree is killed.
Status runDependencyCommand(developerService& service, const dependencyCommand& command);

// Whether python has a working language server at the pinned version (in folder when it is
// not blank, else in its own environment).
bool pythonLanguageServerReady(const std::string& python, const std::string& folder,
                               const EnvList& environ, const developmentToolPins& pins);

}  // namespace qv
