/*
 * Forks a child that mounts a size-limited tmpfs over the folder in its own mount namespace, runs
 * the body there and sends text back through a pipe. The parent reads to end of file, reaps the
 * child and sorts its exit status into not mounted, finished or ended otherwise. The pipe carries
 * either the report or the reason the mount failed, so only the exit code tells which it is.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::testing {

namespace {

// Exit code that marks the text in the pipe as a mount failure, not a report.
constexpr int cannotMount = 77;

bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return done;
}

// A mount namespace of the child's own: as root directly, otherwise inside a user namespace
// that maps the caller to its root (a tmpfs may be mounted there).
bool ownMountNamespace() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  // Read before unshare: in a new user namespace with no mapping yet, these calls would return the
  // overflow ids.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // The order matters: the kernel refuses an unprivileged write to gid_map until setgroups is
  // denied.
  return writeProcFile("/proc/self/setgroups", "deny") &&
         writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void writeAllOut(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

SmallDiskRun onSmallDisk(const std::filesystem::path& folder, std::size_t bytes,
                         const std::function<std::string()>& body) {
  SmallDiskRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.why = "pipe failed";
    return run;
  }
  ::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    ::alarm(120);
    // Private first: a mount made under a shared root would show in the parent's namespace.
    if (!ownMountNamespace() || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      writeAllOut(pipeFds[1], std::string("no mount namespace: ") + std::strerror(errno));
      ::_exit(cannotMount);
    }
    // For 1000 bytes this gives "size=1000,mode=0700"; tmpfs rounds the size up to whole pages and
    // takes 0 as no limit.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("qv-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      writeAllOut(pipeFds[1], std::string("no tmpfs: ") + std::strerror(errno));
      ::_exit(cannotMount);
    }
    writeAllOut(pipeFds[1], body());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    run.why = "fork failed";
    return run;
  }
  std::string out;
  char buffer[4096];
  // Drained before waitpid, since a child with more text than the pipe holds would block in write
  // and never exit. End of file comes only because the parent closed its own write end.
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == cannotMount) {
    run.why = out;
    return run;
  }
  run.mounted = true;
  // A signal also counts as not finished: the child's 120 s alarm shows up in why as status 14,
  // SIGALRM.
  run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (run.finished) run.report = out;
  else run.why = "the child ended with status " + std::to_string(status) + " after: " + out;
  return run;
}

}  // namespace qv::testing
