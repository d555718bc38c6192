// Form bodies from a browser or any client: URL-encoded pairs, a URL's query, and multipart
// bodies (the first input line is the content type, the rest the body). A multipart form
// keeps its bounds and leaves nothing in its spool folder.
#include <algorithm>
#include <sstream>

#include "fuzz/fuzz.h"
#include "workspace/android/form.h"

namespace {

constexpr std::uint64_t bodyLimit = 1 << 20;
constexpr std::uint64_t memoryLimit = 16 << 10;

void urlEncoded(std::string_view text) {
  const size_t pairsAtMost = static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  auto query = qv::parseURLQuery(text);
  FUZZ_CHECK(query.size() <= pairsAtMost);
  for (const auto& [name, value] : query) FUZZ_CHECK(name.size() + value.size() <= text.size());
  // Where the whole text decodes, the query reading gives the same pairs.
  if (auto form = qv::parseURLEncoded(text)) FUZZ_CHECK(*form == query);
}

void multipart(std::string_view in) {
  auto [type, body] = qv::fuzz::firstLine(in);
  const auto spool = qv::fuzz::freshFolder("spool");
  {
    std::istringstream stream{std::string(body)};
    auto form = qv::parseMultipartForm(stream, type, bodyLimit, spool.string(), memoryLimit);
    if (form) {
      std::uint64_t total = 0;
      for (const auto& [name, value] : form->bodyFields) total += name.size() + value.size();
      for (const auto& f : form->fileParts) {
        FUZZ_CHECK(f.size() >= 0);
        total += static_cast<std::uint64_t>(f.size());
        auto content = f.read(bodyLimit);
        FUZZ_CHECK(content && content->size() == static_cast<size_t>(f.size()));
        FUZZ_CHECK(f.size() == 0 || !f.read(static_cast<std::uint64_t>(f.size()) - 1));
      }
      FUZZ_CHECK(total <= body.size());
      for (const auto& [name, value] : form->bodyFields) FUZZ_CHECK(form->hasBodyValue(name));
    }
    // Spooled parts have no name in the folder, ever.
    FUZZ_CHECK(qv::fuzz::treeOf(spool).empty());
  }
  FUZZ_CHECK(qv::fuzz::treeOf(spool).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::bytes(data, size);
  if (in.empty()) return 0;
  // The first byte picks the reader, so one corpus feeds both.
  if (in[0] & 1) multipart(in.substr(1));
  else urlEncoded(in.substr(1));
  return 0;
}
