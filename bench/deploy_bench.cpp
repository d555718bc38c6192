// A full store-app deployment against `pip install --target` of the same SDK and app wheels
// from the same local index, in the same run.
//
// Both sides start cold in the same way: a fresh target folder and a fresh pip cache per run,
// the same managed interpreter (installed once before the runs by the studio's environment
// manager) and the same package-index stand-in (testing/index/server.py) serving the SDK
// stand-in, the app's wheel dependency (700 KiB) and nothing else. The studio side is the
// whole deployWithContext of one runtime manager, as the studio keeps one for its session,
// each run a new app: the managed interpreter (through uv on the first run of the session),
// the launcher copy, pip with raw progress parsed into events, runtime.json, both
// validations and the switch.
//
// QV_SOURCE_DIR names the source tree (default: the one this build was configured from);
// QV_BENCH_PYTHON the version ("3.12").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/zip.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "runtimes/manager.h"
#include "runtimes/python_environment.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kTimeTarget = 1.3;

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<pythonEnvironmentManager> pythons;
  std::string version;
  std::string python;
  IndexStandIn index;
  std::string indexURL;  // .../simple
  std::string appWheel;
  std::string appMd5;
  std::unique_ptr<runtimeManager> studio;
  int run = 0;
} g;

std::vector<double> g_studio, g_pip;

Status writeWheel(const fs::path& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                  const std::string& requires_, std::string* path) {
  const std::string distInfo = name + "-1.0.0.dist-info";
  std::vector<std::pair<std::string, std::string>> entries = files;
  entries.emplace_back(distInfo + "/METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0.0\n" +
                                                   (requires_.empty() ? "" : "Requires-Dist: " + requires_ + "\n"));
  entries.emplace_back(distInfo + "/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n");
  entries.emplace_back(distInfo + "/top_level.txt", name + "\n");
  std::string record;
  for (auto& [n, data] : entries) record += n + ",," + "\n";
  record += distInfo + "/RECORD,,\n";
  entries.emplace_back(distInfo + "/RECORD", record);
  fs::create_directories(dir);
  *path = (dir / (name + "-1.0.0-py3-none-any.whl")).string();
  auto w = ZipWriter::toFile(*path);
  if (!w) return fail(w.error());
  for (auto& [n, data] : entries)
    if (auto st = w->addBytes(n, data, ZipEntryOptions::store()); !st) return st;
  return w->close();
}

Status prepare() {
  g.dir = std::make_unique<ScratchDir>("qv-deploy-bench");
  if (!g.dir->ok()) return fail("no scratch folder");
  const std::string source = sourceDir();
  if (source.empty()) return fail("the source tree is unknown (set QV_SOURCE_DIR)");
  const fs::path root = g.dir->path();

  auto payload = crypto::randomBytes(700 * 1024);
  if (!payload) return fail(payload.error());
  std::string depWheel;
  if (auto st = writeWheel(root / "index-wheels", "qvbenchdep", {{"qvbenchdep/__init__.py", "VERSION = 1\n"},
                                                                 {"qvbenchdep/payload.bin", *payload}}, "", &depWheel);
      !st)
    return st;
  if (auto st = writeWheel(root / "app", "qvbenchapp",
                           {{"qvbenchapp/__init__.py", ""}, {"qvbenchapp/main.py", "import qvbenchdep\n"}},
                           "qvbenchdep", &g.appWheel);
      !st)
    return st;
  auto md5 = crypto::md5FileHex(g.appWheel);
  if (!md5) return fail(md5.error());
  g.appMd5 = *md5;

  if (auto st = g.index.start(source, {(root / "index-wheels").string()}); !st) return st;
  g.indexURL = g.index.simpleURL();

  g.version = benchPythonVersion();
  g.pythons = newPythonEnvironmentManager((root / "pythons").string());
  auto python = g.pythons->ensureManagedPython(Context::withTimeout(Context::background(), 10min), g.version, {});
  if (!python) return fail(python.error());
  g.python = *python;

  const fs::path runtimeDir = root / "base/python_env";
  fs::create_directories(runtimeDir);
  std::ofstream(runtimeDir / "config.json")
      << json::write(json::Value{{"index_url", g.indexURL}, {"fallback_index_urls", json::Value::array()}});
  runtimeManagerOptions options;
  options.managedPython = [](const Ctx& ctx, const std::string& version, const pythonProgress& progress) {
    return g.pythons->ensureManagedPython(ctx, version, progress);
  };
  g.studio = std::make_unique<runtimeManager>((root / "data").string(), runtimeDir.string(), options);
  return ok();
}

void BM_PipInstallTarget(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path run = g.dir->path() / ("pip-" + std::to_string(++g.run));
    fs::create_directories(run / "target");
    SpawnOptions o;
    o.program = g.python;
    o.args = {"-m", "pip", "install", "--disable-pip-version-check", "--no-input", "--progress-bar", "raw", "--prefer-binary",
              "--no-warn-script-location", "--target", (run / "target").string(), "--index-url", g.indexURL,
              "quorvix", g.appWheel};
    o.env = pipStoreInstallEnv(currentEnviron(), (run / "cache").string(), 30);
    o.dir = run.string();
    o.stdErr = Redirect::toStdout();
    auto start = Clock::now();
    auto r = qv::run(Context::background(), o);
    double seconds = secondsSince(start);
    if (!r || !r->status.success()) {
      state.SkipWithError(("pip failed: " + (r ? r->out : r.error().message())).c_str());
      break;
    }
    recordTime(state, g_pip, seconds);
  }
}

void BM_StudioDeployment(benchmark::State& state) {
  for (auto _ : state) {
    // The cache starts empty on both sides; the manager is the studio's one for the session.
    std::error_code ec;
    fs::remove_all(g.studio->installer().cacheDir(), ec);
    const std::string id = std::to_string(++g.run);
    auto start = Clock::now();
    auto task = g.studio->beginDeployment(id);
    Status st = task ? g.studio->deployWithContext((*task)->context(), *task, id, g.appWheel, g.appMd5, g.version, "")
                     : Status(fail(task.error()));
    if (task) g.studio->finishDeployment(id, *task);
    double seconds = secondsSince(start);
    if (!st) {
      state.SkipWithError(("deployment failed: " + st.error().message()).c_str());
      break;
    }
    if (!g.studio->deploymentCurrent(id, g.appMd5, g.version, "")) {
      state.SkipWithError("the deployment left no current runtime");
      break;
    }
    recordTime(state, g_studio, seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_PipInstallTarget", BM_PipInstallTarget);
  registerTimedSide("BM_StudioDeployment", BM_StudioDeployment);
  if (auto status = initialize(argc, argv, 5, prepare)) return *status;
  std::printf("python %s: %s\nindex %s\n", g.version.c_str(), g.python.c_str(), g.indexURL.c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.studio.reset();
  g.index.stop();
  return judgeTimes("deployment time, studio / pip --target", "studio deployment", g_studio,
                    "pip install --target", g_pip, kTimeTarget);
}
