#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace qv {

Error systemError(const std::string& what, int code) {
  char buf[256];
  // A full disk is the user's to fix: said in the page's language, with what was being written.
  if (code == ENOSPC || code == EDQUOT) return Error("磁盘空间不足: " + what);
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(what + ": " + text, code == ENOENT ? ErrorKind::notFound : ErrorKind::generic);
}

Error systemError(const std::string& what) { return systemError(what, errno); }

}  // namespace qv
