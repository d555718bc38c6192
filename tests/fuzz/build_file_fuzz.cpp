// build.qv as it arrives from uploads and the AI link: what reads is written back the same,
// no cleaned requirement can pass for an installer option, and the rewrite of the "python"
// section keeps every other member, its limit and its folder.
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <memory>

#include "common/project_build.h"
#include "fuzz/fuzz.h"
#include "workspace/developer.h"
#include "workspace/project_template.h"

namespace fs = std::filesystem;

namespace {

struct World {
  fs::path projects;
  std::shared_ptr<qv::developerService> dev;
};

World& world() {
  static World w = [] {
    World w;
    w.projects = qv::fuzz::freshFolder("projects");
    w.dev = qv::newDeveloperCore(w.projects.string(), "");
    return w;
  }();
  return w;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void parsed(std::string_view in) {
  auto c = qv::parseProjectBuild(in);
  if (!c) return;
  const std::string encoded = qv::encodeProjectBuild(*c);
  auto again = qv::parseProjectBuild(encoded);
  FUZZ_CHECK(again && *again == *c);
  if (auto clean = qv::cleanPipConfig(c->Pip.Options, c->Pip.Install)) {
    for (const auto& r : clean->requirements) FUZZ_CHECK(!r.empty() && r[0] != '-');
    if (auto uv = qv::parseUVInstallOptions(clean->options))
      for (const auto& a : uv->arguments) FUZZ_CHECK(a.find('\0') == std::string::npos);
  }
}

void rewritten(std::string_view in) {
  auto& w = world();
  const fs::path folder = w.projects / "p";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path file = folder / "build.qv";
  std::ofstream(file, std::ios::binary).write(in.data(), static_cast<std::streamsize>(in.size()));

  auto st = w.dev->syncProjectPythonConfig("p", "3.12");
  FUZZ_CHECK(qv::fuzz::treeOf(folder) == std::vector<std::string>{"build.qv"});
  const std::string now = readAll(file);
  if (now == in) return;
  FUZZ_CHECK(st);
  FUZZ_CHECK(now.size() <= qv::buildFileLimit);
  // Only an object is rewritten; every member but "python" keeps its value.
  auto before = nlohmann::json::parse(in, nullptr, false);
  auto after = nlohmann::json::parse(now, nullptr, false);
  FUZZ_CHECK(before.is_object() && after.is_object());
  FUZZ_CHECK(after["python"] == (nlohmann::json{{"version", "3.12"}, {"requires", qv::pythonRequirement("3.12")}}));
  before.erase("python");
  after.erase("python");
  FUZZ_CHECK(before == after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::bytes(data, size);
  parsed(in);
  rewritten(in);
  return 0;
}
