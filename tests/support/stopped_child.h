#pragma once
// A child stopped at one step of its work and killed there with SIGKILL, the way a crash or
// a power cut ends a program: no destructor, no clean-up of its own.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace qv::testing {

struct StoppedChild {
  qv::Process process;
  std::string line;  // the first line it printed: where it stopped
};

// Starts program (environment whole when given, stdin a pipe it may wait on) and waits up to
// bound for its first line of output.
qv::Result<StoppedChild> startUntilFirstLine(const std::string& program, const std::vector<std::string>& args,
                                             const std::optional<qv::EnvList>& env = std::nullopt,
                                             std::chrono::milliseconds bound = std::chrono::seconds(60));

// SIGKILL, then waits for its end (at most bound); whether it ended by that signal.
bool killHard(qv::Process& child, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace qv::testing
