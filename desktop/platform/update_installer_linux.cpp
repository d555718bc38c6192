// The update installer on Linux: an HTTPS ".run" address, a self-contained ELF64 x86-64
// program, started through pkexec by a helper of ours that outlives the studio.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/update_installer.h"

namespace fs = std::filesystem;

namespace qv::platform {

const char* const installerAddressRefused = "升级服务器未提供 HTTPS Linux 安装包";
const char* const installerNotExecutable = "下载内容不是有效的 Linux 可执行文件";

bool isInstallerFileName(std::string_view last) {
  constexpr std::string_view suffix = ".run";
  if (last.size() < suffix.size()) return false;
  auto tail = last.substr(last.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  return true;
}

std::string installerFileName(std::int64_t v) { return "QuorvixStudio-" + std::to_string(v) + "-installer.run"; }

namespace {

std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// off + count * size lies inside a file of fileSize bytes (no overflow).
bool tableInside(std::uint64_t off, std::uint64_t count, std::uint64_t size, std::uint64_t fileSize) {
  if (off > fileSize) return false;
  if (size != 0 && count > (fileSize - off) / size) return false;
  return true;
}

}  // namespace

Status checkInstallerFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("读取升级包失败"));
  std::array<unsigned char, 64> h{};
  if (st.st_size < static_cast<off_t>(h.size())) return fail(installerNotExecutable);
  ssize_t n = ::pread(fd, h.data(), h.size(), 0);
  if (n < 0) return fail(systemError("读取升级包失败"));
  if (n != static_cast<ssize_t>(h.size())) return fail(installerNotExecutable);
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  bool elf = h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
  bool ident = h[4] == 2 /* 64-bit */ && h[5] == 1 /* little-endian */ && h[6] == 1 /* current */;
  if (!elf || !ident) return fail(installerNotExecutable);
  auto type = le(&h[16], 2), machine = le(&h[18], 2), version = le(&h[20], 4);
  auto phoff = le(&h[32], 8), shoff = le(&h[40], 8);
  auto ehsize = le(&h[52], 2), phentsize = le(&h[54], 2), phnum = le(&h[56], 2);
  auto shentsize = le(&h[58], 2), shnum = le(&h[60], 2), shstrndx = le(&h[62], 2);
  bool executable = (type == 2 /* EXEC */ || type == 3 /* DYN */) && machine == 62 /* x86-64 */ && version == 1;
  bool programHeaders = ehsize == 64 && phentsize == 56 && phnum >= 1 && phoff >= 64 &&
                        tableInside(phoff, phnum, phentsize, fileSize);
  bool sections = shnum == 0 || (shentsize == 64 && shstrndx < shnum && tableInside(shoff, shnum, shentsize, fileSize));
  if (!executable || !programHeaders || !sections) return fail(installerNotExecutable);
  return ok();
}

// ------------------------------------------------------------------ starting it

namespace {

std::mutex hookMu;
InstallerLauncher launcherHook;

// The helper's answer on its standard output, one line.
constexpr std::string_view reportStarted = "started";
constexpr std::string_view reportCancelled = "cancelled";
constexpr std::string_view reportFailed = "failed ";
constexpr std::string_view reportInstallerFailed = "installer-failed ";

// pkexec's own exit codes: the user dismissed the prompt, or pkexec refused or could not run
// the program. Any other code is the installer's.
constexpr int pkexecDismissed = 126;
constexpr int pkexecFailed = 127;

// What an installer that has ended still has in its output: read for so long at most, as a
// background child of it may hold the pipe open for good.
constexpr std::chrono::milliseconds drainLimit{300};

// End of file on the marker pipe while pkexec still lives means it ran the installer; a
// pkexec that is exiting closes its descriptors a moment before it can be reaped, and an
// installer that ends within the grace is answered with its own result. Tests on a loaded
// machine lengthen it (QUORVIX_ELEVATE_GRACE_MS, milliseconds).
constexpr std::chrono::milliseconds exitGrace{150};

std::chrono::milliseconds elevateGrace() {
  const char* text = ::getenv("QUORVIX_ELEVATE_GRACE_MS");
  if (!text || !*text) return exitGrace;
  long ms = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
  if (ec != std::errc() || *end != '\0' || ms <= 0) return exitGrace;
  return std::chrono::milliseconds(ms);
}

// How long the studio waits for the helper's answer at most (the prompt waits for the user).
constexpr std::chrono::minutes answerLimit{30};

Status launchThroughHelper(const std::string& path) {
  auto program = programPath();
  if (!program) return failWrap("请求管理员权限失败", program.error());
  SpawnOptions spawn;
  spawn.program = *program;
  spawn.args = {helperModeFlag, "elevate", path};
  spawn.dir = "/";
  spawn.stdOut = Redirect::pipe();
  spawn.stdErr = Redirect::fd(STDERR_FILENO);
  auto helper = Process::start(spawn);
  if (!helper) return failWrap("请求管理员权限失败", helper.error());

  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + answerLimit;
  int fd = helper->stdoutFd();
  for (;;) {
    if (answer.find('\n') != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("请求管理员权限失败: 等待授权超时");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(systemError("请求管理员权限失败"));
    if (r == 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  std::string line = answer.substr(0, answer.find('\n'));
  if (line == reportStarted) return ok();
  if (line == reportCancelled) return fail("已取消管理员权限授权");
  if (line.starts_with(reportFailed)) return fail("请求管理员权限失败: " + line.substr(reportFailed.size()));
  if (line.starts_with(reportInstallerFailed)) return fail(line.substr(reportInstallerFailed.size()));
  return fail("请求管理员权限失败: 提权助手意外结束");
}

}  // namespace

void setInstallerLauncherHook(InstallerLauncher hook) {
  std::lock_guard lock(hookMu);
  launcherHook = std::move(hook);
}

Status startUpdateInstaller(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail("解析安装程序路径失败: " + ec.message());
  InstallerLauncher hook;
  {
    std::lock_guard lock(hookMu);
    hook = launcherHook;
  }
  if (hook) return hook(absolute.string());
  return launchThroughHelper(absolute.string());
}

// ------------------------------------------------------------------ the helper

namespace {

void writeLine(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

int runElevateHelper(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty() || args[0][0] != '/') {
    writeLine(STDOUT_FILENO, std::string(reportFailed) + "提权助手参数无效");
    return 2;
  }
  const std::string& installer = args[0];
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  // Detach from the studio: the first process ends at once, the second leads a session of
  // its own, so neither the studio's end nor its process-group kill reaches the installer.
  pid_t first = ::fork();
  if (first < 0) {
    writeLine(STDOUT_FILENO, std::string(reportFailed) + std::strerror(errno));
    return 1;
  }
  if (first > 0) ::_exit(0);
  ::setsid();

  int marker[2], output[2];
  if (::pipe2(marker, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    writeLine(STDOUT_FILENO, std::string(reportFailed) + std::strerror(errno));
    return 1;
  }
  pid_t child = ::fork();
  if (child < 0) {
    writeLine(STDOUT_FILENO, std::string(reportFailed) + std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    // pkexec marks every descriptor above 2 close-on-exec just before it runs the program:
    // the marker's end stays open exactly until the installer starts.
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::fcntl(marker[1], F_SETFD, 0);
    const char* argv[] = {"pkexec", installer.c_str(), nullptr};
    ::execvp("pkexec", const_cast<char* const*>(argv));
    std::string why = std::string("pkexec: ") + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, why.data(), why.size());
    ::_exit(127);
  }
  ::close(marker[1]);
  ::close(output[1]);

  std::string pending, lastLine;
  bool outputOpen = true, markerOpen = true;
  auto forward = [&] {
    char buf[4096];
    ssize_t n = ::read(output[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      outputOpen = false;
      if (!trimSpace(pending).empty()) lastLine = std::string(trimSpace(pending));
      pending.clear();
      return;
    }
    (void)!::write(STDERR_FILENO, buf, static_cast<size_t>(n));
    pending.append(buf, static_cast<size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      auto line = trimSpace(std::string_view(pending).substr(0, nl));
      if (!line.empty()) lastLine = std::string(line);
      pending.erase(0, nl + 1);
    }
  };
  while (markerOpen) {
    pollfd fds[2] = {{marker[0], POLLIN, 0}, {outputOpen ? output[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) forward();
    if (fds[0].revents) {
      char c;
      ssize_t n = ::read(marker[0], &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) markerOpen = false;
    }
  }
  ::close(marker[0]);

  int status = 0;
  bool exited = false;
  auto until = std::chrono::steady_clock::now() + elevateGrace();
  while (!exited && std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) exited = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (exited) {
    // What the installer (or pkexec) said last, without waiting for children it left behind.
    auto drainUntil = std::chrono::steady_clock::now() + drainLimit;
    while (outputOpen) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{output[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      forward();
    }
    if (!trimSpace(pending).empty()) lastLine = std::string(trimSpace(pending));
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == pkexecDismissed) {
      writeLine(STDOUT_FILENO, reportCancelled);
      return 0;
    }
    if (code == 0) {
      writeLine(STDOUT_FILENO, reportStarted);  // the installer ran and is already done
      return 0;
    }
    ExitStatus ended{code, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    if (code == pkexecFailed) {
      writeLine(STDOUT_FILENO, std::string(reportFailed) + toValidUTF8(lastLine.empty() ? ended.text() : lastLine));
      return 0;
    }
    // pkexec ran the installer, and the installer failed.
    std::string why = "安装程序运行失败 (" + ended.text() + ")";
    if (!lastLine.empty()) why += ": " + lastLine;
    writeLine(STDOUT_FILENO, std::string(reportInstallerFailed) + toValidUTF8(why));
    return 0;
  }

  writeLine(STDOUT_FILENO, reportStarted);
  // The studio reads its answer and goes; the helper stays the installer's parent.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  }
  while (outputOpen) forward();
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace qv::platform
