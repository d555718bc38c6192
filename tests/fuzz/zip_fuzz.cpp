// ZIP archives users are handed (imports, uploads, exported programs' payloads): reading
// keeps its bound, whole and in chunks alike, and unpacking writes nothing outside its folder.
#include <sys/stat.h>

#include "base/zip.h"
#include "fuzz/fuzz.h"
#include "workspace/host_bundle.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t maxBytes = 256 << 10;

void readEntries(const qv::ZipArchive& a) {
  for (const auto& e : a.entries()) {
    auto whole = a.read(e, maxBytes);
    if (whole) {
      FUZZ_CHECK(whole->size() <= maxBytes);
      FUZZ_CHECK(whole->size() == e.size);
    }
    auto reader = a.openEntry(e, maxBytes);
    if (!reader) continue;
    std::string chunked;
    char buf[4096];
    for (;;) {
      auto n = reader->read(buf, sizeof buf);
      if (!n) {
        chunked.clear();
        break;
      }
      if (*n == 0) break;
      chunked.append(buf, *n);
      FUZZ_CHECK(chunked.size() <= maxBytes);
    }
    // What reads whole reads the same in chunks.
    if (whole && !chunked.empty()) FUZZ_CHECK(chunked == *whole);
  }
}

void unpack(const qv::ZipArchive& a) {
  const fs::path box = qv::fuzz::freshFolder("unpack");
  const fs::path dest = box / "dest";
  (void)qv::extractHostZip(a, dest.string());
  for (const auto& name : qv::fuzz::treeOf(box)) {
    FUZZ_CHECK(name == "dest" || name.rfind("dest/", 0) == 0);
    struct stat st {};
    FUZZ_CHECK(::lstat((box / name).c_str(), &st) == 0);
    FUZZ_CHECK(!S_ISLNK(st.st_mode));
    FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    if (S_ISREG(st.st_mode)) FUZZ_CHECK((st.st_mode & 07777) == 0600 || (st.st_mode & 07777) == 0700);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = qv::ZipArchive::openMemory(std::string(qv::fuzz::bytes(data, size)));
  if (!a) return 0;
  readEntries(*a);
  unpack(*a);
  return 0;
}
