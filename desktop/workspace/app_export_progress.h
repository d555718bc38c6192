#pragma once
// The record of one export job: the service keeps a table of them, the export fills them.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

// The progress record of one export job, as the status route returns it.
struct appExportProgress {
  std::string id;
  std::string stage;
  int percent = 0;
  std::string detail;
  bool done = false;
  std::string error;
  std::string path;
  std::uint64_t finished = 0;  // order of ending among the table's records; 0 while running
  nlohmann::ordered_json toJSON() const;
};

}  // namespace qv
