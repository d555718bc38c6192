/*
 * Keeps a table of open streams and one condition variable on which their writers sleep. Each
 * change of the log raises a counter, and wait compares it with the count its caller last saw, so
 * a change that falls between two waits is still noticed. An ended stream is only marked; it stays
 * in the table until close takes it out.
 */
#include "workspace/run_log_streams.h"

#include <sys/socket.h>

#include <algorithm>

#include "base/web_server.h"

namespace qv {

void androidLogStreams::wake() {
  {
    // Counted under the lock: otherwise a writer that had just compared the counts could fall
    // asleep and miss this change.
    std::lock_guard lock(mu_);
    ++changes_;
  }
  cv_.notify_all();
}

void androidLogStreams::endAll() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A shut-down socket wakes a reader blocked on it and fails a blocked send. The
    // descriptor stays open until its stream leaves the table, so it cannot have been reused.
    for (auto& s : open_) {
      s->ended = true;
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
  }
  cv_.notify_all();
}

size_t androidLogStreams::count() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::shared_ptr<androidLogStreams::stream> androidLogStreams::open(const std::shared_ptr<web::WebSocketSession>& session) {
  auto s = std::make_shared<stream>();
  s->session = session;
  s->fd = session->socket().impl()->sockfd();
  {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    // Ended streams still in the table take no place. With 16 live ones the loop ends the first,
    // the oldest since push_back keeps the order of opening, and 15 are left before this one
    // joins.
    size_t live = 0;
    for (const auto& o : open_) live += o->ended ? 0 : 1;
    for (auto& o : open_) {
      if (live < androidLogStreamLimit) break;
      if (o->ended) continue;
      o->ended = true;
      if (o->fd >= 0) ::shutdown(o->fd, SHUT_RDWR);
      --live;
    }
    open_.push_back(s);
  }
  cv_.notify_all();
  return s;
}

void androidLogStreams::end(stream& s) {
  {
    std::lock_guard lock(mu_);
    s.ended = true;
  }
  cv_.notify_all();
}

bool androidLogStreams::wait(stream& s, std::uint64_t& seen, std::chrono::milliseconds tick) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, tick, [&] { return s.ended || changes_ != seen; });
  seen = changes_;
  return !s.ended;
}

std::uint64_t androidLogStreams::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void androidLogStreams::close(const std::shared_ptr<stream>& s) {
  std::lock_guard lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), s), open_.end());
}

}  // namespace qv
