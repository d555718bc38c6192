#pragma once
// Progress events at a pace a page can follow: a large download or a chatty installer
// reports thousands of times a second, and every report queued ahead of an answer delays
// it (a cancel included).
#include <chrono>
#include <mutex>
#include <string>

namespace qv {

inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Lets a report through when the interval has passed since the last one that went through,
// when its key differs from that one's (a new stage), or when it is final. Safe to share
// between threads.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::chrono::milliseconds interval = kProgressInterval) : interval_(interval) {}

  bool pass(bool final = false, const std::string& key = {}) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (!final && sent_ && key == key_ && now - last_ < interval_) return false;
    sent_ = true;
    last_ = now;
    key_ = key;
    return true;
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_;
  std::string key_;
};

}  // namespace qv
