// The first dependency sync of a project with five requirements, as a run starts it
// (ensureProjectDependencies: the plan, uv pip install through the package-index loop, the
// version check of each requirement, the snapshot), against `python -m pip install` of the
// same five requirements, in the same run.
//
// Both sides install into a fresh venv of one managed interpreter (installed once before the
// runs by the studio's environment manager), from one package-index stand-in serving the
// wheels packed from this machine's Debian packages (testing/index/build_tool_wheels.py),
// and both start without a package cache: the studio's pip cache is emptied before each of
// its runs and the reference gets a new cache folder each run. The venvs are made before
// the clock starts on both sides, without pip: the reference runs the same pip the studio's
// uv runs (its unpacked copy, `<venv python> -I <runner> install`), made ready by one untimed
// studio sync before the runs. After every run of either side the five must import in its
// venv, else the run is an error, not a sample.
//
// QV_SOURCE_DIR names the source tree (default: the one this build was configured from);
// QV_BENCH_PYTHON the version ("3.12").
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "bench_support.h"
#include "common/project_build.h"
#include "runtimes/python_environment.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kTimeTarget = 1.3;
// Pure-Python packages of different sizes; jedi brings parso along.
const std::vector<std::string> kRequirements = {"pymysql", "jedi", "pyflakes", "pycodestyle", "packaging"};
const std::vector<std::string> kModules = {"pymysql", "jedi", "parso", "pyflakes", "pycodestyle", "packaging"};

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  IndexStandIn index;
  std::string version;
  std::string python;  // the managed interpreter both sides use
  std::string pipRunner;  // the pip both sides run
  std::shared_ptr<developerService> service;
  int run = 0;
} g;

std::vector<double> g_studio, g_pip;

Status buildWheels(const std::string& source, const fs::path& out) {
  auto written = buildDebianWheels(source, out);
  if (!written) return fail(written.error());
  for (const char* dist : {"pymysql-", "jedi-", "pyflakes-", "pycodestyle-", "packaging-"})
    if (written->find(dist) == std::string::npos)
      return fail(std::string("no wheel for ") + dist + " (its Debian package is not installed)");
  return ok();
}

Status prepare() {
  std::string source;
  if (auto st = prepareScratch(g.dir, "qv-dependency-sync-bench", &source); !st) return st;
  const fs::path root = g.dir->path();
  if (auto st = buildWheels(source, root / "wheels"); !st) return st;
  if (auto st = g.index.start(source, {(root / "wheels").string()}); !st) return st;

  g.version = benchPythonVersion();
  g.service = newDeveloperService((root / "data/projects").string(), "");
  g.service->envs->setIndexes(g.index.simpleURL(), {}, "file://" + (root / "no-mirror").string());
  auto python = g.service->envs->ensureManagedPython(Context::withTimeout(Context::background(), 10min),
                                                     g.version, {});
  if (!python) return fail(python.error());
  g.python = *python;
  return ok();
}

Status makeVenv(const fs::path& venv, bool withPip) {
  SpawnOptions o;
  o.program = g.python;
  o.args = {"-I", "-m", "venv"};
  if (!withPip) o.args.push_back("--without-pip");
  o.args.push_back(venv.string());
  o.env = cleanPythonEnv(currentEnviron());
  o.stdErr = Redirect::toStdout();
  auto r = run(Context::withTimeout(Context::background(), 5min), o);
  if (!r) return fail(r.error());
  if (!r->status.success()) return fail("venv: " + r->out);
  return ok();
}

void BM_PipInstall(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path run = g.dir->path() / ("pip-" + std::to_string(++g.run));
    if (auto st = makeVenv(run / "venv", false); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    SpawnOptions pip;
    pip.program = (run / "venv/bin/python").string();
    // The flags the studio's uv gives the same pip.
    pip.args = {"-I", g.pipRunner, "install", "--disable-pip-version-check", "--no-input", "--timeout", "30",
                "--retries", "3", "--progress-bar", "off", "--cache-dir", (run / "cache").string(),
                "--no-warn-script-location", "--root-user-action=ignore", "--index-url", g.index.simpleURL(), "--"};
    pip.args.insert(pip.args.end(), kRequirements.begin(), kRequirements.end());
    pip.env = cleanPythonEnv(currentEnviron());
    pip.env->push_back("PIP_CONFIG_FILE=/dev/null");
    pip.stdErr = Redirect::toStdout();

    auto start = Clock::now();
    auto installed = qv::run(Context::background(), pip);
    double seconds = secondsSince(start);
    if (!installed || !installed->status.success()) {
      state.SkipWithError(("pip install failed: " + (installed ? installed->out : installed.error().message())).c_str());
      break;
    }
    if (auto st = modulesImport(pip.program, kModules); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    std::error_code ec;
    fs::remove_all(run, ec);
    recordTime(state, g_pip, seconds);
  }
}

// One studio sync of a new project into a new venv: its seconds, or the error.
Result<double> studioSync() {
  const std::string name = "sync" + std::to_string(++g.run);
  const fs::path project = fs::path(g.service->root) / name;
  fs::create_directories(project);
  projectBuildConfig build;
  build.Name = name;
  build.Pip.Install = kRequirements;
  if (auto st = writeFileAtomically(project / "build.qv", encodeProjectBuild(build), {}); !st) return fail(st.error());
  const fs::path venv = g.dir->path() / ("studio-venv-" + std::to_string(g.run));
  if (auto st = makeVenv(venv, false); !st) return fail(st.error());
  std::error_code ec;
  fs::remove_all(fs::path(g.service->envs->cacheDir()) / "pip", ec);

  auto start = Clock::now();
  auto st = g.service->ensureProjectDependencies(name, project.string(), (venv / "bin/python3").string());
  double seconds = secondsSince(start);
  if (!st) return failWrap("sync failed", st.error());
  if (auto imported = modulesImport((venv / "bin/python3").string(), kModules); !imported) return fail(imported.error());
  fs::remove_all(project, ec);
  fs::remove_all(venv, ec);
  return seconds;
}

void BM_StudioSync(benchmark::State& state) {
  for (auto _ : state) {
    auto seconds = studioSync();
    if (!seconds) {
      state.SkipWithError(seconds.error().message().c_str());
      break;
    }
    recordTime(state, g_studio, *seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_PipInstall", BM_PipInstall);
  registerTimedSide("BM_StudioSync", BM_StudioSync);
  if (auto status = initialize(argc, argv, 7, []() -> Status {
        if (auto st = prepare(); !st) return st;
        // Untimed: unpacks the studio's uv and its pip, which the reference then runs too.
        if (auto warm = studioSync(); !warm) return failWrap("warm-up", warm.error());
        g.pipRunner = uvPipRunner(g.service->envs->cacheDir());
        if (g.pipRunner.empty()) return fail("no unpacked pip under " + g.service->envs->cacheDir() + "/quorvix-uvsub");
        return ok();
      }))
    return *status;
  std::printf("pip (both sides): %s\n", g.pipRunner.c_str());
  std::printf("python %s: %s\nindex %s\nrequirements:", g.version.c_str(), g.python.c_str(),
              g.index.simpleURL().c_str());
  for (const auto& r : kRequirements) std::printf(" %s", r.c_str());
  std::printf("\n");
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.service.reset();
  g.index.stop();
  return judgeTimes("first sync time, studio / pip", "studio first sync", g_studio, "python -m pip install", g_pip,
                    kTimeTarget);
}
