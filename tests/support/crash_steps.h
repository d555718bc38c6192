#pragma once
// Kills a durable operation at each of its named steps (desktop/common/crash_point.h) in a child
// process, so a test can look after every step at what the next start or access finds. The
// operation runs in a forked child: it must not need the parent's other threads.
#include <functional>
#include <string>
#include <vector>

namespace qv::testing {

// The steps the operation passes, in order, from one whole run in a child process.
std::vector<std::string> crashSteps(const std::function<void()>& operation);

// Runs the operation in a child process that stops dead at step; true when it died there
// (false when it ended or died some other way).
bool crashAt(const std::string& step, const std::function<void()>& operation);

// The steps of the operation; then for each: prepare(), the operation killed at the step,
// check(step). The steps are returned for the caller to hold against the ones it expects.
std::vector<std::string> crashAtEveryStep(const std::function<void()>& prepare,
                                          const std::function<void()>& operation,
                                          const std::function<void(const std::string& step)>& check);

}  // namespace qv::testing
