#pragma once
// Small helpers shared by the whole-program benchmarks: scratch folders, medians, resident
// memory of a process tree, bounded waits, and the summary lines with their verdicts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// One verdict line: "<what>: <ratio> (target <op> <target>) PASS|FAIL".
inline bool verdict(const std::string& what, double ratio, bool atMost, double target) {
  bool pass = atMost ? ratio <= target : ratio >= target;
  std::printf("%-44s %8.3f   target %s %.2f   %s\n", what.c_str(), ratio, atMost ? "<=" : ">=",
              target, pass ? "PASS" : "FAIL");
  return pass;
}

}  // namespace qv::bench
