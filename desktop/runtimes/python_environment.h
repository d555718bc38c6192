#pragma once
// The Python storage folder <data>/python and what lives in it: uv (unpacked from the ZIP the
// program carries and checked against the digest recorded at build time), uv's managed
// CPython interpreters and package cache, and the virtual environments the user creates,
// each described by its environment.json.
//
// Two managers may work over one storage folder at the same time (the developer service's
// and the store-app runtime manager's); they share nothing but the folder, so every file
// that lands there is written whole and renamed into place.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "common/python_child.h"
#include "runtimes/package_indexes.h"

namespace qv {

// ---------------------------------------------------------------- storage

// The first 8 bytes of the SHA-256 of the absolute, lexically cleaned path, as 16 lowercase
// hexadecimal digits. Paths compare exactly here, so "/" and letter case are kept.
std::string shortPathHash(const std::string& path);

// The requested root, or a shorter one under the user cache folder when the requested one is
// longer than 100 bytes and holds no environment yet.
std::string pythonEnvironmentStorageRoot(const std::string& root);

// uv's package cache for a root: <root>/cache, or the shortest of the user-cache and the
// temporary-folder candidates when that is longer than 100 bytes. The candidate in the shared
// temporary folder is taken only when its folders are ours, real folders and mode 0700 (they
// are created so when missing); otherwise it is passed over.
std::string pythonPackageCacheDir(const std::string& root);

// Folder and file names inside the storage root.
inline constexpr const char* uvExecutableName = "uv";
inline constexpr const char* uvLicenseFileName = "LICENSE-uv-MIT.txt";
inline constexpr const char* uvArchiveResource = "resources/uv/uv.zip";

// Limits of the built-in uv archive and of its one unpacked entry.
inline constexpr std::uint64_t uvArchiveLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t uvEntryLimit = 32ull * 1024 * 1024;

// How long one environment creation may take, all steps together.
inline constexpr std::chrono::minutes environmentCreationLimit{45};

// ---------------------------------------------------------------- environments

// An environment's record, stored compact as <root>/environments/<ID>/environment.json.
struct pythonEnvironment {
  std::string ID;             // "id": 32 lowercase hexadecimal digits, the folder name
  std::string Alias;          // "alias"
  std::string PythonVersion;  // "pythonVersion": one of supportedPythonVersions
  std::string PythonPath;     // "pythonPath": <folder>/venv/bin/python3
  std::string Created;        // "created": local time, RFC 3339 with the zone offset

  json::Value toJSON() const;
  bool operator==(const pythonEnvironment&) const = default;
};

// A progress report: the stage text and its percentage.
// A stage text and its percentage; detail, when not empty, is a line of the running stage's
// own output (the index in use, the installer's progress) that leaves the stage as it is.
using pythonProgress = std::function<void(const std::string& text, int percent, const std::string& detail)>;

// Installs an isolated development tool ("lsp" or "debugpy") for an interpreter and gives
// its folder; messages go to the sink. Environment creation calls it for both kinds.
using developmentToolInstaller =
    std::function<Result<std::string>(const Ctx& ctx, const std::string& interpreter,
                                       const std::string& kind, const packageIndexSink& sink)>;

struct pythonEnvironmentOptions {
  // The uv ZIP and the digest it must have; empty: the embedded archive and the digest the
  // build recorded.
  std::optional<std::string> uvArchive{};
  std::string uvArchiveDigest{};
  // The program's environment, the base of every child's; empty: this process's own.
  std::function<EnvList()> environ{};
  // Installs the development tools at creation; none: environments are created without them.
  developmentToolInstaller developmentTools{};
  std::chrono::milliseconds creationLimit = environmentCreationLimit;
  // What every creation that takes no context of its caller derives from: cancelling it kills
  // what they run. None: such creations end only by their own limit.
  Ctx lifetime{};
  // Tries of a start that meets "text file busy" (a freshly written uv), and the pause between.
  int execBusyTries = 20;
  std::chrono::milliseconds execBusyPause{50};
};

class pythonEnvironmentManager {
 public:
  // Chooses the root and the cache folder; creates no folder (except a private cache folder
  // in the shared temporary folder, see pythonPackageCacheDir).
  explicit pythonEnvironmentManager(const std::string& requestedRoot,
                                    pythonEnvironmentOptions options = {});
  pythonEnvironmentManager(const pythonEnvironmentManager&) = delete;
  pythonEnvironmentManager& operator=(const pythonEnvironmentManager&) = delete;

  const std::string& root() const { return root_; }
  const std::string& cacheDir() const { return cacheDir_; }
  const std::string& pythonDir() const { return pythonDir_; }

  // A blank primary or mirror keeps the current one; the fallbacks are replaced as given.
  void setIndexes(std::string_view primary, const std::vector<std::string>& fallbacks,
                  std::string_view mirror);
  packageIndexSettings indexes() const;

  // <root>/tools/uv, unpacked and checked when missing ("下载 Python 环境管理器" at 8 percent
  // then); the licence file beside it is rewritten on every call.
  Result<std::string> ensureUV(const pythonProgress& progress);
  static Status writeUVLicense(const std::string& folder);

  // Runs uv in the storage root with the fixed uv environment, extraEnv appended last
  // (index credentials travel there, never on the command line). Standard output and error
  // together are the result; on failure they go to *output when given. The whole process
  // tree is killed when ctx ends. With onLine, each line of the output is handed on as it
  // comes (blank lines left out), credentials scrubbed.
  Result<std::string> runUV(const Ctx& ctx, const std::string& uv,
                            const std::vector<std::string>& args, const EnvList& extraEnv = {},
                            std::string* output = nullptr,
                            const std::function<void(const std::string&)>& onLine = {}) const;
  // The environment runUV gives uv (without extraEnv); withMirror false leaves out the
  // CPython mirror (commands that install no interpreter).
  EnvList uvEnvironment(bool withMirror = true) const;

  // "uv pip install <baseArgs> [--index-url <index>] <packages>" over the package indexes in
  // order, each attempt's index credentials passed through uv's environment.
  Status installPackages(const Ctx& ctx, const std::string& uv,
                         const std::vector<std::string>& baseArgs, const packageIndexSink& sink,
                         const std::vector<std::string>& packages) const;

  // Environments.
  Result<std::string> environmentPath(std::string_view id) const;
  Result<pythonEnvironment> environmentForID(std::string_view id) const;
  Result<std::vector<pythonEnvironment>> list() const;
  Result<pythonEnvironment> createWithProgress(const std::string& version,
                                               const pythonProgress& progress);
  Result<pythonEnvironment> create(const std::string& version);
  Result<pythonEnvironment> createRuntimeWithProgressContext(const Ctx& ctx,
                                                             const std::string& version,
                                                             const pythonProgress& progress);
  Result<pythonEnvironment> createEnvironmentWithProgressContext(const Ctx& ctx,
                                                                 const std::string& version,
                                                                 const pythonProgress& progress,
                                                                 bool withDevelopmentTools);
  Result<pythonEnvironment> setAlias(std::string_view id, std::string_view alias);

  // A terminal (x-terminal-emulator, or $TERMINAL) in the environment's venv with the venv
  // activated: its bin first on PATH, VIRTUAL_ENV set, the inherited uv variables replaced
  // by the storage's own. Prepared, not started.
  Result<SpawnOptions> terminalCommand(std::string_view id);
  // bin/pip and bin/pip3 beside the interpreter as sh scripts running "uv pip"; a pip of the
  // environment's own (a file without our marker) is left alone.
  Status ensurePipShim(const std::string& interpreter);

  // The managed interpreter of a version, installed by uv when missing (store-app runtimes).
  Result<std::string> ensureManagedPython(const Ctx& ctx, const std::string& version,
                                          const pythonProgress& progress);
  Result<std::string> managedPythonForVersion(const Ctx& ctx, const std::string& uv,
                                              const std::string& version) const;
  Status verifyPythonVersion(const Ctx& ctx, const std::string& interpreter,
                             const std::string& version) const;

  // Serialises installs of one kind of isolated development tool; the kinds have folders of
  // their own, so the language server and the debugger may install side by side.
  std::mutex& toolMu(const std::string& kind) {
    std::lock_guard lock(toolMusMu_);
    return toolMus_[kind];
  }

 private:
  EnvList programEnviron() const;

  std::string root_;
  std::string cacheDir_;
  std::string pythonDir_;
  packageIndexStore indexes_;
  std::mutex mu_;
  std::mutex toolMusMu_;
  std::map<std::string, std::mutex> toolMus_;  // nodes stay where they are: references hold
  pythonEnvironmentOptions options_;
};

std::unique_ptr<pythonEnvironmentManager> newPythonEnvironmentManager(
    const std::string& requestedRoot, pythonEnvironmentOptions options = {});

// The first line of every pip shim after "#!/bin/sh": what marks the file as ours.
inline constexpr const char* pipShimMarker = "# quorvix pip shim: runs uv's pip for this environment";

}  // namespace qv
