#pragma once
// A disk that fills up, without touching the machine's own: a child process gets a mount
// namespace of its own with a small tmpfs over a folder, runs the test's body there and hands
// back what the body reports. The body runs in a forked child: it must not need the parent's
// other threads, and its own assertions do not reach the test (it reports, the test checks).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace qv::testing {

struct SmallDiskRun {
  bool mounted = false;  // false: this system lets no process make the mount (skip)
  bool finished = false;  // the body returned and its report arrived whole
  std::string report;    // what the body returned
  std::string why;       // when not mounted or not finished
};

// folder must exist; inside the child it is an empty file system of bytes bytes.
SmallDiskRun onSmallDisk(const std::filesystem::path& folder, std::size_t bytes,
                         const std::function<std::string()>& body);

}  // namespace qv::testing
