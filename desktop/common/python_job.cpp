#include "common/python_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "common/helper_modes.h"

namespace qv {

namespace {

// The helper and the studio speak in lines over the control socket. The helper reports
// "started <pid>", then "exit <code> <signal>", or "failed <text>" when the program could
// not be started; the studio asks "kill".
constexpr std::string_view startedReport = "started ";
constexpr std::string_view exitReport = "exit ";
constexpr std::string_view failedReport = "failed ";
// The tree is gone and reaped: the helper's own end (which unmaps a copy of this program)
// need not be waited for.
constexpr std::string_view doneReport = "done";
constexpr std::string_view killRequest = "kill";
// The program of a helper started without one: "run " and one JSON line {program, args, env,
// dir}.
constexpr std::string_view runRequest = "run ";

const char* const isolateFailure = "无法隔离 Python 子进程";

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Lines from a socket; the caller serialises the reads.
class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {}

  // The next line without its "\n"; nothing at the end, on an error, or when timeoutMs
  // (-1: none) passed (then timedOut is set).
  std::optional<std::string> next(int timeoutMs, bool* timedOut = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      int wait = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          if (timedOut) *timedOut = true;
          return std::nullopt;
        }
        wait = static_cast<int>(left);
      }
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::nullopt;
      if (r == 0) continue;
      // A run request carries the whole script (about 30 KB): one read takes it.
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// ---------------------------------------------------------------- the helper

// The program of a run request; nothing when the request is not one.
std::optional<SpawnOptions> parseRunRequest(std::string_view line) {
  if (!line.starts_with(runRequest)) return std::nullopt;
  auto program = json::parse(line.substr(runRequest.size()));
  if (!program || !program->is_object()) return std::nullopt;
  SpawnOptions o;
  try {
    o.program = program->at("program").get<std::string>();
    o.args = program->at("args").get<std::vector<std::string>>();
    if (auto env = program->find("env"); env != program->end() && env->is_array())
      o.env = env->get<std::vector<std::string>>();
    o.dir = program->value("dir", "");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return o;
}

// Reaps every child that has ended; true when none is left.
bool reapedAll() {
  pid_t r;
  do r = ::waitpid(-1, nullptr, WNOHANG);
  while (r > 0 || (r < 0 && errno == EINTR));
  return r < 0 && errno == ECHILD;
}

// Ends every descendant and reaps it, round after round, until this process has no child.
// As subreaper every living descendant is a child or below one, so no child means no
// descendant: the common end, a program that left nothing, needs no look through /proc.
void endTree() {
  while (!reapedAll()) {
    terminateDescendants();
    if (reapedAll()) return;
    // A child is still dying (or was not ours to kill yet): look again shortly.
    ::poll(nullptr, 0, 10);
  }
}

// A spare's socket to the server: written once the spare's program has started (or cannot),
// so that the server forks the next spare beside the program rather than in its way.
int spareTaken = -1;

void tellSpareTaken() {
  if (spareTaken < 0) return;
  sendAll(spareTaken, "t");
  ::close(spareTaken);
  spareTaken = -1;
}

}  // namespace

int runJobHelper(const std::vector<std::string>& args) {
  const int control = jobControlFd;
  if (::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "job helper: no control socket on descriptor %d\n", control);
    return 2;
  }
  auto report = [](std::string_view kind, const std::string& text) {
    sendAll(control, std::string(kind) + text + "\n");
  };
  LineSocket requests(control);
  SpawnOptions o;
  if (!args.empty() && args[0] == jobStandbyArgument) {
    // Started ahead of its program: the studio's end before the run request ends it.
    auto line = requests.next(-1);
    if (!line) return 0;
    auto program = parseRunRequest(*line);
    if (!program) {
      report(failedReport, "bad run request");
      return 2;
    }
    o = std::move(*program);
  } else if (args.empty()) {
    report(failedReport, "no program given");
    return 2;
  } else {
    o.program = args[0];
    o.args.assign(args.begin() + 1, args.end());
  }
  // Orphans of the tree (a double fork, a new session) become our children, not init's.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(failedReport, systemError("prctl(PR_SET_CHILD_SUBREAPER)").message());
    return 1;
  }

  o.stdIn = Redirect::fd(0);
  o.stdOut = Redirect::fd(1);
  o.stdErr = Redirect::fd(2);
  auto program = Process::start(o);
  tellSpareTaken();
  if (!program) {
    std::string text = program.error().message();
    for (char& c : text)
      if (c == '\n') c = ' ';
    report(failedReport, text);
    return 1;
  }
  // The streams belong to the tree: once it is gone, their readers see the end.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  report(startedReport, std::to_string(program->pid()));

  // A kill request, or the studio's end, ends the tree; the wait below then returns.
  try {
    std::thread([requests = std::move(requests)]() mutable {
      while (auto line = requests.next(-1))
        if (*line == killRequest) terminateDescendants();
      terminateDescendants();
    }).detach();
  } catch (const std::exception&) {
    // Without a listener nothing could end the tree on request: end it now.
    endTree();
    report(exitReport, "-1 " + std::to_string(SIGKILL));
    return 1;
  }

  auto status = program->wait(nullptr);
  std::string outcome = status ? std::string(exitReport) + std::to_string(status->code) + " " + std::to_string(status->signal)
                               : std::string(failedReport) + status.error().message();
  outcome += '\n';
  if (reapedAll()) {
    // The common end, nothing left: one write, so the studio wakes once instead of twice.
    sendAll(control, outcome + std::string(doneReport) + "\n");
    return status ? 0 : 1;
  }
  // The status goes first, so that it is known even when the tree's end takes a while.
  sendAll(control, outcome);
  endTree();
  report(doneReport, "");
  return status ? 0 : 1;
}

namespace {

// A job's descriptors as the server receives them, in this order.
enum JobFd { jobStdin, jobStdout, jobStderr, jobControl, jobFdCount };

// A spare helper, forked ahead: it takes the next job from the control socket itself, tells
// the server through taken (which then forks the next spare) and runs the job. A job so never
// waits for a fork.
[[noreturn]] void runSpare(int control, int taken) {
  ::signal(SIGCHLD, SIG_DFL);
  {
    // What a job's start runs first costs page faults in a fresh fork: take them while no
    // job waits, on a request of a job's size.
    json::Value sample = json::Value::object();
    sample["program"] = "python3";
    sample["args"] = std::vector<std::string>{"-c", std::string(32768, 'x')};
    sample["env"] = std::vector<std::string>(64, "NAME=value");
    sample["dir"] = "/";
    if (auto o = parseRunRequest(std::string(runRequest) + json::write(sample))) (void)collapseEnv(*o->env);
  }
  std::vector<int> fds;
  for (;;) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * jobFdCount)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(0);  // the studio's end: taken ends without a word

    fds.clear();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* data = reinterpret_cast<const int*>(CMSG_DATA(c));
      fds.insert(fds.end(), data, data + count);
    }
    if (fds.size() == jobFdCount && !(msg.msg_flags & MSG_CTRUNC)) break;
    // A job without all its descriptors is dropped: closing its control socket tells the
    // studio it did not start.
    for (int fd : fds) ::close(fd);
  }
  spareTaken = taken;
  // Every descriptor received lies above 0 to 3; the job's control socket replaces the
  // server's.
  for (int target = 0; target < jobFdCount; ++target) ::dup2(fds[static_cast<size_t>(target)], target);
  for (int fd : fds) ::close(fd);
  const int code = runJobHelper({jobStandbyArgument});
  tellSpareTaken();  // a job that never got to its start
  std::_Exit(code);
}

}  // namespace

int runJobServer(const std::vector<std::string>&) {
  const int control = jobControlFd;
  if (::fcntl(control, F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "job server: no control socket on descriptor %d\n", control);
    return 2;
  }
  // The job helpers are reaped by the kernel: the server never waits for one.
  ::signal(SIGCHLD, SIG_IGN);
  for (;;) {
    int taken[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, taken) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(taken[0]);
      runSpare(control, taken[1]);
    }
    ::close(taken[1]);
    if (pid < 0) {
      ::close(taken[0]);
      return 1;
    }
    char word;
    ssize_t n;
    do n = ::recv(taken[0], &word, 1, 0);
    while (n < 0 && errno == EINTR);
    ::close(taken[0]);
    if (n != 1) return 0;  // the spare ended without a job: the studio's end
  }
}

// ---------------------------------------------------------------- the studio's side

struct PythonJob::State {
  Process helper;
  int control = -1;
  pid_t pid = -1;
  LineSocket reports{-1};

  std::mutex sendMu;  // guards control's writing side and killSent
  bool killSent = false;
  std::atomic<bool> killAsked{false};
  std::atomic<bool> ctxKilled{false};
  std::atomic<bool> ended{false};  // the helper reported the tree's end

  std::mutex waitMu;  // one waiter at a time; guards result
  std::optional<Result<ExitStatus>> result;

  ~State() {
    // The helper sees the end of the socket and ends the tree.
    if (control >= 0) ::close(control);
  }

  void askKill() {
    killAsked = true;
    if (ended) return;  // nothing left to end
    std::lock_guard lock(sendMu);
    if (killSent || control < 0) return;
    killSent = sendAll(control, std::string(killRequest) + "\n");
  }
};

PythonJob::PythonJob() = default;
PythonJob::~PythonJob() = default;
PythonJob::PythonJob(PythonJob&&) noexcept = default;
PythonJob& PythonJob::operator=(PythonJob&&) noexcept = default;

pid_t PythonJob::pid() const { return s_ ? s_->pid : -1; }
Process& PythonJob::streams() { return s_->helper; }
bool PythonJob::killRequested() const { return s_ && s_->killAsked; }

void PythonJob::kill() {
  if (s_) s_->askKill();
}

namespace {

// A helper mode of this program (or of helper) with a control socket as jobControlFd: the
// process and the studio's end of the socket.
Result<std::pair<Process, int>> startWithControl(SpawnOptions so, const std::string& helper) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return failWrap(isolateFailure, systemError("socketpair"));
  so.program = helper.empty() ? "/proc/self/exe" : helper;
  so.inherit = {sv[1]};
  auto process = Process::start(so);
  ::close(sv[1]);
  if (!process) {
    ::close(sv[0]);
    return failWrap(isolateFailure, process.error());
  }
  return std::pair{std::move(*process), sv[0]};
}

// The helper with its control socket, its own arguments after the mode.
Result<std::shared_ptr<PythonJob::State>> spawnHelper(const JobOptions& options, const std::vector<std::string>& args) {
  SpawnOptions so;
  so.args = {helperModeFlag, jobHelperMode};
  so.args.insert(so.args.end(), args.begin(), args.end());
  so.env = options.env;
  so.dir = options.dir;
  so.stdIn = options.stdIn;
  so.stdOut = options.stdOut;
  so.stdErr = options.stdErr;
  auto started = startWithControl(std::move(so), options.helper);
  if (!started) return fail(started.error());
  auto s = std::make_shared<PythonJob::State>();
  s->helper = std::move(started->first);
  s->control = started->second;
  s->reports = LineSocket(s->control);
  return s;
}

}  // namespace

Status PythonJob::awaitStarted(State& s) {
  bool timedOut = false;
  auto line = s.reports.next(static_cast<int>(std::chrono::milliseconds(jobStartLimit).count()), &timedOut);
  if (line && line->starts_with(startedReport) &&
      parseNumber(std::string_view(*line).substr(startedReport.size()), s.pid) && s.pid > 0)
    return ok();

  Error cause("");
  if (line && line->starts_with(failedReport)) {
    cause = Error(line->substr(failedReport.size()));
  } else if (timedOut) {
    cause = Error("the job helper gave no report within " + std::to_string(jobStartLimit.count()) + " s", ErrorKind::timedOut);
    s.helper.terminateTree();
  } else {
    cause = Error(line ? "the job helper reported \"" + *line + "\"" : "the job helper ended before the program started");
  }
  {
    std::lock_guard lock(s.sendMu);
    ::close(s.control);
    s.control = -1;
  }
  if (auto st = s.helper.wait(nullptr); st && !line && !timedOut)
    cause = Error(cause.message() + " (" + st->text() + ")");
  return failWrap(isolateFailure, cause);
}

Result<PythonJob> PythonJob::start(const JobOptions& options) {
  std::vector<std::string> args = {options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto s = spawnHelper(options, args);
  if (!s) return fail(s.error());
  if (auto st = awaitStarted(**s); !st) return fail(st.error());
  PythonJob job;
  job.s_ = std::move(*s);
  return job;
}

Status PythonJob::sendRun(const JobOptions& options) {
  json::Value program = json::Value::object();
  program["program"] = options.program;
  program["args"] = options.args;
  if (options.env) program["env"] = *options.env;
  program["dir"] = options.dir;
  bool sent;
  {
    std::lock_guard lock(s_->sendMu);
    sent = s_->control >= 0 && sendAll(s_->control, std::string(runRequest) + json::write(program) + "\n");
  }
  Status started = sent ? awaitStarted(*s_) : Status(failWrap(isolateFailure, Error("the job helper is gone")));
  if (!started) {
    // Whatever is left of the helper goes with the handle.
    s_.reset();
  }
  return started;
}

// ---------------------------------------------------------------- the server

struct JobServer::State {
  Process server;
  std::mutex mu;  // guards control
  int control = -1;

  // Under mu: the server starts no job any more.
  void goneLocked() {
    if (control >= 0) ::close(control);
    control = -1;
  }

  ~State() { goneLocked(); }  // the server sees the end of its socket and exits
};

JobServer::JobServer() = default;
JobServer::~JobServer() = default;
JobServer::JobServer(JobServer&&) noexcept = default;
JobServer& JobServer::operator=(JobServer&&) noexcept = default;

Result<JobServer> JobServer::start(const std::string& helper) {
  SpawnOptions so;
  so.args = {helperModeFlag, jobServerMode};
  auto started = startWithControl(std::move(so), helper);
  if (!started) return fail(started.error());
  JobServer js;
  js.s_ = std::make_shared<State>();
  js.s_->server = std::move(started->first);
  js.s_->control = started->second;
  return js;
}

bool JobServer::valid() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->control >= 0;
}

pid_t JobServer::pid() const { return s_ ? s_->server.pid() : -1; }

namespace {

// Descriptors opened for a job's start, closed when it has been handed over.
struct OwnedFds {
  std::vector<int> fds;
  ~OwnedFds() { closeAll(); }
  void closeAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
};

// The descriptor the job's stream fd gets; parent receives the studio's end of a pipe.
Result<int> jobStream(const Redirect& r, bool input, OwnedFds& owned, int& parent) {
  switch (r.kind) {
    case Redirect::Kind::null: {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return fail(systemError("open /dev/null"));
      return owned.keep(fd);
    }
    case Redirect::Kind::pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(systemError("pipe"));
      parent = input ? p[1] : p[0];
      return owned.keep(input ? p[0] : p[1]);
    }
    case Redirect::Kind::file: {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC);
      int fd = ::open(r.path.c_str(), flags, r.mode);
      if (fd < 0) return fail(systemError("open " + r.path));
      return owned.keep(fd);
    }
    case Redirect::Kind::fd:
      return r.descriptor;
    case Redirect::Kind::toStdout:
      break;
  }
  return fail("a stream cannot follow standard output here");
}

}  // namespace

Result<PythonJob> JobServer::startJob(const JobOptions& options) {
  if (!s_) return fail(isolateFailure + std::string(": no job server"));
  OwnedFds owned;
  int parent[3] = {-1, -1, -1};
  auto closeParents = [&parent] {
    for (int fd : parent)
      if (fd >= 0) ::close(fd);
  };
  int child[jobFdCount];
  const Redirect* redirects[] = {&options.stdIn, &options.stdOut, &options.stdErr};
  for (int i : {jobStdin, jobStdout, jobStderr}) {
    if (i == jobStderr && redirects[i]->kind == Redirect::Kind::toStdout) {
      child[i] = child[jobStdout];
      continue;
    }
    auto fd = jobStream(*redirects[i], i == jobStdin, owned, parent[i]);
    if (!fd) {
      closeParents();
      return failWrap(isolateFailure, fd.error());
    }
    child[i] = *fd;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    closeParents();
    return failWrap(isolateFailure, systemError("socketpair"));
  }
  child[jobControl] = owned.keep(sv[1]);

  char byte = 'j';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof child)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof child);
  std::memcpy(CMSG_DATA(c), child, sizeof child);
  {
    std::lock_guard lock(s_->mu);
    ssize_t n = -1;
    if (s_->control >= 0) {
      do n = ::sendmsg(s_->control, &msg, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
    }
    if (n != 1) {
      s_->goneLocked();
      closeParents();
      ::close(sv[0]);
      return fail(isolateFailure + std::string(": the job server is gone"));
    }
  }
  // The job's own ends live in its helper now: ours must go before the wait for its report,
  // or a helper that never came would leave the control socket open at our end.
  owned.closeAll();
  auto s = std::make_shared<PythonJob::State>();
  s->helper = Process::ofStreams(parent[0], parent[1], parent[2]);
  s->control = sv[0];
  s->reports = LineSocket(sv[0]);
  PythonJob job;
  job.s_ = std::move(s);
  if (auto st = job.sendRun(options); !st) {
    // A server that died with the job in its queue starts no other.
    if (auto ended = s_->server.tryWait(); !ended || *ended) {
      std::lock_guard lock(s_->mu);
      s_->goneLocked();
    }
    return fail(st.error());
  }
  return job;
}

Result<ExitStatus> PythonJob::wait(const Ctx& ctx) {
  if (!s_) return fail("wait: no job");
  State& s = *s_;
  std::lock_guard lock(s.waitMu);
  if (s.result) return *s.result;
  {
    Context::Subscription onEnd;
    if (ctx)
      onEnd = Context::Subscription(ctx, [state = s_] {
        state->ctxKilled = true;
        state->askKill();
      });
    std::optional<ExitStatus> status;
    std::optional<std::string> failure;
    while (auto line = s.reports.next(-1)) {
      std::string_view text = *line;
      if (text == doneReport) {
        s.ended = true;
        break;
      }
      if (text.starts_with(exitReport)) {
        text.remove_prefix(exitReport.size());
        ExitStatus st;
        size_t space = text.find(' ');
        if (space != std::string_view::npos && parseNumber(text.substr(0, space), st.code) &&
            parseNumber(text.substr(space + 1), st.signal))
          status = st;
      } else if (text.starts_with(failedReport)) {
        failure = std::string(text.substr(failedReport.size()));
      }
    }
    // Reaps a helper of our own; one of the server's is reaped by the kernel.
    auto helperStatus = s.helper.wait(nullptr);
    if (s.ctxKilled)
      s.result = fail(ctx->err().value_or(cancelledError()));
    else if (status)
      s.result = *status;
    else if (failure)
      s.result = fail("wait: " + *failure);
    else
      s.result = fail("the job helper ended without the program's status" +
                      (helperStatus ? " (" + helperStatus->text() + ")" : std::string()));
  }
  return *s.result;
}

}  // namespace qv
