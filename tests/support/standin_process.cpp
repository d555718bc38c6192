/*
 * Starts a Python script with its input and output piped, fetches its first output line and ends
 * it by closing its input. The functions share nothing but the Process that the caller holds
 * between them.
 */
#include "support/standin_process.h"

#include <poll.h>

#include "base/context.h"
#include "support/program.h"

namespace qv::testing {

qv::Result<qv::Process> startStandIn(const std::string& script, const std::vector<std::string>& args,
                                     const std::string& errorLog) {
  qv::SpawnOptions o;
  o.program = debianPython();
  o.args = {std::string(QV_SOURCE_DIR) + "/testing/" + script};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdIn = qv::Redirect::pipe();
  o.stdOut = qv::Redirect::pipe();
  if (!errorLog.empty()) o.stdErr = qv::Redirect::file(errorLog);
  return qv::Process::start(o);
}

std::optional<std::string> firstLine(qv::Process& standIn, std::chrono::milliseconds bound) {
  pollfd pfd{standIn.stdoutFd(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
  qv::LineReader r(standIn.stdoutFd());
  return r.next();
}

void stopStandIn(qv::Process& standIn, std::chrono::seconds bound) {
  // Makes this a no-op for a process that never started, so a destructor can call it
  // unconditionally.
  if (!standIn.valid()) return;
  // Closing comes first so that the script can end by itself; its tree is killed only when the
  // bound runs out.
  standIn.closeStdin();
  (void)standIn.wait(qv::Context::withTimeout(qv::Context::background(), bound), qv::OnContextEnd::killTree);
}

}  // namespace qv::testing
