// Virtual paths a client names ("sdcard/korvalune/..."): whatever the text, a resolved path
// is a file of a project, a dataset or a detection model, reached through no link.
#include <sys/stat.h>

#include <memory>

#include "fuzz/fuzz.h"
#include "workspace/android/virtual.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace {

struct World {
  fs::path data;
  std::shared_ptr<qv::developerService> dev;
};

World& world() {
  static World w = [] {
    World w;
    w.data = qv::fuzz::freshFolder("data");
    fs::create_directories(w.data / "projects/demo/sub");
    fs::create_directories(w.data / "outside");
    // A link inside a project to a folder outside every root.
    fs::create_directory_symlink(w.data / "outside", w.data / "projects/demo/link");
    w.dev = qv::newDeveloperCore((w.data / "projects").string(), "");
    fs::create_directories(qv::androidLabelFolder(*w.dev));
    fs::create_directories(qv::androidYoloModelFolder(*w.dev));
    return w;
  }();
  return w;
}

// No name from root down to path is a link.
bool noLinkBelow(const fs::path& root, const fs::path& path) {
  fs::path at = root;
  for (const auto& part : path.lexically_relative(root)) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return true;  // nothing there yet
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qv::fuzz::bytes(data, size);
  auto& w = world();

  const std::string normal = qv::normalizeAndroidVirtualPath(text);
  FUZZ_CHECK(normal.find('\\') == std::string::npos);
  FUZZ_CHECK(normal.empty() || (normal.front() != '/' && normal.back() != '/'));

  if (qv::cleanRelativeSegments(text)) {
    FUZZ_CHECK(qv::fuzz::lexicallyInside("/r", "/r/" + std::string(text)));
    FUZZ_CHECK(std::string_view(text).find('\0') == std::string_view::npos);
  }

  const fs::path demo = w.data / "projects/demo";
  if (auto child = qv::safeVirtualChild(demo.string(), text)) {
    FUZZ_CHECK(qv::fuzz::lexicallyInside(demo, *child));
    FUZZ_CHECK(noLinkBelow(demo, *child));
  }

  const fs::path roots[] = {w.data / "projects", qv::androidLabelFolder(*w.dev), qv::androidYoloModelFolder(*w.dev)};
  if (auto r = qv::androidVirtualPath(*w.dev, text)) {
    bool inRoot = false;
    for (const auto& root : roots)
      if (qv::fuzz::lexicallyInside(root, r->absolute)) {
        inRoot = true;
        FUZZ_CHECK(noLinkBelow(root, r->absolute));
      }
    FUZZ_CHECK(inRoot);
  }
  if (auto p = qv::androidPath(*w.dev, text)) {
    FUZZ_CHECK(qv::fuzz::lexicallyInside(w.data / "projects", p->absolute));
    FUZZ_CHECK(p->absolute != (w.data / "projects").string());
  }
  return 0;
}
