// Programs run as jobs under the helper: whatever they start ends with them.
#include "common/python_job.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizer_output.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = QV_BINARY_DIR "/quorvix-studio";
// A separate program stands in for the studio, so a test can kill it without ending the test
// process.
const std::string kJobStudio = QV_BINARY_DIR "/tools/job_studio";
const std::string kPython = "/usr/bin/python3";

// Prints its own pid, the pid of a child in a session of its own and the pid of a
// double-forked daemon ("pid N" lines), then "ready". Every process ends itself after a
// minute, so a failed test leaves nothing behind.
const std::string kTreeScript = R"(
import os, subprocess, sys, time
def say(*a): print(*a, flush=True)
def daemon():
    r, w = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            os.close(r)
            os.write(w, str(os.getpid()).encode())
            os.close(w)
            time.sleep(60)
            os._exit(0)
        os._exit(0)
    os.close(w)
    pid = int(os.read(r, 64))
    os.close(r)
    os.wait()
    return pid
say("pid", os.getpid())
say("pid", subprocess.Popen(["sleep", "60"], start_new_session=True).pid)
say("pid", daemon())
say("ready")
if sys.argv[1] == "exit":
    sys.exit(3)
time.sleep(60)
)";

// Signal 0 only probes. A zombie still has its pid, so true means the process has been reaped as
// well; checking ESRCH keeps a process we merely may not signal from counting as gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The pids a tree script reported, read up to its "ready".
std::vector<pid_t> readTree(int fd) {
  // The order is fixed by the script: its own pid, the child in a new session, then the daemon.
  // Callers rely on index 0 being the program itself.
  std::vector<pid_t> pids;
  LineReader lines(fd);
  while (auto line = lines.next()) {
    if (*line == "ready") return pids;
    // Other lines are skipped, so stray output does not upset the list. "pid 123" loses its first
    // four characters and gives 123.
    if (line->starts_with("pid ")) pids.push_back(std::stoi(line->substr(4)));
  }
  ADD_FAILURE() << "the tree script ended before it was ready";
  return pids;
}

// True when the pipe's writers are all gone within the bound.
bool pipeEnds(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char sink[4096];
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    // The 100 ms poll lets the deadline be checked again while the pipe is silent. Leftover output
    // is read and dropped, because only a read of 0 bytes shows that the last write end is closed.
    if (::poll(&p, 1, 100) > 0 && ::read(fd, sink, sizeof sink) == 0) return true;
  }
  return false;
}

JobOptions treeJob(const char* mode) {
  JobOptions o;
  o.helper = kHelper;
  o.program = kPython;
  // With -c, Python puts the mode in sys.argv[1]: "exit" ends the program with status 3 once the
  // tree is up, and anything else keeps it sleeping.
  o.args = {"-c", kTreeScript, mode};
  o.stdOut = Redirect::pipe();
  return o;
}

// A job started by the helper directly, or by a job server's fork of it.
enum class Via { helper, server };

Result<PythonJob> startJob(Via via, const JobOptions& o) {
  if (via == Via::helper) return PythonJob::start(o);
  auto server = JobServer::start(kHelper);
  // The server is a local object, so its handle is gone by the time the caller gets the job.
  if (!server) return fail(server.error());
  // The job outlives its server's handle.
  return server->startJob(o);
}

// Runs four endings under both ways of starting, eight jobs in all. The session child and the
// daemon have left the program's process group, so signalling that group alone would miss them and
// the pid checks would fail.
TEST(PythonJobTest, EveryWayAJobEndsTakesItsWholeTree) {
  enum class End { kill, deadline, exits, dropped };
  struct Case {
    const char* name;
    const char* mode;
    End end;
  } cases[] = {
      {"killed on request", "sleep", End::kill},
      {"the wait's context runs out", "sleep", End::deadline},
      {"the program exits, leaving its daemons", "exit", End::exits},
      {"the handle is dropped", "sleep", End::dropped},
  };
  for (Via via : {Via::helper, Via::server}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(via == Via::server ? "by the server" : "by the helper");
      auto job = startJob(via, treeJob(c.mode));
      ASSERT_TRUE(job) << job.error().message();
      auto pids = readTree(job->streams().stdoutFd());
      // Must stop here on a short list, since the code below indexes pids 0 to 2.
      ASSERT_EQ(pids.size(), 3u);
      // The job reports the pid of the program, not that of the helper in between.
      EXPECT_EQ(pids[0], job->pid());
      for (pid_t pid : pids) EXPECT_FALSE(gone(pid)) << pid;

      switch (c.end) {
        case End::kill: {
          job->kill();
          auto st = job->wait(nullptr);
          ASSERT_TRUE(st) << st.error().message();
          // Death by a signal shows as code -1 plus the signal number.
          EXPECT_EQ(*st, (ExitStatus{-1, SIGKILL}));
          EXPECT_TRUE(job->killRequested());
          break;
        }
        case End::deadline: {
          // The script sleeps for 60 seconds, so the 300 ms always run out first. The wait itself
          // then asks for the kill, which the killRequested check confirms.
          auto st = job->wait(Context::withTimeout(Context::background(), 300ms));
          ASSERT_FALSE(st);
          EXPECT_TRUE(st.error().is(ErrorKind::deadlineExceeded)) << st.error().message();
          EXPECT_TRUE(job->killRequested());
          break;
        }
        case End::exits: {
          auto st = job->wait(nullptr);
          ASSERT_TRUE(st) << st.error().message();
          // The program's own status gets through although its two descendants would have slept
          // on. Nobody asked for a kill, so killRequested stays false while they are still taken
          // down.
          EXPECT_EQ(*st, (ExitStatus{3, 0}));
          EXPECT_FALSE(job->killRequested());
          break;
        }
        case End::dropped: {
          // Duplicated first, because the job's streams go away with the handle and the pipe still
          // has to be watched afterwards.
          const int out = ::dup(job->streams().stdoutFd());
          *job = PythonJob();
          EXPECT_TRUE(pipeEnds(out, 20000));
          ::close(out);
          // With no handle left to wait on, the end of the tree can only be polled for. The
          // continue then skips the shared checks below, which need a live handle.
          EXPECT_TRUE(testing::eventually([&] { return gone(pids[0]) && gone(pids[1]) && gone(pids[2]); }, 20s));
          continue;
        }
      }
      // The helper reaps the whole tree before it ends, and holds none of its streams.
      for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
      EXPECT_TRUE(pipeEnds(job->streams().stdoutFd(), 5000));
      // A second wait gives the same answer without waiting.
      auto again = job->wait(nullptr);
      // After a deadline the repeated wait fails again; in the other cases it returns a status.
      EXPECT_EQ(again.has_value(), c.end != End::deadline);
    }
  }
}

// The studio dies mid-call: the helper sees its control socket end and takes the tree.
TEST(PythonJobTest, TheTreeEndsWhenTheStudioIsKilled) {
  for (const char* via : {"--helper", "--server"}) {
    SCOPED_TRACE(via);
    SpawnOptions o;
    o.program = kJobStudio;
    // job_studio takes the way of starting, the helper, the program and then the program's
    // arguments.
    o.args = {via, kHelper, kPython, "-c", kTreeScript, "sleep"};
    o.stdOut = Redirect::pipe();
    auto studio = Process::start(o);
    ASSERT_TRUE(studio) << studio.error().message();
    auto pids = readTree(studio->stdoutFd());
    ASSERT_EQ(pids.size(), 3u);
    // Only the studio is hit. Waiting for it reaps it, and the tree goes a little later on its
    // own, hence the polling.
    ASSERT_TRUE(studio->kill());
    ASSERT_TRUE(studio->wait(nullptr));
    EXPECT_TRUE(testing::eventually([&] { return gone(pids[0]) && gone(pids[1]) && gone(pids[2]); }, 20s));
    // Repeated one by one so that a failure names the pid that is left.
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(pipeEnds(studio->stdoutFd(), 20000));
  }
}

// Each part of the setup leaves a mark in the output: stdin comes back reversed ("abc" as "cba"),
// followed by the folder and the variable, and the argument "5" returns as the exit status.
TEST(PythonJobTest, RunsTheProgramWithItsArgumentsEnvironmentFolderAndStreams) {
  testing::TempDir dir;
  JobOptions o;
  o.helper = kHelper;
  o.program = kPython;
  o.args = {"-c",
            "import os, sys\n"
            "line = sys.stdin.readline()\n"
            "print(line.strip()[::-1], os.getcwd(), os.environ.get('JOB_TEST'), flush=True)\n"
            "print('to stderr', file=sys.stderr, flush=True)\n"
            "sys.exit(int(sys.argv[1]))\n",
            "5"};
  o.env = EnvList{"JOB_TEST=value", "PATH=/usr/bin:/bin"};
  o.dir = dir.str();
  o.stdIn = Redirect::pipe();
  o.stdOut = Redirect::pipe();
  o.stdErr = Redirect::pipe();
  // Started by a helper of its own, or by one a server forked.
  for (Via via : {Via::helper, Via::server}) {
    SCOPED_TRACE(via == Via::server ? "by the server" : "by the helper");
    auto job = startJob(via, o);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_GT(job->pid(), 0);
    ASSERT_TRUE(job->streams().writeStdin("abc\n"));
    job->streams().closeStdin();
    auto output = job->streams().readOutput(Context::withTimeout(Context::background(), 60s));
    ASSERT_TRUE(output) << output.error().message();
    // getcwd reports the resolved path, so this comparison needs a temp folder path without
    // symlinks.
    EXPECT_EQ(output->out, "cba " + dir.str() + " value\n");
    // Sanitizer builds may add lines of their own to stderr, so these are dropped before
    // comparing.
    EXPECT_EQ(qv::testing::withoutSanitizerLines(output->err), "to stderr\n");
    auto st = job->wait(nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, (ExitStatus{5, 0}));
  }
}

TEST(PythonJobTest, AServerStartsManyJobsAndItsEndLeavesThemRunning) {
  auto server = JobServer::start(kHelper);
  ASSERT_TRUE(server) << server.error().message();
  JobOptions o;
  o.helper = kHelper;
  o.program = kPython;
  // Reading stdin to its end keeps each job alive until the test closes that pipe.
  o.args = {"-c", "import sys; print(sys.argv[1]); sys.stdout.flush(); sys.stdin.read()"};
  o.stdIn = o.stdOut = Redirect::pipe();
  // Merging stderr into stdout means sanitizer lines can arrive ahead of the job's own, so the
  // loop below skips them.
  o.stdErr = Redirect::toStdout();
  std::vector<PythonJob> jobs;
  for (int i = 0; i < 3; ++i) {
    // Keeps "-c" and the script and drops the previous round's name, so each job sees its own as
    // argv[1].
    o.args.resize(2);
    o.args.push_back("job" + std::to_string(i));
    auto job = server->startJob(o);
    ASSERT_TRUE(job) << job.error().message();
    LineReader lines(job->streams().stdoutFd());
    auto first = lines.next();
    while (first && qv::testing::sanitizerLine(*first)) first = lines.next();
    EXPECT_EQ(first.value_or("-"), "job" + std::to_string(i));
    jobs.push_back(std::move(*job));
  }
  // A bad program is reported as by the helper, and the server goes on.
  JobOptions missing = o;
  missing.program = "/nonexistent/python3";
  auto bad = server->startJob(missing);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("无法隔离 Python 子进程: ")) << bad.error().message();
  EXPECT_TRUE(server->valid());

  *server = JobServer();
  // Closing stdin gives the program end of file, so it exits with 0. A job that had been killed
  // along with the server would fail the status check instead.
  for (auto& job : jobs) {
    EXPECT_FALSE(gone(job.pid())) << "a job outlives its server";
    job.streams().closeStdin();
    auto st = job.wait(Context::withTimeout(Context::background(), 30s));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success());
  }
}

TEST(PythonJobTest, AServerThatIsGoneStartsNothing) {
  auto server = JobServer::start(kHelper);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_GT(server->pid(), 0);
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  JobOptions o;
  o.helper = kHelper;
  o.program = kPython;
  o.args = {"-c", "pass"};
  // The helper it forked ahead may still take a job; then starts fail at once.
  const auto before = Clock::now();
  // Only a placeholder, overwritten by the first attempt.
  Result<PythonJob> job = fail("");
  // Repeats until the server's handle turns invalid. An attempt that still succeeds is replaced by
  // the next one, so the job left at the end is the result of the last attempt, which must be a
  // failure.
  EXPECT_TRUE(testing::eventually([&] {
    job = server->startJob(o);
    return !server->valid();
  }, 20s));
  // Tighter than the 20 s allowed above, so a server that is noticed late fails here.
  EXPECT_LT(Clock::now() - before, 10s);
  ASSERT_FALSE(job);
  EXPECT_TRUE(job.error().message().starts_with("无法隔离 Python 子进程: ")) << job.error().message();
}

// The failure must come from start itself, not from a later wait, and its text must name the step
// that failed. An empty folder means no change of folder: the first row gets as far as exec.
TEST(PythonJobTest, AFailureBeforeTheProgramRunsIsAnIsolationError) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string helper;
    std::string program;
    std::string folder;
    const char* cause;
  } cases[] = {
      {"no such program", kHelper, dir.str() + "/missing/python3", "", "exec"},
      {"no such folder", kHelper, kPython, dir.str() + "/missing", "chdir"},
      {"no helper", dir.str() + "/missing-helper", kPython, "", "exec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOptions o;
    o.helper = c.helper;
    o.program = c.program;
    o.dir = c.folder;
    auto job = PythonJob::start(o);
    ASSERT_FALSE(job);
    const std::string text = job.error().message();
    EXPECT_TRUE(text.starts_with("无法隔离 Python 子进程: ")) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qv
