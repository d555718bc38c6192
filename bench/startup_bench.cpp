// Start-up time and idle resident memory of the studio in its loopback shell, against
// Jupyter Server started the same way in the same run.
//
// Start-up: from just before the exec until the first HTTP GET that answers 200 (the studio:
// the path of the address it writes to <data>/runtime/shell.url; Jupyter: /api on its port).
// Resident memory: VmRSS of the process and its descendants once it has settled after that
// answer, nobody else talking to it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "bench_support.h"
#include "common/python_child.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

// Applied to each wait on its own: a studio run may spend up to this long on shell.url and then,
// from a new deadline, as long again on the first 200.
constexpr auto kStartBound = 60s;
constexpr auto kIdleBound = 15s;
// Both targets bound the ratio of medians, studio over Jupyter: against a Jupyter median of 1000
// ms, 0.1 puts the studio's limit at 100 ms.
constexpr double kStartTarget = 0.1;
constexpr double kMemoryTarget = 0.3;

// rss is in bytes and becomes MiB only where it is shown; settled is filled in by
// idleTreeResidentBytes through a pointer.
struct Sample {
  double seconds = 0;
  long rss = 0;
  bool settled = false;
};

// Both vectors grow together, one entry a run. A run whose memory was still moving stays in the
// medians and is only counted in unsettled.
struct Samples {
  std::vector<double> seconds;
  std::vector<double> rss;
  int unsettled = 0;
  void add(const Sample& s) {
    seconds.push_back(s.seconds);
    rss.push_back(static_cast<double>(s.rss));
    if (!s.settled) ++unsettled;
  }
};

Samples g_studio;
Samples g_jupyter;

// A non-empty QV_STUDIO wins. Otherwise the path is built from this program's own: /b/bench/x
// gives /b/quorvix-studio. If that path cannot be found, the bare relative name is left.
fs::path studioProgram() {
  if (const char* p = std::getenv("QV_STUDIO"); p && *p) return p;
  auto self = qv::platform::programPath();
  return fs::path(self ? *self : "").parent_path().parent_path() / "quorvix-studio";  // <build>/bench/..
}

std::string jupyterProgram() {
  if (const char* p = std::getenv("QV_BENCH_JUPYTER"); p && *p) return p;
  return "jupyter-server";
}

// This process's environment with some names removed and others set.
EnvList environment(const std::vector<std::string>& drop, const EnvList& set) {
  EnvList env;
  for (auto& entry : currentEnviron())
    if (std::find(drop.begin(), drop.end(), entry.substr(0, entry.find('='))) == drop.end()) env.push_back(entry);
  // Nothing here replaces an entry, so a name in set must also be in drop, or the child gets it
  // twice. Both callers keep to this.
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Used for failure messages only: an unreadable file gives an empty string, and a cut at 2000
// bytes may fall in the middle of a line.
std::string tail(const fs::path& file) {
  auto text = readFile(file);
  if (!text) return {};
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

// Polls url until a GET answers 200, the child ends, or the bound passes.
Status waitForOK(Process& child, const std::string& url, const fs::path& errLog) {
  HttpClient client(HttpOptions{"qv-bench", 5s, 1s, 0});
  auto deadline = Clock::now() + kStartBound;
  for (;;) {
    // A refused connection or another status is expected while the child is still starting, so it
    // only leads to the next attempt.
    auto r = client.fetch(Context::background(), HttpRequest::get(url), 64 << 20);
    if (r && r->status == 200) return ok();
    // The outer test is whether the child could be queried, the inner one whether it has ended.
    // Coming after the fetch, it lets a 200 win over an exit.
    if (auto ended = child.tryWait(); ended && *ended)
      return fail("the child ended (" + (*ended)->text() + ") before answering:\n" + tail(errLog));
    // Checked after an attempt, so at least one request is made, and the last one may run past the
    // deadline.
    if (Clock::now() >= deadline) return fail("no 200 from " + url + " in time");
    // This pause is part of the measured start-up time, so it has to stay small beside the times
    // compared.
    std::this_thread::sleep_for(500us);
  }
}

// Asks with SIGTERM first and gives the child 15 s before the whole tree is to be killed. Both
// results are dropped, as the child may already have ended when waitForOK failed.
void stop(Process& child) {
  (void)child.signal(SIGTERM);
  auto ctx = Context::withTimeout(Context::background(), 15s);
  (void)child.wait(ctx, OnContextEnd::killTree);
}

// The start-up time once url answers, then the settled idle memory of the process tree; the
// child is stopped either way.
Result<Sample> sampleOnceAnswering(Process& child, const std::string& url, const fs::path& errLog,
                                   Clock::time_point start) {
  if (auto st = waitForOK(child, url, errLog); !st) {
    stop(child);
    return fail(st.error());
  }
  Sample s;
  // Read before the memory wait, which can last up to kIdleBound and must not count as start-up.
  s.seconds = secondsSince(start);
  // Needs the process tree still running, so stop comes after it.
  s.rss = idleTreeResidentBytes(child.pid(), kIdleBound, &s.settled);
  stop(child);
  return s;
}

// Each run gets a new root, so no run finds data or caches left by the one before. root is
// declared before child and so outlives it, and each return after a successful start has stopped
// the child first.
Result<Sample> studioOnce() {
  ScratchDir root("qv-bench-studio");
  if (!root.ok()) return fail(systemError("mkdtemp"));
  fs::path base = root.path() / "base";
  fs::path env = base / "python_env";
  if (auto st = makeDirs(env / "bin", 0755); !st) return fail(st.error());
  if (auto st = saveDeveloperFile(env / "bin" / "python3", "", 0755); !st) return fail(st.error());
  if (auto st = saveDeveloperFile(env / "config.json", R"({"app_id":"1001"})", 0644); !st)
    return fail(st.error());
  EnvList set = {"QUORVIX_HOME=" + base.string(), "QUORVIX_SHELL=loopback", "QUORVIX_DEVELOPER_ADDRESS=127.0.0.1:0"};
  for (const char* d : {"home", "cache", "config", "tmp"}) {
    if (auto st = makeDirs(root.path() / d, 0700); !st) return fail(st.error());
  }
  set.push_back("HOME=" + (root.path() / "home").string());
  set.push_back("XDG_CACHE_HOME=" + (root.path() / "cache").string());
  set.push_back("XDG_CONFIG_HOME=" + (root.path() / "config").string());
  set.push_back("TMPDIR=" + (root.path() / "tmp").string());

  SpawnOptions opts;
  opts.program = studioProgram().string();
  // The first three names are removed and not set again; the others are removed so that the values
  // in set replace them.
  opts.env = environment({"DISPLAY", "WAYLAND_DISPLAY", "LOCALAPPDATA", "QUORVIX_HOME",
                          "QUORVIX_SHELL", "QUORVIX_DEVELOPER_ADDRESS", "HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"},
                         set);
  opts.dir = root.path().string();
  fs::path errLog = root.path() / "studio.stderr";
  opts.stdErr = Redirect::file(errLog.string());
  // Lies under this run's new root, so a file found here cannot come from an earlier run.
  const fs::path urlFile = base / "user_data" / "runtime" / "shell.url";

  auto start = Clock::now();
  auto child = Process::start(opts);
  if (!child) return fail(child.error());

  // The file is written whole under a temporary name and renamed: once it is there, it is whole.
  std::string url;
  // The wait ends in two ways: the file has text, or the child has ended, which leaves url empty
  // for the check below to catch. A failed tryWait counts as still running.
  bool written = waitUntil(kStartBound, 200us, [&] {
    auto text = readFile(urlFile);
    if (!text || text->empty()) return !!child->tryWait().value_or(std::nullopt);
    // Keeps what comes before the fragment or the line end: "x/a#b" becomes "x/a". With neither
    // present, find_first_of gives npos and the whole text is kept.
    url = text->substr(0, text->find_first_of("#\n"));
    return true;
  });
  if (!written || url.empty()) {
    stop(*child);
    return fail("no shell.url from the studio:\n" + tail(errLog));
  }
  // start was taken before the exec, so the wait for shell.url is included in the result.
  return sampleOnceAnswering(*child, url, errLog, start);
}

Result<Sample> jupyterOnce() {
  ScratchDir root("qv-bench-jupyter");
  if (!root.ok()) return fail(systemError("mkdtemp"));
  EnvList set;
  for (const char* d : {"home", "cache", "config", "data", "runtime", "work"}) {
    if (auto st = makeDirs(root.path() / d, 0700); !st) return fail(st.error());
  }
  set.push_back("HOME=" + (root.path() / "home").string());
  set.push_back("XDG_CACHE_HOME=" + (root.path() / "cache").string());
  set.push_back("XDG_CONFIG_HOME=" + (root.path() / "config").string());
  set.push_back("JUPYTER_CONFIG_DIR=" + (root.path() / "config").string());
  set.push_back("JUPYTER_DATA_DIR=" + (root.path() / "data").string());
  set.push_back("JUPYTER_RUNTIME_DIR=" + (root.path() / "runtime").string());
  auto token = crypto::randomHex(24);
  if (!token) return fail(token.error());
  // Unlike the studio, Jupyter writes no address that is read back here: the port is chosen first
  // and goes into both its arguments and the polled url.
  int port = freeLoopbackPort();
  if (port == 0) return fail("no free port");

  SpawnOptions opts;
  opts.program = jupyterProgram();
  // With no port retries Jupyter gives up on a taken port instead of moving to another, where the
  // fixed url would not reach it.
  opts.args = {"--no-browser", "--ip=127.0.0.1", "--port=" + std::to_string(port),
               "--port-retries=0", "--ServerApp.root_dir=" + (root.path() / "work").string(),
               "--ServerApp.token=" + *token};
  // Jupyter Server refuses to run as root without this flag.
  if (::geteuid() == 0) opts.args.push_back("--allow-root");  // CI runs as root
  opts.env = environment({"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "JUPYTER_CONFIG_DIR",
                          "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR"},
                         set);
  opts.dir = (root.path() / "work").string();
  fs::path errLog = root.path() / "jupyter.stderr";
  opts.stdErr = Redirect::file(errLog.string());

  auto start = Clock::now();
  auto child = Process::start(opts);
  if (!child) return fail(child.error());
  return sampleOnceAnswering(*child, "http://127.0.0.1:" + std::to_string(port) + "/api",
                             errLog, start);
}

// Shared loop of both sides; a failed run ends it and adds no sample.
void runOnce(benchmark::State& state, Result<Sample> (*once)(), Samples& into) {
  for (auto _ : state) {
    auto s = once();
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    // Reports only the time to the first 200; set-up, the idle wait and the stop stay out of it.
    state.SetIterationTime(s->seconds);
    // Assigned, not added up: with several iterations the counter shows the last one's value.
    state.counters["rss_MiB"] = static_cast<double>(s->rss) / (1 << 20);
    into.add(*s);
  }
}

void BM_StudioStartup(benchmark::State& state) { runOnce(state, studioOnce, g_studio); }
void BM_JupyterServerStartup(benchmark::State& state) { runOnce(state, jupyterOnce, g_jupyter); }

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_StudioStartup", BM_StudioStartup);
  registerTimedSide("BM_JupyterServerStartup", BM_JupyterServerStartup);
  // The 7 is the default number of repetitions. There is nothing to prepare, since every run
  // builds its own folder.
  if (auto status = initialize(argc, argv, 7, [] { return ok(); })) return *status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A median needs at least one sample of each side. Exit code 2 sets this case apart from 1, a
  // missed target.
  if (g_studio.seconds.empty() || g_jupyter.seconds.empty()) {
    std::printf("\nmissing samples: studio %zu, jupyter-server %zu runs\n", g_studio.seconds.size(),
                g_jupyter.seconds.size());
    return 2;
  }
  // With 7 runs the median is the fourth value in order, so a single slow run does not decide the
  // result.
  double studioStart = median(g_studio.seconds), jupyterStart = median(g_jupyter.seconds);
  double studioRss = median(g_studio.rss), jupyterRss = median(g_jupyter.rss);
  std::printf("\nmedians over %zu studio and %zu jupyter-server runs\n", g_studio.seconds.size(),
              g_jupyter.seconds.size());
  std::printf("  start-up   studio %8.1f ms   jupyter-server %8.1f ms\n", studioStart * 1e3,
              jupyterStart * 1e3);
  std::printf("  idle RSS   studio %8.1f MiB  jupyter-server %8.1f MiB\n", studioRss / (1 << 20),
              jupyterRss / (1 << 20));
  if (g_studio.unsettled || g_jupyter.unsettled)
    std::printf("  (RSS still moving after %lld s in %d studio and %d jupyter-server runs)\n",
                static_cast<long long>(kIdleBound.count()), g_studio.unsettled,
                g_jupyter.unsettled);
  // For example, 60 ms against 1000 ms gives 0.06, within the 0.1 target.
  bool pass = verdict("start-up time, studio / jupyter-server", studioStart / jupyterStart, true,
                      kStartTarget);
  // verdict stands before && so that the memory ratio is still judged when start-up has missed its
  // target; the other order would skip the call.
  pass = verdict("idle resident memory, studio / jupyter-server", studioRss / jupyterRss, true,
                 kMemoryTarget) &&
         pass;
  return pass ? 0 : 1;
}
