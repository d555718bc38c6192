// A new Python environment with the SDK and both development tools, as the studio's window
// makes it, against `python -m venv --without-pip` plus one `pip install` of the same three
// requirements from the same local index, in the same run, with the same pip: the unpacked
// copy the studio's uv runs, started the same way (`<venv python> -I <pip runner>`). A venv
// that also ran ensurepip would spend half its time installing a pip the studio never needs.
//
// Both sides use the same managed interpreter (installed once before the runs by the studio's
// environment manager) and the same package-index stand-in (testing/index/server.py) serving
// the SDK stand-in and the tool wheels packed from this machine's Debian packages
// (testing/index/build_tool_wheels.py); the tool pins are those wheels' versions. Both start
// without a package cache: the studio's pip cache is emptied before each of its runs, and the
// reference gets a new cache folder each run. The studio side is the whole createWithProgress
// of one environment manager (as the studio keeps one for its session) with the development
// tools wired in as the App wires them: uv python install and find, uv venv, the version
// check, the SDK install, then the language server and the debugger into their own folders,
// each probed until ready, and the record.
//
// QV_SOURCE_DIR names the source tree (default: the one this build was configured from);
// QV_BENCH_PYTHON the version ("3.12").

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "bench_support.h"
#include "runtimes/manager.h"
#include "runtimes/python_environment.h"
#include "runtimes/python_tools.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kTimeTarget = 1.1;

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  IndexStandIn index;
  std::string version;
  std::string python;  // the managed interpreter both sides use
  std::string pipRunner;  // the pip both sides run
  developmentToolPins pins;
  std::unique_ptr<pythonEnvironmentManager> studio;
  std::unique_ptr<pythonDevelopmentTools> tools;
  int run = 0;
} g;

std::vector<double> g_studio, g_venv;
// Seconds from each progress step of a studio run to the next, by the step's percentage.
std::map<int, std::vector<double>> g_steps;

// The tool wheels of this machine and the pins they make; the script prints one wheel name a
// line.
Status buildToolWheels(const std::string& source, const fs::path& out) {
  auto written = buildDebianWheels(source, out);
  if (!written) return fail(written.error());
  bool lsp = false, debugpy = false;
  std::istringstream names(*written);
  for (std::string name; std::getline(names, name);) {
    auto tail = name.find("-py3-none-any.whl");
    auto dash = name.find('-');
    if (tail == std::string::npos || dash == std::string::npos) continue;
    std::string dist = name.substr(0, dash), version = name.substr(dash + 1, tail - dash - 1);
    if (dist == "python_lsp_server") g.pins.languageServer = version, lsp = true;
    if (dist == "debugpy") g.pins.debugger = version, debugpy = true;
  }
  if (!lsp || !debugpy) return fail("python3-pylsp or python3-debugpy is not installed");
  return ok();
}

Status prepare() {
  std::string source;
  if (auto st = prepareScratch(g.dir, "qv-environment-bench", &source); !st) return st;
  const fs::path root = g.dir->path();
  if (auto st = buildToolWheels(source, root / "wheels"); !st) return st;

  if (auto st = g.index.start(source, {(root / "wheels").string()}); !st) return st;

  g.version = benchPythonVersion();
  pythonEnvironmentOptions options;
  options.developmentTools = [](const Ctx& ctx, const std::string& interpreter, const std::string& kind,
                                const packageIndexSink& sink) {
    return g.tools->ensureTool(ctx, interpreter, kind, sink);
  };
  g.studio = newPythonEnvironmentManager((root / "studio").string(), std::move(options));
  g.studio->setIndexes(g.index.simpleURL(), {}, "file://" + (root / "no-mirror").string());
  g.tools = std::make_unique<pythonDevelopmentTools>(*g.studio, pythonToolOptions{.pins = g.pins});
  auto python = g.studio->ensureManagedPython(Context::withTimeout(Context::background(), 10min), g.version, {});
  if (!python) return fail(python.error());
  g.python = *python;
  return ok();
}

// One untimed studio environment, so that its uv is unpacked and its pip copy exists before
// either side is timed; then both use that pip.
Status warmUp() {
  auto env = g.studio->createWithProgress(g.version, [](const std::string&, int, const std::string&) {});
  if (!env) return failWrap("warm-up environment", env.error());
  std::error_code ec;
  for (const char* kind : {languageServerToolKind, debugToolKind})
    if (auto folder = g.tools->developmentToolPath(env->PythonPath, kind)) fs::remove_all(fs::path(*folder).parent_path(), ec);
  fs::remove_all(fs::path(env->PythonPath).parent_path().parent_path().parent_path(), ec);
  g.pipRunner = uvPipRunner(g.studio->cacheDir());
  if (g.pipRunner.empty()) return fail("no unpacked pip under " + g.studio->cacheDir() + "/quorvix-uvsub");
  return ok();
}

void BM_VenvPipInstall(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path run = g.dir->path() / ("venv-" + std::to_string(++g.run));
    fs::create_directories(run);
    EnvList env = pipStoreInstallEnv(currentEnviron(), (run / "cache").string(), 30);
    env.push_back("PIP_PROGRESS_BAR=off");
    SpawnOptions venv;
    venv.program = g.python;
    venv.args = {"-I", "-m", "venv", "--without-pip", (run / "venv").string()};
    venv.env = env;
    venv.dir = run.string();
    venv.stdErr = Redirect::toStdout();
    SpawnOptions pip = venv;
    pip.program = (run / "venv/bin/python").string();
    // The flags the studio's uv gives the same pip.
    pip.args = {"-I", g.pipRunner, "install", "--disable-pip-version-check", "--no-input", "--timeout", "30",
                "--retries", "3", "--progress-bar", "off", "--cache-dir", (run / "cache").string(),
                "--no-warn-script-location", "--root-user-action=ignore", "--index-url", g.index.simpleURL(),
                "--", "quorvix", languageServerPackage(g.pins), debugToolPackage(g.pins)};

    auto start = Clock::now();
    auto made = qv::run(Context::background(), venv);
    Result<RunResult> installed = fail("venv failed");
    if (made && made->status.success()) installed = qv::run(Context::background(), pip);
    double seconds = secondsSince(start);
    std::error_code ec;
    if (!made || !made->status.success() || !installed || !installed->status.success()) {
      std::string why = !made ? made.error().message() : !made->status.success() ? made->out
                        : !installed ? installed.error().message() : installed->out;
      state.SkipWithError(("venv + pip failed: " + why).c_str());
      break;
    }
    if (auto st = modulesImport(pip.program, {"quorvix", "pylsp", "debugpy"}); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    fs::remove_all(run, ec);
    recordTime(state, g_venv, seconds);
  }
}

void BM_StudioEnvironment(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(fs::path(g.studio->cacheDir()) / "pip", ec);
    auto start = Clock::now();
    std::vector<std::pair<int, Clock::time_point>> steps;
    auto env = g.studio->createWithProgress(g.version, [&](const std::string&, int percent, const std::string&) {
      if (steps.empty() || steps.back().first != percent) steps.emplace_back(percent, Clock::now());
    });
    double seconds = secondsSince(start);
    for (size_t i = 0; i + 1 < steps.size(); ++i)
      g_steps[steps[i].first].push_back(std::chrono::duration<double>(steps[i + 1].second - steps[i].second).count());
    if (!env) {
      state.SkipWithError(("environment creation failed: " + env.error().message()).c_str());
      break;
    }
    // The tools were probed by the creation itself; the SDK is checked as the reference's is.
    if (auto st = modulesImport(env->PythonPath, {"quorvix"}); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    // Each run a new interpreter path, so new tool folders: both go with the environment.
    for (const char* kind : {languageServerToolKind, debugToolKind})
      if (auto folder = g.tools->developmentToolPath(env->PythonPath, kind))
        fs::remove_all(fs::path(*folder).parent_path(), ec);
    fs::remove_all(fs::path(env->PythonPath).parent_path().parent_path().parent_path(), ec);
    recordTime(state, g_studio, seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_VenvPipInstall", BM_VenvPipInstall);
  registerTimedSide("BM_StudioEnvironment", BM_StudioEnvironment);
  if (auto status = initialize(argc, argv, 7, []() -> Status {
        if (auto st = prepare(); !st) return st;
        return warmUp();
      }))
    return *status;
  std::printf("python %s: %s\nindex %s\npins python-lsp-server %s, debugpy %s\n", g.version.c_str(),
              g.python.c_str(), g.index.simpleURL().c_str(), g.pins.languageServer.c_str(), g.pins.debugger.c_str());
  std::printf("pip (both sides): %s\n", g.pipRunner.c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.tools.reset();
  g.studio.reset();
  g.index.stop();

  // The tools install beside the SDK: their steps are what was left of them when it ended.
  std::printf("\nstudio steps (median seconds from the step's report to the next; not judged)\n");
  const std::map<int, const char*> stepNames = {{5, "uv ready"}, {8, "uv unpacked"}, {20, "uv python install + find"},
                                                {55, "uv venv + version check"}, {72, "SDK (tools beside it)"},
                                                {80, "language server: the rest"}, {88, "debugger: the rest"}};
  for (const auto& [percent, times] : g_steps) {
    auto name = stepNames.find(percent);
    std::printf("  %3d%%  %-28s %8.3f s\n", percent, name == stepNames.end() ? "?" : name->second, median(times));
  }
  return judgeTimes("environment time, studio / venv + pip", "studio environment", g_studio,
                    "python -m venv + pip install", g_venv, kTimeTarget);
}
