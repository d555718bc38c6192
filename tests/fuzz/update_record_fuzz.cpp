// The update record the store's answer carries: a record that reads gives a verdict, and an
// installer address is always https with a host.
#include <Poco/String.h>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "shell/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = qv::json::parse(qv::fuzz::bytes(data, size));
  if (!v) return 0;
  auto record = qv::readUpdateRecord(*v);
  if (!record) return 0;
  if (auto info = qv::updateStatus("2033", *record)) {
    FUZZ_CHECK(info->versionCode == record->v);
    FUZZ_CHECK(!info->version.empty());
  }
  if (auto url = qv::updateDownloadURL(*record)) {
    // As the downloader will read it, not as the record's own check did.
    FUZZ_CHECK(Poco::icompare(url->substr(0, 8), "https://") == 0);
    const std::string rest = url->substr(8);
    FUZZ_CHECK(!rest.empty() && rest.find_first_of("/?#") != 0);
  }
  FUZZ_CHECK(qv::fuzz::lexicallyInside(qv::fuzz::scratch(), qv::updateInstallerPath(qv::fuzz::scratch().string(), record->v)));
  return 0;
}
