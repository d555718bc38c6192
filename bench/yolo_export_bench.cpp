// The training archive of a dataset written to the export folder ("tool/yolo/exportfile") against
// `zip -r -q` of the same files, in one run, the sides taking turns: 600 pictures (115 MB in
// all) with their label files. The side that goes first alternates each round, the disk is
// flushed before each clock starts, and each archive must list every picture and label file.
//
// QV_BENCH_ROUNDS sets the turns (default 6).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_http.h"
#include "bench_support.h"
#include "platform/shell.h"
#include "workspace/android/compat.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace {

using namespace qv;
using namespace qv::bench;

constexpr double kTarget = 1.15;
constexpr int kPictures = 600;
constexpr size_t kPictureBytes = 115'000'000 / kPictures;

// Bytes that compress about as little as camera pictures do.
std::string pictureContent(int seed) {
  std::string s(kPictureBytes, '\0');
  unsigned x = 2463534242u + static_cast<unsigned>(seed) * 7919u;
  for (size_t i = 0; i < s.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Now and then a run, as entropy-coded data has.
    s[i] = (x & 0x70) == 0 && i > 0 ? s[i - 1] : static_cast<char>(x >> 24);
  }
  return s;
}

int run() {
  ScratchDir scratch("qv-yolo-export-bench");
  if (!scratch.ok()) return 2;
  fs::path data = scratch.path() / "data";
  fs::path dataset = data / "yolo/labels/bench";
  fs::create_directories(dataset / "images");
  fs::create_directories(dataset / "labels");
  fs::create_directories(data / "projects");
  std::ofstream(dataset / "tag.txt", std::ios::binary) << "nc: 2\r\nnames: [\"cat\",\"dog\"]";
  for (int i = 0; i < kPictures; ++i) {
    std::string stem = "p" + std::to_string(100000 + i);
    std::ofstream(dataset / "images" / (stem + ".jpg"), std::ios::binary) << pictureContent(i);
    std::ofstream(dataset / "labels" / (stem + ".txt"), std::ios::binary)
        << (i % 2) << " 0.5 0.5 0.25 0.125\r\n" << ((i + 1) % 2) << " 0.1 0.2 0.05 0.05";
  }

  developerServiceOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  auto service = newDeveloperService((data / "projects").string(), "", options);
  service->exportBaseDir = (scratch.path() / "base").string();
  mountAndroidAPI(*service);
  setOpenerHook([](const std::string&) { return Status{}; });
  if (auto st = service->start(); !st) {
    std::fprintf(stderr, "service: %s\n", st.error().message().c_str());
    return 2;
  }
  Http http{service->port(), service->token};

  const char* roundsText = std::getenv("QV_BENCH_ROUNDS");
  int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 6;
  std::vector<double> ours, zip;
  fs::path reference = scratch.path() / "reference.zip";
  fs::path exports = scratch.path() / "base/exports";
  // Every picture and label file (the dataset's tag file may be written in another form).
  const long wanted = 2L * kPictures;
  auto oursOnce = [&]() -> bool {
    ::sync();
    auto start = Clock::now();
    auto [status, body] = http.send("GET", "/api/tool/yolo/exportfile?name=bench&type=zip");
    double took = secondsSince(start);
    if (status != 200 || body.find("\"code\":1") == std::string::npos) {
      std::fprintf(stderr, "export failed: %d %s\n", status, body.substr(0, 300).c_str());
      return false;
    }
    std::optional<long> listed;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(exports, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".zip") listed = zipFileCount(it->path().string());
    if (!listed || *listed < wanted) {
      std::fprintf(stderr, "the export's archive lists %ld of %ld files\n", listed.value_or(-1), wanted);
      return false;
    }
    ours.push_back(took);
    fs::remove_all(exports, ec);
    return true;
  };
  auto zipOnce = [&]() -> bool {
    fs::remove(reference);
    ::sync();
    auto start = Clock::now();
    std::string command = "cd '" + (data / "yolo/labels").string() + "' && zip -r -q '" + reference.string() + "' bench";
    if (std::system(command.c_str()) != 0) return false;
    double took = secondsSince(start);
    auto listed = zipFileCount(reference.string());
    if (!listed || *listed < wanted) {
      std::fprintf(stderr, "zip's archive lists %ld of %ld files\n", listed.value_or(-1), wanted);
      return false;
    }
    zip.push_back(took);
    return true;
  };
  for (int round = 0; round < rounds; ++round) {
    // The side that goes first alternates.
    bool done = round % 2 == 0 ? oursOnce() && zipOnce() : zipOnce() && oursOnce();
    if (!done) return 2;
  }
  service->close();
  setOpenerHook(nullptr);
  return judgeTimes("tool/yolo/exportfile / zip -r -q", "training export", ours, "zip -r -q", zip, kTarget);
}

}  // namespace

int main() { return run(); }
