// Project packages over the workspace API against the system's zip tools, in one run, the
// sides taking turns: "model/export" of a 2,000-file project of 40 MiB against
// `zip -q -r -X` of the same tree, and the import (upload and unpack) against `unzip -q`.
// The side that goes first alternates each round; each archive must list every file and each
// unpacking must hold them all.
//
// QV_BENCH_ROUNDS sets the turns (default 6).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_http.h"
#include "bench_support.h"
#include "workspace/android/compat.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;

constexpr double kExportTarget = 1.3;
constexpr double kImportTarget = 1.5;
// Counts main.py, which replaces one generated module.
constexpr int kFiles = 2000;
// Integer division gives 20,971 bytes a file, so 2,000 of them come to 41,942,000 bytes, 1,040
// short of 40 MiB.
constexpr size_t kFileBytes = (40u << 20) / kFiles;

// Text that compresses about as source code and data files do.
std::string fileContent(int seed) {
  // The same seed gives the same text, so every invocation packs the same tree. The generator's
  // state must not be 0, since shifts and xors would keep it there; the seeds used here, 0 to
  // 1999, neither reach 0 nor wrap.
  std::string s;
  s.reserve(kFileBytes);
  unsigned x = 2463534242u + static_cast<unsigned>(seed);
  while (s.size() < kFileBytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += "value_" + std::to_string(x % 50000) + " = " + std::to_string(x % 977) + "\n";
  }
  // The loop stops after the line that reaches the size; this cuts the excess, possibly in the
  // middle of a line.
  s.resize(kFileBytes);
  return s;
}

// Returns 2 when the setup or any round fails, otherwise the result of judging the times.
int run() {
  ScratchDir scratch("qv-package-bench");
  if (!scratch.ok()) return 2;
  fs::path projects = scratch.path() / "data/projects";
  fs::path project = projects / "bench";
  for (int i = 0; i < kFiles; ++i) {
    // 40 folders of 50 files each: number 41 becomes pkg1/m41.py.
    fs::path file = project / ("pkg" + std::to_string(i % 40)) / ("m" + std::to_string(i) + ".py");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << fileContent(i);
  }
  std::ofstream(project / "main.py") << "print('bench')\n";
  fs::remove(project / "pkg0/m0.py");  // main.py takes its place: 2,000 files in all

  developerServiceOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free one; service->port() gives it once the service has
  // started.
  options.port = 0;
  auto service = newDeveloperService(projects.string(), "", options);
  mountAndroidAPI(*service);
  if (auto st = service->start(); !st) {
    std::fprintf(stderr, "service: %s\n", st.error().message().c_str());
    return 2;
  }
  Http http{service->port(), service->token};

  const char* roundsText = std::getenv("QV_BENCH_ROUNDS");
  // Unset means 6 rounds. Zero, negative numbers and text that is not a number give 1.
  int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 6;
  std::vector<double> exportOurs, exportZip, importOurs, importUnzip;
  // Filled by exportStudio and unpacked by both import sides, so they work on the same bytes
  // within a round.
  std::string package;
  fs::path reference = scratch.path() / "reference.zip";
  // Must not occur in the package, or the form would end early.
  const std::string boundary = "----qvBenchBoundary";
  auto exportStudio = [&]() -> bool {
    auto start = Clock::now();
    auto [status, body] = http.send("GET", "/api/model/export?name=bench");
    // The time includes receiving the whole archive into memory; listing its files comes after the
    // clock has stopped.
    double took = secondsSince(start);
    auto listed = status == 200 ? zipFileCountInMemory(body) : std::nullopt;
    if (!listed || *listed < kFiles) {
      std::fprintf(stderr, "export failed: %d, %ld of %d files listed %s\n", status, listed.value_or(-1), kFiles,
                   body.substr(0, 200).c_str());
      return false;
    }
    exportOurs.push_back(took);
    package = std::move(body);
    return true;
  };
  auto exportReference = [&]() -> bool {
    // zip updates an archive that already exists, which is different work from creating one, so
    // the last round's is removed first.
    fs::remove(reference);
    auto start = Clock::now();
    // Changing into the project first keeps the stored paths relative to it. The shell's start is
    // part of the time.
    std::string zipCommand = "cd '" + project.string() + "' && zip -q -r -X '" + reference.string() + "' .";
    if (std::system(zipCommand.c_str()) != 0) return false;
    double took = secondsSince(start);
    auto listed = zipFileCount(reference.string());
    if (!listed || *listed < kFiles) return false;
    exportZip.push_back(took);
    return true;
  };
  auto importStudio = [&](int round) -> bool {
    // The form, with its copy of the package, is built before the clock starts.
    std::string form = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"p.wqv\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       package + "\r\n--" + boundary + "--\r\n";
    std::string name = "imported" + std::to_string(round);
    auto start = Clock::now();
    auto [upStatus, upBody] = http.send("POST", "/api/file/upload?zip=sdcard/korvalune/model/" + name, form,
                                        "multipart/form-data; boundary=" + boundary);
    double took = secondsSince(start);
    long unpacked = countFiles(projects / name);
    // Success needs both the code in the reply and the files on disk, so a reply that claims
    // success for a partial unpacking still fails.
    if (upBody.find("\"code\":1") == std::string::npos || unpacked < kFiles) {
      std::fprintf(stderr, "import failed (%ld of %d files): %s\n", unpacked, kFiles, upBody.c_str());
      return false;
    }
    importOurs.push_back(took);
    fs::remove_all(projects / name);
    return true;
  };
  auto importReference = [&]() -> bool {
    fs::path unpacked = scratch.path() / "unzipped";
    // Written untimed, as unzip needs a file while the studio receives the package in the request.
    std::ofstream(scratch.path() / "p.wqv", std::ios::binary) << package;
    auto start = Clock::now();
    std::string unzipCommand = "unzip -q '" + (scratch.path() / "p.wqv").string() + "' -d '" + unpacked.string() + "'";
    if (std::system(unzipCommand.c_str()) != 0) return false;
    double took = secondsSince(start);
    if (countFiles(unpacked) < kFiles) return false;
    importUnzip.push_back(took);
    // Emptied for the next round, where unzip would otherwise ask whether to overwrite the files.
    fs::remove_all(unpacked);
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    // The side that goes first alternates; the import needs this round's package first.
    bool done = round % 2 == 0 ? exportStudio() && exportReference() && importStudio(round) && importReference()
                               : exportReference() && exportStudio() && importReference() && importStudio(round);
    // The chain stops at the first side that fails, and no times are judged then.
    if (!done) return 2;
  }
  service->close();
  int exported = judgeTimes("model/export / zip -q -r -X", "model/export", exportOurs, "zip -q -r -X", exportZip,
                            kExportTarget);
  int imported = judgeTimes("package import / unzip -q", "import over HTTP", importOurs, "unzip -q", importUnzip,
                            kImportTarget);
  // Both ratios have been judged by now; if both miss, the export's status is returned.
  return exported != 0 ? exported : imported;
}

}  // namespace

int main() { return run(); }
