#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace qv {

Error systemError(const std::string& what, int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(what + ": " + text, code == ENOENT ? ErrorKind::notFound : ErrorKind::generic);
}

Error systemError(const std::string& what) { return systemError(what, errno); }

}  // namespace qv
