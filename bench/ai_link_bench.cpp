// The paired AI project printing 200,000 lines of 100 bytes, run by the developer service while
// the link is connected to the AI service stand-in (every line a "project.log" event over TLS on
// loopback), against the same run with the link closed, in the same invocation.
//
// The paired side is timed until the run has ended and the stand-in has counted every line,
// the final line and the exit event; the unpaired side until the run has ended.
//
// QV_BENCH_AI_LINES sets the number of lines (default 200000).
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "ai/connection.h"
#include "base/files.h"
#include "bench_support.h"
#include "support/ai_standin.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kTimeTarget = 1.3;
// Bounds two waits separately, the one for the exit event and the one for the message count, so a
// paired iteration can spend up to twice this before it fails.
constexpr auto kBound = 10min;

// State that prepare() fills and both benchmarks and main share. The service's hooks reach the
// link, mu and exits through it, so link has to outlive any run that can still call them.
struct Globals {
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<qv::testing::AIStandIn> peer;
  std::shared_ptr<developerService> service;
  std::shared_ptr<aiConnection> link;
  std::string project;
  long lines = 200000;

  // Guards exits, which the onExit hook raises and runOnce reads and waits on.
  std::mutex mu;
  std::condition_variable ended;
  // Never reset: runOnce compares it with a value taken before its own run.
  int exits = 0;
} g;

std::vector<double> g_paired, g_unpaired;

// The messages the stand-in has counted, over all connections.
std::optional<long> received() {
  // Empty when the command fails or the answer has no count. BM_Unpaired and the start of
  // BM_Paired treat that as a failure, while the polling in BM_Paired takes it as 0 and asks
  // again.
  auto r = g.peer->command({{"cmd", "stats"}});
  if (!r || !r->contains("messages")) return std::nullopt;
  return (*r)["messages"].get<long>();
}

// Brings back the link that BM_Unpaired closed, resuming with the saved token instead of pairing
// again. It returns at once when the link is already connected, and BM_Paired calls it before its
// clock starts.
Status connectLink() {
  if (g.link->status().status == aiStatusConnected) return ok();
  g.link->startConnection("", g.link->saved().resumeToken);
  if (!waitUntil(60s, 10ms, [] { return g.link->status().status == aiStatusConnected; }))
    return fail("the link did not connect: " + g.link->status().status);
  return ok();
}

Status prepare() {
  // Unset or empty keeps 200000; text that is not a number becomes 0 and fails the check below.
  if (const char* v = std::getenv("QV_BENCH_AI_LINES"); v && *v) g.lines = std::atol(v);
  if (g.lines < 1000) return fail("QV_BENCH_AI_LINES must be at least 1000");
  g.dir = std::make_unique<ScratchDir>("qv-ai-link-bench");
  if (!g.dir->ok()) return fail("no scratch folder");
  g.peer = std::make_unique<qv::testing::AIStandIn>(g.dir->path());
  if (!g.peer->ready()) return fail("the AI stand-in did not start: " + g.peer->error());
  ::setenv("SSL_CERT_FILE", g.peer->caFile().c_str(), 1);
  nlohmann::json accepted = {{"type", "pair.accepted"},
                             {"resumeToken", "bench-token"},
                             {"project", {{"name", "Bench"}, {"id", "bench"}}}};
  if (!g.peer->command({{"cmd", "set"}, {"auto", accepted}, {"quiet", true}}))
    return fail("the stand-in refused its settings");

  g.service = newDeveloperService((g.dir->path() / "projects").string(), "");
  aiConnectionOptions o;
  o.endpoint = aiDeviceEndpoint(g.peer->host());
  g.link = newAIConnection((g.dir->path() / "data" / "ai_connection.json").string(), g.service, std::move(o));
  g.service->onLog = [](const std::string& project, std::span<const std::string> lines) {
    g.link->sendProjectLog(project, lines);
  };
  // The capture copies the handler in place until now before the assignment replaces it. That
  // handler runs first and outside the lock, so exits rises after it has returned.
  g.service->onExit = [inner = g.service->onExit](const std::string& project, int code) {
    inner(project, code);
    std::lock_guard lock(g.mu);
    ++g.exits;
    g.ended.notify_all();
  };
  if (auto st = g.link->connect("123456"); !st) return st;
  if (!waitUntil(60s, 10ms, [] { return g.link->status().status == aiStatusConnected; }))
    return fail("the link did not pair: " + g.link->status().status);
  {
    std::lock_guard lock(g.link->mu);
    g.project = g.link->localProjectLocked();
  }

  // The AI project on an environment of the system's interpreter, bound once.
  const fs::path folder = g.dir->path() / "projects" / g.project;
  fs::create_directories(folder);
  std::ofstream(folder / "build.qv") << "{}";
  // 99 characters and the newline from print make the 100 bytes of a line; 200,000 lines are
  // 20,000,000 bytes.
  std::ofstream(folder / "main.py") << "line = 'x' * 99\nfor _ in range(" << g.lines << "):\n    print(line)\n";
  const std::string id(32, 'b');
  const fs::path env = g.dir->path() / "python" / "environments" / id;
  fs::create_directories(env / "venv" / "bin");
  fs::create_symlink(systemPython(), env / "venv" / "bin" / "python3");
  pythonEnvironment record{id, "Python 3", "3.11", (env / "venv" / "bin" / "python3").string(), "2026-01-01T00:00:00Z"};
  // The record is written before the bind below, which is given nothing but the id.
  if (auto st = writeJSONFile(env / "environment.json", record.toJSON()); !st) return st;
  if (auto st = g.service->bindProjectEnvironment(g.project, id); !st) return st;
  // Replaces the runtime setup with an immediate success, so the project keeps the environment
  // bound above.
  g.service->ensureAIRuntime = [](const Ctx&, const std::string&, const pythonProgress&) { return ok(); };
  return ok();
}

// One run to its end; false (after telling state) when it failed.
bool runOnce(benchmark::State& state) {
  // Taken before the run starts, so a run that ends before the wait begins is still seen: with 4
  // noted here and 5 by then, the predicate holds at once.
  int exits = 0;
  {
    std::lock_guard lock(g.mu);
    exits = g.exits;
  }
  if (auto st = g.service->runEntry(g.project, false, false); !st) {
    state.SkipWithError(("runEntry failed: " + st.error().message()).c_str());
    return false;
  }
  std::unique_lock lock(g.mu);
  if (!g.ended.wait_for(lock, kBound, [&] { return g.exits > exits; })) {
    state.SkipWithError("the run did not end");
    return false;
  }
  return true;
}

void BM_Unpaired(benchmark::State& state) {
  for (auto _ : state) {
    g.link->close();
    if (!g.link->waitThreads(60s)) {
      state.SkipWithError("the link did not close");
      break;
    }
    auto before = received();
    auto start = Clock::now();
    if (!runOnce(state)) break;
    double seconds = secondsSince(start);
    if (!before || received() != before) {
      state.SkipWithError("the closed link sent messages");
      break;
    }
    recordTime(state, g_unpaired, seconds);
  }
}

void BM_Paired(benchmark::State& state) {
  for (auto _ : state) {
    if (auto st = connectLink(); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    auto before = received();
    if (!before) {
      state.SkipWithError("the stand-in gave no count");
      break;
    }
    // Every line, the final line and the exit event.
    const long expected = *before + g.lines + 2;
    // The clock covers the run and the delivery of what is still on its way when the run ends.
    auto start = Clock::now();
    if (!runOnce(state)) break;
    long got = 0;
    // The predicate stores each count in got so that the message below can tell how far it came.
    // With 12 messages before the run, 200,000 lines give a goal of 200,014. Polling every 5 ms
    // can add about that much to the time.
    if (!waitUntil(kBound, 5ms, [&] { return (got = received().value_or(0)) >= expected; })) {
      state.SkipWithError(("the stand-in received " + std::to_string(got - *before) + " of " +
                           std::to_string(g.lines + 2) + " messages").c_str());
      break;
    }
    recordTime(state, g_paired, secondsSince(start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_Unpaired", BM_Unpaired);
  registerTimedSide("BM_Paired", BM_Paired);
  if (auto status = initialize(argc, argv, 5, prepare)) return *status;
  std::printf("%ld lines of 100 bytes\n", g.lines);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.link->close();
  (void)g.link->waitThreads(60s);
  // A run that outlasted its wait may still be printing; it is stopped while g.link exists,
  // because onLog calls through it.
  if (g.service->status().running) (void)g.service->stop();
  g.link.reset();
  g.service.reset();
  g.peer.reset();
  return judgeTimes("run time, paired / unpaired", "paired run", g_paired, "unpaired run", g_unpaired, kTimeTarget);
}
