#pragma once
// JSON texts a hostile or broken peer sends, for the routes that read outside JSON.
#include <cstddef>
#include <string>

namespace qv::testing {

// depth lists, each holding the next: "[[[]]]" for 3. A few hundred kilobytes of it overflow
// any reader that walks a value recursively.
inline std::string nestedLists(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace qv::testing
