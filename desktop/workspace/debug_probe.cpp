// The two checks before a debugging run: debugpy importable, the debug port free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"

namespace qv {

// Runs the interpreter on a single import and judges by its exit status. Its stderr is joined to
// stdout, so a failed import's traceback ends up in the error text; when the run itself fails,
// that error's message is used.
Status checkPythonDebugpy(const std::string& python, const std::string& folder, const EnvList& environ) {
  SpawnOptions o;
  o.program = python;
  o.args = {"-c", "import debugpy"};
  // A blank folder means the interpreter's own directory: "/opt/py/bin/python3" gives
  // "/opt/py/bin".
  o.dir = trimSpace(folder).empty() ? std::filesystem::path(python).parent_path().string() : folder;
  // An isolated debugger folder comes first on the import path.
  o.env = pythonToolEnv(environ, "", {folder});
  o.stdErr = Redirect::toStdout();
  auto r = run(Context::withTimeout(Context::background(), dependencyProgramLimit), std::move(o), 64 * 1024);
  if (r && r->status.success()) return ok();
  std::string out = r ? std::string(trimSpace(toValidUTF8(r->out))) : r.error().message();
  if (out.empty()) return fail("Python 调试组件 debugpy 不可用");
  return fail("Python 调试组件 debugpy 不可用: " + out);
}

// Binds and listens for real, then closes again. The answer holds for the moment of the call; the
// port is not reserved.
Status canListenDebugPort(int port) {
  const std::string taken =
      "调试端口 " + std::to_string(port) + " 已被占用，请关闭占用该端口的程序后重试";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError("socket"));
  // The debugger sets the same option, so a port in TIME_WAIT counts as free.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The range is tested before the bind because the 16-bit cast above would turn 65537 into port
  // 1, and port 0 would make the system pick any free port.
  if (port <= 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return fail(taken);
  }
  if (::close(fd) != 0) return fail(systemError("close"));
  return ok();
}

namespace {

// The NUL-separated entries of a /proc file (environ, cmdline); empty when unreadable.
std::vector<std::string> procEntries(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // A NUL at the end adds no empty entry, but two in a row do: a, NUL, NUL, b, NUL gives "a", ""
  // and "b".
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    out.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return out;
}

bool runsAdapter(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(), [](std::string_view a) {
    return a == "debugpy.adapter" || a.ends_with("debugpy/adapter") || a.ends_with("debugpy/adapter/");
  });
}

}  // namespace

std::string debugMarkEntry(const std::string& mark) { return "QUORVIX_DEBUG_RUN=" + mark; }

// A caller with nothing left over passes an empty mark, and the early return spares the walk
// through /proc.
void endDebugAdapters(const std::string& mark) {
  if (mark.empty()) return;
  const std::string entry = debugMarkEntry(mark);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    auto env = procEntries(e.path() / "environ");
    // Child processes inherit the environment, so the mark alone can match other programs of the
    // run; the command line narrows it to the adapter.
    if (std::find(env.begin(), env.end(), entry) == env.end() || !runsAdapter(procEntries(e.path() / "cmdline")))
      continue;
    terminateProcessTree(static_cast<pid_t>(std::stol(name)));
  }
}

}  // namespace qv
