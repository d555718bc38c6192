// The AI service's sync messages for the paired project, one a line: the first byte picks
// the step (begin, file begin, chunk, file commit, commit, abort), the rest is its parameters.
// Whatever they say, the engine writes only the project and its own session folders, makes
// no link, and every manifest it gives is ordered and hashed as it says.
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "ai/sync.h"
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;

namespace {

const std::string project = "ai_0123456789abcdef0123456789abcdef";

struct World {
  fs::path data;
  std::shared_ptr<qv::developerService> dev;
  std::unique_ptr<qv::aiSyncEngine> engine;
};

// Built once and kept for all inputs. freshFolder() finishes the scratch folder's static object
// before w is complete, so at exit w goes first, while its files still exist.
World& world() {
  static World w = [] {
    World w;
    w.data = qv::fuzz::freshFolder("data");
    fs::create_directories(w.data / "projects");
    fs::create_directories(w.data / "outside");
    std::ofstream(w.data / "outside/kept.txt") << "kept";
    w.dev = qv::newDeveloperService((w.data / "projects").string(), "");
    return w;
  }();
  return w;
}

// Gives each input the same two project files and a new engine, so no engine state carries over.
// The old engine is destroyed before the folders it worked in are removed.
void resetProject(World& w) {
  w.engine.reset();
  for (const auto& e : fs::directory_iterator(w.data / "projects")) fs::remove_all(e.path());
  fs::create_directories(w.data / "projects" / project / "lib");
  std::ofstream(w.data / "projects" / project / "main.py") << "print('old')\n";
  std::ofstream(w.data / "projects" / project / "lib/util.py") << "X = 1\n";
  w.engine = std::make_unique<qv::aiSyncEngine>(w.dev);
}

// Answers without an entries array pass unchecked. Otherwise the entries are copied in the order
// given and the hash is computed again from them; a missing path reads as empty and stops the run.
void checkManifest(const qv::json::Value& answer) {
  if (!answer.is_object() || !answer.contains("entries") || !answer["entries"].is_array()) return;
  std::vector<qv::manifestEntry> entries;
  for (const auto& e : answer["entries"]) {
    qv::manifestEntry m;
    m.path = e.value("path", "");
    m.type = e.value("type", "");
    m.size = e.value("size", std::int64_t{0});
    m.sha256 = e.value("sha256", "");
    FUZZ_CHECK(!m.path.empty() && m.path[0] != '/' && m.path.find("..") != 0);
    if (!entries.empty()) FUZZ_CHECK(qv::manifestPathLess(entries.back().path, m.path));
    entries.push_back(m);
  }
  FUZZ_CHECK(answer.value("manifestSha256", "") == qv::manifestHash(entries));
}

// Only the project and the engine's session folders below the projects root; nothing else
// of the data folder touched; no link anywhere.
void checkTree(const World& w) {
  FUZZ_CHECK(qv::fuzz::treeOf(w.data / "outside") == std::vector<std::string>{"kept.txt"});
  for (const auto& e : fs::directory_iterator(w.data)) {
    const auto name = e.path().filename().string();
    FUZZ_CHECK(name == "projects" || name == "outside" || name == "labels" || name == "yolo" || name == "temp");
  }
  for (const auto& e : fs::directory_iterator(w.data / "projects")) {
    const auto name = e.path().filename().string();
    FUZZ_CHECK(name == project || name.rfind(".ai-sync-", 0) == 0 || name.rfind("." + project, 0) == 0);
  }
  for (const auto& name : qv::fuzz::treeOf(w.data / "projects")) {
    struct stat st {};
    // lstat looks at the name itself, where stat would follow a link and hide it. A name that
    // cannot be examined passes.
    FUZZ_CHECK(::lstat((w.data / "projects" / name).c_str(), &st) != 0 || !S_ISLNK(st.st_mode));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  resetProject(w);
  const std::string_view in = qv::fuzz::bytes(data, size);
  std::string_view rest = in;
  // Empty and unreadable lines use up a step too, so at most 32 lines are looked at.
  for (int steps = 0; !rest.empty() && steps < 32; ++steps) {
    auto [line, next] = qv::fuzz::firstLine(rest);
    rest = next;
    if (line.empty()) continue;
    auto params = qv::json::parse(line.substr(1));
    if (!params || !params->is_object()) continue;
    // Steps that name no session share s1, so a begin and the steps after it can meet without the
    // input spelling out an id.
    if (!params->contains("syncId")) (*params)["syncId"] = "s1";
    qv::Result<qv::json::Value> answer = qv::fail("");
    switch (static_cast<unsigned char>(line[0]) % 7) {
      case 0:
        if (!params->contains("projectName")) (*params)["projectName"] = project;
        answer = w.engine->begin(*params);
        break;
      case 1: answer = w.engine->fileBegin(*params); break;
      case 2: answer = w.engine->fileChunk(*params); break;
      case 3: answer = w.engine->fileCommit(*params); break;
      case 4: answer = w.engine->commit(*params); break;
      case 5: answer = w.engine->abort(*params); break;
      default: answer = w.engine->manifest(project); break;
    }
    if (answer) checkManifest(*answer);
    // Runs after refused steps as well, since a step that fails must also leave the tree within
    // bounds.
    checkTree(w);
  }
  if (auto m = w.engine->manifest(project)) checkManifest(*m);
  // The raw first line, step byte included, serves as a path too. The fixed a/../../x climbs out
  // of the project, so the check fails if it is resolved to that place.
  for (const std::string& path : {std::string(qv::fuzz::firstLine(in).first), std::string("a/../../x")})
    if (auto r = qv::syncRelative((w.data / "projects" / project).string(), path))
      FUZZ_CHECK(qv::fuzz::lexicallyInside(w.data / "projects" / project, *r));
  // Destroys the engine with any session still open, so the last check also covers what its
  // teardown does to the tree.
  w.engine.reset();
  checkTree(w);
  return 0;
}
