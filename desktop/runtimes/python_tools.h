#pragma once
// The language server and the debugger live outside the project's environment: for each
// interpreter, in folders of their own under <root>/development_tools, installed by uv with
// --target at pinned versions. A folder is usable when its one-line probe passes.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/python_child.h"
#include "runtimes/package_indexes.h"

namespace qv {

class pythonEnvironmentManager;

inline constexpr const char* developmentToolsFolderName = "development_tools";
inline constexpr const char* languageServerToolKind = "lsp";
inline constexpr const char* debugToolKind = "debugpy";

// The versions the tools are installed at; a machine without the default releases overrides
// them.
struct developmentToolPins {
  std::string languageServer = "1.15.0";
  std::string debugger = "1.8.22";
};

// The variables that override the pins for the whole program (blank or unset: the default).
inline constexpr const char* languageServerVersionVariable = "QUORVIX_LANGUAGE_SERVER_VERSION";
inline constexpr const char* debuggerVersionVariable = "QUORVIX_DEBUGGER_VERSION";

// The default pins, each replaced by its variable's trimmed value when environ sets one
// (the last entry of a name wins, as in a child's environment).
developmentToolPins developmentToolPinsFromEnvironment(const EnvList& environ);

// The package (with extras and pin) and the probe program of each tool.
std::string languageServerPackage(const developmentToolPins& pins);
std::string languageServerProbe(const developmentToolPins& pins);
std::string debugToolPackage(const developmentToolPins& pins);
std::string debugToolProbe(const developmentToolPins& pins);

// The environment of a project-related Python child: cleanPythonEnv(environ), then the
// non-blank extra paths followed by sdkSource on PYTHONPATH, and QUORVIX_SDK_SOURCE when
// sdkSource is set.
EnvList pythonToolEnv(const EnvList& environ, const std::string& sdkSource,
                      const std::vector<std::string>& extraPaths);

// The environment of a Python child that works in a project: pythonToolEnv without extra
// paths, then QUORVIX_PROJECT_ROOT and QUORVIX_PROJECT_NAME.
EnvList projectChildEnv(const EnvList& environ, const std::string& sdkSource,
                        const std::string& projectFolder, const std::string& projectName);

// True when the interpreter is a file and the tool folder a folder.
bool pythonToolLocationReady(const std::string& interpreter, const std::string& folder);

// Runs the probe with "-S -c" in the tool folder, the folder on PYTHONPATH. None: usable.
// It runs under ctx, and its process tree is killed when ctx ends.
Status probePythonTool(const Ctx& ctx, const EnvList& environ, const std::string& interpreter,
                       const std::string& folder, const std::string& probe);

// The pauses before the five probe tries after an install.
extern const std::vector<std::chrono::milliseconds> pythonToolReadyDelays;

// Up to five probes after the delays above; the context's error as soon as it ends.
Status waitForPythonToolReady(const Ctx& ctx, const EnvList& environ,
                              const std::string& interpreter, const std::string& folder,
                              const std::string& probe);

struct pythonToolOptions {
  developmentToolPins pins{};
  // The program's environment, the base of the probes'; empty: this process's own.
  std::function<EnvList()> environ{};
  // The most one probe may take, within the caller's context: a probe that hangs must not
  // hold the tool lock for ever.
  std::chrono::milliseconds probeLimit{std::chrono::minutes(2)};
  // The most one install may take, within the caller's context.
  std::chrono::milliseconds installLimit{std::chrono::minutes(30)};
};

// The tools of one environment manager's storage root.
class pythonDevelopmentTools {
 public:
  explicit pythonDevelopmentTools(pythonEnvironmentManager& manager,
                                  pythonToolOptions options = {});

  const developmentToolPins& pins() const { return options_.pins; }

  // <root>/development_tools/<short path hash of the interpreter>/<kind>.
  Result<std::string> developmentToolPath(const std::string& interpreter,
                                          const std::string& kind) const;

  // The tool folder, installed (again) when its probe fails. Installs of one kind are
  // serialised on the manager's toolMu of that kind.
  Result<std::string> ensureDevelopmentToolContext(const Ctx& ctx, const std::string& interpreter,
                                                   const std::string& kind,
                                                   const std::string& probe,
                                                   const std::vector<std::string>& packages,
                                                   const packageIndexSink& sink);

  Result<std::string> ensureLanguageServer(const std::string& interpreter);
  Result<std::string> ensureDebugTool(const std::string& interpreter);

  // The kind's tool with the pinned package and probe: what environment creation installs
  // (pythonEnvironmentOptions::developmentTools).
  Result<std::string> ensureTool(const Ctx& ctx, const std::string& interpreter,
                                 const std::string& kind, const packageIndexSink& sink);

 private:
  EnvList environ() const;
  Status probe(const Ctx& ctx, const std::string& interpreter, const std::string& folder,
               const std::string& probe) const;

  pythonEnvironmentManager& manager_;
  pythonToolOptions options_;
};

}  // namespace qv
