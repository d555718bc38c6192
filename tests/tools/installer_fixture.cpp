// An update installer for tests: a real program that notes, in "<its path>.record", who
// started it (parent, uid, PKEXEC_UID), where (its folder and working folder) and every
// signal it gets, then runs until "<its path>.stop" exists (bounded) and notes its end.
// "<its path>.mode" (pkexec clears the environment) makes it behave otherwise:
//   fail            says why on standard error and exits 3 at once
//   background      leaves a child holding its output until the stop file exists, exits 0
//   wait-pid <pid>  leaves a child holding its output until process <pid> has gone, exits 0
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

constexpr auto kBound = std::chrono::minutes(5);

// Waits, bounded, until done() holds.
template <typename F>
bool waitUntil(F done) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool stopAsked() { return std::filesystem::exists(self + ".stop"); }

// A child that keeps standard output and error open until done() holds, then notes what.
template <typename F>
void leaveChild(F done, const std::string& what) {
  pid_t child = ::fork();
  if (child != 0) return;
  ::setsid();
  if (waitUntil(done)) note(what);
  std::_Exit(0);
}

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

  std::string mode;
  long waitPid = 0;
  {
    std::ifstream in(self + ".mode");
    in >> mode >> waitPid;
  }
  if (mode == "fail") {
    std::fprintf(stderr, "unpacking\nno space left for the new version\n");
    note("failed");
    return 3;
  }
  if (mode == "background") {
    leaveChild(stopAsked, "background ended");
    note("ended");
    return 0;
  }
  if (mode == "wait-pid") {
    leaveChild([waitPid] { return ::kill(static_cast<pid_t>(waitPid), 0) != 0 && errno == ESRCH; }, "waited");
    note("ended");
    return 0;
  }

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
