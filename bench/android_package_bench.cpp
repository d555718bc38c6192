// Project packages over the workspace API against the system's zip tools, in one run, the
// sides taking turns: "model/export" of a 2,000-file project of 40 MiB against
// `zip -q -r -X` of the same tree, and the import (upload and unpack) against `unzip -q`.
//
// QV_BENCH_ROUNDS sets the turns (default 5).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "android_compat.h"
#include "bench_http.h"
#include "bench_support.h"
#include "developer.h"
#include "developer_routes.h"

namespace {

using namespace qv;
using namespace qv::bench;

constexpr double kExportTarget = 1.3;
constexpr double kImportTarget = 1.5;
constexpr int kFiles = 2000;
constexpr size_t kFileBytes = (40u << 20) / kFiles;

// Text that compresses about as source code and data files do.
std::string fileContent(int seed) {
  std::string s;
  s.reserve(kFileBytes);
  unsigned x = 2463534242u + static_cast<unsigned>(seed);
  while (s.size() < kFileBytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += "value_" + std::to_string(x % 50000) + " = " + std::to_string(x % 977) + "\n";
  }
  s.resize(kFileBytes);
  return s;
}

int run() {
  ScratchDir scratch("qv-package-bench");
  if (!scratch.ok()) return 2;
  fs::path projects = scratch.path() / "data/projects";
  fs::path project = projects / "bench";
  for (int i = 0; i < kFiles; ++i) {
    fs::path file = project / ("pkg" + std::to_string(i % 40)) / ("m" + std::to_string(i) + ".py");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << fileContent(i);
  }
  std::ofstream(project / "main.py") << "print('bench')\n";
  fs::remove(project / "pkg0/m0.py");  // main.py takes its place: 2,000 files in all

  developerServiceOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto service = newDeveloperService(projects.string(), "", options);
  mountAndroidAPI(*service);
  if (auto st = service->start(); !st) {
    std::fprintf(stderr, "service: %s\n", st.error().message().c_str());
    return 2;
  }
  Http http{service->port(), service->token};

  const char* roundsText = std::getenv("QV_BENCH_ROUNDS");
  int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 5;
  std::vector<double> exportOurs, exportZip, importOurs, importUnzip;
  std::string package;
  fs::path reference = scratch.path() / "reference.zip";
  const std::string boundary = "----qvBenchBoundary";
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto [status, body] = http.send("GET", "/api/model/export?name=bench");
    if (status != 200 || body.size() < 1000) {
      std::fprintf(stderr, "export failed: %d %s\n", status, body.substr(0, 200).c_str());
      return 2;
    }
    exportOurs.push_back(secondsSince(start));
    package = std::move(body);

    fs::remove(reference);
    start = Clock::now();
    std::string zipCommand = "cd '" + project.string() + "' && zip -q -r -X '" + reference.string() + "' .";
    if (std::system(zipCommand.c_str()) != 0) return 2;
    exportZip.push_back(secondsSince(start));

    std::string form = "--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"p.wqv\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       package + "\r\n--" + boundary + "--\r\n";
    std::string name = "imported" + std::to_string(round);
    start = Clock::now();
    auto [upStatus, upBody] = http.send("POST", "/api/file/upload?zip=sdcard/korvalune/model/" + name, form,
                                        "multipart/form-data; boundary=" + boundary);
    importOurs.push_back(secondsSince(start));
    if (upBody.find("\"code\":1") == std::string::npos) {
      std::fprintf(stderr, "import failed: %s\n", upBody.c_str());
      return 2;
    }
    fs::remove_all(projects / name);

    fs::path unpacked = scratch.path() / "unzipped";
    std::ofstream(scratch.path() / "p.wqv", std::ios::binary) << package;
    start = Clock::now();
    std::string unzipCommand = "unzip -q '" + (scratch.path() / "p.wqv").string() + "' -d '" + unpacked.string() + "'";
    if (std::system(unzipCommand.c_str()) != 0) return 2;
    importUnzip.push_back(secondsSince(start));
    fs::remove_all(unpacked);
  }
  service->close();
  int exported = judgeTimes("model/export / zip -q -r -X", "model/export", exportOurs, "zip -q -r -X", exportZip,
                            kExportTarget);
  int imported = judgeTimes("package import / unzip -q", "import over HTTP", importOurs, "unzip -q", importUnzip,
                            kImportTarget);
  return exported != 0 ? exported : imported;
}

}  // namespace

int main() { return run(); }
