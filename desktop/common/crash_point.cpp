/*
 * Logs a step before checking whether to die there, so the fatal step is still the log's last line
 * from this process.
 */
#include "common/crash_point.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv {

void crashPoint(std::string_view step) {
  if (const char* log = std::getenv(crashLogVariable); log && *log) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string line(step);
      line += '\n';
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  // SIGKILL cannot be caught: no destructor or exit handler runs.
  if (const char* at = std::getenv(crashAtVariable); at && step == at) ::kill(::getpid(), SIGKILL);
}

}  // namespace qv
