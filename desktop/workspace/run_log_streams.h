#pragma once
// The open run-log streams of one service: the core wakes them when its log changes and ends
// them when it closes; the run-log route (workspace/android/log.h) opens and serves them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

namespace web {
class WebSocketSession;
}  // namespace web

// Streams open at once; a new one beyond them ends the one open longest. A page keeps one per
// editor tab, and each holds a connection among the token holders' places (64) and two
// threads: 16 leave most of those places to the page's requests, language servers and
// debugger relays, however many streams a client opens.
inline constexpr size_t androidLogStreamLimit = 16;

// The open streams of one service and the signal their writers wait on: appendLog wakes
// them, so a new line goes out without waiting for the next tick.
class androidLogStreams {
 public:
  struct stream {
    std::shared_ptr<web::WebSocketSession> session;
    int fd = -1;
    bool ended = false;  // under the table's lock
  };

  // The run log changed.
  void wake();
  // Ends every open stream (their sockets are shut down, silent ones too) and refuses
  // those that open later.
  void endAll();
  // Streams open now.
  size_t count() const;

  // A new stream over the session, or nullptr after endAll; beyond androidLogStreamLimit
  // the stream open longest is ended.
  std::shared_ptr<stream> open(const std::shared_ptr<web::WebSocketSession>& session);
  // The stream's reader is done: its writer stops.
  void end(stream& s);
  // Waits until the log changed since seen, the stream ended or tick passed; seen becomes
  // the change count of now. False once the stream has ended.
  bool wait(stream& s, std::uint64_t& seen, std::chrono::milliseconds tick);
  // The change count now.
  std::uint64_t changes() const;
  // Forgets the stream; after this its socket may be closed.
  void close(const std::shared_ptr<stream>& s);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t changes_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<stream>> open_;
};

}  // namespace qv
