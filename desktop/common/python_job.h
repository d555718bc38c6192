#pragma once
// A program run as a job: a helper process of ours (this program in its "job" helper mode)
// becomes child subreaper, starts the program and keeps a control socket from the studio.
// Everything the program starts, in a new session or double-forked, stays in the helper's
// care: a kill request, the studio's end (the socket reaches its end) or the program's own
// end ends the whole tree, and the helper reaps it all before it exits.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace qv {

// The helper mode's name after the helper flag.
inline constexpr const char* jobHelperMode = "job";
// The mode of a helper that forks a job helper for each job it is given.
inline constexpr const char* jobServerMode = "job-server";
// The helper's first argument when it starts without a program and waits for one (as the
// server's forks do).
inline constexpr const char* jobStandbyArgument = "--standby";
// The descriptor of the control socket in the helper.
inline constexpr int jobControlFd = 3;
// How long start waits for the helper to report the program started.
inline constexpr std::chrono::seconds jobStartLimit{30};

struct JobOptions {
  std::string program;
  std::vector<std::string> args{};
  std::optional<EnvList> env{};  // the program's whole environment; nothing: this process's
  std::string dir{};
  Redirect stdIn{};
  Redirect stdOut{};
  Redirect stdErr{};
  // The program that holds the helper mode; empty: this program, through the procfs self link.
  std::string helper{};
};

class PythonJob {
 public:
  PythonJob();
  ~PythonJob();  // a job still running is ended with its tree
  PythonJob(PythonJob&&) noexcept;
  PythonJob& operator=(PythonJob&&) noexcept;

  // Starts the helper and, under it, the program. Any failure before the program runs is
  // "无法隔离 Python 子进程: <cause>".
  static Result<PythonJob> start(const JobOptions& options);

  bool valid() const { return s_ != nullptr; }
  // The program's process (the helper's child).
  pid_t pid() const;
  // The parent's ends of the program's standard streams, as Process gives them.
  Process& streams();

  // Asks the helper to end the whole tree; safe from any thread, and after the end.
  void kill();
  // Whether kill was asked for (by kill or by a wait's context).
  bool killRequested() const;

  // Waits until the program has ended and the helper has ended and reaped whatever the
  // program left; the program's own wait status. When ctx ends first the tree is ended and
  // the context's error is returned.
  Result<ExitStatus> wait(const Ctx& ctx);

  struct State;

 private:
  friend class JobServer;
  static Status awaitStarted(State& s);
  // Starts the program of options (program, args, env, dir) in a helper waiting for one.
  Status sendRun(const JobOptions& options);
  std::shared_ptr<State> s_;
};

// A helper started once that forks a job helper for each job: a job then costs its program's
// start and a fork, not a helper's own start. The jobs it started hold their own control
// sockets, so they end as any job does, also when the server is gone.
class JobServer {
 public:
  JobServer();
  ~JobServer();  // the server ends; its jobs live on
  JobServer(JobServer&&) noexcept;
  JobServer& operator=(JobServer&&) noexcept;

  // helper as in JobOptions.
  static Result<JobServer> start(const std::string& helper = {});
  // False once the server could not be reached: start jobs another way.
  bool valid() const;
  pid_t pid() const;
  // As PythonJob::start, with the helper forked by the server.
  Result<PythonJob> startJob(const JobOptions& options);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The helper mode: args are the program and its arguments; the control socket is
// jobControlFd. Returns the helper's exit code.
int runJobHelper(const std::vector<std::string>& args);
// The server mode: jobs arrive on the control socket (jobControlFd), each as one byte with
// the job's standard streams and its own control socket attached. Ends with that socket.
int runJobServer(const std::vector<std::string>& args);

}  // namespace qv
