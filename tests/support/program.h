#pragma once
// Running one program from a test, without a shell between: arguments go as they are, and
// the environment can be given whole.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/python_child.h"
#include "support/shell.h"

namespace qv::testing {

// Runs program and waits at most limit; standard error goes with standard output. The status
// is 0 on success, else the exit code, or -1 when the program did not start, was killed by a
// signal or ran out of time (out then says why when it did not start).
ShellRun runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<EnvList>& env = std::nullopt, const std::string& dir = {},
                    std::chrono::milliseconds limit = std::chrono::minutes(3));

// Debian's python3 when there is one: a pyenv shim first on PATH costs a second a start.
std::string debianPython();

}  // namespace qv::testing
