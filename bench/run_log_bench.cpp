// A project that prints 200,000 lines, run by the developer service until its final line,
// against the same interpreter running the same program with -u into `tail -n 500`, in the
// same run.
//
// The studio side is runEntry of one service (as the studio keeps one): the entry lookup, the
// dependency step (the project lists no requirements), the bytecode folder, the start, the
// reader feeding every line into the 500-line ring and the hook, and the waiter's final line.
// After each run the ring must be the program's last lines and logStart exact.
//
// QV_BENCH_RUN_LINES sets the number of lines (default 200000).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "bench_support.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kTimeTarget = 1.5;

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  std::shared_ptr<developerService> service;
  std::string python;
  std::string program;
  long lines = 200000;

  std::mutex mu;
  std::condition_variable ended;
  int exits = 0;
  std::uint64_t heard = 0;  // lines onLog heard
} g;

std::vector<double> g_studio, g_tail;

// The program's last n lines: the numbers below lines.
std::vector<std::string> lastLines(long n) {
  std::vector<std::string> out;
  for (long i = g.lines - n; i < g.lines; ++i) out.push_back(std::to_string(i));
  return out;
}

Status prepare() {
  if (const char* v = std::getenv("QV_BENCH_RUN_LINES"); v && *v) g.lines = std::atol(v);
  if (g.lines < 1000) return fail("QV_BENCH_RUN_LINES must be at least 1000");
  g.dir = std::make_unique<ScratchDir>("qv-run-log-bench");
  if (!g.dir->ok()) return fail("no scratch folder");
  const fs::path project = g.dir->path() / "projects" / "bench";
  fs::create_directories(project);
  g.program = (project / "main.py").string();
  std::ofstream(g.program) << "for i in range(" << g.lines << "):\n    print(i)\n";
  g.python = systemPython();

  g.service = newDeveloperService((g.dir->path() / "projects").string(), "");
  g.service->python = g.python;
  g.service->onLog = [](const std::string&, std::span<const std::string> lines) {
    std::lock_guard lock(g.mu);
    g.heard += lines.size();
  };
  g.service->onExit = [](const std::string&, int) {
    std::lock_guard lock(g.mu);
    ++g.exits;
    g.ended.notify_all();
  };
  return ok();
}

void BM_TailReference(benchmark::State& state) {
  for (auto _ : state) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exec \"$0\" -u \"$1\" | tail -n 500", g.python, g.program};
    o.stdOut = Redirect::pipe();
    o.stdErr = Redirect::toStdout();
    auto start = Clock::now();
    auto r = qv::run(Context::background(), o);
    double seconds = secondsSince(start);
    if (!r || !r->status.success()) {
      state.SkipWithError(("the reference failed: " + (r ? r->out : r.error().message())).c_str());
      break;
    }
    std::string expected;
    for (const auto& line : lastLines(500)) expected += line + "\n";
    if (r->out != expected) {
      state.SkipWithError("tail did not print the program's last 500 lines");
      break;
    }
    recordTime(state, g_tail, seconds);
  }
}

void BM_StudioRun(benchmark::State& state) {
  for (auto _ : state) {
    const developerStatus before = g.service->status();
    int exits = 0;
    std::uint64_t heard = 0;
    {
      std::lock_guard lock(g.mu);
      exits = g.exits;
      heard = g.heard;
    }
    auto start = Clock::now();
    if (auto st = g.service->runEntry("bench", false, false); !st) {
      state.SkipWithError(("runEntry failed: " + st.error().message()).c_str());
      break;
    }
    {
      std::unique_lock lock(g.mu);
      if (!g.ended.wait_for(lock, 10min, [&] { return g.exits > exits; })) {
        state.SkipWithError("the run did not end");
        break;
      }
    }
    double seconds = secondsSince(start);
    const developerStatus after = g.service->status();

    // The ring: the program's last 499 lines and the final one.
    std::vector<std::string> expected = lastLines(developerLogLines - 1);
    expected.push_back("运行结束");
    if (after.log != expected) {
      state.SkipWithError("the ring is not the program's last lines");
      break;
    }
    // Every line of the run is either in the ring or counted: the old ring, the start line
    // (no hook) and what the hook heard.
    std::uint64_t added = 0;
    {
      std::lock_guard lock(g.mu);
      added = g.heard - heard;
    }
    if (added < static_cast<std::uint64_t>(g.lines) + 1 ||
        after.logStart + after.log.size() != before.logStart + before.log.size() + 1 + added) {
      state.SkipWithError("logStart is not exact");
      break;
    }
    recordTime(state, g_studio, seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_TailReference", BM_TailReference);
  registerTimedSide("BM_StudioRun", BM_StudioRun);
  if (auto status = initialize(argc, argv, 7, prepare)) return *status;
  std::printf("python %s, %ld lines\n", g.python.c_str(), g.lines);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.service.reset();
  return judgeTimes("run time, studio run log / python -u | tail", "studio run", g_studio,
                    "python -u | tail -n 500", g_tail, kTimeTarget);
}
