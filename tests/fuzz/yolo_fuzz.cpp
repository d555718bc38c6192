// Label and tag files of a dataset users bring: what reads is written back and reads the
// same, every box's class is an index, and no line over the limit passes.
#include <cmath>

#include "fuzz/fuzz.h"
#include "workspace/yolo/yolo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::bytes(data, size);

  auto labels = qv::parseYoloLabels(in);
  const size_t lines = static_cast<size_t>(std::count(in.begin(), in.end(), '\n')) + 1;
  FUZZ_CHECK(labels.labels.size() <= lines);
  for (const auto& l : labels.labels) {
    FUZZ_CHECK(l.pos >= 0);
    FUZZ_CHECK(std::isfinite(l.x) && std::isfinite(l.y) && std::isfinite(l.w) && std::isfinite(l.h));
  }
  if (!labels.error) {
    // No line of an accepted file is longer than the limit.
    size_t start = 0;
    while (start <= in.size()) {
      size_t end = in.find('\n', start);
      if (end == std::string_view::npos) end = in.size();
      FUZZ_CHECK(end - start <= qv::yoloLabelLineLimit + 1);
      start = end + 1;
    }
  }
  const std::string encoded = qv::encodeYoloLabels(labels.labels);
  auto again = qv::parseYoloLabels(encoded);
  FUZZ_CHECK(!again.error);
  FUZZ_CHECK(again.labels.size() == labels.labels.size());
  FUZZ_CHECK(qv::encodeYoloLabels(again.labels) == encoded);

  // A tag file as written reads back as it was written (names that are not UTF-8 are
  // written with replacement characters, so the first reading may differ).
  const std::string tags = qv::encodeYoloTags(qv::parseYoloTags(in));
  FUZZ_CHECK(qv::encodeYoloTags(qv::parseYoloTags(tags)) == tags);
  return 0;
}
