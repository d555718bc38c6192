// "python.eval" of `_result = 1` sent by the AI service stand-in over the paired link (checks,
// job helper, call script, result file, reply over TLS), against the project's interpreter run
// directly on a script that imports the SDK and writes the same result file, with the same
// command-line form, folder and environment, in the same invocation. Beside it, reported
// without a target, "screen_capture" of a 1920x1080 Xvfb screen the same two ways.
//
// Both sides use one project environment: a venv over Debian's Python 3.11 (whose Pillow and
// python-xlib it sees) with the SDK stand-in's wheel unpacked into it.
//
// QV_BENCH_LOADED=1 runs the whole benchmark (the studio's threads and every child of either
// side) on CPUs 0 and 1 with a busy loop beside it, as on a small, loaded machine: a call that
// hands off between many threads and processes waits for a CPU at each hand-off.
// QV_BENCH_LOADED_CPUS names two other CPUs ("10,11") where 0 and 1 carry other work.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ai/connection.h"
#include "ai/python.h"
#include "base/files.h"
#include "bench_support.h"
#include "common/python_child.h"
#include "support/ai_paired_link.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;
using Event = qv::testing::PairedLink::Event;

constexpr double kTimeTarget = 1.3;
const std::string kEnvironmentId(32, 'e');

// The reference scripts: the SDK imported, the same result record written.
const char* const kDirectEval = R"(import json, os, sys, time
started = time.monotonic()
import quorvix
request = json.loads(sys.stdin.readline())
namespace = {}
exec(compile(request['arguments']['code'], '<eval>', 'exec'), namespace)
out = {'ok': True, 'result': namespace.get('_result'), 'platform': 'windows',
       'durationMs': int(round((time.monotonic() - started) * 1000))}
with open(sys.argv[2], 'w') as f:
    f.write(json.dumps(out))
)";
const char* const kDirectCapture = R"(import base64, io, json, sys, time
started = time.monotonic()
from quorvix.windows.screen import Screen
sys.stdin.readline()
image = Screen.capture(None)
buf = io.BytesIO()
image.save(buf, 'PNG')
data = buf.getvalue()
out = {'ok': True, 'result': {'bodyBase64': base64.b64encode(data).decode('ascii'), 'contentType': 'image/png',
       'sizeBytes': len(data), 'width': image.width, 'height': image.height, 'origin': {'x': 0, 'y': 0},
       'coordinateSpace': 'screen', 'pixelUnit': 'physical', 'hwnd': None},
       'platform': 'windows', 'durationMs': int(round((time.monotonic() - started) * 1000))}
with open(sys.argv[2], 'w') as f:
    f.write(json.dumps(out))
)";

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  qv::Process xvfb;
  std::string display;
  std::shared_ptr<developerService> service;
  std::unique_ptr<qv::testing::PairedLink> link;
  std::string python;
  std::string project;
} g;

std::vector<double> g_linkEval, g_directEval, g_linkCapture, g_directCapture;

Status startXvfb() {
  SpawnOptions o;
  o.program = "Xvfb";
  o.args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
  o.stdIn = Redirect::pipe();
  o.stdOut = Redirect::pipe();
  auto x = Process::start(o);
  if (!x) return fail("Xvfb: " + x.error().message());
  g.xvfb = std::move(*x);
  LineReader lines(g.xvfb.stdoutFd());
  auto number = lines.next();
  if (!number || number->empty()) return fail("Xvfb reported no display");
  g.display = ":" + *number;
  return ok();
}

Status prepare() {
  std::string source;
  if (auto st = prepareScratch(g.dir, "qv-ai-python-bench", &source); !st) return st;
  if (auto st = startXvfb(); !st) return st;
  const fs::path root = g.dir->path();
  const fs::path env = root / "python" / "environments" / kEnvironmentId;
  auto venv = qv::run(Context::background(), {.program = "/usr/bin/python3",
                                               .args = {"-m", "venv", "--without-pip", "--system-site-packages",
                                                        (env / "venv").string()}});
  if (!venv || !venv->status.success()) return fail("venv failed");
  g.python = (env / "venv" / "bin" / "python3").string();
  auto wheel = qv::run(Context::background(), {.program = "/usr/bin/python3",
                                                .args = {source + "/testing/sdk/build_wheel.py", (root / "wheels").string()}});
  auto unpack = qv::run(Context::background(),
                        {.program = g.python,
                         .args = {"-c", "import sys, sysconfig, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sysconfig.get_paths()['purelib'])",
                                  (root / "wheels" / "quorvix-1.3.36-py3-none-any.whl").string()}});
  if (!wheel || !wheel->status.success() || !unpack || !unpack->status.success()) return fail("the SDK wheel was not installed");
  pythonEnvironment record{kEnvironmentId, "AI", "3.11", g.python, "2026-01-01T00:00:00Z"};
  if (auto st = writeJSONFile(env / "environment.json", record.toJSON()); !st) return st;

  developerServiceOptions options;
  options.environ = [] {
    EnvList e = currentEnviron();
    e.push_back("DISPLAY=" + g.display);
    return e;
  };
  g.service = newDeveloperService((root / "projects").string(), "", std::move(options));
  g.service->runtimeEnvironmentFactory = [](const Ctx&, const std::string&, const pythonProgress&) {
    return g.service->envs->environmentForID(kEnvironmentId);
  };
  aiConnectionOptions link;
  link.jobHelper = QV_BINARY_DIR "/quorvix-studio";
  fs::create_directories(root / "peer");
  g.link = std::make_unique<qv::testing::PairedLink>(root / "peer", g.service, std::move(link));
  if (!g.link->error().empty()) return fail("pairing: " + g.link->error());
  g.project = (root / "projects" / g.link->localName()).string();
  fs::create_directories(g.project);
  std::ofstream(fs::path(g.project) / "build.qv") << R"({"python":{"version":"3.11"}})";
  return g.service->ensureAIRuntime(Context::background(), g.link->localName(), nullptr);
}

// One call over the link; its reply's result, null when it failed.
Event linkCall(const std::string& method, const Event& params) {
  Event r = qv::testing::PairedLink::result(g.link->request(method, params));
  if (!r.is_object() || !r.value("ok", false)) return nullptr;
  return r["result"];
}

// One direct run of the reference script; the result file's result, null when it failed.
Event directCall(const char* script, const Event& request) {
  const fs::path result = g.dir->path() / "direct-result.json";
  SpawnOptions o;
  o.program = g.python;
  o.args = {"-u", "-c", script, g.project, result.string()};
  o.dir = g.project;
  o.env = cleanPythonEnv(g.service->programEnviron());
  o.env->push_back("QUORVIX_PROJECT_ROOT=" + g.project);
  o.env->push_back("QUORVIX_PROJECT_NAME=" + g.link->localName());
  o.env->push_back("PYTHONDONTWRITEBYTECODE=1");
  o.stdIn = Redirect::pipe();
  o.stdOut = Redirect::pipe();
  o.stdErr = Redirect::pipe();
  auto p = Process::start(o);
  if (!p) return nullptr;
  (void)p->writeStdin(aiMessageText(request));
  p->closeStdin();
  auto out = p->readOutput(Context::withTimeout(Context::background(), 60s), aiPythonTailLimit);
  auto status = p->wait(nullptr);
  if (!out || !status || !status->success()) return nullptr;
  auto text = readFile(result);
  if (!text) return nullptr;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->value("ok", false)) return nullptr;
  return (*parsed)["result"];
}

template <class F>
void timed(benchmark::State& state, std::vector<double>& samples, F call, const char* what) {
  for (auto _ : state) {
    auto start = Clock::now();
    if (!call()) {
      state.SkipWithError(what);
      break;
    }
    recordTime(state, samples, secondsSince(start));
  }
}

const Event kEvalArguments = {{"code", "_result = 1"}};

bool isOne(const Event& r) { return r.is_number() && r.get<double>() == 1; }
bool isFullScreen(const Event& r) {
  return r.is_object() && r.value("width", 0) == 1920 && r.value("height", 0) == 1080;
}

void BM_LinkEval(benchmark::State& state) {
  timed(state, g_linkEval, [] { return isOne(linkCall("python.eval", {{"arguments", kEvalArguments}})); },
        "python.eval failed");
}
void BM_DirectEval(benchmark::State& state) {
  timed(state, g_directEval,
        [] { return isOne(directCall(kDirectEval, {{"arguments", kEvalArguments}, {"operation", "eval_python"}})); },
        "the direct eval failed");
}
void BM_LinkCapture(benchmark::State& state) {
  timed(state, g_linkCapture,
        [] { return isFullScreen(linkCall("python.invoke", {{"operation", "screen_capture"}, {"arguments", Event::object()}})); },
        "screen_capture failed");
}
void BM_DirectCapture(benchmark::State& state) {
  timed(state, g_directCapture,
        [] { return isFullScreen(directCall(kDirectCapture, {{"arguments", Event::object()}, {"operation", "screen_capture"}})); },
        "the direct capture failed");
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_LinkEval", BM_LinkEval);
  registerTimedSide("BM_DirectEval", BM_DirectEval);
  registerTimedSide("BM_LinkCapture", BM_LinkCapture);
  registerTimedSide("BM_DirectCapture", BM_DirectCapture);
  // Pinned before any thread or child exists, so all of them inherit it.
  struct BusyLoop {
    Process process;
    ~BusyLoop() { process.terminateTree(); }
  };
  std::unique_ptr<BusyLoop> busy;
  if (const char* v = std::getenv("QV_BENCH_LOADED"); v && std::string(v) == "1") {
    int first = 0, second = 1;
    if (const char* c = std::getenv("QV_BENCH_LOADED_CPUS"); c && *c) {
      if (std::sscanf(c, "%d,%d", &first, &second) != 2 || first < 0 || second < 0 || first == second ||
          first >= CPU_SETSIZE || second >= CPU_SETSIZE) {
        std::fprintf(stderr, "QV_BENCH_LOADED_CPUS: two different CPU numbers, as in \"10,11\"\n");
        return 2;
      }
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
    CPU_SET(second, &cpus);
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      std::perror("sched_setaffinity");
      return 2;
    }
    auto loop = Process::start({.program = "/bin/sh", .args = {"-c", "while :; do :; done"},
                                .stdIn = Redirect::null(), .stdOut = Redirect::null(), .stdErr = Redirect::null()});
    if (!loop) {
      std::fprintf(stderr, "busy loop: %s\n", loop.error().message().c_str());
      return 2;
    }
    busy = std::make_unique<BusyLoop>();
    busy->process = std::move(*loop);
    std::printf("on CPUs %d and %d with a busy loop beside it\n", first, second);
  }
  if (auto status = initialize(argc, argv, 31, prepare)) return *status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_linkCapture.empty() && !g_directCapture.empty()) {
    std::printf("\nscreen_capture 1920x1080: link %.1f ms, direct %.1f ms, ratio %.3f (reported, no target)\n",
                median(g_linkCapture) * 1000, median(g_directCapture) * 1000,
                median(g_linkCapture) / median(g_directCapture));
  }
  int status = judgeTimes("python.eval, link / direct", "link call", g_linkEval, "direct run", g_directEval,
                          kTimeTarget);
  g.link.reset();
  g.service.reset();
  g.xvfb.closeStdin();
  g.xvfb.terminateTree();
  (void)g.xvfb.wait(nullptr);
  busy.reset();
  return status;
}
