/*
 * Installs the Python language server and the debugger into folders of their own, one per
 * interpreter and tool, and builds the environments that Python children run with. A tool counts
 * as ready when a short Python program, run by the target interpreter with that folder on
 * PYTHONPATH, imports it and finds exactly the pinned version. Installation probes first, then
 * takes the manager's lock for that kind, probes again, clears the folder, lets uv install the
 * package and probes until it passes. Package and probe come from the same pins, and the folder
 * name holds no version, so a changed pin fails the probe and leads to a reinstall in place.
 */
#include "runtimes/python_tools.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtimes/python_environment.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Builds a Python one-liner; imports must bring in importlib.metadata, which the rest uses. For
// debugpy and version 1.2.3 it ends in: assert v == '1.2.3', 'debugpy ' + v + ', not 1.2.3'. The
// assertion text names both versions, and probePythonTool hands it on as part of its error.
std::string versionProbe(const std::string& imports, const std::string& distribution,
                         const std::string& version) {
  return imports + "; v = importlib.metadata.version('" + distribution + "'); assert v == '" +
         version + "', '" + distribution + " ' + v + ', not " + version + "'";
}

// Purely lexical: "." and ".." are folded but symbolic links are not resolved, so a virtual
// environment's python3 link keeps its own path and thus its own tool folders.
Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return fail(Error(path + ": " + ec.message()));
  return p.lexically_normal().string();
}

}  // namespace

// The last entry of a name decides, as a later value overwrites an earlier one. If that last one
// is blank after trimming, the built-in pin stays, even when an earlier entry held a version.
developmentToolPins developmentToolPinsFromEnvironment(const EnvList& environ) {
  developmentToolPins pins;
  auto take = [&](const char* name, std::string& pin) {
    const std::string prefix = std::string(name) + "=";
    std::optional<std::string_view> value;
    for (const auto& entry : environ)
      if (entry.starts_with(prefix)) value = trimSpace(std::string_view(entry).substr(prefix.size()));
    if (value && !value->empty()) pin = std::string(*value);
  };
  take(languageServerVersionVariable, pins.languageServer);
  take(debuggerVersionVariable, pins.debugger);
  return pins;
}

std::string languageServerPackage(const developmentToolPins& pins) {
  return "python-lsp-server[pyflakes,pycodestyle,rope]==" + pins.languageServer;
}

// Importing jedi and the server module besides reading the version makes an install with a missing
// dependency fail too.
std::string languageServerProbe(const developmentToolPins& pins) {
  return versionProbe("import importlib.metadata, jedi, pylsp.python_lsp", "python-lsp-server",
                      pins.languageServer);
}

std::string debugToolPackage(const developmentToolPins& pins) {
  return "debugpy==" + pins.debugger;
}

std::string debugToolProbe(const developmentToolPins& pins) {
  return versionProbe("import debugpy, importlib.metadata", "debugpy", pins.debugger);
}

// extraPaths come before sdkSource, so a tool's own modules are found first. With extraPaths
// {"/a", " "} and sdkSource "/s" the blank entry is dropped and the result is PYTHONPATH=/a:/s;
// without any path no PYTHONPATH is added.
EnvList pythonToolEnv(const EnvList& environ, const std::string& sdkSource,
                      const std::vector<std::string>& extraPaths) {
  EnvList env = cleanPythonEnv(environ);
  std::vector<std::string> paths;
  for (const auto& p : extraPaths)
    if (!trimSpace(p).empty()) paths.push_back(p);
  if (!sdkSource.empty()) {
    paths.push_back(sdkSource);
    env.push_back("QUORVIX_SDK_SOURCE=" + sdkSource);
  }
  if (!paths.empty()) {
    // Python's own separator here; collapseEnv keeps the last PYTHONPATH, so this one wins.
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ":") + p;
    env.push_back("PYTHONPATH=" + joined);
  }
  return env;
}

EnvList projectChildEnv(const EnvList& environ, const std::string& sdkSource,
                        const std::string& projectFolder, const std::string& projectName) {
  EnvList env = pythonToolEnv(environ, sdkSource, {});
  env.push_back("QUORVIX_PROJECT_ROOT=" + projectFolder);
  env.push_back("QUORVIX_PROJECT_NAME=" + projectName);
  return env;
}

// Checks presence only, not that the tool works. The error_code overloads turn a file system error
// into false instead of an exception.
bool pythonToolLocationReady(const std::string& interpreter, const std::string& folder) {
  std::error_code ec;
  return fs::is_regular_file(interpreter, ec) && fs::is_directory(folder, ec);
}

Status probePythonTool(const Ctx& ctx, const EnvList& environ, const std::string& interpreter,
                       const std::string& folder, const std::string& probe) {
  if (!pythonToolLocationReady(interpreter, folder))
    return fail("Python 解释器或开发工具目录不存在");
  SpawnOptions o;
  o.program = interpreter;
  // -S keeps the site module from adding the interpreter's site-packages, so a copy installed
  // there cannot satisfy the probe in place of the one in folder.
  o.args = {"-S", "-c", probe};
  o.dir = folder;
  o.env = pythonToolEnv(environ, "", {folder});
  // Python writes its traceback to standard error; merged into the output, it becomes the error
  // message below.
  o.stdErr = Redirect::toStdout();
  auto r = run(ctx, o, 64 * 1024);
  if (!r) return fail(r.error());
  if (r->status.success()) return ok();
  std::string out(trimSpace(toValidUTF8(r->out)));
  if (!out.empty()) return fail(out);
  // A child that failed without printing leaves only its exit status to report.
  return fail(r->status.text());
}

// Five probes, the first at once; the pauses add up to 2.6 seconds, not counting the probes
// themselves.
const std::vector<std::chrono::milliseconds> pythonToolReadyDelays = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(300),
    std::chrono::milliseconds(700), std::chrono::milliseconds(1500)};

Status waitForPythonToolReady(const Ctx& ctx, const EnvList& environ,
                              const std::string& interpreter, const std::string& folder,
                              const std::string& probe) {
  Error last("Python 开发工具检查失败");
  for (auto delay : pythonToolReadyDelays) {
    if (ctx->waitFor(delay)) return fail(*ctx->err());
    auto st = probePythonTool(ctx, environ, interpreter, folder, probe);
    if (st) return ok();
    // When the context ends during a probe, its own error is returned rather than that of the
    // interrupted probe.
    if (ctx->done()) return fail(*ctx->err());
    last = st.error();
  }
  return fail(last);
}

// The manager is held by reference and must outlive this object.
pythonDevelopmentTools::pythonDevelopmentTools(pythonEnvironmentManager& manager,
                                               pythonToolOptions options)
    : manager_(manager), options_(std::move(options)) {}

EnvList pythonDevelopmentTools::environ() const {
  return options_.environ ? options_.environ() : currentEnviron();
}

Status pythonDevelopmentTools::probe(const Ctx& ctx, const std::string& interpreter,
                                     const std::string& folder, const std::string& program) const {
  // Bounded even when the caller's context never ends: a hung interpreter must not keep
  // toolMu (and every other check of the same tool) waiting.
  auto probeCtx = Context::withTimeout(ctx, options_.probeLimit);
  return probePythonTool(probeCtx, environ(), interpreter, folder, program);
}

// Gives <root>/<tools folder>/<16 hexadecimal digits>/<kind> and creates nothing. The digits hash
// the interpreter's absolute path, so interpreters never share a tool folder; the check of kind
// keeps other text out of the path.
Result<std::string> pythonDevelopmentTools::developmentToolPath(const std::string& interpreter,
                                                                const std::string& kind) const {
  std::string trimmed(trimSpace(interpreter));
  std::error_code ec;
  if (trimmed.empty() || !fs::is_regular_file(trimmed, ec)) return fail("Python 解释器不存在");
  if (kind != languageServerToolKind && kind != debugToolKind)
    return fail("未知的 Python 开发工具");
  auto absolute = absolutePath(trimmed);
  if (!absolute) return fail(absolute.error());
  return (fs::path(manager_.root()) / developmentToolsFolderName / shortPathHash(*absolute) / kind)
      .string();
}

Result<std::string> pythonDevelopmentTools::ensureDevelopmentToolContext(
    const Ctx& ctx, const std::string& interpreter, const std::string& kind,
    const std::string& probeProgram, const std::vector<std::string>& packages,
    const packageIndexSink& sink) {
  auto folder = developmentToolPath(interpreter, kind);
  if (!folder) return fail(folder.error());
  std::string python(trimSpace(interpreter));
  // Probed without the lock, so a ready tool never waits for an install in progress.
  if (probe(ctx, python, *folder, probeProgram)) return *folder;

  std::lock_guard lock(manager_.toolMu(kind));
  // Waiting for the mutex does not react to the context, which may have ended meanwhile.
  if (auto st = ctx->check(); !st) return fail(st.error());
  // Another caller may have finished the same install while this one waited.
  if (probe(ctx, python, *folder, probeProgram)) return *folder;

  auto toolsRoot = absolutePath((fs::path(manager_.root()) / developmentToolsFolderName).string());
  if (!toolsRoot) return fail(toolsRoot.error());
  auto target = absolutePath(*folder);
  if (!target) return fail(target.error());
  // The target is deleted recursively next, so it must lie strictly below the tools root. The
  // added slash matters: with root /d/t, the sibling /d/t2/x does not pass.
  if (target->rfind(*toolsRoot + "/", 0) != 0) return fail("Python 开发工具目录无效");

  std::error_code ec;
  // A missing folder is no error here. An old one goes entirely, so files of another version
  // cannot mix with the new install.
  fs::remove_all(*target, ec);
  if (ec) return failWrap("清理旧开发工具失败", Error(*target + ": " + ec.message()));
  if (fs::create_directories(fs::path(*target).parent_path(), ec); ec)
    return fail(Error(*target + ": " + ec.message()));
  // From the outside in; create_directory accepts a folder that exists, and chmod then sets 0700
  // on all three levels whatever the umask.
  for (const auto& dir : {*toolsRoot, fs::path(*target).parent_path().string(), *target}) {
    if (fs::create_directory(dir, ec); ec) return fail(Error(dir + ": " + ec.message()));
    if (::chmod(dir.c_str(), 0700) != 0) return fail(systemError(dir));
  }

  auto uv = manager_.ensureUV({});
  if (!uv) return fail(uv.error());

  // One limit covers the install and the readiness probes after it, which do not go through
  // probe() and its own limit. Unpacking uv comes before and is not counted.
  auto installCtx = Context::withTimeout(ctx, options_.installLimit);
  log::info("python: installing development tool " + kind + " for " + python);
  if (auto st = manager_.installPackages(installCtx, *uv, {"--python", python, "--target", *target},
                                         sink, packages);
      !st) {
    // Drops a partial install; a failure to remove it is ignored so that the install error is the
    // one reported.
    fs::remove_all(*target, ec);
    return failWrap("安装 Python 开发工具失败", st.error());
  }
  // On failure the folder stays; the next call probes it again and replaces it if it still fails.
  if (auto st = waitForPythonToolReady(installCtx, environ(), python, *target, probeProgram); !st)
    return failWrap("Python 开发工具安装后不可用", st.error());
  return *target;
}

Result<std::string> pythonDevelopmentTools::ensureTool(const Ctx& ctx,
                                                       const std::string& interpreter,
                                                       const std::string& kind,
                                                       const packageIndexSink& sink) {
  if (kind == languageServerToolKind)
    return ensureDevelopmentToolContext(ctx, interpreter, kind, languageServerProbe(pins()),
                                        {languageServerPackage(pins())}, sink);
  if (kind == debugToolKind)
    return ensureDevelopmentToolContext(ctx, interpreter, kind, debugToolProbe(pins()),
                                        {debugToolPackage(pins())}, sink);
  return fail("未知的 Python 开发工具");
}

// The background context never ends, so the caller cannot cancel; only the probe and install
// limits bound those steps.
Result<std::string> pythonDevelopmentTools::ensureLanguageServer(const std::string& interpreter) {
  return ensureTool(Context::background(), interpreter, languageServerToolKind, {});
}

Result<std::string> pythonDevelopmentTools::ensureDebugTool(const std::string& interpreter) {
  return ensureTool(Context::background(), interpreter, debugToolKind, {});
}

}  // namespace qv
