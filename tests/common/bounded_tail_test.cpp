/*
 * Checks that a size-limited writer keeps just the newest bytes, whether they come from one thread
 * or several at once.
 */
#include "common/bounded_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(BoundedTailWriter, KeepsTheLastBytesOfEveryWriteSequence) {
  struct Case {
    std::vector<std::string> writes;
    std::string kept;
  };
  // With the limit of 4, "abc" then "defghij" leaves "ghij": a write longer than the limit
  // displaces everything held before.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"abc"}, "abc"},
      {{"abcd"}, "abcd"},
      {{"abcdef"}, "cdef"},
      {{"ab", "cd", "ef"}, "cdef"},
      {{"abc", "defghij"}, "ghij"},
      {{"abcd", ""}, "abcd"},
  };
  for (const auto& c : cases) {
    BoundedTailWriter w(4);
    // The full input size is expected back even when bytes are dropped.
    for (const auto& s : c.writes) EXPECT_EQ(w.write(s), s.size());
    EXPECT_EQ(w.str(), c.kept);
  }
}

TEST(BoundedTailWriter, ConcurrentWritersLeaveWholeWrites) {
  BoundedTailWriter w(1000);
  std::vector<std::thread> threads;
  for (char c : std::string("xyz")) {
    threads.emplace_back([&w, c] {
      for (int i = 0; i < 2000; ++i) w.write(std::string(10, c));
    });
  }
  // Joining first lets every write finish before the tail is read.
  for (auto& t : threads) t.join();
  const std::string kept = w.str();
  // The threads write 60000 bytes in total, so the tail must be full.
  ASSERT_EQ(kept.size(), 1000u);
  // Writes of 10 never split under the lock, and 1000 is a multiple of 10.
  for (size_t i = 0; i < kept.size(); i += 10) EXPECT_EQ(kept.substr(i, 10), std::string(10, kept[i]));
}

}  // namespace
}  // namespace qv
