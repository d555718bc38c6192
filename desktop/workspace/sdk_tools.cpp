/*
 * Starts one of three SDK tools as a Python process of its own and waits a short while to see
 * whether it stays up. Project and interpreter are resolved first, then the environment, and the
 * end of the shared log is noted before the start, so a tool that dies early can be reported with
 * what the log gained since. A detached thread waits for the process in either case. The caller
 * gets the pid if the tool outlives the wait and an error if it exits sooner, even with success.
 */
#include "workspace/sdk_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/files.h"
#include "base/local_time.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtimes/python_tools.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr const char* toolModule = "quorvix.windows.tools";
constexpr const char* sdkMarker = "quorvix/windows/ui/web_window.py";
constexpr const char* diedAtOnce = "SDK 工具启动后立即退出";
// What a failed start reads of the log at most: its tail is all it reports.
constexpr off_t tailWindow = 1 << 20;

bool knownTool(const std::string& tool) { return tool == "windows" || tool == "inspector" || tool == "colors"; }

bool regularFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the log holds from offset on (its last window at most).
std::string logSince(const std::string& path, off_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > offset) {
    // A start at 100 in a log now 3000000 bytes long is read from 1951424, one window before the
    // end; a shorter growth is read from offset itself.
    off_t from = std::max(offset, st.st_size - tailWindow);
    out.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, out.data(), out.size(), from);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string utf8Tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The cut may fall inside a character: the last 3 bytes of "a中b" are two continuation bytes and
  // "b", so only "b" is returned. The result can thus be up to three bytes shorter than limit.
  text.remove_prefix(text.size() - limit);
  // Continuation bytes belong to a character that did not fit.
  size_t skip = 0;
  while (skip < text.size() && skip < 3 && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
  return std::string(text.substr(skip));
}

Result<json::Value> launchSDKTool(developerService& service, const std::string& project, const std::string& tool) {
  if (!knownTool(tool)) return fail("未知的 SDK 工具");
  if (trimSpace(project).empty()) return fail("未选择工程");
  if (auto probe = service.filePath(project, "__init__.py"); !probe) return fail(probe.error());
  auto folder = service.projectPath(project);
  if (!folder) return fail(folder.error());
  auto python = service.sdkToolPythonForProject(project);
  if (!python) return fail(python.error());

  SpawnOptions o;
  o.program = *python;
  o.args = {"-u", "-m", toolModule, tool};
  o.dir = fs::path(*python).parent_path().string();
  o.env = projectChildEnv(service.programEnviron(), service.sdkSource, *folder, project);
  if (!service.sdkSource.empty()) {
    if (!regularFile(fs::path(service.sdkSource) / sdkMarker))
      return fail("本地 SDK 源码目录不可用: " + service.sdkSource);
    // With -m Python looks for modules in its working folder too, so the tool can be found in the
    // local source tree.
    o.dir = service.sdkSource;
  }

  const fs::path logs = fs::path(service.root).parent_path() / "logs";
  if (auto made = makeDirs(logs, 0700); !made) return fail(made.error());
  const std::string logPath = (logs / "sdk_tools.log").string();
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(systemError("open " + logPath));
  // Taken before the header is written, so the header belongs to what a failed start reports.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  const std::string header = "\n[" + rfc3339Now() + "] tool=" + tool + " python=" + *python +
                             " sdk_source=" + service.sdkSource + "\n";
  if (auto wrote = writeAll(fd, header, logPath); !wrote) {
    ::close(fd);
    return fail(wrote.error());
  }

  o.stdOut = Redirect::fd(fd);
  o.stdErr = Redirect::toStdout();
  auto started = Process::start(o);
  if (!started) {
    ::close(fd);
    return failWrap("启动 SDK 工具失败", started.error());
  }
  // Shared with the waiting thread, which may outlive this call by as long as the tool runs.
  auto proc = std::make_shared<Process>(std::move(*started));
  const pid_t pid = proc->pid();

  // The waiter hands its result to a one-place slot, so it never waits for a reader.
  auto ended = std::make_shared<std::promise<Result<ExitStatus>>>();
  auto result = ended->get_future();
  std::thread([proc, fd, ended] {
    auto status = proc->wait(Context::background());
    ::close(fd);
    ended->set_value(std::move(status));
  }).detach();

  // Running out of time is the good case here: the tool is still up. The thread holds its own
  // references to the process and the promise, so returning leaves both intact.
  if (result.wait_for(service.options().sdkToolWait) != std::future_status::ready) {
    json::Value reply = json::Value::object();
    reply["started"] = true;
    reply["tool"] = tool;
    reply["pid"] = pid;
    return reply;
  }
  auto status = result.get();
  std::string text = utf8Tail(trimSpace(logSince(logPath, start < 0 ? 0 : start)), sdkToolTailLimit);
  if (!text.empty()) return fail(std::string(diedAtOnce) + ": " + text);
  // Reached when nothing could be read back from the log; the error of the wait or the exit status
  // then has to explain the failure.
  if (!status) return failWrap(diedAtOnce, status.error());
  if (!status->success()) return fail(std::string(diedAtOnce) + ": " + status->text());
  return fail(diedAtOnce);
}

}  // namespace qv
