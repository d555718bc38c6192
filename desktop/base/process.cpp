#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define QV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ASAN 1
#endif
#endif
#ifdef QV_ASAN
#include <sanitizer/asan_interface.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define QV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN 1
#endif
#endif

#include "base/files.h"

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace qv {

namespace {

template <class T>
void ignoreResult(T) {}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// 0 or an errno.
int pidfdSignal(int fd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 0 : errno;
}

// Writing to a pipe whose reader is gone must fail with EPIPE instead of ending the program.
// A handler someone else installed is left alone.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

ExitStatus decodeWaitStatus(int ws) {
  if (WIFEXITED(ws)) return {WEXITSTATUS(ws), 0};
  if (WIFSIGNALED(ws)) return {-1, WTERMSIG(ws)};
  return {-1, 0};
}

// ---------------------------------------------------------------- /proc

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  bool gone() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

std::optional<ProcStat> readStat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name is in parentheses and may itself contain ") ".
  char* close = std::strrchr(buf, ')');
  if (!close) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  int ppid = 0, pgid = 0;
  if (std::sscanf(close + 1, " %c %d %d", &st.state, &ppid, &pgid) != 3) return std::nullopt;
  st.ppid = ppid;
  st.pgid = pgid;
  return st;
}

std::vector<ProcStat> snapshotProcs() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    if (auto st = readStat(static_cast<pid_t>(pid))) out.push_back(*st);
  }
  ::closedir(dir);
  return out;
}

bool procExists(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  return ::access(path, F_OK) == 0;
}

// ---------------------------------------------------------------- tree kill

// One process of a tree, pinned by its pidfd where the kernel has them.
struct Target {
  pid_t pid = 0;
  int fd = -1;  // pidfd, or -1 (signals then go by pid)
  bool done = false;
};

// 0 or an errno; ESRCH counts as done.
int sendSignal(const Target& t, int sig) {
  if (t.fd >= 0) {
    int err = pidfdSignal(t.fd, sig);
    if (err != ENOSYS) return err == ESRCH ? 0 : err;
  }
  if (::kill(t.pid, sig) == 0 || errno == ESRCH) return 0;
  return errno;
}

bool hasExited(const Target& t) {
  if (t.fd >= 0) {
    pollfd p{t.fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r >= 0) return r > 0;
  }
  auto st = readStat(t.pid);
  return !st || st->gone();
}

// Stops, then kills, root (when given) with every descendant and every member of group
// (when not 0). Everything found is stopped first, round after round until a round finds no
// one new, so nothing can fork behind the sweep and slip away when its parent dies.
// root.fd stays owned by the caller.
// With ownChildren, every descendant of this process is a member too.
void sweepTree(std::optional<Target> root, pid_t group, bool ownChildren = false) {
  const auto deadline = Clock::now() + terminateTreeLimit;
  const pid_t self = ::getpid();
  if (group == ::getpgrp() || group <= 1) group = 0;
  std::map<pid_t, Target> held;

  auto isMember = [&](const ProcStat& st) {
    if (st.pid == self || st.pid <= 1 || (root && st.pid == root->pid)) return false;
    if (group && st.pgid == group) return true;
    if (root && st.ppid == root->pid) return true;
    if (ownChildren && st.ppid == self) return true;
    return held.count(st.ppid) > 0;
  };

  // A stop signal takes effect some time after it is sent: until then the process can still
  // fork a child that no snapshot has seen. Only a process seen stopped (or gone) has shown all
  // its children.
  auto waitStopped = [&](pid_t pid) {
    for (;;) {
      auto st = readStat(pid);
      if (!st || st->gone() || st->state == 'T' || st->state == 't') return;
      if (Clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };

  std::vector<pid_t> fresh;  // stopped in the last round, not yet seen stopped
  while (Clock::now() < deadline) {
    if (group) ::kill(-group, SIGSTOP);
    if (root) {
      sendSignal(*root, SIGSTOP);
      waitStopped(root->pid);
    }
    for (pid_t pid : fresh) waitStopped(pid);
    fresh.clear();
    bool found = false;
    auto snapshot = snapshotProcs();
    // Parents may be listed after their children: go over the snapshot until it holds no
    // one new.
    for (bool more = true; more;) {
      more = false;
      for (const auto& st : snapshot) {
        if (st.gone() || held.count(st.pid) || !isMember(st)) continue;
        Target t{st.pid, pidfdOpen(st.pid)};
        if (t.fd < 0 && errno == ESRCH) continue;  // ended meanwhile; otherwise go by pid
        // The pid may have changed hands since the snapshot: the pidfd pins one process, and
        // its fresh stat must still place it in the tree.
        auto now = readStat(st.pid);
        if (!now || now->gone() || !isMember(*now)) {
          if (t.fd >= 0) ::close(t.fd);
          continue;
        }
        sendSignal(t, SIGSTOP);
        held.emplace(st.pid, t);
        fresh.push_back(st.pid);
        found = more = true;
      }
    }
    if (!found) break;
  }

  if (group) ::kill(-group, SIGKILL);
  if (root && sendSignal(*root, SIGKILL) != 0) root->done = true;
  for (auto& [pid, t] : held)
    if (sendSignal(t, SIGKILL) != 0) t.done = true;  // not ours to kill: nothing to wait for

  // Wait for the deaths, so that pipes the tree held are closed when this returns.
  for (;;) {
    std::vector<pollfd> pending;
    bool waiting = false;
    auto check = [&](Target& t) {
      if (t.done) return;
      if (hasExited(t)) {
        t.done = true;
        return;
      }
      waiting = true;
      if (t.fd >= 0) pending.push_back({t.fd, POLLIN, 0});
    };
    if (root) check(*root);
    for (auto& [pid, t] : held) check(t);
    if (!waiting) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Without pidfds there is nothing to wait on: look again shortly.
    int timeout = static_cast<int>(std::min<long long>(left.count(), pending.empty() ? 2 : 50));
    ::poll(pending.data(), pending.size(), timeout);
  }
  for (auto& [pid, t] : held)
    if (t.fd >= 0) ::close(t.fd);
}

// ---------------------------------------------------------------- child side

enum ChildStep : int { stepSignals = 1, stepGroup, stepStreams, stepDir, stepExec };

struct ChildFailure {
  int step;
  int err;
};

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int source[3];    // what becomes 0, 1 and 2 (-1 for 2 when merged)
  bool mergeErr;
  int statusFd;
  const int* inherit;  // what becomes 3, 4, ...
  int inheritCount;
};

constexpr int inheritMax = 16;

[[noreturn]] void childFail(const ChildPlan& plan, int step) {
  ChildFailure f{step, errno};
  ignoreResult(::write(plan.statusFd, &f, sizeof f));
  ::_exit(127);
}

// Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void childMain(const ChildPlan& plan) {
  // Dispositions survive exec when ignored (SIGPIPE is, here); the child starts clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) childFail(plan, stepSignals);

  if (::setpgid(0, 0) != 0) childFail(plan, stepGroup);

  // Lift every source above the numbers they go to first, so that no dup2 below overwrites
  // a later source.
  const int count = 3 + plan.inheritCount;
  int lifted[3 + inheritMax];
  for (int i = 0; i < count; ++i) {
    const int source = i < 3 ? plan.source[i] : plan.inherit[i - 3];
    lifted[i] = -1;
    if (source >= 0 && (lifted[i] = ::fcntl(source, F_DUPFD_CLOEXEC, count)) < 0) childFail(plan, stepStreams);
  }
  for (int i = 0; i < count; ++i)
    if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) childFail(plan, stepStreams);
  if (plan.mergeErr && ::dup2(1, 2) < 0) childFail(plan, stepStreams);

  if (plan.dir && ::chdir(plan.dir) != 0) childFail(plan, stepDir);

  // Whatever a library opened without O_CLOEXEC still stays out of the child.
  ::syscall(SYS_close_range, static_cast<unsigned>(count), ~0U, CLOSE_RANGE_CLOEXEC);

  ::execve(plan.path, plan.argv, plan.envp);
  childFail(plan, stepExec);
}

// ---------------------------------------------------------------- parent side helpers

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string envValue(const EnvList& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 &&
        (*it)[name.size()] == '=')
      return it->substr(name.size() + 1);
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(const std::string& name, const EnvList& env) {
  std::string path = envValue(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;  // never the working folder by accident
    std::string candidate = folder + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return fail("exec \"" + name + "\": executable file not found in PATH", ErrorKind::notFound);
}

Result<Fd> openDevNull(int flags) {
  Fd fd(::open("/dev/null", flags | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open /dev/null"));
  return fd;
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(systemError("pipe"));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

// Prepares one stream: the descriptor the child takes (owned in childEnd unless the caller
// owns it) and, for a pipe, the parent's end.
struct StreamSetup {
  Fd childEnd;
  int source = -1;
  Fd parentEnd;
  bool merge = false;
};

Result<StreamSetup> setupStream(const Redirect& r, int which) {
  static const char* const names[] = {"stdin", "stdout", "stderr"};
  const bool input = which == 0;
  StreamSetup s;
  switch (r.kind) {
    case Redirect::Kind::null: {
      auto fd = openDevNull(input ? O_RDONLY : O_WRONLY);
      if (!fd) return fail(fd.error());
      s.childEnd = std::move(*fd);
      break;
    }
    case Redirect::Kind::pipe: {
      auto p = makePipe();
      if (!p) return fail(p.error());
      s.childEnd = input ? std::move(p->read) : std::move(p->write);
      s.parentEnd = input ? std::move(p->write) : std::move(p->read);
      break;
    }
    case Redirect::Kind::file: {
      if (input) return fail("stdin cannot come from a file redirect");
      if (r.path.empty() || hasNul(r.path)) return fail(std::string(names[which]) + ": no file path");
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC);
      Fd fd(::open(r.path.c_str(), flags, r.mode));
      if (fd.get() < 0) return fail(systemError("open " + r.path));
      s.childEnd = std::move(fd);
      break;
    }
    case Redirect::Kind::fd:
      if (r.descriptor < 0 || ::fcntl(r.descriptor, F_GETFD) < 0)
        return fail(std::string(names[which]) + ": not an open descriptor");
      s.source = r.descriptor;
      return s;
    case Redirect::Kind::toStdout:
      if (which != 2) return fail(std::string(names[which]) + " cannot be merged into stdout");
      s.merge = true;
      return s;
  }
  s.source = s.childEnd.get();
  return s;
}

// An eventfd that turns readable when the context ends, for a poll beside other
// descriptors. fd is -1 when no eventfd could be made; callers then look again now and then.
struct ContextWake {
  Fd fd;
  Context::Subscription sub;  // declared after fd: unsubscribed before fd closes
};

ContextWake wakeOnEnd(const Ctx& ctx) {
  ContextWake w{Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), {}};
  if (ctx && w.fd.get() >= 0) {
    int fd = w.fd.get();
    w.sub = Context::Subscription(ctx, [fd] {
      uint64_t one = 1;
      ignoreResult(::write(fd, &one, sizeof one));
    });
  }
  return w;
}

}  // namespace

// ---------------------------------------------------------------- public helpers

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* name = ::sigdescr_np(signal);
  return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

EnvList collapseEnv(const EnvList& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    if (eq != std::string::npos) last[std::string_view(env[i]).substr(0, eq)] = i;
  }
  EnvList out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    auto eq = env[i].find('=');
    if (eq != std::string::npos && last[std::string_view(env[i]).substr(0, eq)] == i)
      out.push_back(env[i]);
  }
  return out;
}

// ---------------------------------------------------------------- Process

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // -1 on kernels without pidfds: signals then go by pid, under mu
  int in = -1, out = -1, err = -1;

  std::mutex mu;  // guards what follows and every signal to the root
  bool reaped = false;
  ExitStatus status;
  std::optional<Error> reapError;
  std::optional<Error> killReason;  // the context whose end killed the child

  ~State() {
    for (int fd : {in, out, err, pidfd})
      if (fd >= 0) ::close(fd);
    if (!reaped && pid > 0) {
      // Nobody waits any more: reap in the background so the child leaves no zombie.
      try {
        std::thread([p = pid] {
          while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (...) {
      }
    }
  }

  bool reapLocked() {
    if (reaped) return true;
    int ws = 0;
    pid_t r;
    do r = ::waitpid(pid, &ws, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r == pid)
      status = decodeWaitStatus(ws);
    else
      reapError = systemError("wait");  // someone else reaped it
    return true;
  }

  Result<ExitStatus> resultLocked() const {
    if (reapError) return fail(*reapError);
    if (killReason) return fail(*killReason);
    return status;
  }

  // 0 or an errno. Under mu and before the reap, pid is still this child's even without a pidfd.
  int signalLocked(int sig) {
    if (reaped || pid <= 0) return 0;
    return sendSignal(Target{pid, pidfd}, sig);
  }

  void terminateTreeLocked() {
    if (pid <= 0) return;  // streams alone: no tree of ours
    if (!reaped) {
      // The unreaped child keeps its pid, and so the group id, from being reused.
      sweepTree(Target{pid, pidfd}, pid);
    } else if (!procExists(pid)) {
      // Reaped: members left in the group still reserve its id. A live process with the
      // pid itself means the number was handed out again, and the group is not ours.
      sweepTree(std::nullopt, pid);
    }
  }

  void endFor(const Error& reason, OnContextEnd how) {
    std::lock_guard lock(mu);
    if (reaped || how == OnContextEnd::leave) return;
    killReason = reason;
    if (how == OnContextEnd::killTree)
      terminateTreeLocked();
    else
      signalLocked(SIGKILL);
  }

  // One wait for the child's end or for wake, at most timeoutMs (-1: no limit).
  void pollOnce(int wake, int timeoutMs) {
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
    int r = ::poll(fds, n, timeoutMs);
    if (r > 0 && pidfd >= 0 && (fds[0].revents & POLLIN)) {
      // Exited; the zombie may take a moment to become reapable.
      std::unique_lock lock(mu);
      if (!reapLocked()) {
        lock.unlock();
        ::poll(nullptr, 0, 1);
      }
    } else if (r < 0 && errno != EINTR) {
      ::poll(nullptr, 0, 10);
    }
  }

  void blockUntilReaped() {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (reapLocked()) return;
      }
      pollOnce(-1, pidfd >= 0 ? -1 : 10);
    }
  }
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

pid_t Process::pid() const { return s_ ? s_->pid : -1; }
int Process::stdinFd() const { return s_ ? s_->in : -1; }
int Process::stdoutFd() const { return s_ ? s_->out : -1; }
int Process::stderrFd() const { return s_ ? s_->err : -1; }

namespace {
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

void Process::closeStdin() {
  if (s_) closeFd(s_->in);
}
void Process::closeStdout() {
  if (s_) closeFd(s_->out);
}
void Process::closeStderr() {
  if (s_) closeFd(s_->err);
}

Status Process::writeStdin(std::string_view data) {
  if (!s_ || s_->in < 0) return fail("write stdin: the child's stdin is not an open pipe");
  return writeAll(s_->in, data, "stdin");
}

Result<Process> Process::start(const SpawnOptions& o) {
  ignoreSigpipeOnce();
  if (o.program.empty()) return fail("start: no program given");
  if (hasNul(o.program) || hasNul(o.dir)) return fail("start: NUL byte in program or folder");
  for (const auto& a : o.args)
    if (hasNul(a)) return fail("start " + o.program + ": NUL byte in an argument");

  EnvList inherited;
  if (!o.env)
    for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  EnvList env = collapseEnv(o.env ? *o.env : inherited);
  for (const auto& e : env)
    if (hasNul(e)) return fail("start " + o.program + ": NUL byte in the environment");

  std::string path = o.program;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path, env);
    if (!found) return fail(found.error());
    path = *found;
  }

  std::vector<std::string> argStore;
  argStore.reserve(o.args.size() + 1);
  argStore.push_back(o.program);
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (o.inherit.size() > inheritMax) return fail("start " + o.program + ": too many inherited descriptors");
  for (int fd : o.inherit)
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return fail("start " + o.program + ": an inherited descriptor is not open");

  StreamSetup streams[3];
  const Redirect* redirects[3] = {&o.stdIn, &o.stdOut, &o.stdErr};
  for (int i = 0; i < 3; ++i) {
    auto s = setupStream(*redirects[i], i);
    if (!s) return fail(s.error());
    streams[i] = std::move(*s);
  }

  auto status = makePipe();
  if (!status) return fail(status.error());

  ChildPlan plan{path.c_str(),
                 argv.data(),
                 envp.data(),
                 o.dir.empty() ? nullptr : o.dir.c_str(),
                 {streams[0].source, streams[1].source, streams[2].source},
                 streams[2].merge,
                 status->write.get(),
                 o.inherit.data(),
                 static_cast<int>(o.inherit.size())};

  // The child shares our memory until it execs (a copy of a large address space costs
  // milliseconds), on a stack of its own; this thread waits meanwhile. Signals stay blocked
  // across the clone so that no handler of ours runs in the child before it resets them (its
  // dispositions are its own copy).
  constexpr size_t childStack = 64 * 1024;
  void* stack = ::mmap(nullptr, childStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(systemError("mmap the child's stack"));
#ifdef QV_ASAN
  // The child's frames never return, so AddressSanitizer's shadow keeps their poison, and a later
  // mapping at this address would be reported as an overflow.
  __asan_unpoison_memory_region(stack, childStack);
#endif
#ifdef QV_TSAN
  // ThreadSanitizer's state would be shared with a child running our instrumented code on it
  // and garble what it knows of every lock: its child gets a copy of memory instead.
  constexpr int cloneFlags = CLONE_VFORK | SIGCHLD;
#else
  constexpr int cloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone([](void* arg) -> int { childMain(*static_cast<const ChildPlan*>(arg)); },
                      static_cast<char*>(stack) + childStack, cloneFlags, &plan);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
#ifdef QV_ASAN
  __asan_unpoison_memory_region(stack, childStack);
#endif
  ::munmap(stack, childStack);
  if (pid < 0) return fail(systemError("clone", forkErr));

  for (auto& s : streams) s.childEnd.reset();
  status->write.reset();

  ChildFailure failure{};
  ssize_t n;
  do n = ::read(status->read.get(), &failure, sizeof failure);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    switch (failure.step) {
      case stepExec: return fail(systemError("exec " + path, failure.err));
      case stepDir: return fail(systemError("chdir " + o.dir, failure.err));
      case stepGroup: return fail(systemError("setpgid", failure.err));
      case stepStreams: return fail(systemError("redirect the child's streams", failure.err));
      default: return fail(systemError("prepare the child", failure.err));
    }
  }

  Process p;
  p.s_ = std::make_shared<State>();
  p.s_->pid = pid;
  p.s_->pidfd = pidfdOpen(pid);  // the child is unreaped, so this pid is surely it
  p.s_->in = streams[0].parentEnd.release();
  p.s_->out = streams[1].parentEnd.release();
  p.s_->err = streams[2].parentEnd.release();
  return p;
}

Process Process::ofStreams(int in, int out, int err) {
  Process p;
  p.s_ = std::make_shared<State>();
  p.s_->in = in;
  p.s_->out = out;
  p.s_->err = err;
  p.s_->reaped = true;
  p.s_->reapError = Error("wait: the program is not a child of this process");
  return p;
}

Result<ExitStatus> Process::wait(const Ctx& ctx, OnContextEnd onEnd) {
  if (!s_) return fail("wait: no process");
  State& s = *s_;
  ContextWake wake = wakeOnEnd(ctx);
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      if (s.reapLocked()) return s.resultLocked();
    }
    if (ctx && ctx->done()) {
      Error reason = ctx->err().value_or(cancelledError());
      if (onEnd == OnContextEnd::leave) return fail(reason);
      s.endFor(reason, onEnd);
      s.blockUntilReaped();
      std::lock_guard lock(s.mu);
      return s.resultLocked();
    }
    // Without a pidfd or an eventfd, look again now and then.
    bool blocking = s.pidfd >= 0 && (wake.fd.get() >= 0 || !ctx);
    s.pollOnce(wake.fd.get(), blocking ? -1 : 10);
  }
}

Result<std::optional<ExitStatus>> Process::tryWait() {
  if (!s_) return fail("wait: no process");
  std::lock_guard lock(s_->mu);
  if (!s_->reapLocked()) return std::optional<ExitStatus>();
  if (s_->reapError) return fail(*s_->reapError);
  return std::optional<ExitStatus>(s_->status);
}

Status Process::signal(int sig) {
  if (!s_) return fail("signal: no process");
  std::lock_guard lock(s_->mu);
  int err = s_->signalLocked(sig);
  if (err != 0) return fail(systemError("signal " + std::to_string(s_->pid), err));
  return ok();
}

Status Process::kill() { return signal(SIGKILL); }

void Process::terminateTree() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->terminateTreeLocked();
}

Result<CapturedOutput> Process::readOutput(const Ctx& ctx, std::size_t limit,
                                           OnContextEnd onEnd) {
  CapturedOutput result;
  if (!s_) return result;
  ContextWake wake = wakeOnEnd(ctx);

  struct Stream {
    int fd;
    std::string* text;
    bool* truncated;
  };
  Stream streams[2] = {{s_->out, &result.out, &result.outTruncated},
                       {s_->err, &result.err, &result.errTruncated}};
  std::string chunk(64 * 1024, '\0');

  // Reads once from a readable stream; false on a read error.
  auto readOnce = [&](Stream& st) -> Status {
    ssize_t n;
    do n = ::read(st.fd, chunk.data(), chunk.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(systemError("read the child's output"));
    if (n == 0) {
      st.fd = -1;
      return ok();
    }
    size_t room = limit - std::min(limit, st.text->size());
    size_t take = std::min(room, static_cast<size_t>(n));
    st.text->append(chunk.data(), take);
    if (take < static_cast<size_t>(n)) *st.truncated = true;
    return ok();
  };

  for (;;) {
    if (streams[0].fd < 0 && streams[1].fd < 0) return result;
    if (ctx && ctx->done()) {
      Error reason = ctx->err().value_or(cancelledError());
      if (onEnd != OnContextEnd::leave) {
        s_->endFor(reason, onEnd);
        // The tree is dead: take what it left in the pipes, without waiting on anyone who
        // escaped it.
        for (auto& st : streams) {
          for (int round = 0; st.fd >= 0 && round < 64; ++round) {
            pollfd p{st.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !readOnce(st)) break;
          }
        }
      }
      return fail(reason);
    }
    pollfd fds[3];
    int idx[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (streams[i].fd >= 0) {
        idx[n] = i;
        fds[n++] = {streams[i].fd, POLLIN, 0};
      }
    if (wake.fd.get() >= 0) {
      idx[n] = -1;
      fds[n++] = {wake.fd.get(), POLLIN, 0};
    }
    int r = ::poll(fds, n, wake.fd.get() >= 0 || !ctx ? -1 : 10);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("wait for the child's output"));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (idx[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto st = readOnce(streams[idx[i]]);
      if (!st) return fail(st.error());
    }
  }
}

Result<RunResult> run(const Ctx& ctx, SpawnOptions options, std::size_t outputLimit) {
  options.stdOut = Redirect::pipe();
  if (options.stdErr.kind != Redirect::Kind::toStdout) options.stdErr = Redirect::pipe();
  auto p = Process::start(options);
  if (!p) return fail(p.error());
  p->closeStdin();  // a stdin pipe nobody writes to reads as its end
  auto output = p->readOutput(ctx, outputLimit);
  p->closeStdout();
  p->closeStderr();
  auto status = p->wait(ctx);
  if (!output) return fail(output.error());
  if (!status) return fail(status.error());
  RunResult r;
  static_cast<CapturedOutput&>(r) = std::move(*output);
  r.status = *status;
  return r;
}

void terminateProcessTree(pid_t pid) {
  if (pid <= 1 || pid == ::getpid()) return;
  Fd fd(pidfdOpen(pid));
  if (fd.get() < 0 && errno != ENOSYS) {
    // Gone: a group still carrying its id can only be its own leftovers.
    if (errno == ESRCH) sweepTree(std::nullopt, pid);
    return;
  }
  auto st = readStat(pid);
  if (!st) {
    sweepTree(std::nullopt, pid);
    return;
  }
  sweepTree(Target{pid, fd.get()}, st->pgid == pid ? pid : 0);
}

void terminateDescendants() { sweepTree(std::nullopt, 0, true); }

// ---------------------------------------------------------------- readers

LineReader::LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit == 0 ? 1 : limit) {
  buf_.reserve(4096);
}

std::optional<std::string> LineReader::take() {
  const size_t nl = buf_.find('\n', scan_);
  if (nl != std::string::npos && nl - pos_ <= limit_) {
    std::string line = buf_.substr(pos_, nl - pos_);
    pos_ = scan_ = nl + 1;
    cut_ = false;
    return line;
  }
  if (buf_.size() - pos_ > limit_ || (nl != std::string::npos)) {
    // A piece of at most limit bytes, ending before a UTF-8 sequence that would not fit.
    size_t cut = pos_ + limit_;
    size_t back = cut;
    while (back > pos_ && cut - back < 3 && (static_cast<unsigned char>(buf_[back]) & 0xC0) == 0x80) --back;
    if (back > pos_ && (static_cast<unsigned char>(buf_[back]) & 0xC0) == 0xC0) cut = back;
    std::string piece = buf_.substr(pos_, cut - pos_);
    pos_ = cut;
    scan_ = std::max(scan_, pos_);
    cut_ = true;
    return piece;
  }
  scan_ = buf_.size();
  return std::nullopt;
}

bool LineReader::ready() const {
  if (eof_ || err_ || stopped_) return true;
  return buf_.find('\n', scan_) != std::string::npos || buf_.size() - pos_ > limit_;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (auto line = take()) return line;
    if (eof_ || err_ || stopped_) {
      if (pos_ == buf_.size()) return std::nullopt;
      std::string line = buf_.substr(pos_);
      pos_ = scan_ = buf_.size();
      cut_ = false;
      return line;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    if (stopFd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        err_ = systemError("poll");
        continue;
      }
      if (fds[1].revents != 0) {
        stopped_ = true;
        continue;
      }
    }
    // Never more than one byte past the limit: enough to tell a full line from a piece.
    size_t room = std::min<size_t>(65536, limit_ + 1 - std::min(limit_, buf_.size()));
    if (room == 0) room = 1;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, room);
    if (n > 0) buf_.append(chunk, static_cast<size_t>(n));
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = systemError("read");
    } else if (n == 0) {
      eof_ = true;
    }
  }
}

Result<std::string> readAll(int fd, std::size_t limit, bool* truncated) {
  std::string out;
  if (truncated) *truncated = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read"));
    }
    if (n == 0) return out;
    size_t take = std::min(limit - std::min(limit, out.size()), static_cast<size_t>(n));
    out.append(chunk, take);
    if (take < static_cast<size_t>(n) && truncated) *truncated = true;
  }
}

}  // namespace qv
