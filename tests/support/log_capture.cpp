/*
 * Points the process-wide log at a file in a temporary folder and puts the earlier target back on
 * destruction.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"

namespace qv::testing {

LogCapture::LogCapture() : path_(dir_ / "log.txt") {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  previous_ = qv::log::target();
  qv::log::setTarget(fd_);
}

LogCapture::~LogCapture() {
  // Restored before the close, so the log does not keep a closed descriptor as its target.
  qv::log::setTarget(previous_);
  ::close(fd_);
}

std::string LogCapture::text() const { return readFile(path_); }

size_t LogCapture::count(const std::string& needle) const {
  std::string t = text();
  size_t n = 0;
  // Stepping by one finds overlaps: "aa" stands three times in "aaaa".
  for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qv::testing
