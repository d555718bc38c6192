/*
 * Exercises child processes from start to reaping, using shell scripts, system tools and a helper
 * binary. A test fills a SpawnOptions and hands it to Process::start, or to run, which captures
 * the output as well; the wait is then bounded by a Context that ends through its deadline or a
 * cancel. The state of grandchildren is read from /proc, because they cannot be waited for from
 * here. The last part drives LineReader over plain pipes, with its length limit and its stop
 * descriptor. Reads that could block for good run on a second thread, and whoever holds the pipe
 * must be ended before that thread can be joined.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/sanitizer_output.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qv::Context;
using qv::ErrorKind;
using qv::ExitStatus;
using qv::OnContextEnd;
using qv::Process;
using qv::Redirect;
using qv::SpawnOptions;
using qv::testing::withoutSanitizerLines;

// The macro has to expand to a string literal, since it is joined with the path by adjacency. The
// helper's first argument picks what it does: fds, tree, storm, spew or nopidfd.
const std::string kChild = QV_BINARY_DIR "/tools/proc_child";

SpawnOptions sh(const std::string& script) { return {.program = "/bin/sh", .args = {"-c", script}}; }

SpawnOptions child(std::vector<std::string> args) {
  return {.program = kChild, .args = std::move(args)};
}

qv::Ctx within(std::chrono::milliseconds d) { return Context::withTimeout(Context::background(), d); }

// getline returns a last line without a newline too, and adds nothing after a final newline: "a\n"
// gives one line and "" gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fields that follow the program name in /proc/<pid>/stat, in the order in which sscanf reads
// them.
struct ProcInfo {
  char state;
  int ppid, pgrp, session;
};

std::optional<ProcInfo> procInfo(pid_t pid) {
  // A process that ends while it is read fails the read (ESRCH): it is gone.
  auto read = qv::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The program name stands in parentheses and may contain spaces and ")" itself, so its end is
  // searched from the right. In "12 (a) b) S 1 12 12" the scan has to start after the second ")".
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcInfo p{};
  // Fewer than four converted fields count as no information, so a caller never sees a half-filled
  // ProcInfo.
  if (std::sscanf(text.c_str() + close + 1, " %c %d %d %d", &p.state, &p.ppid, &p.pgrp,
                  &p.session) != 4)
    return std::nullopt;
  return p;
}

// Dead: no longer in /proc, or a zombie nobody has reaped yet.
bool dead(pid_t pid) {
  // A zombie has already closed its descriptors and runs no code; only its entry waits for the
  // parent. Counting it as dead lets the tests check a kill without depending on who reaps the
  // process, or when.
  auto p = procInfo(pid);
  return !p || p->state == 'Z' || p->state == 'X';
}

// Polls because the awaited changes in other processes send no notice here. The condition is
// tested before the clock, so it is tried at least once, and a true result is not lost to a limit
// that has just passed.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The reader's next line, waiting at most 10 s. On a timeout unblock() must end the pipe's
// holders so that the reading thread can finish; the test fails.
std::optional<std::string> nextLine(qv::LineReader& reader, const std::function<void()>& unblock) {
  // The thread uses reader by reference, so it must be finished before this function returns.
  auto f = std::async(std::launch::async, [&] { return reader.next(); });
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the pipe did not deliver a line or its end in time";
    // Must come before get(), which waits without a limit; if the pipe stayed open, the test would
    // hang instead of failing.
    unblock();
  }
  return f.get();
}

// The first line the child prints, as a pid.
pid_t readPid(qv::LineReader& reader, Process& p) {
  auto line = nextLine(reader, [&] { p.terminateTree(); });
  // -1 stands for a pipe that ended without a line. Callers assert a pid above 0 before they pass
  // it to kill, where -1 would address many processes at once.
  return line ? static_cast<pid_t>(std::stoi(*line)) : -1;
}

// ---------------------------------------------------------------- environment

TEST(CollapseEnv, LaterEntryOfTheExactNameWins) {
  struct Case {
    qv::EnvList in, want;
  } cases[] = {
      {{"A=1", "A=2"}, {"A=2"}},
      {{"http_proxy=a", "HTTP_PROXY=b"}, {"http_proxy=a", "HTTP_PROXY=b"}},
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"P=1", "P=1"}, {"P=1"}},
      {{"A=x=y", "JUNK", "E="}, {"A=x=y", "E="}},
  };
  // The last entry of a name survives in its own place: A=1, B=2, A=3 becomes B=2, A=3. Names that
  // differ in case are different names, an entry without "=" is dropped, and only the first "="
  // separates, so A=x=y keeps the value x=y.
  for (const auto& c : cases) EXPECT_EQ(qv::collapseEnv(c.in), c.want) << ::testing::PrintToString(c.in);
}

// env prints what it was given, in order, so the output shows both the contents and the sequence.
TEST(ProcessEnv, ChildGetsExactlyTheCollapsedEnvironment) {
  auto o = SpawnOptions{.program = "/usr/bin/env"};
  o.env = qv::EnvList{"A=1", "http_proxy=lower", "A=2", "HTTP_PROXY=upper"};
  auto r = qv::run(within(10s), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(r->out), (std::vector<std::string>{"http_proxy=lower", "A=2", "HTTP_PROXY=upper"}));

  // An empty list is not the same as no list: the child gets no variables at all instead of ours.
  o.env = qv::EnvList{};
  r = qv::run(within(10s), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "");
}

TEST(ProcessEnv, NoEnvironmentGivenInheritsOurs) {
  ::setenv("QV_PROCESS_TEST_MARK", "inherited", 1);
  auto r = qv::run(within(10s), {.program = "/usr/bin/env"});
  ::unsetenv("QV_PROCESS_TEST_MARK");
  // Asserted only after the variable was removed again, so a failure cannot leave it set for later
  // tests.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->out.find("QV_PROCESS_TEST_MARK=inherited\n"), std::string::npos);
}

// ---------------------------------------------------------------- starting

TEST(ProcessStart, BareNameIsLookedUpInTheChildsPath) {
  qv::testing::TempDir tmp;
  auto script = tmp.write("bin/qv-hello", "#!/bin/sh\necho hello from path\n");
  // The kernel runs a script only if its execute bit is set.
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  // The missing first folder shows that the search goes on to the next entry. Our own PATH does
  // not contain the temporary folder, so the script can only be found through the child's.
  auto r = qv::run(within(10s), {.program = "qv-hello", .env = qv::EnvList{"PATH=/nonexistent:" + (tmp / "bin").string()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello from path\n");

  // The same name with a PATH that lacks the folder has to fail, and as notFound.
  r = qv::run(within(10s), {.program = "qv-hello", .env = qv::EnvList{"PATH=/usr/bin:/bin"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::notFound)) << r.error().message();
}

// A problem in the child's set-up or its exec has to come back from start itself, not as the exit
// status of a process. notFound is expected for a missing program or folder only; a path below a
// plain file and a missing permission are other kinds of error.
TEST(ProcessStart, FailuresBeforeTheProgramRunsAreErrors) {
  qv::testing::TempDir tmp;
  auto plain = tmp.write("plain.txt", "not a program\n");
  tmp.write("afile", "x");
  struct Case {
    const char* name;
    SpawnOptions options;
    bool notFound;
    std::string text;
  } cases[] = {
      {"missing program", {.program = "/nonexistent/qv-prog"}, true, "exec /nonexistent/qv-prog: No such file"},
      {"folder as program", {.program = tmp.str()}, false, "Permission denied"},
      {"file without x bit", {.program = plain.string()}, false, "exec " + plain.string() + ": Permission denied"},
      {"unknown bare name", {.program = "qv-no-such-program"}, true, "not found in PATH"},
      {"missing working folder", {.program = "/bin/true", .dir = tmp.str() + "/gone"}, true, "chdir " + tmp.str() + "/gone"},
      {"output file below a file", {.program = "/bin/true", .stdOut = Redirect::file(tmp.str() + "/afile/x.log")}, false, "Not a directory"},
      {"stdin merged", {.program = "/bin/true", .stdIn = Redirect::toStdout()}, false, "stdin cannot be merged"},
      {"stdout from a closed descriptor", {.program = "/bin/true", .stdOut = Redirect::fd(1000)}, false, "not an open descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::start(c.options);
    ASSERT_FALSE(p);
    // Only a part of the message is compared.
    EXPECT_NE(p.error().message().find(c.text), std::string::npos) << p.error().message();
    EXPECT_EQ(p.error().is(ErrorKind::notFound), c.notFound) << p.error().message();
  }
}

TEST(ProcessStart, ChildSeesOnlyItsThreeStandardDescriptors) {
  qv::testing::TempDir tmp;
  tmp.write("f", "x");
  int ours = ::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC);
  // As a careless library would: no O_CLOEXEC.
  int careless = ::open((tmp / "f").c_str(), O_RDONLY);
  // Made with pipe, not pipe2, so neither end is marked close-on-exec. Together with careless,
  // three descriptors would reach the child if nothing kept them back.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_GE(ours, 0);
  ASSERT_GE(careless, 0);

  auto r = qv::run(within(10s), child({"fds"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(r->out), (std::vector<std::string>{"0", "1", "2"}));
  for (int fd : {ours, careless, pipeEnds[0], pipeEnds[1]}) ::close(fd);
}

TEST(ProcessStart, InheritedDescriptorsArriveAsThreeFourInOrder) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // b's writing end becomes 3, a's becomes 4; the listing shows nothing else came along.
  SpawnOptions o{.program = "/bin/sh", .args = {"-c", "echo three >&3; echo four >&4; exec " + kChild + " fds"}};
  // The position in this list decides the number: the first entry becomes 3, the second 4. b is
  // put first although a was opened first, so an order by descriptor number would be noticed.
  o.inherit = {b[1], a[1]};
  auto r = qv::run(within(10s), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(lines(r->out), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  ::close(a[1]);
  ::close(b[1]);
  // Read only after our own writing ends are closed: a pipe ends when its last writing end is
  // gone, and readAll would otherwise wait for ever.
  auto fromB = qv::readAll(b[0]);
  auto fromA = qv::readAll(a[0]);
  EXPECT_EQ(fromB.value_or("?"), "three\n");
  EXPECT_EQ(fromA.value_or("?"), "four\n");
  ::close(a[0]);
  ::close(b[0]);
}

TEST(ProcessStart, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A signal mask passes through fork and exec. With SIGUSR1 blocked here, a child started without
  // a reset would show a non-zero SigBlk.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  // grep shows the mask it was started with; a program of ours may change its own before main,
  // in a static initialiser of a library it links (a sanitized build's blocks SIGPIPE so).
  auto r = qv::run(within(10s), {.program = "/bin/grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message();

  // This program ignores SIGPIPE since its first start; its children must not.
  struct sigaction pipeAction {};
  // Ignored signals stay ignored across exec, unlike those with a handler. That we do ignore
  // SIGPIPE is checked because the zero SigIgn expected of the child would prove little otherwise.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipeAction), 0);
  EXPECT_EQ(pipeAction.sa_handler, SIG_IGN);
  EXPECT_EQ(lines(r->out), (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

TEST(ProcessStart, ChildLeadsItsOwnProcessGroupInOurSession) {
  // cat waits on the open pipe, so the process is sure to be alive while its group and session are
  // looked up.
  auto p = Process::start({.program = "/bin/cat", .stdIn = Redirect::pipe()});
  ASSERT_TRUE(p) << p.error().message();
  // A group whose id is the child's pid lets the child be signalled with its descendants without
  // hitting this program.
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  EXPECT_EQ(::getsid(p->pid()), ::getsid(0));
  p->closeStdin();
  auto st = p->wait(within(10s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->success());
}

TEST(ProcessStart, WorkingFolder) {
  qv::testing::TempDir tmp;
  auto r = qv::run(within(10s), {.program = "/bin/pwd", .args = {"-P"}, .dir = tmp.str()});
  ASSERT_TRUE(r) << r.error().message();
  // pwd -P prints the path with links resolved, so the expected path is made canonical too; the
  // temporary folder may be reached through a link.
  EXPECT_EQ(r->out, std::filesystem::canonical(tmp.path()).string() + "\n");
}

// ---------------------------------------------------------------- streams

TEST(ProcessRedirect, FilesTruncateOrAppendAndAreCreatedWithTheMode) {
  qv::testing::TempDir tmp;
  // Longer than the new text, so that a missing truncation would leave a visible rest.
  tmp.write("out.log", "old output that is longer\n");
  tmp.write("err.log", "previous\n");
  auto o = sh("echo out; echo err >&2");
  o.stdOut = Redirect::file((tmp / "out.log").string());
  // The second argument asks for appending, which keeps "previous" in front.
  o.stdErr = Redirect::file((tmp / "err.log").string(), true);
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  // The files are read only after the child has ended, when its writes are complete.
  ASSERT_TRUE(p->wait(within(10s)));
  EXPECT_EQ(tmp.read("out.log"), "out\n");
  EXPECT_EQ(tmp.read("err.log"), "previous\nerr\n");

  o.stdOut = Redirect::file((tmp / "new.log").string(), false, 0600);
  p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->wait(within(10s)));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "new.log").c_str(), &st), 0);
  // 0600 has no bits for group and others, so a common umask such as 022 does not change it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.read("new.log"), "out\n");
}

TEST(ProcessRedirect, MergedStderrKeepsTheOrder) {
  qv::testing::TempDir tmp;
  auto o = sh("echo a; echo b >&2; echo c; echo d >&2");
  o.stdOut = Redirect::file((tmp / "all.log").string());
  // Both streams share one open file and one write position, so the lines land in the order in
  // which they were written. Two separate openings of the path would overwrite each other.
  o.stdErr = Redirect::toStdout();
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->wait(within(10s)));
  EXPECT_EQ(withoutSanitizerLines(tmp.read("all.log")), "a\nb\nc\nd\n");

  auto r = qv::run(within(10s), o);  // run captures, and keeps the merge
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(withoutSanitizerLines(r->out), "a\nb\nc\nd\n");
  EXPECT_EQ(r->err, "");
}

TEST(ProcessRedirect, DescriptorOfTheCallerStaysTheCallers) {
  qv::testing::TempDir tmp;
  int fd = ::open((tmp / "shared.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto o = sh("echo to-out; echo to-err >&2");
  o.stdOut = Redirect::fd(fd);
  o.stdErr = Redirect::fd(fd);
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->wait(within(10s)));
  // F_GETFD fails on a closed descriptor, so this shows that start left ours open.
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
  EXPECT_EQ(tmp.read("shared.log"), "to-out\nto-err\n");

  // A caller's descriptor may have a standard number itself (here 0, standing in for a
  // program started with its stdin closed); setting up the child's 0 must not clobber it.
  int file = ::open((tmp / "low.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The 3 asks for the lowest free number from 3 up, so the saved copy does not land on a standard
  // number itself.
  int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(file, 0);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(file, 0), 0);
  ::close(file);
  o = sh("echo low");
  o.stdOut = Redirect::fd(0);
  p = Process::start(o);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  // Our stdin was put back before this line, so a failed start cannot leave the log file as
  // descriptor 0 for the tests that follow.
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->wait(within(10s)));
  EXPECT_EQ(tmp.read("low.log"), "low\n");
}

TEST(ProcessStdin, PipeEchoesThroughCat) {
  auto p = Process::start({.program = "/bin/cat", .stdIn = Redirect::pipe(), .stdOut = Redirect::pipe()});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->writeStdin("hello\nworld"));
  // cat ends only at the end of its input. Without this, readOutput would wait until the context
  // runs out.
  p->closeStdin();
  auto out = p->readOutput(within(10s));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "hello\nworld");
  auto st = p->wait(within(10s));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(ProcessStdin, DefaultIsDevNull) {
  // cat adds nothing to the output because /dev/null is at its end at once.
  auto r = qv::run(within(10s), sh("readlink /proc/self/fd/0; cat"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "/dev/null\n");
  EXPECT_TRUE(r->status.success());
}

TEST(ProcessStdin, WritingToAnEndedChildIsAnErrorNotASignal) {
  auto p = Process::start({.program = "/bin/true", .stdIn = Redirect::pipe()});
  ASSERT_TRUE(p) << p.error().message();
  // Waiting first makes sure that the pipe's only reader is gone. The write then fails with EPIPE,
  // and since SIGPIPE is ignored it is returned as an error instead of ending this program.
  ASSERT_TRUE(p->wait(within(10s)));
  auto w = p->writeStdin("nobody reads this");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("Broken pipe"), std::string::npos) << w.error().message();

  // A reader that leaves in the middle of a large write.
  p = Process::start({.program = "/usr/bin/head", .args = {"-c", "1"}, .stdIn = Redirect::pipe()});
  ASSERT_TRUE(p) << p.error().message();
  // 4 MiB is far more than a pipe holds by default, so the write is still under way when head
  // leaves after one byte.
  EXPECT_FALSE(p->writeStdin(std::string(4 << 20, 'x')));
}

// ---------------------------------------------------------------- waiting

TEST(ProcessWait, ExitCodesAndSignals) {
  // A normal exit has signal 0; a death by signal has code -1 and the signal's number. The
  // script's $$ is the shell's own pid, so the shell signals itself.
  struct Case {
    const char* script;
    ExitStatus want;
    std::string text;
  } cases[] = {
      {"exit 0", {0, 0}, "exit status 0"},
      {"exit 3", {3, 0}, "exit status 3"},
      {"kill -TERM $$", {-1, SIGTERM}, "signal 15 (Terminated)"},
      {"kill -KILL $$", {-1, SIGKILL}, "signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::start(sh(c.script));
    ASSERT_TRUE(p) << p.error().message();
    auto st = p->wait(within(10s));
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, c.want);
    EXPECT_EQ(st->text(), c.text);
    EXPECT_EQ(st->success(), c.want.code == 0);
  }
}

TEST(ProcessWait, TryWaitSeesOnlyAnEndedChild) {
  auto p = Process::start({.program = "/bin/sh", .args = {"-c", "read x; exit 4"}, .stdIn = Redirect::pipe()});
  ASSERT_TRUE(p) << p.error().message();
  // Two layers: the outer result tells whether the question could be answered, the inner optional
  // stays empty while the child runs.
  auto none = p->tryWait();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Ends the script's read, which then goes on to exit 4.
  p->closeStdin();
  auto st = p->wait(within(10s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 4);
  // The system hands out an exit status once, so later calls have to answer from a stored copy,
  // here for tryWait and wait alike.
  auto again = p->tryWait();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(again->value().code, 4);
  EXPECT_EQ(p->wait(Context::background())->code, 4);
}

TEST(ProcessWait, WhatTheContextsEndDoesToTheChild) {
  struct Case {
    OnContextEnd onEnd;
    bool childGone, grandchildGone;
  } cases[] = {
      {OnContextEnd::killTree, true, true},
      {OnContextEnd::killProcess, true, false},
      {OnContextEnd::leave, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.onEnd));
    // In this mode the helper prints the pid of a child of its own, which is our grandchild.
    auto o = child({"tree"});
    o.stdOut = Redirect::pipe();
    auto p = Process::start(o);
    ASSERT_TRUE(p) << p.error().message();
    qv::LineReader reader(p->stdoutFd());
    pid_t grandchild = readPid(reader, *p);
    ASSERT_GT(grandchild, 0);

    auto ctx = Context::withCancel(Context::background());
    // Cancelled before the wait begins, so the result depends on onEnd alone and not on timing.
    ctx->cancel();
    auto st = p->wait(ctx, c.onEnd);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::cancelled)) << st.error().message();
    // Tells whether wait has ended the child: a status is there for both kill modes and none for
    // leave, where the child is still running.
    auto now = p->tryWait();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->has_value(), c.childGone);
    EXPECT_EQ(dead(grandchild), c.grandchildGone);

    // Whatever is left (the grandchild still in the child's group after the child was
    // reaped, or the whole tree) goes with terminateTree.
    p->terminateTree();
    EXPECT_TRUE(dead(grandchild));
    auto end = p->wait(Context::background());
    if (c.onEnd == OnContextEnd::leave) {
      ASSERT_TRUE(end) << end.error().message();
      EXPECT_EQ(end->signal, SIGKILL);
    } else {
      ASSERT_FALSE(end);  // killed for the context: later waits say so too
      EXPECT_TRUE(end.error().is(ErrorKind::cancelled));
    }
    // With the last holder of the pipe dead the reader finds the end, and that end is not an
    // error.
    EXPECT_FALSE(nextLine(reader, [&] { ::kill(grandchild, SIGKILL); }));
    EXPECT_FALSE(reader.error());
  }
}

TEST(ProcessWait, DeadlineKillsALongChild) {
  auto start = std::chrono::steady_clock::now();
  auto p = Process::start({.program = "/bin/sleep", .args = {"120"}});
  ASSERT_TRUE(p) << p.error().message();
  auto st = p->wait(within(150ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::deadlineExceeded)) << st.error().message();
  // Covers both outcomes: the pid is gone or a zombie, or the status has already been collected.
  EXPECT_TRUE(dead(p->pid()) || p->tryWait().value().has_value());

  auto r = qv::run(within(150ms), sh("echo begun; sleep 120"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::deadlineExceeded)) << r.error().message();
  // Covers both halves: neither call may sit through the 120 seconds of its sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---------------------------------------------------------------- trees

TEST(ProcessTree, CancelKillsTheTreeAndTheReaderSeesTheEnd) {
  // The background sleep inherits stdout, so the pipe stays open until that process is gone too,
  // not just the shell.
  auto o = sh("sleep 120 & echo $!; sleep 120");
  o.stdOut = Redirect::pipe();
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  qv::LineReader reader(p->stdoutFd());
  pid_t grandchild = readPid(reader, *p);
  ASSERT_GT(grandchild, 0);
  ASSERT_FALSE(dead(grandchild));

  auto ctx = Context::withCancel(Context::background());
  auto waiter = std::async(std::launch::async, [&] { return p->wait(ctx); });
  auto eof = std::async(std::launch::async, [&] { return reader.next(); });
  // Checked before the cancel, so that a wait which returns early for another reason is noticed.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // it waits for the child
  ctx->cancel();

  // Collected in a flag because a failed ASSERT would return at once, and futures from std::async
  // block in their destructors until their threads end.
  bool ended = waiter.wait_for(10s) == std::future_status::ready &&
               eof.wait_for(10s) == std::future_status::ready;
  if (!ended) {  // unblock the threads before failing
    p->kill();
    ::kill(grandchild, SIGKILL);
  }
  ASSERT_TRUE(ended);
  auto st = waiter.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled)) << st.error().message();
  EXPECT_FALSE(eof.get());
  EXPECT_FALSE(reader.error());
  EXPECT_TRUE(dead(grandchild));
}

TEST(ProcessTree, GrandchildThatCalledSetsidIsKilled) {
  // The member function and the free function that takes a pid must both reach the grandchild.
  for (bool byPid : {false, true}) {
    SCOPED_TRACE(byPid ? "terminateProcessTree(pid)" : "Process::terminateTree");
    auto o = child({"tree", "setsid"});
    o.stdOut = Redirect::pipe();
    auto p = Process::start(o);
    ASSERT_TRUE(p) << p.error().message();
    qv::LineReader reader(p->stdoutFd());
    pid_t grandchild = readPid(reader, *p);
    ASSERT_GT(grandchild, 0);
    // Read while the grandchild is alive: a session id equal to its own pid proves that setsid has
    // happened. A signal to the child's group alone would then miss it.
    auto info = procInfo(grandchild);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->session, grandchild);  // out of the child's group and session
    ASSERT_NE(info->pgrp, p->pid());

    if (byPid)
      qv::terminateProcessTree(p->pid());
    else
      p->terminateTree();
    EXPECT_TRUE(dead(grandchild));
    auto st = p->wait(within(10s));
    ASSERT_TRUE(st) << st.error().message();
    // No context ended here, so the kill shows up as a normal status and not as an error.
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(nextLine(reader, [&] { ::kill(grandchild, SIGKILL); }));
  }
}

TEST(ProcessTree, ChildForkingAllTheTimeLeavesNoOneHoldingTheOutput) {
  auto o = child({"storm"});
  o.stdOut = Redirect::pipe();
  auto p = Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  qv::LineReader reader(p->stdoutFd());
  ASSERT_EQ(nextLine(reader, [&] { p->terminateTree(); }), std::optional<std::string>("started"));
  // Let the second generation appear while the child is still forking.
  auto grandchildren = [&] {
    // Counts the processes whose parent's parent is the child. The number is a snapshot, since
    // processes come and go during the walk.
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto info = procInfo(std::stoi(name));
      // A process may end between the listing and the read. A parent id of 1 or less belongs to no
      // child of p, so the second lookup is spared.
      if (!info || info->ppid <= 1) continue;
      auto parent = procInfo(info->ppid);
      if (parent && parent->ppid == p->pid()) ++n;
    }
    return n;
  };
  // Waits for at least five grandchildren, so that the kill meets a tree that is already deep and
  // still growing.
  EXPECT_TRUE(eventually([&] { return grandchildren() >= 5; }));
  p->terminateTree();
  // Every grandchild holds stdout (and none is in the child's group): the end of the output
  // shows that none escaped.
  auto rest = p->readOutput(within(10s));
  ASSERT_TRUE(rest) << rest.error().message();
  auto st = p->wait(within(10s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(ProcessTree, TerminatingAnEndedChildIsHarmless) {
  auto p = Process::start(sh("exit 7"));
  ASSERT_TRUE(p) << p.error().message();
  // Ended, not yet reaped.
  ASSERT_TRUE(eventually([&] { return dead(p->pid()); }));
  p->terminateTree();
  EXPECT_TRUE(p->kill());
  // Code 7 and no SIGKILL: signals to a process that has already ended do not change its status.
  auto st = p->wait(within(10s));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->code, 7);
  // Reaped.
  p->terminateTree();
  // After the reaping the system may give the pid to an unrelated process. The call still reports
  // success, and the stored status stays 7.
  EXPECT_TRUE(p->kill());
  EXPECT_EQ(p->wait(within(10s))->code, 7);
}

TEST(ProcessTree, WorksWithoutPidfds) {
  // The helper turns the pidfd calls off for itself, as a kernel before 5.3 would have them.
  auto r = qv::run(within(20s), child({"nopidfd"}));
  ASSERT_TRUE(r) << r.error().message();
  // When the helper prints only this line, the test is skipped and not failed, because the case
  // depends on what the system allows.
  if (r->out == "seccomp unavailable\n") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(lines(r->out), (std::vector<std::string>{"tree killed", "status signal 9 (Killed)",
                                                     "wait context deadline exceeded, grandchild killed"}))
      << r->err;
  EXPECT_TRUE(r->status.success());
}

// ---------------------------------------------------------------- run

TEST(ProcessRun, ReadsBothStreamsTogetherAndKeepsTheHeadAtTheLimit) {
  // Both streams are drained together (beyond the pipe buffer, so one stream blocking would hang
  // the child); with a limit, the head is kept and the child still runs to its end.
  struct Case {
    const char* bytes;
    size_t limit;
    size_t kept;
    bool truncated;
  };
  // The second case writes 300000 bytes per stream and keeps 1000. That is more than a pipe holds
  // by default, so reading has to go on after the limit is reached or the child would never
  // finish.
  for (const Case& c : {Case{"1000000", 0, 1000000, false}, Case{"300000", 1000, 1000, true}}) {
    SCOPED_TRACE(std::string("spew ") + c.bytes);
    // A limit of 0 in the table stands for the call without a limit argument, so the default is
    // tested as well.
    auto r = c.limit ? qv::run(within(20s), child({"spew", c.bytes}), c.limit)
                     : qv::run(within(20s), child({"spew", c.bytes}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->out, std::string(c.kept, 'o'));
    EXPECT_EQ(withoutSanitizerLines(r->err), std::string(c.kept, 'e'));
    EXPECT_EQ(r->outTruncated, c.truncated);
    EXPECT_EQ(r->errTruncated, c.truncated);
  }
}

TEST(ProcessRun, NonZeroExitIsAStatusNotAnError) {
  auto r = qv::run(within(10s), sh("echo partial; echo why >&2; exit 5"));
  // The result is a value even though the script failed; both streams and the code 5 are there to
  // be inspected.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 5);
  EXPECT_EQ(r->out, "partial\n");
  EXPECT_EQ(withoutSanitizerLines(r->err), "why\n");
}

// ---------------------------------------------------------------- threads

TEST(ProcessConcurrency, ManyThreadsStartFeedAndWait) {
  // A pipe end leaking into a sibling would keep its cat from seeing the end of its input.
  std::mutex mu;
  std::vector<std::string> failures;
  // Problems are collected as text under the mutex and checked once on the main thread. The lambda
  // holds mu and failures by reference, so the threads are joined before these go out of scope.
  auto worker = [&](int t) {
    for (int i = 0; i < 6; ++i) {
      std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i) + "\n";
      auto ctx = within(20s);
      auto p = Process::start({.program = "/bin/cat", .stdIn = Redirect::pipe(), .stdOut = Redirect::pipe()});
      std::string problem;
      if (!p) {
        problem = p.error().message();
      } else if (auto w = p->writeStdin(text); !w) {
        problem = w.error().message();
      } else {
        // Has to come before readOutput, because cat closes its output only after its input has
        // ended.
        p->closeStdin();
        auto out = p->readOutput(ctx);
        auto st = p->wait(ctx);
        if (!out) problem = out.error().message();
        else if (!st) problem = st.error().message();
        else if (out->out != text || !st->success()) problem = "got \"" + out->out + "\", " + st->text();
      }
      if (!problem.empty()) {
        std::lock_guard lock(mu);
        failures.push_back(problem);
      }
    }
  };
  std::vector<std::thread> threads;
  // Eight threads with six rounds each start 48 children, so many pipes are open while other
  // threads are forking.
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace

// ---------------------------------------------------------------- line reader

namespace {

// The lines a reader of the given limit makes of bytes written into a pipe at once.
// With cuts, whether each line stopped at the limit.
std::vector<std::string> linesOf(const std::string& bytes, size_t limit, std::vector<bool>* cuts = nullptr) {
  int fds[2];
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Writes from a second thread because the bytes may exceed what the pipe holds; a write on this
  // thread would then block before any reading began. The thread also closes the writing end,
  // which is what ends the loop below.
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take only part of the bytes, so the loop continues from the count reached.
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  qv::LineReader reader(fds[0], limit);
  std::vector<std::string> lines;
  while (auto line = reader.next()) {
    lines.push_back(*line);
    // Describes the line just returned, so it is asked before the next call to next().
    if (cuts) cuts->push_back(reader.cutLast());
  }
  writer.join();
  ::close(fds[0]);
  EXPECT_FALSE(reader.error());
  return lines;
}

}  // namespace

// A piece ends before a character that would cross the limit. With limit 8, "1234567" and the two
// bytes of é make 9, so the first piece has 7 bytes and é starts the next. After "123456" the same
// é ends at byte 8 and stays. The newline does not count: eight bytes and a newline give one line
// and no empty piece after it.
TEST(LineReader, LongLinesComeInPiecesThatNeverSplitACharacter) {
  const std::string e = "\xC3\xA9";          // é, two bytes
  const std::string han = "\xE4\xB8\xAD";    // 中, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  struct Case {
    const char* what;
    std::string bytes;
    size_t limit;
    std::vector<std::string> lines;
  } cases[] = {
      {"short lines and a last one without an end", "a\nbb\n\nccc", 8, {"a", "bb", "", "ccc"}},
      {"exactly the limit", "12345678\nx\n", 8, {"12345678", "x"}},
      {"one byte over", "123456789\n", 8, {"12345678", "9"}},
      {"over without an end", "1234567890abcdefXY", 8, {"12345678", "90abcdef", "XY"}},
      {"a two-byte character across the cut", "1234567" + e + "\n", 8, {"1234567", e}},
      {"a three-byte character across the cut", "123456" + han + "z\n", 8, {"123456", han + "z"}},
      {"a four-byte character across the cut", "12345" + emoji + "\n", 8, {"12345", emoji}},
      {"characters that fit", "123456" + e + "\n", 8, {"123456" + e}},
      // Not UTF-8: cut at the limit all the same.
      {"stray continuation bytes", std::string(10, '\x80'), 8, {std::string(8, '\x80'), std::string(2, '\x80')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(linesOf(c.bytes, c.limit), c.lines);
  }
}

// A piece is marked only when its line goes on. "123456789" gives true for its first eight bytes
// and false for "9", while a line of exactly eight bytes gives false.
TEST(LineReader, TellsWhichLinesStoppedAtTheLimit) {
  std::vector<bool> cuts;
  EXPECT_EQ(linesOf("12345678\n123456789\nab\n1234567890", 8, &cuts),
            (std::vector<std::string>{"12345678", "12345678", "9", "ab", "12345678", "90"}));
  EXPECT_EQ(cuts, (std::vector<bool>{false, true, false, false, true, false}));
}

TEST(LineReader, TheDefaultLimitIsOneMebibyte) {
  ASSERT_EQ(qv::lineReaderLimit, 1048576u);
  // 中 is three bytes: 1 MiB is not a multiple, so the cut falls inside one.
  std::string big;
  while (big.size() < qv::lineReaderLimit + 100) big += "\xE4\xB8\xAD";
  auto lines = linesOf(big + "\nafter\n", qv::lineReaderLimit);
  ASSERT_EQ(lines.size(), 3u);
  // 1048576 leaves 1 when divided by 3, so the first piece is 1048575 bytes long, which is 349525
  // whole characters.
  EXPECT_EQ(lines[0].size(), qv::lineReaderLimit - qv::lineReaderLimit % 3);
  // The joined pieces equal the input, so no byte is lost or repeated at the cut.
  EXPECT_EQ(lines[0] + lines[1], big);
  EXPECT_EQ(lines[2], "after");
}

TEST(LineReader, AStopDescriptorEndsTheReadingWhileAWriterHoldsThePipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // An eventfd becomes readable once a number above 0 has been written to it, which lets another
  // thread wake a reader that is blocked on the pipe.
  int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  // 12 bytes: one whole line and seven bytes without an end.
  ASSERT_EQ(::write(fds[1], "kept\npartial", 12), 12);
  qv::LineReader reader(fds[0]);
  reader.stopOn(stop);
  EXPECT_EQ(reader.next(), std::optional<std::string>("kept"));
  EXPECT_FALSE(reader.stopped());
  auto rest = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    return lines;
  });
  EXPECT_EQ(rest.wait_for(100ms), std::future_status::timeout);  // the writer still holds the pipe
  // An eventfd takes exactly eight bytes per write, hence the 64-bit type.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), 8);
  ASSERT_EQ(rest.wait_for(10s), std::future_status::ready);
  // The unfinished text is handed out as a last line and is not lost when the reading is stopped.
  EXPECT_EQ(rest.get(), std::vector<std::string>{"partial"});
  // This sets a stop apart from a real end of the pipe; next() returns nothing in both cases, and
  // neither is an error.
  EXPECT_TRUE(reader.stopped());
  EXPECT_FALSE(reader.error());
  ::close(fds[1]);
  ::close(fds[0]);
  ::close(stop);
}
