/*
 * Finds embedded files by path in a table whose entries give an offset and size within one shared
 * blob; the views returned point into that blob, uncopied.
 */
#include "base/resources.h"

#include <algorithm>

namespace qv::resources {

std::optional<std::string_view> find(std::string_view path) {
  const detail::Entry* begin = detail::entries;
  const detail::Entry* end = detail::entries + detail::entryCount;
  // The binary search relies on entries being sorted by path in byte order. It stops at the first
  // path not below the wanted one, hence the equality check after it.
  auto it = std::lower_bound(begin, end, path, [](const detail::Entry& e, std::string_view p) {
    return std::string_view(e.path) < p;
  });
  if (it == end || std::string_view(it->path) != path) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(detail::blob()) + it->offset, it->size);
}

std::vector<std::string> list(std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < detail::entryCount; ++i) {
    std::string_view p(detail::entries[i].path);
    if (!p.empty() && p.substr(0, prefix.size()) == prefix) out.emplace_back(p);
  }
  return out;
}

}  // namespace qv::resources
