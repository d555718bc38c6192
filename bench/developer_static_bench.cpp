// Requests per second of the developer service's static routes against nginx serving the
// same files, both measured by wrk (-t4 -c64, keep-alive) on loopback in one run, the two
// sides taking turns so drift hits both alike. Also prints the p99 latency of the landing
// page "/index.html" as the service answers it.
//
// The files are the built page tree the studio embeds ("frontend/dist"): the service sends
// the large ones with sendfile from unlinked copies in the temporary folder, nginx from a copy
// there with sendfile and its open-file cache. nginx gets one worker per CPU the run may use,
// as "auto" would give it on a machine of that size.
//
// QV_BENCH_SECONDS sets each wrk run's length (default 5), QV_BENCH_ROUNDS the turns (5).
#include <sched.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/resources.h"
#include "bench_support.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

constexpr double kRateTarget = 1.0;

struct WrkResult {
  double requestsPerSecond = 0;
  double p99Millis = 0;
  std::string text;
};

// wrk's latency figures carry their unit ("812.00us", "1.20ms", "2.01s").
double millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Result<WrkResult> wrk(const std::string& url, int seconds) {
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(seconds + 30));
  auto r = run(ctx, {.program = "wrk",
                     .args = {"-t4", "-c64", "-d" + std::to_string(seconds) + "s", "--latency", url},
                     .stdErr = Redirect::toStdout()});
  if (!r) return fail(r.error());
  if (!r->status.success()) return fail("wrk: " + r->status.text() + "\n" + r->out);
  WrkResult w;
  w.text = r->out;
  std::string rate, p99, unit;
  if (RE2::PartialMatch(r->out, R"(Requests/sec:\s+([0-9.]+))", &rate)) w.requestsPerSecond = std::stod(rate);
  if (RE2::PartialMatch(r->out, R"(\n\s+99%\s+([0-9.]+)(us|ms|s)\b)", &p99, &unit)) w.p99Millis = millis(p99, unit);
  if (w.requestsPerSecond <= 0) return fail("wrk reported no rate:\n" + r->out);
  if (r->out.find("Non-2xx") != std::string::npos) return fail("wrk saw failed replies:\n" + r->out);
  return w;
}

Status writeTree(const fs::path& dir) {
  const std::string prefix = "frontend/dist/";
  for (const auto& path : resources::list(prefix)) {
    auto body = resources::find(path);
    fs::path out = dir / path.substr(prefix.size());
    fs::create_directories(out.parent_path());
    std::ofstream f(out, std::ios::binary);
    f.write(body->data(), static_cast<std::streamsize>(body->size()));
    if (!f) return fail("cannot write " + out.string());
  }
  return ok();
}

// The CPUs this process may run on: nginx's "auto" counts every CPU of the machine, so under
// taskset it would start more workers than it can run at once.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  return std::max(1, CPU_COUNT(&set));
}

std::string nginxConfig(const fs::path& dir, int port) {
  return "worker_processes " + std::to_string(usableCpus()) + ";\n"
         "daemon off;\n"
         "pid " + (dir / "nginx.pid").string() + ";\n"
         "error_log " + (dir / "nginx.err").string() + ";\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  include /etc/nginx/mime.types;\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  open_file_cache max=1000 inactive=60s;\n"
         "  keepalive_requests 1000000;\n"
         "  client_body_temp_path " + (dir / "tmp").string() + ";\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    root " + (dir / "tree").string() + ";\n"
         "  }\n"
         "}\n";
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  const int seconds = envInt("QV_BENCH_SECONDS", 5), rounds = envInt("QV_BENCH_ROUNDS", 5);
  ScratchDir scratch("qv-static-bench");
  if (!scratch.ok()) return 2;
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "tmp");
  // nginx's workers drop to an unprivileged user: they must be able to read the copy.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  if (auto st = writeTree(dir / "tree"); !st) {
    std::fprintf(stderr, "setup: %s\n", st.error().message().c_str());
    return 2;
  }
  // The largest asset: the file a workspace page load waits on longest.
  std::string asset;
  std::size_t assetSize = 0;
  for (const auto& path : resources::list("frontend/dist/assets/")) {
    if (auto body = resources::find(path); body && body->size() > assetSize) {
      asset = path.substr(std::string("frontend/dist").size());
      assetSize = body->size();
    }
  }
  if (asset.empty()) {
    std::fprintf(stderr, "setup: the page tree has no assets\n");
    return 2;
  }

  int nginxPort = freeLoopbackPort();
  std::ofstream(dir / "nginx.conf") << nginxConfig(dir, nginxPort);
  auto nginx = Process::start({.program = "/usr/sbin/nginx",
                               .args = {"-c", (dir / "nginx.conf").string(), "-p", dir.string()},
                               .stdOut = Redirect::null(),
                               .stdErr = Redirect::file((dir / "nginx.stderr").string())});
  if (!nginx || !waitUntil(10s, 10ms, [&] { return listening(nginxPort); })) {
    std::fprintf(stderr, "setup: nginx did not start (is nginx-light installed? bench/setup)\n");
    return 2;
  }

  developerServiceOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto service = newDeveloperService((dir / "data/projects").string(), "", options);
  if (auto st = service->start(); !st) {
    std::fprintf(stderr, "setup: %s\n", st.error().message().c_str());
    return 2;
  }
  const std::string studioBase = "http://127.0.0.1:" + std::to_string(service->port());
  const std::string nginxBase = "http://127.0.0.1:" + std::to_string(nginxPort);
  std::printf("asset %s (%zu bytes), %d rounds of %d s each side, nginx with %d workers\n", asset.c_str(), assetSize,
              rounds, seconds, usableCpus());

  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which side goes first so neither always meets a warmer machine.
    for (int side = 0; side < 2; ++side) {
      bool studio = (side == 0) == (i % 2 == 0);
      auto w = wrk((studio ? studioBase : nginxBase) + asset, seconds);
      if (!w) {
        std::fprintf(stderr, "%s: %s\n", studio ? "studio" : "nginx", w.error().message().c_str());
        return 2;
      }
      (studio ? ours : theirs).push_back(w->requestsPerSecond);
      std::printf("  round %d %-6s %10.0f req/s   p99 %7.2f ms\n", i + 1, studio ? "studio" : "nginx",
                  w->requestsPerSecond, w->p99Millis);
      std::fflush(stdout);
    }
  }
  auto landing = wrk(studioBase + "/index.html", seconds);
  service->close();
  nginx->terminateTree();

  std::printf("\nmedians over %d rounds\n", rounds);
  std::printf("  nginx    %10.0f req/s\n", median(theirs));
  std::printf("  studio   %10.0f req/s\n", median(ours));
  if (landing)
    std::printf("  studio /index.html p99 %.2f ms at %.0f req/s\n", landing->p99Millis, landing->requestsPerSecond);
  else
    std::printf("  studio /index.html: %s\n", landing.error().message().substr(0, 200).c_str());
  return verdict("static requests/s, studio / nginx", median(ours) / median(theirs), false, kRateTarget) ? 0 : 1;
}
