/*
 * Runs an operation in forked children, steered through environment variables that make it log its
 * steps or die at one. The parent sees only the wait status and what is on disk; changes the child
 * makes in memory are lost to it, so checks must look at files.
 */
#include "support/crash_steps.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "common/crash_point.h"
#include "support/temp_dir.h"

namespace qv::testing {

namespace {

// The child's end as waitpid reports it; the child gives up after a minute of its own.
int runChild(const std::function<void()>& operation, const std::function<void()>& inChild) {
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    // The variables are changed in the child alone, so the test program's own environment stays as
    // it was. A stuck operation ends by SIGALRM, which crashAt tells apart from the expected
    // SIGKILL.
    inChild();
    operation();
    ::_exit(0);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::vector<std::string> crashSteps(const std::function<void()>& operation) {
  TempDir dir;
  const std::string log = (dir / "steps").string();
  int status = runChild(operation, [&] {
    ::unsetenv(crashAtVariable);
    ::setenv(crashLogVariable, log.c_str(), 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the whole run ended with status " << status;
  std::vector<std::string> steps;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) steps.push_back(line);
  return steps;
}

bool crashAt(const std::string& step, const std::function<void()>& operation) {
  int status = runChild(operation, [&] {
    ::unsetenv(crashLogVariable);
    ::setenv(crashAtVariable, step.c_str(), 1);
  });
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> crashAtEveryStep(const std::function<void()>& prepare,
                                          const std::function<void()>& operation,
                                          const std::function<void(const std::string& step)>& check) {
  prepare();
  auto steps = crashSteps(operation);
  for (const auto& step : steps) {
    // The previous run left finished or half-done state behind. For steps a and b the order is
    // prepare, whole run, prepare, die at a, check a, prepare, die at b, check b.
    prepare();
    EXPECT_TRUE(crashAt(step, operation)) << "the operation did not die at " << step;
    check(step);
  }
  return steps;
}

}  // namespace qv::testing
