// A child for the process tests, doing one of a few things real children do.
//   fds          print the open descriptors (not the one listing them), one a line
//   tree [setsid] fork a grandchild that keeps stdout open (after setsid when asked) and
//                prints its pid; both then wait forever
//   storm        keep forking grandchildren (each forking one more), all in sessions of their
//                own and keeping stdout open; prints "started" after the first
//   spew N       write N bytes to stdout and N to stderr, interleaved
//   nopidfd      make the pidfd calls fail with ENOSYS (seccomp), as on kernels before 5.3,
//                then kill trees with the launcher and print what happened
// Every waiting process ends itself after a minute, so a failed test leaves nothing behind.
#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "base/process.h"

namespace {

[[noreturn]] void waitForever() {
  alarm(60);
  for (;;) pause();
}

int listFds() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 2;
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    std::printf("%s\n", e->d_name);
  }
  closedir(d);
  return 0;
}

int tree(bool newSession) {
  alarm(60);
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    if (newSession && setsid() < 0) _exit(3);
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    waitForever();
  }
  waitForever();
}

int storm() {
  alarm(60);
  for (int i = 0; i < 150; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // Two generations below the child, each in a session of its own.
      setsid();
      if (fork() == 0) setsid();
      waitForever();
    }
    if (i == 0) {
      std::printf("started\n");
      std::fflush(stdout);
    }
  }
  waitForever();
}

int spew(long n) {
  std::string o(4096, 'o'), e(4096, 'e');
  for (long done = 0; done < n;) {
    size_t len = static_cast<size_t>(std::min<long>(4096, n - done));
    if (fwrite(o.data(), 1, len, stdout) != len || fwrite(e.data(), 1, len, stderr) != len) return 2;
    done += static_cast<long>(len);
  }
  return 0;
}

bool blockPidfds() {
#if defined(__x86_64__)
  const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  const unsigned arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) return false;
  return syscall(SYS_pidfd_open, getpid(), 0) < 0 && errno == ENOSYS;
}

bool deadProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Starts this program's "tree" mode and returns it with the grandchild's pid.
std::pair<qv::Process, pid_t> startTree(bool newSession) {
  qv::SpawnOptions o{.program = "/proc/self/exe", .args = {"tree"}};
  if (newSession) o.args.push_back("setsid");
  o.stdOut = qv::Redirect::pipe();
  auto p = qv::Process::start(o);
  if (!p) {
    std::printf("start failed: %s\n", p.error().what());
    std::exit(2);
  }
  qv::LineReader reader(p->stdoutFd());
  auto line = reader.next();
  pid_t grandchild = line ? std::atoi(line->c_str()) : -1;
  return {std::move(*p), grandchild};
}

int withoutPidfds() {
  if (!blockPidfds()) {
    std::printf("seccomp unavailable\n");
    return 0;
  }
  {
    auto [p, grandchild] = startTree(true);
    p.terminateTree();
    std::printf("tree %s\n", deadProcess(grandchild) ? "killed" : "survived");
    auto st = p.wait(qv::Context::background());
    std::printf("status %s\n", st ? st->text().c_str() : st.error().what());
  }
  {
    auto [p, grandchild] = startTree(false);
    auto st = p.wait(qv::Context::withTimeout(qv::Context::background(), std::chrono::milliseconds(100)));
    std::printf("wait %s, grandchild %s\n", st ? st->text().c_str() : st.error().what(),
                deadProcess(grandchild) ? "killed" : "survived");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") return listFds();
  if (mode == "tree") return tree(argc > 2 && std::strcmp(argv[2], "setsid") == 0);
  if (mode == "storm") return storm();
  if (mode == "spew" && argc > 2) return spew(std::atol(argv[2]));
  if (mode == "nopidfd") return withoutPidfds();
  std::fprintf(stderr, "usage: proc_child fds|tree [setsid]|storm|spew N|nopidfd\n");
  return 64;
}
