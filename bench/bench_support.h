#pragma once
// Small helpers shared by the whole-program benchmarks: scratch folders, medians, resident
// memory of a process tree, bounded waits, the source tree and the package-index stand-in,
// and the summary lines with their verdicts.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/process.h"
#include "base/zip.h"
#include "platform/platform.h"

namespace qv::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A private folder under $TMPDIR (or /tmp), removed with everything in it when dropped.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& stem) {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Polls cond every `every` until it holds or the bound passes; true when it held.
inline bool waitUntil(std::chrono::milliseconds bound, std::chrono::microseconds every,
                      const std::function<bool()>& cond) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// VmRSS of one process in bytes; nothing once it is gone.
inline std::optional<long> residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      long kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return std::nullopt;
}

// The pid and every descendant, from the parent links in /proc.
inline std::vector<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (!end || *end || pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 1));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    auto [a, b] = children.equal_range(out[i]);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
  }
  return out;
}

inline long treeResidentBytes(pid_t root) {
  long sum = 0;
  for (pid_t p : processTree(root)) sum += residentBytes(p).value_or(0);
  return sum;
}

// The tree's resident memory once it has settled: sampled every 100 ms until five samples
// in a row stay within 1% of each other, or the bound passes (then the last sample).
// Settled tells which of the two it was.
inline long idleTreeResidentBytes(pid_t root, std::chrono::milliseconds bound, bool* settled) {
  std::vector<long> window;
  auto deadline = Clock::now() + bound;
  long last = 0;
  for (;;) {
    last = treeResidentBytes(root);
    window.push_back(last);
    if (window.size() > 5) window.erase(window.begin());
    if (window.size() == 5) {
      auto [lo, hi] = std::minmax_element(window.begin(), window.end());
      if (*hi - *lo <= *hi / 100) {
        if (settled) *settled = true;
        return last;
      }
    }
    if (Clock::now() >= deadline) {
      if (settled) *settled = false;
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A free port on 127.0.0.1 at the time of asking; 0 when none could be had.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The source tree: $QV_SOURCE_DIR, else the one <build>/CMakeCache.txt names (a benchmark
// lives in <build>/bench/); empty when neither says.
inline std::string sourceDir() {
  if (const char* v = std::getenv("QV_SOURCE_DIR"); v && *v) return v;
  auto self = qv::platform::programPath();
  if (!self) return {};
  std::ifstream cache(fs::path(*self).parent_path().parent_path() / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);)
    if (line.rfind("CMAKE_HOME_DIRECTORY:INTERNAL=", 0) == 0) return line.substr(line.find('=') + 1);
  return {};
}

// The interpreter that runs the stand-ins' scripts: Debian's when there is one.
inline std::string systemPython() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// A benchmark's scratch folder (stem names it), with the studio's log lines sent to
// studio.log inside it so they do not bury the table; *source is the source tree.
inline qv::Status prepareScratch(std::unique_ptr<ScratchDir>& dir, const std::string& stem, std::string* source) {
  dir = std::make_unique<ScratchDir>(stem);
  if (!dir->ok()) return qv::fail("no scratch folder");
  *source = sourceDir();
  if (source->empty()) return qv::fail("the source tree is unknown (set QV_SOURCE_DIR)");
  int logFd = ::open((dir->path() / "studio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd >= 0) qv::log::setTarget(logFd);
  return qv::ok();
}

// Packs the Debian-installed distributions into wheels in out
// (testing/index/build_tool_wheels.py); the names of the wheels written, one a line.
inline qv::Result<std::string> buildDebianWheels(const std::string& source, const fs::path& out) {
  qv::SpawnOptions o;
  o.program = systemPython();
  o.args = {source + "/testing/index/build_tool_wheels.py", out.string()};
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), std::chrono::minutes(2)), o);
  if (!r) return qv::fail(r.error());
  if (!r->status.success()) return qv::fail("build_tool_wheels.py: " + r->status.text());
  return r->out;
}

// The Python version the benchmarks run on: $QV_BENCH_PYTHON, else "3.12".
inline std::string benchPythonVersion() {
  const char* v = std::getenv("QV_BENCH_PYTHON");
  return v ? v : "3.12";
}

// The package-index stand-in (testing/index/server.py of the source tree) on 127.0.0.1,
// serving the SDK stand-in and the folders of wheels given, until stop().
class IndexStandIn {
 public:
  qv::Status start(const std::string& source, const std::vector<std::string>& wheelDirs) {
    qv::SpawnOptions o;
    o.program = systemPython();
    o.args = {source + "/testing/index/server.py", "--sdk"};
    for (const auto& dir : wheelDirs) o.args.insert(o.args.end(), {"--wheels", dir});
    o.stdIn = qv::Redirect::pipe();
    o.stdOut = qv::Redirect::pipe();
    auto started = qv::Process::start(o);
    if (!started) return qv::fail(started.error());
    process_ = std::move(*started);
    qv::LineReader lines(process_.stdoutFd());
    auto first = lines.next();
    if (!first) return qv::fail("the index stand-in printed no address");
    simpleURL_ = *first + "/simple";
    return qv::ok();
  }
  // "http://127.0.0.1:PORT/simple".
  const std::string& simpleURL() const { return simpleURL_; }
  // Closing its standard input ends it.
  void stop() {
    process_.closeStdin();
    (void)process_.wait(qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(10)));
  }

 private:
  qv::Process process_;
  std::string simpleURL_;
};

// The pip the studio's uv runs: the runner of its unpacked copy under <cache>/quorvix-uvsub,
// there once the studio has run pip; empty before. A reference that runs this one (as
// `<python> -I <runner> ...`, as uv does) compares like with like.
inline std::string uvPipRunner(const std::string& cacheDir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(cacheDir) / "quorvix-uvsub", ec)) {
    fs::path runner = entry.path() / "pip" / "__pip-runner__.py";
    if (fs::exists(runner)) return runner.string();
  }
  return {};
}

// Proof that an install did its work: the modules import in that interpreter.
inline qv::Status modulesImport(const std::string& python, const std::vector<std::string>& modules) {
  std::string program = "import ";
  for (size_t i = 0; i < modules.size(); ++i) program += (i ? ", " : "") + modules[i];
  qv::SpawnOptions o;
  o.program = python;
  o.args = {"-I", "-c", program};
  o.stdErr = qv::Redirect::toStdout();
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), std::chrono::minutes(1)), o);
  if (!r) return qv::fail(r.error());
  if (!r->status.success()) return qv::fail(python + " -c '" + program + "': " + r->out);
  return qv::ok();
}

// The files an archive lists (folders left out), as the check that an export wrote them all;
// nothing when it cannot be read.
inline std::optional<long> zipFileCount(const std::string& path) {
  auto archive = qv::ZipArchive::openFile(path);
  if (!archive) return std::nullopt;
  long n = 0;
  for (const auto& e : archive->entries()) n += e.isDirectory ? 0 : 1;
  return n;
}

inline std::optional<long> zipFileCountInMemory(std::string bytes) {
  auto archive = qv::ZipArchive::openMemory(std::move(bytes));
  if (!archive) return std::nullopt;
  long n = 0;
  for (const auto& e : archive->entries()) n += e.isDirectory ? 0 : 1;
  return n;
}

// Regular files below a folder, as the check that a copy or an unpacking is whole.
inline long countFiles(const fs::path& folder) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// Google Benchmark's own flags, with defaults of ours put before the caller's so the
// caller's win: several repetitions, interleaved at random so drift hits both sides alike.
inline std::vector<char*> withDefaultFlags(int argc, char** argv, int repetitions) {
  static std::vector<std::string> extra;
  extra = {"--benchmark_repetitions=" + std::to_string(repetitions),
           "--benchmark_enable_random_interleaving=true"};
  std::vector<char*> out;
  out.push_back(argv[0]);
  for (auto& s : extra) out.push_back(s.data());
  for (int i = 1; i < argc; ++i) out.push_back(argv[i]);
  out.push_back(nullptr);
  return out;
}

// Google Benchmark initialised with the flags above, then the benchmark's own preparation.
// Nothing when the runs may begin; else the exit status (2: it could not measure).
inline std::optional<int> initialize(int argc, char** argv, int repetitions,
                                     const std::function<qv::Status()>& prepare) {
  auto args = withDefaultFlags(argc, argv, repetitions);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
  if (auto st = prepare(); !st) {
    std::fprintf(stderr, "setup: %s\n", st.error().message().c_str());
    return 2;
  }
  return std::nullopt;
}

// The size in MiB of a benchmark's test file: the variable's value, 256 when unset; nothing
// (after saying why) when it is below 256.
inline std::optional<std::int64_t> fileMiB(const char* variable) {
  std::int64_t mib = 256;
  if (const char* v = std::getenv(variable); v && *v) mib = std::atoll(v);
  if (mib < 256) {
    std::fprintf(stderr, "%s must be at least 256\n", variable);
    return std::nullopt;
  }
  return mib;
}

// A side timed by hand: one iteration a repetition, in milliseconds.
inline void registerTimedSide(const char* name, void (*side)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, side)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

// The time of one run of a side, for Google Benchmark's table and for the verdict's samples.
inline void recordTime(benchmark::State& state, std::vector<double>& samples, double seconds) {
  state.SetIterationTime(seconds);
  samples.push_back(seconds);
}

// One verdict line: "<what>: <ratio> (target <op> <target>) PASS|FAIL".
inline bool verdict(const std::string& what, double ratio, bool atMost, double target) {
  bool pass = atMost ? ratio <= target : ratio >= target;
  std::printf("%-44s %8.3f   target %s %.2f   %s\n", what.c_str(), ratio, atMost ? "<=" : ">=",
              target, pass ? "PASS" : "FAIL");
  return pass;
}

// The medians of the studio's and the reference's times and the verdict on their ratio (at
// most target): the exit status, 2 when a side has no samples.
inline int judgeTimes(const std::string& what, const std::string& studioName,
                      const std::vector<double>& studio, const std::string& referenceName,
                      const std::vector<double>& reference, double target) {
  if (studio.empty() || reference.empty()) {
    std::printf("\nmissing samples: %s %zu, studio %zu runs\n", referenceName.c_str(), reference.size(),
                studio.size());
    return 2;
  }
  double ref = median(reference), ours = median(studio);
  std::printf("\nmedians over %zu %s and %zu studio runs\n", reference.size(), referenceName.c_str(),
              studio.size());
  std::printf("  %-30s %8.3f s\n", referenceName.c_str(), ref);
  std::printf("  %-30s %8.3f s\n", studioName.c_str(), ours);
  return verdict(what, ours / ref, true, target) ? 0 : 1;
}

}  // namespace qv::bench
