/*
 * Starts a program, waits until its first output line shows that it reached the wanted step, and
 * later ends it with SIGKILL. The caller owns the returned process and passes it to killHard().
 */
#include "support/stopped_child.h"

#include <signal.h>

#include "base/context.h"
#include "support/standin_process.h"

namespace qv::testing {

qv::Result<StoppedChild> startUntilFirstLine(const std::string& program, const std::vector<std::string>& args,
                                             const std::optional<qv::EnvList>& env,
                                             std::chrono::milliseconds bound) {
  qv::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  o.stdIn = qv::Redirect::pipe();
  o.stdOut = qv::Redirect::pipe();
  auto child = qv::Process::start(o);
  if (!child) return qv::fail(child.error());
  auto line = firstLine(*child, bound);
  if (!line) {
    // Without a line the caller gets no process to end, so the tree is ended here.
    child->terminateTree();
    return qv::fail(program + " printed nothing within the bound");
  }
  return StoppedChild{*std::move(child), *line};
}

bool killHard(qv::Process& child, std::chrono::milliseconds bound) {
  (void)child.signal(SIGKILL);
  auto status = child.wait(qv::Context::withTimeout(qv::Context::background(), bound));
  // False as well when the child had already exited by itself or the wait ran out, so true proves
  // the kill ended it.
  return status && status->signal == SIGKILL;
}

}  // namespace qv::testing
