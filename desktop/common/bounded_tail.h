#pragma once
// An output sink that keeps only the end of a stream: a child's chatter can be unbounded, but
// only its last lines explain a failure.
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

class BoundedTailWriter {
 public:
  explicit BoundedTailWriter(std::size_t limit) : limit_(limit) {}

  // Always takes every byte; the output thread and a reader may call concurrently.
  std::size_t write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (bytes.size() >= limit_) {
      data_.assign(bytes.substr(bytes.size() - limit_));
    } else {
      data_.append(bytes);
      if (data_.size() > limit_) data_.erase(0, data_.size() - limit_);
    }
    return bytes.size();
  }

  std::string str() const {
    std::lock_guard lock(mu_);
    return data_;
  }

  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string data_;
};

// One pipe of a child and the tail its output goes to.
struct tailPipe {
  int fd;
  BoundedTailWriter& tail;
};

// Reads every pipe into its tail until all have ended or stop (an eventfd; -1: none) is
// raised. A negative descriptor counts as ended.
void drainIntoTails(std::initializer_list<tailPipe> pipes, int stop = -1);

}  // namespace qv
