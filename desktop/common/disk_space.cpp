#include "common/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace qv {

Result<DiskSpace> diskSpace(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return fail(systemError("statvfs: path contains a NUL character", EINVAL));
  std::string p(path);
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return fail(systemError("statvfs " + p));
  DiskSpace out;
  out.totalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bavail, not f_bfree: blocks reserved for root are not the caller's to use.
  out.freeBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return out;
}

}  // namespace qv
