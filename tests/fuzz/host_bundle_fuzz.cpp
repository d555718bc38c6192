// An exported program's file as a user may be handed it: the trailer names a payload inside
// the file, host.json reads back as written, and the first start's unpacking stays in its
// folder of the user's data.
#include <fstream>

#include "fuzz/fuzz.h"
#include "workspace/host_bundle.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::bytes(data, size);

  if (auto m = qv::hostManifest::decode(in)) {
    auto again = qv::hostManifest::decode(m->encode());
    FUZZ_CHECK(again && again->encode() == m->encode());
  }

  const fs::path box = qv::fuzz::freshFolder("bundle");
  const fs::path program = box / "program";
  std::ofstream(program, std::ios::binary).write(in.data(), static_cast<std::streamsize>(in.size()));
  auto b = qv::readEmbeddedBundle(program.string());
  if (b && b->present) {
    FUZZ_CHECK(b->length > 0);
    FUZZ_CHECK(b->offset + b->length + qv::hostTrailerSize == size);
  }

  const fs::path appData = box / "appdata";
  fs::create_directories(appData);
  ::setenv("LOCALAPPDATA", appData.c_str(), 1);
  (void)qv::prepareEmbeddedHost(program.string());
  for (const auto& name : qv::fuzz::treeOf(box))
    FUZZ_CHECK(name == "program" || name == "appdata" || name == "appdata/QuorvixApps" ||
               name.rfind("appdata/QuorvixApps/", 0) == 0);
  return 0;
}
