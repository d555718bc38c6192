// The single-file export's heavy steps against the system's tools, in one run, the sides
// taking turns: the payload (runtime copy, ZIP at level 1 with compressed formats stored,
// program appended) against `cp -a` + `zip -1 -r -n <suffixes>` + `cat`, and the first-start
// extraction of that payload against `unzip -q` of the same payload.
//
// The runtime is Debian's Python 3.11 standard library with its interpreter. QV_BENCH_ROUNDS
// sets the turns (default 3).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_export.h"
#include "bench_support.h"
#include "host_bundle.h"

namespace {

using namespace qv;
using namespace qv::bench;

constexpr double kExportTarget = 1.2;
constexpr double kExtractTarget = 1.2;
const char* kStored = ".7z:.gz:.xz:.bz2:.gif:.ico:.jpg:.jpeg:.mp3:.mp4:.pdf:.png:.rar:.whl:.zip";

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main() {
  const char* roundsText = std::getenv("QV_BENCH_ROUNDS");
  int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 3;
  ScratchDir dir("qv-export-bench");
  if (!dir.ok()) return 2;
  const std::string root = dir.path().string();
  const std::string runtime = root + "/runtime";
  if (sh("mkdir -p " + q(runtime + "/bin") + " " + q(runtime + "/lib") + " && cp /usr/bin/python3.11 " +
         q(runtime + "/bin/python3") + " && cp -a /usr/lib/python3.11 " + q(runtime + "/lib/")) != 0)
    return 2;
  auto program = platform::programPath();
  if (!program) return 2;

  std::vector<double> ours, theirs, unpackOurs, unpackTheirs;
  for (int i = 0; i < rounds; ++i) {
    std::string n = std::to_string(i);
    // Ours.
    {
      std::string work = root + "/ours" + n;
      auto start = Clock::now();
      Status st = copyExportRuntime(runtime, work + "/payload/python_env");
      if (st) st = zipExportTree(work + "/payload", work + "/payload.zip", nullptr);
      Result<std::string> out = st ? appendBundle(*program, work + "/payload.zip", work + "/out/app", "")
                                   : Result<std::string>(fail(st.error()));
      if (!out) {
        std::printf("export failed: %s\n", out.error().message().c_str());
        return 2;
      }
      ours.push_back(secondsSince(start));
      // First start: a host.json makes the payload a bundle.
      std::string bundleWork = root + "/bundle" + n;
      sh("mkdir -p " + q(bundleWork + "/p") + " && cp -a " + q(work + "/payload/python_env") + " " + q(bundleWork + "/p/"));
      hostManifest m{1, "online", "online-1", "v" + n, "1", std::nullopt};
      std::FILE* f = std::fopen((bundleWork + "/p/host.json").c_str(), "w");
      if (!f) return 2;
      std::fputs(m.encode().c_str(), f);
      std::fclose(f);
      if (!zipExportTree(bundleWork + "/p", bundleWork + "/p.zip", nullptr)) return 2;
      auto exe = appendBundle(*program, bundleWork + "/p.zip", bundleWork + "/exe", "");
      if (!exe) return 2;
      ::setenv("LOCALAPPDATA", (bundleWork + "/local").c_str(), 1);
      start = Clock::now();
      auto host = prepareEmbeddedHost(*exe);
      if (!host || !*host) {
        std::printf("extraction failed\n");
        return 2;
      }
      unpackOurs.push_back(secondsSince(start));
      start = Clock::now();
      if (sh("unzip -q " + q(bundleWork + "/p.zip") + " -d " + q(bundleWork + "/unzipped")) != 0) return 2;
      unpackTheirs.push_back(secondsSince(start));
      sh("rm -rf " + q(work) + " " + q(bundleWork));
    }
    // Theirs.
    {
      std::string work = root + "/theirs" + n;
      auto start = Clock::now();
      int rc = sh("mkdir -p " + q(work + "/payload") + " && cp -a " + q(runtime) + " " + q(work + "/payload/python_env") +
                  " && cd " + q(work + "/payload") + " && zip -q -1 -r -n " + kStored + " ../payload.zip . && cat " +
                  q(*program) + " ../payload.zip > ../app");
      if (rc != 0) return 2;
      theirs.push_back(secondsSince(start));
      sh("rm -rf " + q(work));
    }
  }
  double exportRatio = median(ours) / median(theirs);
  double unpackRatio = median(unpackOurs) / median(unpackTheirs);
  std::printf("export: ours %.3f s, cp+zip+cat %.3f s (medians of %d)\n", median(ours), median(theirs), rounds);
  std::printf("first start: ours %.3f s, unzip %.3f s\n", median(unpackOurs), median(unpackTheirs));
  bool pass = verdict("export / cp+zip+cat", exportRatio, true, kExportTarget);
  pass = verdict("first-start extraction / unzip", unpackRatio, true, kExtractTarget) && pass;
  return pass ? 0 : 1;
}
