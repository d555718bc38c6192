#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::Context;
using qv::Ctx;

// One thread fires every deadline and is woken only for one earlier than those it waits for:
// whatever order the deadlines come in, each short one fires and a far one does not.
TEST(ContextDeadlines, EveryDeadlineFiresWhateverOrderTheyAreAddedIn) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> timeouts;  // in the order they are made
  };
  const std::chrono::milliseconds far = std::chrono::hours(1);
  const Case cases[] = {
      {"a short one after a far one", {far, 30ms}},
      {"a later one after a short one", {20ms, 60ms}},
      {"an earlier one between two", {80ms, 20ms, 50ms}},
  };
  // The thread is started by the first deadline and is running before the cases begin.
  ASSERT_TRUE(Context::withTimeout(Context::background(), 1ms)->waitFor(30s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ctx> contexts;
    for (auto t : c.timeouts) {
      contexts.push_back(Context::withTimeout(Context::background(), t));
      // Lets the thread settle into its wait, so that a missing wakeup shows (the order in
      // which the deadlines fire does not depend on it).
      std::this_thread::sleep_for(20ms);
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (c.timeouts[i] == far) continue;
      ASSERT_TRUE(contexts[i]->waitFor(30s)) << "deadline " << c.timeouts[i].count() << " ms never fired";
      ASSERT_TRUE(contexts[i]->err());
      EXPECT_TRUE(contexts[i]->err()->is(qv::ErrorKind::deadlineExceeded)) << contexts[i]->err()->message();
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (c.timeouts[i] != far) continue;
      EXPECT_FALSE(contexts[i]->done());
    }
  }
}

}  // namespace
