#pragma once
// Files the exports write into the base folder's "exports" folder: the folder, a file name
// safe on every system the file may travel to, and a free name beside taken ones.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

// A finished export: the written file, its size and how it was made.
struct appExportResult {
  std::string path;
  std::int64_t size = 0;
  std::string mode;
  nlohmann::ordered_json toJSON() const;
};

// <base>/exports, created (0755) when missing.
Result<std::string> exportOutputDirectory(const std::string& base);
// The name without the characters other systems forbid in file names; never empty.
std::string safeExportFilename(std::string_view name);
// The path itself when nothing exists there, else the first free "<stem>-N<extension>".
std::string uniqueOutputPath(const std::string& path);

}  // namespace qv
