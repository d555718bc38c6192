/*
 * Ends the run when a check fails, and keeps the targets' files in one folder per process. That
 * folder is removed when static objects are destroyed, so an abort in failed() leaves it on disk.
 * Asking for a subfolder by a name used before empties it, so paths kept from the earlier call
 * lose their contents.
 */
#include "fuzz/fuzz.h"

#include <unistd.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace qv::fuzz {

void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: does not hold: %s\n", file, line, what);
  std::abort();
}

namespace {
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) failed("mkdtemp", __FILE__, __LINE__);
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
}  // namespace

const fs::path& scratch() {
  static Scratch s;
  return s.path;
}

fs::path freshFolder(const std::string& name) {
  fs::path p = scratch() / name;
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

std::vector<std::string> treeOf(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // Directory links are listed but not entered, and an error ends the walk with the names found so
  // far.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(it->path().lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

bool lexicallyInside(const fs::path& root, const fs::path& path) {
  if (!path.is_absolute()) return false;
  // For root /tree, /tree/a/../../x becomes /x, then ../x, so it is outside; root itself gives "."
  // and is inside.
  const auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::pair<std::string_view, std::string_view> firstLine(std::string_view in) {
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

}  // namespace qv::fuzz
