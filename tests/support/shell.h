#pragma once
// Shell commands for tests that drive scripts and interpreters as a user would.
#include <string>

namespace qv::testing {

// The text as one single-quoted word for /bin/sh.
std::string quote(const std::string& s);

struct ShellRun {
  int status = -1;  // exit code, or -1 when the shell did not start or exit normally
  std::string out;  // standard output, with standard error unless told otherwise
};

// Runs cmd through /bin/sh and waits for it. withStderr=false leaves standard error on the
// test's own, for output that must parse.
ShellRun runShell(const std::string& cmd, bool withStderr = true);

}  // namespace qv::testing
