#pragma once
// Files embedded into the program at build time: desktop/resources/** as "resources/...",
// desktop/frontend/dist/** as "frontend/dist/...".
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::resources {

namespace detail {
struct Entry {
  const char* path;
  std::size_t offset;
  std::size_t size;
};
extern const Entry entries[];
extern const std::size_t entryCount;
const unsigned char* blob();
}  // namespace detail

// The bytes of one embedded file, or nothing when no file has that path.
std::optional<std::string_view> find(std::string_view path);

// Every embedded path that begins with prefix, in sorted order.
std::vector<std::string> list(std::string_view prefix);

}  // namespace qv::resources
