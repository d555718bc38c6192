// The single-file export's heavy steps against the system's tools, in one run, the sides
// taking turns: the payload (runtime copy, ZIP at level 1 with compressed formats stored,
// program appended, flushed to disk) against `cp -a` + `zip -1 -r -n <suffixes>` + `cat` +
// `sync` of the output file, and the first-start extraction of that payload against
// `unzip -q` of the same payload.
//
// Both sides append the program an export copies (<build>/quorvix-studio, or $QV_STUDIO),
// not this benchmark. Each round the side that goes first alternates, and the previous
// round's output is removed and flushed before either clock starts.
//
// The runtime is Debian's Python 3.11 standard library (links copied as files, as an export
// copies them) with its interpreter. QV_BENCH_ROUNDS sets the turns (default 9).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "workspace/app_export.h"
#include "workspace/host_bundle.h"

namespace {

using namespace qv;
using namespace qv::bench;

constexpr double kExportTarget = 1.0;
constexpr double kExtractTarget = 0.7;
const char* kStored = ".7z:.gz:.xz:.bz2:.gif:.ico:.jpg:.jpeg:.mp3:.mp4:.pdf:.png:.rar:.whl:.zip";

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The studio program an export appends: $QV_STUDIO, else <build>/quorvix-studio beside the
// folder of this benchmark.
std::string studioProgram() {
  if (const char* v = std::getenv("QV_STUDIO"); v && *v) return v;
  auto self = platform::programPath();
  if (!self) return {};
  return (fs::path(*self).parent_path().parent_path() / "quorvix-studio").string();
}

}  // namespace

int main() {
  const char* roundsText = std::getenv("QV_BENCH_ROUNDS");
  int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 9;
  ScratchDir dir("qv-export-bench");
  if (!dir.ok()) return 2;
  const std::string root = dir.path().string();
  const std::string runtime = root + "/runtime";
  if (sh("mkdir -p " + q(runtime + "/bin") + " " + q(runtime + "/lib") + " && cp /usr/bin/python3.11 " +
         q(runtime + "/bin/python3") + " && cp -rL --preserve=mode,timestamps /usr/lib/python3.11 " + q(runtime + "/lib/")) != 0)
    return 2;
  const std::string program = studioProgram();
  struct stat programStat {};
  if (program.empty() || ::stat(program.c_str(), &programStat) != 0) {
    std::printf("no studio program at %s (set QV_STUDIO)\n", program.c_str());
    return 2;
  }
  const long runtimeFiles = countFiles(runtime);
  std::printf("program %s (%.1f MB), runtime of %ld files, %d rounds\n", program.c_str(),
              static_cast<double>(programStat.st_size) / 1e6, runtimeFiles, rounds);
  std::fflush(stdout);

  std::vector<double> ours, theirs, unpackOurs, unpackTheirs;
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    const std::string oursWork = root + "/ours" + n, theirsWork = root + "/theirs" + n;
    std::string bundleWork = root + "/bundle" + n;
    // The payload's bundle for the first start, made untimed: a host.json makes it one.
    sh("mkdir -p " + q(bundleWork + "/p") + " && cp -a " + q(runtime) + " " + q(bundleWork + "/p/python_env"));
    hostManifest m{1, "online", "online-1", "v" + n, "1", std::nullopt};
    if (std::FILE* f = std::fopen((bundleWork + "/p/host.json").c_str(), "w")) {
      std::fputs(m.encode().c_str(), f);
      std::fclose(f);
    } else {
      return 2;
    }
    if (!zipExportTree(bundleWork + "/p", bundleWork + "/p.zip", nullptr)) return 2;
    auto exe = appendBundle(program, bundleWork + "/p.zip", bundleWork + "/exe", "");
    if (!exe) return 2;
    ::setenv("LOCALAPPDATA", (bundleWork + "/local").c_str(), 1);

    auto exportOurs = [&]() -> bool {
      ::sync();
      auto start = Clock::now();
      Status st = copyExportRuntime(runtime, oursWork + "/payload/python_env");
      if (st) st = zipExportTree(oursWork + "/payload", oursWork + "/payload.zip", nullptr);
      Result<std::string> out = st ? appendBundle(program, oursWork + "/payload.zip", oursWork + "/out/app", "")
                                   : Result<std::string>(fail(st.error()));
      double seconds = secondsSince(start);
      if (!out) {
        std::printf("export failed: %s\n", out.error().message().c_str());
        return false;
      }
      ours.push_back(seconds);
      return true;
    };
    auto exportTheirs = [&]() -> bool {
      ::sync();
      auto start = Clock::now();
      int rc = sh("mkdir -p " + q(theirsWork + "/payload") + " && cp -a " + q(runtime) + " " +
                  q(theirsWork + "/payload/python_env") + " && cd " + q(theirsWork + "/payload") + " && zip -q -1 -r -n " +
                  kStored + " ../payload.zip . && cat " + q(program) + " ../payload.zip > ../app && sync ../app");
      double seconds = secondsSince(start);
      if (rc != 0) return false;
      theirs.push_back(seconds);
      return true;
    };
    auto unpackOursOnce = [&]() -> bool {
      ::sync();
      auto start = Clock::now();
      auto host = prepareEmbeddedHost(*exe);
      double seconds = secondsSince(start);
      if (!host || !*host || countFiles((*host)->folder + "/python_env") != runtimeFiles) {
        std::printf("extraction failed or incomplete\n");
        return false;
      }
      unpackOurs.push_back(seconds);
      return true;
    };
    auto unpackTheirsOnce = [&]() -> bool {
      ::sync();
      auto start = Clock::now();
      int rc = sh("unzip -q " + q(bundleWork + "/p.zip") + " -d " + q(bundleWork + "/unzipped"));
      double seconds = secondsSince(start);
      if (rc != 0 || countFiles(bundleWork + "/unzipped/python_env") != runtimeFiles) return false;
      unpackTheirs.push_back(seconds);
      return true;
    };
    bool oursFirst = i % 2 == 0;
    bool done = oursFirst ? exportOurs() && exportTheirs() : exportTheirs() && exportOurs();
    done = done && (oursFirst ? unpackOursOnce() && unpackTheirsOnce() : unpackTheirsOnce() && unpackOursOnce());
    if (!done) return 2;
    // The same work on both sides: both archives list every file of the runtime.
    struct stat a {}, b {};
    auto oursListed = zipFileCount(oursWork + "/payload.zip"), theirsListed = zipFileCount(theirsWork + "/payload.zip");
    if (oursListed != runtimeFiles || theirsListed != runtimeFiles || ::stat((oursWork + "/out/app").c_str(), &a) != 0 ||
        ::stat((theirsWork + "/app").c_str(), &b) != 0) {
      std::printf("an export is incomplete: its archive lists %ld (ours) and %ld (cp+zip+cat) of %ld files\n",
                  oursListed.value_or(-1), theirsListed.value_or(-1), runtimeFiles);
      return 2;
    }
    if (i == 0)
      std::printf("outputs: ours %.1f MB, cp+zip+cat %.1f MB\n", static_cast<double>(a.st_size) / 1e6,
                  static_cast<double>(b.st_size) / 1e6);
    sh("rm -rf " + q(oursWork) + " " + q(theirsWork) + " " + q(bundleWork));
  }
  double exportRatio = median(ours) / median(theirs);
  double unpackRatio = median(unpackOurs) / median(unpackTheirs);
  std::printf("export: ours %.3f s, cp+zip+cat+sync %.3f s (medians of %d)\n", median(ours), median(theirs), rounds);
  std::printf("first start: ours %.3f s, unzip %.3f s\n", median(unpackOurs), median(unpackTheirs));
  bool pass = verdict("export / cp+zip+cat+sync", exportRatio, true, kExportTarget);
  pass = verdict("first-start extraction / unzip", unpackRatio, true, kExtractTarget) && pass;
  return pass ? 0 : 1;
}
