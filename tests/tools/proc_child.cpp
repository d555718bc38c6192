// A child for the process tests, doing one of a few things real children do.
//   fds          print the open descriptors (not the one listing them), one a line
//   sigs         print the SigBlk and SigIgn lines of /proc/self/status
//   tree [setsid] fork a grandchild that keeps stdout open (after setsid when asked) and
//                prints its pid; both then wait forever
//   storm        keep forking grandchildren that setsid and keep stdout open; prints "started"
//   spew N       write N bytes to stdout and N to stderr, interleaved
// Every waiting process ends itself after a minute, so a failed test leaves nothing behind.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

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

int signalLines() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) std::cout << line << "\n";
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
  for (int i = 0; i < 300; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fds") return listFds();
  if (mode == "sigs") return signalLines();
  if (mode == "tree") return tree(argc > 2 && std::strcmp(argv[2], "setsid") == 0);
  if (mode == "storm") return storm();
  if (mode == "spew" && argc > 2) return spew(std::atol(argv[2]));
  std::fprintf(stderr, "usage: proc_child fds|sigs|tree [setsid]|storm|spew N\n");
  return 64;
}
