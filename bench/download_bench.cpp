// Wheel download throughput of the studio's downloader against `curl -o`, both fetching the
// same file from the same loopback server into the same scratch folder in one run, and
// against MD5 alone over as many bytes in memory. The verdict is on the last: the studio
// checks every byte's digest as it arrives, curl checks nothing.
//
// The server is a small sendfile server on its own thread in this process, so neither side
// is held back by it. The studio side is appDownloader::downloadAppWithContext with the
// right fileMd5, its MD5 computed while the bytes arrive and a progress sink that turns every
// "download:progress" event into JSON text as a shell does; its wheel is removed after each
// run so the cache never answers. curl's output is removed after each run as well.
//
// QV_BENCH_DOWNLOAD_MIB sets the file size (at least 256, the default); TMPDIR picks the
// file system.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "bench_support.h"
#include "common/app_info.h"
#include "shell/store_apps.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

// Against MD5 alone over the same bytes: a downloader that checks every byte as it arrives
// cannot pass that, and on this loopback curl (which checks nothing) is faster than it.
constexpr double kRateTarget = 0.95;
constexpr const char* kWheelName = "bench_app-1.0.0-py3-none-any.whl";

// Serves one file at one path with a Content-Length, over sendfile; 404 for anything else.
// One thread per connection, each closed after its answer.
class FileServer {
 public:
  FileServer(fs::path file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  ~FileServer() { stop(); }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  Status start() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (listen_ < 0 || wake_ < 0) return fail(systemError("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return fail(systemError("listen"));
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return ok();
  }

  void stop() {
    if (acceptor_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      acceptor_.join();
    }
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
    listen_ = wake_ = -1;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  static bool sendAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    // "GET <target> HTTP/1.1"; the query is not part of the path.
    std::string line = head.substr(0, head.find("\r\n"));
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string target = sp1 == std::string::npos || sp2 <= sp1 ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    int file = line.rfind("GET ", 0) == 0 && target == path_ ? ::open(file_.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0) {
      if (file >= 0) ::close(file);
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(st.st_size) + "\r\nConnection: close\r\n\r\n")) {
      off_t offset = 0;
      while (offset < st.st_size) {
        ssize_t n = ::sendfile(fd, file, &offset, static_cast<size_t>(st.st_size - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
    }
    ::close(file);
    ::shutdown(fd, SHUT_WR);
  }

  const fs::path file_;
  const std::string path_;
  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

struct Fixture {
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<FileServer> server;
  std::int64_t size = 0;
  std::string md5;
  fs::path dataDir;
  fs::path curlOut;
};
Fixture g;

std::vector<double> g_curlTotal;  // curl's own time_total
std::vector<double> g_curlWall;   // exec to exit of the curl process
std::vector<double> g_studio;
std::vector<double> g_md5;        // MD5 alone over the same number of bytes

Status prepare(std::int64_t mib) {
  g.dir = std::make_unique<ScratchDir>("qv-bench-download");
  if (!g.dir->ok()) return fail(systemError("mkdtemp"));
  fs::path src = g.dir->path() / "src" / kWheelName;
  g.dataDir = g.dir->path() / "data";
  g.curlOut = g.dir->path() / "curl" / kWheelName;
  for (auto d : {src.parent_path(), g.dataDir, g.curlOut.parent_path()})
    if (auto st = makeDirs(d, 0755); !st) return st;

  // Random bytes, so nothing on the way can take a shortcut through the content.
  int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open " + src.string()));
  crypto::Hasher md5(crypto::Digest::md5);
  for (std::int64_t i = 0; i < mib; ++i) {
    auto block = crypto::randomBytes(1 << 20);
    if (!block || ::write(fd, block->data(), block->size()) != static_cast<ssize_t>(block->size())) {
      ::close(fd);
      return fail("could not write " + src.string());
    }
    md5.update(*block);
  }
  ::close(fd);
  g.size = mib << 20;
  g.md5 = md5.hexDigest();
  g.server = std::make_unique<FileServer>(src, std::string("/files/") + kWheelName);
  return g.server->start();
}

void BM_CurlDownload(benchmark::State& state) {
  for (auto _ : state) {
    SpawnOptions opts;
    opts.program = "curl";
    opts.args = {"-s", "-S", "--noproxy", "*", "-o", g.curlOut.string(),
                 "-w", "%{http_code} %{size_download} %{time_total}", g.server->url()};
    auto ctx = Context::withTimeout(Context::background(), 10min);
    auto start = Clock::now();
    auto r = run(ctx, opts);
    double wall = secondsSince(start);
    if (!r || !r->status.success()) {
      state.SkipWithError(r ? ("curl: " + r->status.text() + " " + r->err).c_str()
                            : r.error().message().c_str());
      break;
    }
    long code = 0;
    long long bytes = 0;
    double total = 0;
    if (std::sscanf(r->out.c_str(), "%ld %lld %lf", &code, &bytes, &total) != 3 || code != 200 ||
        bytes != g.size || static_cast<std::int64_t>(fs::file_size(g.curlOut)) != g.size) {
      state.SkipWithError(("curl fetched something else: " + r->out).c_str());
      break;
    }
    recordTime(state, g_curlTotal, total);
    state.counters["wall_s"] = wall;
    g_curlWall.push_back(wall);
    fs::remove(g.curlOut);
  }
  state.SetBytesProcessed(state.iterations() * g.size);
}

void BM_StudioDownload(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t events = 0, eventBytes = 0;
    appDownloader downloader(g.dataDir.string(), [&](const json::Value& event) {
      ++events;
      eventBytes += static_cast<std::int64_t>(json::write(event).size());
    });
    AppInfo record;
    record.id = 1001;
    record.name = "bench";
    record.filePath = g.server->url();
    record.fileMd5 = g.md5;
    auto start = Clock::now();
    auto path = downloader.downloadAppWithContext(Context::background(), record);
    double seconds = secondsSince(start);
    if (!path) {
      state.SkipWithError(path.error().message().c_str());
      break;
    }
    std::error_code ec;
    if (static_cast<std::int64_t>(fs::file_size(*path, ec)) != g.size || events == 0) {
      state.SkipWithError("the downloader wrote something else");
      break;
    }
    recordTime(state, g_studio, seconds);
    state.counters["events"] = static_cast<double>(events);
    fs::remove(*path);
  }
  state.SetBytesProcessed(state.iterations() * g.size);
}

// The reference of the verdict: MD5 alone over the same bytes in memory, in 64 KiB pieces,
// the most any download that hashes as it receives can reach on one core.
void BM_MD5Only(benchmark::State& state) {
  auto bytes = crypto::randomBytes(64 << 20);
  if (!bytes) {
    state.SkipWithError(bytes.error().message().c_str());
    return;
  }
  std::string_view all(*bytes);
  for (auto _ : state) {
    auto start = Clock::now();
    crypto::Hasher md5(crypto::Digest::md5);
    for (std::int64_t done = 0; done < g.size; done += 64 << 10)
      md5.update(all.substr(static_cast<size_t>(done % (64 << 20)), 64 << 10));
    benchmark::DoNotOptimize(md5.hexDigest());
    recordTime(state, g_md5, secondsSince(start));
  }
  state.SetBytesProcessed(state.iterations() * g.size);
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_CurlDownload", BM_CurlDownload);
  registerTimedSide("BM_StudioDownload", BM_StudioDownload);
  registerTimedSide("BM_MD5Only", BM_MD5Only);
  auto size = fileMiB("QV_BENCH_DOWNLOAD_MIB");
  if (!size) return 2;
  std::int64_t mib = *size;
  if (auto status = initialize(argc, argv, 9, [mib] { return prepare(mib); })) return *status;
  std::printf("file: %lld MiB, md5 %s, %s\n", static_cast<long long>(mib), g.md5.c_str(),
              g.dir->path().c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.server->stop();

  if (g_curlTotal.empty() || g_studio.empty() || g_md5.empty()) {
    std::printf("\nmissing samples: curl %zu, studio %zu, MD5 alone %zu runs\n", g_curlTotal.size(), g_studio.size(),
                g_md5.size());
    return 2;
  }
  auto rate = [](double seconds) { return static_cast<double>(g.size) / (1 << 20) / seconds; };
  double curlTotal = median(g_curlTotal), curlWall = median(g_curlWall), studio = median(g_studio);
  std::printf("\nmedians over %zu curl and %zu studio runs (%d requests served)\n",
              g_curlTotal.size(), g_studio.size(), g.server->requests());
  std::printf("  curl     %8.1f MiB/s by its time_total, %8.1f MiB/s exec to exit\n",
              rate(curlTotal), rate(curlWall));
  std::printf("  studio   %8.1f MiB/s, MD5 checked\n", rate(studio));
  std::printf("  MD5 alone %7.1f MiB/s (%.3f of curl's rate: the ceiling of hashing on the "
              "receiving thread)\n",
              rate(median(g_md5)), curlTotal / median(g_md5));
  std::printf("  studio / curl time_total (not judged): %.3f\n", curlTotal / studio);
  std::printf("  studio / curl exec to exit (not judged): %.3f\n", curlWall / studio);
  bool pass = verdict("download rate, studio / MD5 alone", median(g_md5) / studio, false, kRateTarget);
  return pass ? 0 : 1;
}
