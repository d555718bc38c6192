// The update download against `curl -s -o` followed by `sha256sum`, both fetching the same
// 256 MiB installer over HTTPS from the same loopback server in one run.
//
// The server is `openssl s_server -WWW` on a certificate made for this run, serving the file
// from the scratch folder; curl trusts it with --cacert, the studio through SSL_CERT_FILE.
// The studio side is downloadUpdate with the file's SHA-256 (checked while the bytes arrive),
// the ELF check and the rename into place, with a progress sink that turns every report into
// the JSON text of an "update:progress" event as a shell does. Both outputs are removed after
// each run.
//
// QV_BENCH_UPDATE_MIB sets the file size (at least 256, the default); TMPDIR picks the file
// system.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "bench_support.h"
#include "shell/update.h"

namespace {

using namespace qv;
using namespace qv::bench;
using namespace std::chrono_literals;

// Times one installer download two ways and turns the two lists of seconds into the program's exit
// code. main first has prepare build the shared fixture: a random payload behind a small header, a
// certificate and a running server. Both benchmark functions then read that fixture, check what
// they fetched outside the timed span, record their seconds and delete the output so the next
// round starts from nothing. When the runs are over the server is stopped and the two lists are
// judged against the ratio below.
constexpr double kTimeTarget = 1.1;
constexpr const char* kName = "QuorvixStudio-2034-installer.run";

// Filled once by prepare and then shared by both sides. The folder is held by pointer because it
// is created only in prepare, not when the global is constructed. Members are destroyed in reverse
// order, so the server goes before the folder it serves from.
struct Fixture {
  std::unique_ptr<ScratchDir> dir;
  Process server;
  std::string url;
  std::string cert;
  std::string sha256;
  std::int64_t size = 0;
  fs::path target;
  fs::path curlOut;
};
Fixture g;

std::vector<double> g_reference;
std::vector<double> g_studio;

// Writes the low n bytes of v, least significant first: put(b, 18, 62, 2) stores 3e 00 at offsets
// 18 and 19. The caller keeps at + n within the string.
void put(std::string& b, size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// An ELF64 x86-64 header with one program header: enough for the studio's check.
std::string elfHeader() {
  // 64 bytes of file header and 56 of program header; fields not set below stay zero.
  std::string b(64 + 56, '\0');
  // The literal is split because a hex escape takes every hex digit after it, and the E of ELF
  // would be read as one.
  b.replace(0, 4, "\x7f" "ELF");
  // 64-bit class, then little-endian data, then identification version 1.
  b[4] = 2;
  b[5] = 1;
  b[6] = 1;
  put(b, 16, 2, 2);
  put(b, 18, 62, 2);
  put(b, 20, 1, 4);
  // The program header table starts at offset 64, right behind the file header; the sizes and the
  // count of one below must agree with that layout.
  put(b, 32, 64, 8);
  put(b, 52, 64, 2);
  put(b, 54, 56, 2);
  put(b, 56, 1, 2);
  put(b, 58, 64, 2);
  return b;
}

// Stops at the first failure and returns it. The order matters: the hash is complete before any
// download is checked, and the certificate exists before the server starts.
Status prepare(std::int64_t mib) {
  g.dir = std::make_unique<ScratchDir>("qv-bench-update");
  if (!g.dir->ok()) return fail(systemError("mkdtemp"));
  fs::path www = g.dir->path() / "www";
  g.target = g.dir->path() / "data/updates" / kName;
  g.curlOut = g.dir->path() / "curl" / kName;
  for (auto d : {www, g.target.parent_path(), g.curlOut.parent_path()})
    if (auto st = makeDirs(d, 0700); !st) return st;

  fs::path src = www / kName;
  int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemError("open " + src.string()));
  crypto::Hasher sha(crypto::Digest::sha256);
  std::string header = elfHeader();
  // A short write counts as a failure too. The hash takes the same bytes as the file, so the file
  // need not be read back.
  bool written = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  sha.update(header);
  for (std::int64_t i = 0; written && i < mib; ++i) {
    // One random MiB per turn; a failed generator ends the loop just as a failed write does.
    auto block = crypto::randomBytes(1 << 20);
    written = block && ::write(fd, block->data(), block->size()) == static_cast<ssize_t>(block->size());
    if (written) sha.update(*block);
  }
  ::close(fd);
  if (!written) return fail("could not write " + src.string());
  // With 256 MiB this is 120 + 268435456 = 268435576 bytes.
  g.size = static_cast<std::int64_t>(header.size()) + (mib << 20);
  g.sha256 = sha.hexDigest();

  g.cert = (g.dir->path() / "tls.crt").string();
  std::string key = (g.dir->path() / "tls.key").string();
  SpawnOptions req;
  req.program = "openssl";
  // The URL names the server by IP address, so the certificate needs that address as a subject
  // alternative name for verification to pass. The key has no passphrase, as nobody is there to
  // type one.
  req.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", g.cert};
  auto made = run(Context::withTimeout(Context::background(), 60s), req);
  if (!made || !made->status.success()) return fail("openssl req failed: " + (made ? made->err : made.error().message()));
  ::setenv("SSL_CERT_FILE", g.cert.c_str(), 1);

  int port = freeLoopbackPort();
  if (port <= 0) return fail("no free loopback port");
  SpawnOptions serve;
  serve.program = "openssl";
  serve.args = {"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", g.cert, "-key", key, "-WWW"};
  // With -WWW the server resolves request paths against its working directory.
  serve.dir = www.string();
  auto server = Process::start(serve);
  if (!server) return fail(server.error());
  g.server = std::move(*server);
  g.url = "https://127.0.0.1:" + std::to_string(port) + "/" + kName;
  // Ready once a request is answered.
  bool up = waitUntil(30s, 100ms, [] {
    HttpClient c(HttpOptions{.timeout = 5s});
    HttpHandlers h;
    // Failing from the response handler ends the probe without fetching the whole installer. Only
    // this exact message means the server answered; a refused connection gives another error and
    // the polling goes on.
    h.response = [](const HttpResponse&) { return fail("enough"); };
    auto r = c.send(Context::background(), HttpRequest::get(g.url), h);
    return !r && r.error().message() == "enough";
  });
  if (!up) return fail("openssl s_server did not answer on " + g.url);
  return ok();
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = Context::withTimeout(Context::background(), 10min);
    SpawnOptions curl;
    curl.program = "curl";
    // -S keeps error text despite -s, so a skipped run can say why. --noproxy keeps proxy settings
    // in the environment from diverting the loopback request.
    curl.args = {"-s", "-S", "--noproxy", "*", "--cacert", g.cert, "-o", g.curlOut.string(), g.url};
    SpawnOptions sum;
    sum.program = "sha256sum";
    sum.args = {g.curlOut.string()};
    auto start = Clock::now();
    auto fetched = run(ctx, curl);
    // When curl fails, a failed result stands in for the checksum run, so the test below can look
    // at both in the same way.
    auto summed = fetched && fetched->status.success() ? run(ctx, sum) : Result<RunResult>(fail("curl failed"));
    double seconds = secondsSince(start);
    if (!fetched || !fetched->status.success() || !summed || !summed->status.success()) {
      state.SkipWithError(fetched ? (fetched->err + (summed ? summed->err : summed.error().message())).c_str()
                                  : fetched.error().message().c_str());
      break;
    }
    // sha256sum prints 64 hex digits before the file name.
    if (summed->out.substr(0, 64) != g.sha256) {
      state.SkipWithError("sha256sum saw other bytes");
      break;
    }
    recordTime(state, g_reference, seconds);
    fs::remove(g.curlOut);
  }
  state.SetBytesProcessed(state.iterations() * g.size);
}

void BM_StudioUpdateDownload(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t events = 0, eventBytes = 0;
    HttpOptions options;
    options.userAgent = updateUserAgent;
    options.timeout = updateInstallLimit;
    // The clock covers building the client, the download and the progress sink's work.
    auto start = Clock::now();
    auto st = downloadUpdate(Context::background(), HttpClient(options), g.url, g.target, g.sha256,
                             [&](std::int64_t downloaded, std::int64_t total) {
                               json::Value p = json::Value::object();
                               p["downloaded"] = downloaded;
                               p["total"] = total;
                               ++events;
                               eventBytes += static_cast<std::int64_t>(json::write(json::Value::array({p})).size());
                             });
    double seconds = secondsSince(start);
    std::error_code ec;
    // On an error file_size returns the largest unsigned value, which the cast turns into -1, so a
    // missing file fails the size test. A run without a single progress report is refused as well.
    if (!st || static_cast<std::int64_t>(fs::file_size(g.target, ec)) != g.size || events == 0) {
      state.SkipWithError(st ? "the download wrote something else" : st.error().message().c_str());
      break;
    }
    recordTime(state, g_studio, seconds);
    state.counters["events"] = static_cast<double>(events);
    fs::remove(g.target);
  }
  state.SetBytesProcessed(state.iterations() * g.size);
}

}  // namespace

int main(int argc, char** argv) {
  registerTimedSide("BM_CurlThenSha256sum", BM_CurlThenSha256sum);
  registerTimedSide("BM_StudioUpdateDownload", BM_StudioUpdateDownload);
  auto size = fileMiB("QV_BENCH_UPDATE_MIB");
  if (!size) return 2;
  std::int64_t mib = *size;
  if (auto status = initialize(argc, argv, 7, [mib] { return prepare(mib); })) return *status;
  std::printf("installer: %lld MiB, sha256 %s, %s\n", static_cast<long long>(mib), g.sha256.c_str(),
              g.dir->path().c_str());
  // Flushed so that this line comes out ahead of the benchmark's own output.
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g.server.terminateTree();
  return judgeTimes("update download, studio / (curl + sha256sum)", "studio downloadUpdate", g_studio,
                    "curl -o, then sha256sum", g_reference, kTimeTarget);
}
