// An update installer for tests: a real program that notes, in "<its path>.record", who
// started it (parent, uid, PKEXEC_UID), where (its folder and working folder) and every
// signal it gets, then runs until "<its path>.stop" exists (bounded) and notes its end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string self;
volatile sig_atomic_t lastSignal = 0;

void note(const std::string& line) {
  if (FILE* f = std::fopen((self + ".record").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void onSignal(int sig) { lastSignal = sig; }

}  // namespace

int main() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return 3;
  self.assign(buf, static_cast<size_t>(n));
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGPIPE}) ::signal(sig, onSignal);

  char cwd[PATH_MAX] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  const char* pkexecUid = std::getenv("PKEXEC_UID");
  note("pid " + std::to_string(::getpid()));
  note("ppid " + std::to_string(::getppid()));
  note("uid " + std::to_string(::getuid()));
  note("pkexec_uid " + std::string(pkexecUid ? pkexecUid : "-"));
  note("cwd " + std::string(cwd));
  note("folder " + std::filesystem::path(self).parent_path().string());
  note("started");

  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!std::filesystem::exists(self + ".stop") && std::chrono::steady_clock::now() < until) {
    if (lastSignal) {
      note("signal " + std::to_string(lastSignal));
      lastSignal = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  note("ended");
  return 0;
}
