/*
 * Copies several pipes into their bounded tails from one thread, so a child that fills one pipe is
 * not blocked while another is being read.
 */
#include "common/bounded_tail.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv {

void drainIntoTails(std::initializer_list<tailPipe> pipes, int stop) {
  std::vector<pollfd> fds;
  std::vector<BoundedTailWriter*> tails;
  for (const auto& p : pipes) {
    fds.push_back({p.fd, POLLIN, 0});
    tails.push_back(&p.tail);
  }
  fds.push_back({stop, POLLIN, 0});  // poll skips a negative one
  const size_t n = tails.size();
  auto open = [&] {
    for (size_t i = 0; i < n; ++i)
      if (fds[i].fd >= 0) return true;
    return false;
  };
  char buf[65536];
  while (open()) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno == EINTR) continue;
    // A raised stop wins over pending output: whatever is still in the pipes stays unread.
    if (r < 0 || (fds[n].revents & POLLIN)) return;
    for (size_t i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // The negative value makes poll skip the entry and open() count it as ended; the
        // descriptor itself stays open for its owner.
        fds[i].fd = -1;
        continue;
      }
      tails[i]->write(std::string_view(buf, static_cast<size_t>(got)));
    }
  }
}

}  // namespace qv
