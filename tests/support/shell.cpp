/*
 * Runs command lines through popen, collecting output and exit code, and quotes words for them.
 */
#include "support/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace qv::testing {

std::string quote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so the word closes, adds \' and reopens: it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ShellRun runShell(const std::string& cmd, bool withStderr) {
  ShellRun r;
  FILE* p = popen((cmd + (withStderr ? " 2>&1" : "")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace qv::testing
