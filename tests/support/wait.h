#pragma once
// Waiting on a condition with a bound, never sleep-and-hope.
#include <chrono>
#include <functional>

namespace qv::testing {

// Checks cond every 20 ms until it holds, at most for limit.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace qv::testing
