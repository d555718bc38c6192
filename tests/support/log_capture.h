#pragma once
// The process-wide log sent to a file for one test's duration.
#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qv::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // the earlier target again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction.
  std::string text() const;
  // How often needle stands in the text (overlapping places count).
  size_t count(const std::string& needle) const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  int previous_ = 2;
};

}  // namespace qv::testing
