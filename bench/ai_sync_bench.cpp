// The first sync of a 5,000-file project (50 MiB in all) from the AI service stand-in's own
// sync client over a real TLS link on loopback, against `rsync -a --fsync` of the same tree
// from an rsync daemon on loopback, in the same invocation; then the re-sync of 1% changed
// files on both sides, reported beside it.
//
// Each first-sync run starts from a device without the project (the studio) and an empty
// destination folder (rsync). Each re-sync run first brings its side up to date untimed, then
// changes 50 files of the master and times the sync of that change. Both sides flush the disk
// before their clock starts, so neither pays for the other's (or its own last) writes, and
// each run's copy is counted afterwards: every file of the master must be there.
//
// QV_BENCH_SYNC_FILES sets the number of files (default 5000; the total stays about 10 KiB a file).
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "ai/connection.h"
#include "bench_support.h"
#include "support/ai_paired_link.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kTimeTarget = 1.2;
constexpr double kResyncTarget = 1.5;
constexpr size_t kFileBytes = 10 * 1024 + 500;  // 5,000 of them: about 50 MiB

struct Globals {
  std::unique_ptr<ScratchDir> dir;
  std::shared_ptr<developerService> service;
  std::unique_ptr<qv::testing::PairedLink> link;
  std::unique_ptr<Process> daemon;
  int port = 0;
  long files = 5000;
  std::mt19937_64 random{42};
  std::vector<std::string> paths;
} g;

std::vector<double> g_studio, g_rsync, g_studioResync, g_rsyncResync;

fs::path master() { return g.dir->path() / "master"; }
fs::path rsyncDest() { return g.dir->path() / "rsync-dest"; }
fs::path project() { return g.dir->path() / "projects" / g.link->localName(); }

void writeRandom(const fs::path& path, size_t bytes) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    auto v = g.random();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

Status prepare() {
  if (const char* v = std::getenv("QV_BENCH_SYNC_FILES"); v && *v) g.files = std::atol(v);
  if (g.files < 100) return fail("QV_BENCH_SYNC_FILES must be at least 100");
  g.dir = std::make_unique<ScratchDir>("qv-ai-sync-bench");
  if (!g.dir->ok()) return fail("no scratch folder");
  for (long i = 0; i < g.files; ++i) {
    const std::string rel = "pkg" + std::to_string(i % 50) + "/sub" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".bin";
    fs::create_directories((master() / rel).parent_path());
    writeRandom(master() / rel, kFileBytes);
    g.paths.push_back(rel);
  }

  // The reference: an rsync daemon serving the master read-only on loopback.
  g.port = freeLoopbackPort();
  const fs::path conf = g.dir->path() / "rsyncd.conf";
  std::ofstream(conf) << "use chroot = no\nmax connections = 0\npid file = " << (g.dir->path() / "rsyncd.pid").string()
                      << "\n[master]\n  path = " << master().string() << "\n  read only = yes\n  uid = root\n  gid = root\n";
  auto daemon = Process::start({.program = "rsync",
                                .args = {"--daemon", "--no-detach", "--config=" + conf.string(), "--address=127.0.0.1",
                                         "--port=" + std::to_string(g.port)},
                                .stdIn = Redirect::null(),
                                .stdOut = Redirect::null(),
                                .stdErr = Redirect::null()});
  if (!daemon) return fail("rsync --daemon: " + daemon.error().message() + " (run bench/setup)");
  g.daemon = std::make_unique<Process>(std::move(*daemon));

  fs::create_directories(g.dir->path() / "projects");
  fs::create_directories(g.dir->path() / "peer");
  g.service = newDeveloperService((g.dir->path() / "projects").string(), "");
  g.link = std::make_unique<qv::testing::PairedLink>(g.dir->path() / "peer", g.service);
  if (!g.link->error().empty()) return fail("the link did not pair: " + g.link->error());
  (void)g.link->peer().command({{"cmd", "set"}, {"quiet", true}});
  return ok();
}

bool rsyncOnce(benchmark::State& state) {
  const std::string cmd = "rsync -a --fsync rsync://127.0.0.1:" + std::to_string(g.port) + "/master/ " +
                          rsyncDest().string() + "/";
  int status = std::system(cmd.c_str());
  if (status != 0) {
    state.SkipWithError(("rsync failed: " + std::to_string(status)).c_str());
    return false;
  }
  return true;
}

bool studioOnce(benchmark::State& state) {
  auto done = g.link->peer().command({{"cmd", "sync"}, {"root", master().string()},
                                      {"projectId", qv::testing::PairedLink::projectId},
                                      {"chunk", 1 << 20}, {"window", 64}},
                                     10min);
  if (!done || !(*done)["error"].is_null() || (*done)["step"] != "commit") {
    state.SkipWithError(("sync failed: " + (done ? done->dump() : std::string("no answer"))).c_str());
    return false;
  }
  return true;
}

// The copy holds every file of the master.
bool complete(benchmark::State& state, const fs::path& copy) {
  long n = countFiles(copy);
  if (n < g.files) {
    state.SkipWithError(("the copy holds " + std::to_string(n) + " of " + std::to_string(g.files) + " files").c_str());
    return false;
  }
  return true;
}

void changeOnePercent() {
  for (long i = 0; i < g.files / 100; ++i) writeRandom(master() / g.paths[g.random() % g.paths.size()], kFileBytes);
}

void BM_StudioFirstSync(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(project(), ec);
    ::sync();
    auto start = Clock::now();
    if (!studioOnce(state)) break;
    double seconds = secondsSince(start);
    if (!complete(state, project())) break;
    recordTime(state, g_studio, seconds);
  }
}

void BM_RsyncFirstSync(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(rsyncDest(), ec);
    fs::create_directories(rsyncDest());
    ::sync();
    auto start = Clock::now();
    if (!rsyncOnce(state)) break;
    double seconds = secondsSince(start);
    if (!complete(state, rsyncDest())) break;
    recordTime(state, g_rsync, seconds);
  }
}

void BM_StudioResync(benchmark::State& state) {
  for (auto _ : state) {
    if (!studioOnce(state)) break;
    changeOnePercent();
    ::sync();
    auto start = Clock::now();
    if (!studioOnce(state)) break;
    double seconds = secondsSince(start);
    if (!complete(state, project())) break;
    recordTime(state, g_studioResync, seconds);
  }
}

void BM_RsyncResync(benchmark::State& state) {
  for (auto _ : state) {
    fs::create_directories(rsyncDest());
    if (!rsyncOnce(state)) break;
    changeOnePercent();
    ::sync();
    auto start = Clock::now();
    if (!rsyncOnce(state)) break;
    double seconds = secondsSince(start);
    if (!complete(state, rsyncDest())) break;
    recordTime(state, g_rsyncResync, seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_StudioFirstSync", BM_StudioFirstSync);
  registerTimedSide("BM_RsyncFirstSync", BM_RsyncFirstSync);
  registerTimedSide("BM_StudioResync", BM_StudioResync);
  registerTimedSide("BM_RsyncResync", BM_RsyncResync);
  if (auto status = initialize(argc, argv, 5, prepare)) return *status;
  std::printf("%ld files of %zu bytes\n", g.files, kFileBytes);
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int status = judgeTimes("first sync, studio / rsync", "studio first sync", g_studio, "rsync first sync", g_rsync,
                          kTimeTarget);
  int resync = judgeTimes("re-sync of 1% changed files, studio / rsync", "studio re-sync", g_studioResync,
                          "rsync re-sync", g_rsyncResync, kResyncTarget);
  status = std::max(status, resync);
  g.link.reset();
  g.service.reset();
  if (g.daemon) g.daemon->terminateTree();
  return status;
}
