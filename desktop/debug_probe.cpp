// The two checks before a debugging run: debugpy importable, the debug port free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/strings.h"
#include "developer.h"
#include "project_dependencies.h"

namespace qv {

Status checkPythonDebugpy(const std::string& python, const std::string& folder, const EnvList& environ) {
  SpawnOptions o;
  o.program = python;
  o.args = {"-c", "import debugpy"};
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
  if (port <= 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return fail(taken);
  }
  if (::close(fd) != 0) return fail(systemError("close"));
  return ok();
}

}  // namespace qv
