#pragma once
// Size of the volume holding a path, for the dataset status.
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace qv {

struct DiskSpace {
  std::uint64_t totalBytes = 0;  // the whole volume
  std::uint64_t freeBytes = 0;   // what the calling user may still write (quotas and reserve excluded)
};

// A path holding a NUL character fails before the system is asked; the system's error is
// returned as it comes.
Result<DiskSpace> diskSpace(std::string_view path);

}  // namespace qv
