/*
 * Runs real Python programs through the developer service and checks how a run starts, what it
 * logs and how it ends. The fixture builds the service with hooks that record lines and exits in
 * Heard under its mutex; tests write a project's files, call runEntry and then poll status() and
 * Heard, as a run goes on in the background. Just one run may be active at a time, so a test ends
 * or stops a run before it starts the next. Children that outlive their interpreter are listed in
 * strays and killed in TearDown.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fake_tools.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/tool_wheels.h"
#include "support/wait.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qv::testing::TempDir;
using qv::testing::eventually;

namespace {

// The longest a wait may take before it counts as failed, not a time the tests spend: the polls
// end as soon as their condition holds.
constexpr auto runLimit = 60s;

// What the hooks heard, in order.
struct Heard {
  // The hooks append from the service's side while the test reads, so both lists are touched under
  // this lock. exitCount takes it itself and must not be called with it held, as the mutex is not
  // recursive.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::pair<std::string, int>> exits;

  size_t exitCount() {
    std::lock_guard lock(mu);
    return exits.size();
  }
};

bool processGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  // A zombie that its parent has not reaped yet is gone too.
  std::string stat = qv::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself contain blanks or a closing one, so
  // the last ")" is sought. In "42 (a) b) Z 1" that is the one after b, and the state letter
  // stands two places further on. Without any ")" there was no process left to read about.
  auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

class ProjectRun : public ::testing::Test {
 protected:
  void SetUp() override {
    service = make();
  }
  void TearDown() override {
    // The strays go first because they hold the output pipe of their run. With them gone, ending
    // the run need not wait for the time that leftover output is given.
    for (pid_t pid : strays) ::kill(pid, SIGKILL);
    if (service && service->status().running) (void)service->stop();
    if (service) {
      EXPECT_TRUE(eventually([&] { return !service->status().running; }, runLimit));
    }
  }

  // With syncs, the dependency step installs for real; else these projects list no
  // requirements and an install would be a fault.
  std::shared_ptr<qv::developerService> make(qv::developerServiceOptions o = {}, bool syncs = false) {
    o.host = "127.0.0.1";
    // Port 0 lets the system choose a free one; a test that starts the listener asks port() for
    // the real number.
    o.port = 0;
    auto s = qv::newDeveloperService((dir / "projects").string(), "", std::move(o));
    s->python = "/usr/bin/python3";
    // The replacement records a failure and also returns an error, so an unexpected install fails
    // the test and changes nothing on the machine.
    if (!syncs) s->dependencyInstaller = [](const std::string& project, const std::string&, const nlohmann::json&,
                                const std::vector<std::string>&) -> qv::Status {
      ADD_FAILURE() << "install for " << project;
      return qv::fail("no installs here");
    };
    if (!syncs) s->dependencyUninstaller = [](const std::string& project, const std::string&,
                                  const std::vector<std::string>&) -> qv::Status {
      ADD_FAILURE() << "uninstall for " << project;
      return qv::fail("no uninstalls here");
    };
    // The hook captures the fixture, so heard must live as long as the service can call it. It
    // copies each line, since the span is only a view of the caller's strings.
    s->onLog = [this](const std::string& project, std::span<const std::string> lines) {
      std::lock_guard lock(heard.mu);
      for (const auto& line : lines) heard.lines.emplace_back(project, line);
    };
    s->onExit = [this](const std::string& project, int code) {
      std::lock_guard lock(heard.mu);
      heard.exits.emplace_back(project, code);
    };
    return s;
  }

  void write(const std::string& rel, const std::string& content) { dir.write("projects/" + rel, content); }

  // Runs to the end; the status after it.
  qv::developerStatus runToEnd(const std::string& name) {
    // Counted before the start, so that an exit left from an earlier run does not end the wait.
    // The wait asks for the exit and for running to be false, because hearing onExit alone does
    // not show that the status has settled. If the start is refused, the wait runs out and the
    // current status is returned.
    const size_t exits = heard.exitCount();
    auto st = service->runEntry(name, false, false);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(eventually([&] { return heard.exitCount() > exits && !service->status().running; }, runLimit));
    return service->status();
  }

  // Waits for a line in the ring.
  bool logged(const std::string& line) {
    return eventually(
        [&] {
          // status() is asked anew on each poll. Only a whole line matches, and one that has
          // already dropped out of the ring is no longer found.
          auto log = service->status().log;
          return std::find(log.begin(), log.end(), line) != log.end();
        },
        runLimit);
  }

  // The pid a project printed as "<tag> <pid>".
  pid_t printedPid(const std::string& tag) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually(
        [&] {
          // Goes on through the whole log, so the last matching line wins. For "child 123" the
          // number starts at index 6. The result is 0 when the line does not come in time, which
          // callers must check before they use it as a pid.
          for (const auto& line : service->status().log)
            if (line.starts_with(tag + " ")) pid = std::stoi(line.substr(tag.size() + 1));
          return pid > 0;
        },
        runLimit));
    return pid;
  }

  // Starts a project whose child inherits its output and sleeps; the child's pid.
  pid_t startHolder(const std::string& name) {
    // The child gets the same stdout as its parent, so the pipe stays open after the interpreter
    // has ended. The flush is needed because Python holds back output to a pipe, and the pid must
    // be seen while the program still sleeps.
    write(name + "/main.py",
          "import subprocess, time\n"
          "child = subprocess.Popen(['sleep', '120'])\n"
          "print('child', child.pid, flush=True)\n"
          "time.sleep(120)\n");
    auto st = service->runEntry(name, false, false);
    EXPECT_TRUE(st) << st.error().message();
    pid_t child = st ? printedPid("child") : 0;
    // Registered at once, so that TearDown kills the child even if the test stops at a failed
    // assertion.
    if (child > 0) strays.push_back(child);
    return child;
  }

  // An interpreter of its own that sees none of the system's packages (Debian may carry a
  // debugger of its own); empty when it could not be made.
  std::string isolatedPython() {
    const fs::path venv = dir / "venv";
    // A virtual environment leaves out the system's packages unless told otherwise. stderr is
    // joined to stdout, so the reason for a failure is in made->out.
    auto made = qv::run(qv::Context::withTimeout(qv::Context::background(), runLimit),
                        {.program = "/usr/bin/python3", .args = {"-m", "venv", "--without-pip", venv.string()},
                         .stdErr = qv::Redirect::toStdout()});
    EXPECT_TRUE(made && made->status.success()) << (made ? made->out : made.error().message());
    return made && made->status.success() ? (venv / "bin/python3").string() : std::string();
  }

  int debugPort() {
    // The field belongs to the service and is read under the service's own lock, as a run may be
    // changing it.
    std::lock_guard lock(service->mu);
    return service->debugPort;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before heard,
  // which its hooks write to, and before the folder its projects are in.
  TempDir dir;
  Heard heard;
  std::shared_ptr<qv::developerService> service;
  std::vector<pid_t> strays;
};

}  // namespace

// ---------------------------------------------------------------- entries

TEST_F(ProjectRun, TheEntryFileOfAProject) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path below the project, content
    bool packageMode;
    std::string entry;  // the expected path below the project, or empty
    std::string error;  // else the expected failure (a prefix)
  } cases[] = {
      {"no build file: main.py first", {{"main.py", ""}, {"__init__.py", ""}}, false, "main.py", ""},
      {"package mode: __init__.py first", {{"main.py", ""}, {"__init__.py", ""}}, true, "__init__.py", ""},
      {"only __init__.py", {{"__init__.py", ""}}, false, "__init__.py", ""},
      {"package mode with only main.py", {{"main.py", ""}}, true, "main.py", ""},
      {"the build file's entry, trimmed", {{"build.qv", R"({"entry": " app/run.py "})"}, {"app/run.py", ""}, {"main.py", ""}},
       false, "app/run.py", ""},
      {"a blank entry falls back", {{"build.qv", R"({"entry": "  "})"}, {"__init__.py", ""}}, false, "__init__.py", ""},
      {"the build file's entry is missing", {{"build.qv", R"({"entry": "gone.py"})"}, {"main.py", ""}}, false, "",
       "工程入口不存在或不是普通文件: gone.py"},
      {"the entry is a folder", {{"build.qv", R"({"entry": "pkg"})"}, {"pkg/x.py", ""}}, false, "",
       "工程入口不存在或不是普通文件: pkg"},
      {"main.py is a folder", {{"main.py/x.py", ""}, {"__init__.py", ""}}, false, "", "工程入口不存在或不是普通文件: main.py"},
      {"an entry with ..", {{"build.qv", R"({"entry": "../other/main.py"})"}, {"main.py", ""}}, false, "",
       "build.qv 入口无效: "},
      {"nothing to run", {{"readme.txt", ""}}, false, "", "工程缺少 main.py 或 __init__.py"},
      {"a build file that is no build file", {{"build.qv", "not json and no pip block"}, {"main.py", ""}}, false, "",
       "build.qv 格式无效"},
  };
  // Each case has a folder of its own, p0, p1 and so on, so no file left from an earlier case can
  // decide the entry.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "p" + std::to_string(n++);
    fs::create_directories(dir / ("projects/" + name));
    for (const auto& [rel, content] : c.files) write(name + "/" + rel, content);
    auto folder = service->projectPath(name);
    ASSERT_TRUE(folder);
    // Asked directly first, without a start. In the fifth case the entry " app/run.py " is trimmed
    // and gives projects/p4/app/run.py although main.py exists. An entry that is named but
    // missing, or a main.py that is a folder, is an error and does not lead on to the next
    // candidate.
    auto entry = service->runnableEntry(name, *folder, c.packageMode);
    if (c.error.empty()) {
      ASSERT_TRUE(entry) << entry.error().message();
      EXPECT_EQ(*entry, (fs::path(*folder) / c.entry).string());
    } else {
      ASSERT_FALSE(entry) << *entry;
      EXPECT_THAT(entry.error().message(), ::testing::StartsWith(c.error));
      // Refused before anything starts: the ring is untouched.
      auto st = service->runEntry(name, c.packageMode, false);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.error));
      EXPECT_FALSE(service->status().running);
    }
  }
  // Checked after all the cases, so a start line or error text left by a single refusal would show
  // here.
  EXPECT_TRUE(service->status().log.empty());
  auto missing = service->runEntry("nope", false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "工程不存在");
}

// ---------------------------------------------------------------- one run, its lines and its end

TEST_F(ProjectRun, ARunLogsItsLinesInOrderAndEndsWithItsExitCode) {
  write("demo/helper.py", "GREETING = 'hello from helper'\n");
  // Both relative imports work only if the entry runs as part of a package. No print flushes, yet
  // the stderr line is expected between them, so output held back in a block buffer would break
  // the order. The last piece has no line end and must still become a line before the exit
  // message.
  write("demo/__init__.py",
        "import sys\n"
        "from . import helper\n"
        "from .helper import GREETING\n"
        "print(helper.GREETING)\n"
        "print('package', __package__, __name__)\n"
        "sys.stdout.write('windows line\\r\\n')\n"
        "print('to stderr', file=sys.stderr)\n"
        "print('中文 行')\n"
        "sys.stdout.write('no line end')\n"
        "sys.exit(3)\n");
  auto status = runToEnd("demo");
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.project, "demo");
  // The carriage return of the Windows line end is gone, and the package has the fixed name
  // _quorvix_project, not the project's.
  EXPECT_THAT(status.log, ElementsAre("运行 demo/__init__.py", "hello from helper", "package _quorvix_project __main__",
                                      "windows line", "to stderr", "中文 行", "no line end",
                                      "进程退出: exit status 3"));
  std::lock_guard lock(heard.mu);
  EXPECT_THAT(heard.exits, ElementsAre(std::pair<std::string, int>{"demo", 3}));
  // Every line but the start line reached onLog, with its owner.
  std::vector<std::pair<std::string, std::string>> expected;
  // Starts at 1 because the start line goes to the ring without passing through onLog. The final
  // line does pass through it.
  for (size_t i = 1; i < status.log.size(); ++i) expected.emplace_back("demo", status.log[i]);
  EXPECT_EQ(heard.lines, expected);
}

TEST_F(ProjectRun, TheRingKeepsTheLast500AndCountsEveryDroppedLine) {
  write("many/main.py", "for i in range(600):\n    print('line', i)\n");
  write("short/main.py", "print('short')\n");
  // One line from before the run, so that the clearing at the start has something to count.
  service->appendLog("before");
  const auto before = service->status();

  auto first = runToEnd("many");
  ASSERT_EQ(first.log.size(), 500u);
  EXPECT_EQ(first.log.back(), "运行结束");
  for (size_t i = 0; i < 499; ++i) ASSERT_EQ(first.log[i], "line " + std::to_string(101 + i)) << i;
  size_t added = 0;
  {
    std::lock_guard lock(heard.mu);
    added = heard.lines.size() - 1;  // onLog heard "before" too
  }
  // Cleared at the start (the old ring's lines count as dropped), then the start line and
  // every line onLog heard: what is not in the ring was counted.
  EXPECT_EQ(first.logStart + first.log.size(), before.logStart + before.log.size() + 1 + added);
  // That is 600 printed lines and the final one. With "before" cleared and 102 lines pushed out,
  // logStart has grown by 103; adding the 500 in the ring gives 603, which is the one old line,
  // the start line and these 601.
  EXPECT_EQ(added, 601u);

  auto second = runToEnd("short");
  EXPECT_THAT(second.log, ElementsAre("运行 short/main.py", "short", "运行结束"));
  // The clearing advances logStart by all 500 lines of the old ring, so a line's number stays
  // unique across runs and a reader can tell which ones it missed.
  EXPECT_EQ(second.logStart, first.logStart + first.log.size());
}

TEST_F(ProjectRun, ProcessEndsOtherThanAnExitCode) {
  struct Case {
    const char* what;
    std::string program;
    std::string last;
    // What onExit receives: the exit code, or -1 when a signal ended the process. A program that
    // exits with 255 is still reported as 255, so the two do not mix.
    int code;
  } cases[] = {
      {"a clean end", "print('ok')\n", "运行结束", 0},
      {"an uncaught exception", "raise SystemExit('bad input')\n", "进程退出: exit status 1", 1},
      {"exit code 255", "import os\nos._exit(255)\n", "进程退出: exit status 255", 255},
      {"a crash", "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)\n",
       "进程退出: signal 11 (Segmentation fault)", -1},
      // Killed, but not by stop: the signal is told.
      {"killed by someone else", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
       "进程退出: signal 9 (Killed)", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("ends/main.py", c.program);
    // The count before the run lets the check below demand exactly one new exit, not just at least
    // one.
    const size_t exits = heard.exitCount();
    auto status = runToEnd("ends");
    ASSERT_FALSE(status.log.empty());
    EXPECT_EQ(status.log.back(), c.last);
    std::lock_guard lock(heard.mu);
    ASSERT_EQ(heard.exits.size(), exits + 1);
    EXPECT_EQ(heard.exits.back(), (std::pair<std::string, int>{"ends", c.code}));
  }
}

TEST_F(ProjectRun, EachRunHasAPrivateBytecodeFolderThatGoesWithIt) {
  // The program reports on its own surroundings, since the folder named in the variable is gone
  // soon after the run and could not be examined from here.
  write("cache/main.py",
        "import os, stat\n"
        "prefix = os.environ['PYTHONPYCACHEPREFIX']\n"
        "print('prefix', prefix)\n"
        "print('mode', oct(stat.S_IMODE(os.stat(prefix).st_mode)))\n"
        "print('dont write', os.environ.get('PYTHONDONTWRITEBYTECODE'))\n"
        "print('cwd', os.getcwd())\n"
        "print('stdin', repr(os.read(0, 10)))\n");
  auto status = runToEnd("cache");
  std::string prefix;
  for (const auto& line : status.log)
    if (line.starts_with("prefix ")) prefix = line.substr(7);
  ASSERT_FALSE(prefix.empty()) << ::testing::PrintToString(status.log);
  EXPECT_EQ(fs::path(prefix).parent_path(), fs::path(qv::platform::tempDir()));
  EXPECT_THAT(fs::path(prefix).filename().string(), ::testing::StartsWith("quorvix-pycache-"));
  EXPECT_THAT(status.log, ::testing::Contains("mode 0o700"));
  EXPECT_THAT(status.log, ::testing::Contains("dont write 1"));
  // getcwd gives the path with links resolved, so the expected one is resolved too; the temporary
  // folder may lie behind a link.
  EXPECT_THAT(status.log, ::testing::Contains("cwd " + fs::canonical(dir / "projects/cache").string()));
  // An empty read means end of file. A program that reads its input gets an answer at once and
  // does not wait for input that will not come.
  EXPECT_THAT(status.log, ::testing::Contains("stdin b''"));
  // The waiter removes it after telling onExit, so it may go a moment after the exit is heard.
  EXPECT_TRUE(eventually([&] { return !fs::exists(prefix); }, runLimit)) << "the folder outlived its run";
}

// ---------------------------------------------------------------- one run at a time

TEST_F(ProjectRun, ASecondRunWhileOneRunsIsRefusedAndLeavesTheRingAlone) {
  write("long/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  write("other/main.py", "print('other')\n");
  ASSERT_TRUE(service->runEntry("long", false, false));
  // The snapshot below must be taken after the program's only line; otherwise that line could
  // arrive in between and look like a change made by the refused starts.
  ASSERT_TRUE(logged("up"));
  const auto during = service->status();
  EXPECT_TRUE(during.running);
  // The project that is running is refused just like another one; asking for it again is no
  // restart.
  for (const char* name : {"other", "long"}) {
    auto again = service->runEntry(name, false, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "已有工程正在运行");
  }
  auto after = service->status();
  EXPECT_EQ(after.log, during.log);
  EXPECT_EQ(after.logStart, during.logStart);

  // A preparation elsewhere cannot take the log from the running project; once it ends it can.
  service->setLogOwner("other");
  service->appendLog("progress of other");
  EXPECT_EQ(service->status().project, "long");
  {
    std::lock_guard lock(heard.mu);
    EXPECT_EQ(heard.lines.back(), (std::pair<std::string, std::string>{"long", "progress of other"}));
  }
  // The owner can change right after this call without polling, so stop must have ended the run by
  // the time it returns.
  ASSERT_TRUE(service->stop());
  service->setLogOwner("other");
  EXPECT_EQ(service->status().project, "other");
}

TEST_F(ProjectRun, StopEndsARunWhoseChildHoldsTheOutput) {
  auto nothing = service->stop();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "没有正在运行的工程");

  pid_t child = startHolder("holder");
  ASSERT_GT(child, 0);

  // The real limits: stop waits at most 5 s, the output is read on for 2 s.
  auto stopped = service->stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  auto status = service->status();
  EXPECT_FALSE(status.running);
  // A run that stop has killed is logged as exit status 1, whereas the same signal from elsewhere
  // gives the line with signal 9 and the code -1.
  EXPECT_EQ(status.log.back(), "进程退出: exit status 1");
  EXPECT_EQ(debugPort(), 0);
  {
    std::lock_guard lock(heard.mu);
    EXPECT_THAT(heard.exits, ElementsAre(std::pair<std::string, int>{"holder", 1}));
  }
  EXPECT_FALSE(processGone(child)) << "stop kills the interpreter only";

  // The old child still holds the first run's pipe here. The next run must start all the same, and
  // none of the old run's lines may appear in its ring.
  write("next/main.py", "print('next run')\n");
  auto next = runToEnd("next");
  EXPECT_THAT(next.log, ElementsAre("运行 next/main.py", "next run", "运行结束"));
}

TEST_F(ProjectRun, ARunEndsWhenItsInterpreterEndsThoughAChildKeepsThePipe) {
  // The interpreter ends at once while the shell keeps its pipe and writes after 0.2 s. exec turns
  // the shell into sleep under the same pid, so killing the printed pid ends the last holder of
  // the pipe.
  write("leaver/main.py",
        "import subprocess\n"
        "child = subprocess.Popen(['sh', '-c', 'sleep 0.2; echo late; exec sleep 120'])\n"
        "print('child', child.pid, flush=True)\n");
  ASSERT_TRUE(service->runEntry("leaver", false, false));
  pid_t child = printedPid("child");
  ASSERT_GT(child, 0);
  strays.push_back(child);
  // The child sleeps for 120 s and the wait allows 60, so a run that waited for the pipe to close
  // would fail here.
  ASSERT_TRUE(eventually([&] { return heard.exitCount() == 1 && !service->status().running; }, runLimit));
  auto log = service->status().log;
  EXPECT_EQ(log.back(), "运行结束");
  // What the child wrote within the drain still made it, before the final line.
  EXPECT_THAT(log, ElementsAre("运行 leaver/main.py", "child " + std::to_string(child), "late", "运行结束"));
  EXPECT_FALSE(processGone(child));
}

TEST_F(ProjectRun, AnEndedRuntimeContextStartsNothing) {
  write("ctx/main.py", "print('must not run')\n");
  auto ctx = qv::Context::withCancel(qv::Context::background());
  ctx->cancel();
  // The context is set for this project and is already cancelled, so runEntry has to look at it
  // before it starts a process.
  service->setProjectRuntimeContext("ctx", ctx);
  auto st = service->runEntry("ctx", false, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(qv::ErrorKind::cancelled)) << st.error().message();
  EXPECT_FALSE(service->status().running);
  // No exit is told for a run that did not start, so a listener can pair each exit with a real
  // run.
  EXPECT_EQ(heard.exitCount(), 0u);
}

// ---------------------------------------------------------------- AI projects

TEST_F(ProjectRun, AnAIProjectIsPreparedFirstAndItsFailureIsLogged) {
  // The prefix ai_ and 32 hex digits make this an AI project for the service; the name alone
  // changes how runEntry treats it.
  const std::string ai = "ai_0123456789abcdef0123456789abcdef";
  fs::create_directories(dir / ("projects/" + ai));
  write(ai + "/main.py", "print('ai')\n");

  auto none = service->runEntry(ai, false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(service->status().project, ai);
  // Unlike the refusals of ordinary projects above, which leave the ring empty, a failed start of
  // an AI project is logged under its name.
  EXPECT_EQ(service->status().log.back(), "[启动失败] " + none.error().message());

  std::vector<std::string> contexts;
  service->ensureAIRuntime = [&](const qv::Ctx& ctx, const std::string& project, const qv::pythonProgress& progress) {
    // Notes whether the context had already ended when the preparation began; the check below
    // expects it to be live.
    contexts.push_back(project + (ctx->done() ? " ended" : " live"));
    progress("创建 Python 环境", 10, "");
    progress("安装依赖", 60, "detail");  // an installer's line within its step
    return qv::Status(qv::fail("网络不可用"));
  };
  auto failed = service->runEntry(ai, false, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "网络不可用");
  EXPECT_EQ(contexts, std::vector<std::string>{ai + " live"});
  auto log = service->status().log;
  ASSERT_GE(log.size(), 3u);
  // A progress report shows its step's name when the detail is empty and the detail alone
  // otherwise, so "安装依赖" does not appear. The percentage is not logged.
  EXPECT_THAT(std::vector<std::string>(log.end() - 3, log.end()),
              ElementsAre("[环境] 创建 Python 环境", "[环境] detail", "[启动失败] 网络不可用"));
  {
    std::lock_guard lock(heard.mu);
    EXPECT_EQ(heard.lines.back(), (std::pair<std::string, std::string>{ai, "[启动失败] 网络不可用"}));
  }

  // Prepared: the run goes on to the project's own interpreter, which an AI project has only
  // through its binding.
  service->ensureAIRuntime = [](const qv::Ctx&, const std::string&, const qv::pythonProgress&) { return qv::ok(); };
  auto unbound = service->runEntry(ai, false, false);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "工程尚未配置 Python 环境");

  // While another project runs, nothing is prepared and the owner stays.
  write("long/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  ASSERT_TRUE(service->runEntry("long", false, false));
  ASSERT_TRUE(logged("up"));
  // Emptied so that any entry found below can come only from the refused start.
  contexts.clear();
  service->ensureAIRuntime = [&](const qv::Ctx&, const std::string& project, const qv::pythonProgress&) {
    contexts.push_back(project);
    return qv::ok();
  };
  auto busy = service->runEntry(ai, false, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "已有工程正在运行");
  EXPECT_TRUE(contexts.empty());
  EXPECT_EQ(service->status().project, "long");
}

// ---------------------------------------------------------------- shutdown

TEST_F(ProjectRun, CloseEndsTheRunAndFreesThePortThoughAGrandchildLivesOn) {
  ASSERT_TRUE(service->start());
  const int port = service->port();
  ASSERT_GT(port, 0);
  pid_t child = startHolder("daemon");
  ASSERT_GT(child, 0);
  // Taken while the run is active, as the command may no longer be there to ask once the service
  // is closed.
  pid_t interpreter = service->cmd->pid();

  service->close();
  // The listener is not in the grandchild: the port binds again at once.
  EXPECT_TRUE(qv::testing::loopbackPortBinds(port));

  // Both ends are polled, because close is not required here to return only after the run has been
  // wound up.
  EXPECT_TRUE(eventually([&] { return processGone(interpreter); }, runLimit));
  ASSERT_TRUE(eventually([&] { return !service->status().running; }, runLimit));
  EXPECT_EQ(service->status().log.back(), "进程退出: exit status 1");
  // Closing ends the interpreter but leaves its child alive, so the port was freed although that
  // process still runs.
  EXPECT_FALSE(processGone(child));
}

// ---------------------------------------------------------------- debugging runs

TEST_F(ProjectRun, ADebuggingRunNeedsItsDebuggerAndAFreePort) {
  const int port = qv::testing::freeLoopbackPort();
  qv::developerServiceOptions o;
  o.debugPort = port;
  // Takes the place of the service from SetUp, which has not run anything, because the debug port
  // is given when the service is made.
  service = make(o);
  service->python = isolatedPython();
  ASSERT_FALSE(service->python.empty());
  write("dbg/main.py", "print('must not run')\n");

  // No index to install the debugger from, and none in the interpreter itself.
  service->envs->setIndexes("http://127.0.0.1:1/simple", {}, "file://" + (dir / "no-mirror").string());
  // Preparing the debugger comes first and fails here. The index address has no server behind it
  // and the mirror folder does not exist, so there is nothing to download from.
  auto unprepared = service->runEntry("dbg", false, true);
  ASSERT_FALSE(unprepared) << ::testing::PrintToString(service->status().log);
  EXPECT_THAT(unprepared.error().message(), ::testing::StartsWith("准备独立 Python 调试工具失败: "));
  EXPECT_FALSE(service->status().running);

  // A debugger folder that passes its probe; the port is taken.
  auto tool = service->developmentTools->developmentToolPath(service->python, qv::debugToolKind);
  ASSERT_TRUE(tool) << tool.error().message();
  // The version is read from the service's own pins, so the made-up folder keeps matching when the
  // pin changes.
  const std::string version = service->developmentTools->pins().debugger;
  // An empty package and a METADATA file with the pinned version are enough for the folder to be
  // taken as installed. That carries the start past the preparation, to the check of the port.
  fs::create_directories(fs::path(*tool) / "debugpy");
  std::ofstream(fs::path(*tool) / "debugpy/__init__.py") << "";
  fs::create_directories(fs::path(*tool) / ("debugpy-" + version + ".dist-info"));
  std::ofstream(fs::path(*tool) / ("debugpy-" + version + ".dist-info/METADATA"))
      << "Metadata-Version: 2.1\nName: debugpy\nVersion: " << version << "\n";
  // Close-on-exec keeps this socket out of any process started meanwhile; an inherited copy would
  // hold the port after the close below.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  auto taken = service->runEntry("dbg", false, true);
  ::close(held);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "调试端口 " + std::to_string(port) + " 已被占用，请关闭占用该端口的程序后重试");
  EXPECT_FALSE(service->status().running);
  EXPECT_EQ(heard.exitCount(), 0u) << "nothing started";
}

TEST_F(ProjectRun, ADebuggingRunWaitsForItsClientOnTheDebugPort) {
  qv::testing::ToolWheelIndex wheels(false);
  if (!wheels.skipReason().empty()) GTEST_SKIP() << wheels.skipReason();
  const int port = qv::testing::freeLoopbackPort();
  qv::developerServiceOptions o;
  o.debugPort = port;
  // The pins are those of the local wheel index, so the service asks for versions that the index
  // has.
  o.tools.pins = wheels.pins();
  service = make(o);
  service->envs->setIndexes(wheels.index().simpleURL(), {}, "file://" + (dir / "no-mirror").string());
  service->python = isolatedPython();
  ASSERT_FALSE(service->python.empty());
  write("dbg/main.py", "print('debugged')\n");

  auto st = service->runEntry("dbg", false, true);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(debugPort(), port);
  // The debugger listens there, waiting for its client before the program runs.
  EXPECT_TRUE(eventually([&] { return !qv::testing::loopbackPortBinds(port); }, runLimit));
  auto during = service->status();
  EXPECT_TRUE(during.running);
  // The program is a single print, so the missing line shows that it has not begun: the debugger
  // is still waiting for a client.
  EXPECT_THAT(during.log, ::testing::Not(::testing::Contains("debugged")));

  // Stopped at once, before the debugger has settled in: its adapter, which leaves the run's
  // tree to outlive it, ends with the run and gives the port back for the next one.
  ASSERT_TRUE(service->stop());
  EXPECT_EQ(debugPort(), 0);
  EXPECT_EQ(service->status().log.back(), "进程退出: exit status 1");
  // Asked once, without polling, so the port must already be free when stop returns. A new
  // debugging run started straight away would otherwise be refused.
  EXPECT_TRUE(qv::testing::loopbackPortBinds(port)) << "the debugger's adapter still holds the port";
}

TEST_F(ProjectRun, OfTwoStartsAtOnceExactlyOneRuns) {
  write("a/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  write("b/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  // Neither thread goes on until both have arrived, so the two calls to runEntry come as close
  // together as the scheduler allows.
  std::latch go(2);
  auto start = [&](const std::string& name) {
    go.arrive_and_wait();
    return service->runEntry(name, false, false);
  };
  auto a = std::async(std::launch::async, start, "a");
  auto b = std::async(std::launch::async, start, "b");
  // get waits for both starts to return. The results stay in the order a, b, on which the choice
  // of the winner below relies.
  std::vector<qv::Status> results{a.get(), b.get()};
  int started = 0, refused = 0;
  for (const auto& r : results) {
    if (r) ++started;
    else if (r.error().message() == "已有工程正在运行") ++refused;
  }
  // A start that failed for some other reason would be in neither count, so both sums are checked.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 1);
  const std::string winner = results[0] ? "a" : "b";
  EXPECT_EQ(service->status().project, winner);
  ASSERT_TRUE(logged("up"));
  // The first line of the ring is the winner's start line, so the refused start has neither
  // cleared the ring nor written to it.
  EXPECT_EQ(service->status().log.front(), "运行 " + winner + "/main.py");
}

TEST_F(ProjectRun, ANewProjectSyncsItsRequirementsThenGreets) {
  qv::testing::ToolWheelIndex wheels(true);
  if (!wheels.skipReason().empty()) GTEST_SKIP() << wheels.skipReason();
  qv::developerServiceOptions o;
  // Environment creation would also install the language server and the debugger.
  o.environments.developmentTools = [](const qv::Ctx&, const std::string&, const std::string&,
                                       const qv::packageIndexSink&) -> qv::Result<std::string> { return std::string(); };
  // With syncs set, make leaves the service's own installer in place, so the packages really are
  // installed from the index given below.
  service = make(o, true);
  service->envs->setIndexes(wheels.index().simpleURL(), {}, "file://" + (dir / "no-mirror").string());
  auto made = service->createProjectWithProgress("greeter", "3.11", "", {});
  ASSERT_TRUE(made) << made.error().message();

  auto status = runToEnd("greeter");
  ASSERT_FALSE(status.log.empty());
  EXPECT_EQ(status.log.back(), "运行结束") << ::testing::PrintToString(status.log);
  // The sync's lines stay in the new run's ring, before the start line and the output.
  auto at = [&](const std::string& line) { return std::find(status.log.begin(), status.log.end(), line) - status.log.begin(); };
  // Only the start of the line is compared, as the version after "==" depends on the wheels in the
  // index.
  const auto installed = std::find_if(status.log.begin(), status.log.end(), [](const std::string& line) {
    return line.starts_with("[pip] 已确认安装: pymysql==");
  });
  ASSERT_NE(installed, status.log.end()) << ::testing::PrintToString(status.log);
  EXPECT_LT(installed - status.log.begin(), at("运行 greeter/__init__.py"));
  EXPECT_LT(at("运行 greeter/__init__.py"), at("Hello Quorvix"));
  // A line that is not found gets the log's size as its position. This check therefore proves the
  // greeting was there, and with the two before it the order is sync, start line, greeting.
  EXPECT_LT(at("Hello Quorvix"), static_cast<long>(status.log.size()));
  // Both requirements are in the project's environment now.
  auto python = service->pythonForProject("greeter");
  ASSERT_TRUE(python) << python.error().message();
  // The import runs in the interpreter that the project is bound to, apart from any run. stderr is
  // joined to stdout, so a failed import leaves its traceback in the text compared below.
  auto imported = qv::run(qv::Context::withTimeout(qv::Context::background(), runLimit),
                          {.program = *python, .args = {"-c", "import pymysql, quorvix; print('ok')"},
                           .stdOut = qv::Redirect::pipe(), .stdErr = qv::Redirect::toStdout()});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->out, "ok\n");
}
