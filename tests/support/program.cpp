/*
 * Runs one program to its end under a time limit and folds its outcome into a status number and a
 * text.
 */
#include "support/program.h"

#include <filesystem>

#include "base/context.h"
#include "base/process.h"

namespace qv::testing {

ShellRun runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<EnvList>& env, const std::string& dir,
                    std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.env = env;
  o.dir = dir;
  o.stdErr = Redirect::toStdout();
  auto r = run(Context::withTimeout(Context::background(), limit), o);
  if (!r) return {-1, r.error().message()};
  // Exit code 3 stays 3; an unsuccessful end without a positive code becomes -1, with the output
  // collected.
  return {r->status.success() ? 0 : (r->status.code > 0 ? r->status.code : -1), r->out};
}

std::string debianPython() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace qv::testing
