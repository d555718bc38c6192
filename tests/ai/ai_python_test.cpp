// One-shot Python calls through the paired link: the host's checks and limits, the reply
// record, the process tree that every end removes whole, and desktop operations against the
// fake desktop. The call script's own rules are its suite's.
#include "ai/python.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/connection.h"
#include "base/crypto.h"
#include "base/files.h"
#include "runtimes/python_environment.h"
#include "support/ai_paired_link.h"
#include "support/program.h"
#include "support/sdk_desktop.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Event = qv::testing::PairedLink::Event;
using qv::testing::PairedLink;

// Both paths point into the build directory, so the two programs must be built before the suite
// runs. kHelper is handed to the link as its job helper, and also to the stand-alone call program,
// which takes it as its first argument.
const std::string kHelper = QV_BINARY_DIR "/quorvix-studio";
const std::string kCallStudio = QV_BINARY_DIR "/tools/python_call_studio";
// One id serves as the environment's folder name, as the id inside its record and as the key the
// runtime factory looks up, so the three cannot drift apart.
const std::string kEnvironmentId = std::string(32, 'c');

// Signal 0 delivers nothing and only asks whether the pid exists. A failure such as EPERM means
// the process is still there, so ESRCH alone counts as gone. A zombie that nobody has reaped still
// counts as present.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A snippet that starts a child in a session of its own and a double-forked daemon, writes
// the three pids (its own first) to pidFile, then sleeps for sleepSeconds (0: returns at
// once). Every process ends itself after a minute, so a failed test leaves nothing behind.
std::string treeSnippet(const fs::path& pidFile, double sleepSeconds) {
  // The path goes in as a JSON string, quotes included, which Python reads as a string literal.
  // Pasting the bare path would break the snippet on a quote or a backslash.
  std::string path = json::write(json::Value(pidFile.string()));
  // The daemon's pid comes back through a pipe because its parent exits at once. os.wait() reaps
  // that short-lived middle process; the 'sleep' child is already running by then but lasts a
  // minute, so it is not the one collected. The pids go to a '.part' file that is then renamed, so
  // a reader that sees the final name sees all three. _result is set only after the sleep, so a
  // call cut off early never yields 'returned'.
  return "import os, subprocess, time\n"
         "def daemon():\n"
         "    r, w = os.pipe()\n"
         "    if os.fork() == 0:\n"
         "        os.setsid()\n"
         "        if os.fork() == 0:\n"
         "            os.close(r)\n"
         "            os.write(w, str(os.getpid()).encode())\n"
         "            os.close(w)\n"
         "            time.sleep(60)\n"
         "            os._exit(0)\n"
         "        os._exit(0)\n"
         "    os.close(w)\n"
         "    pid = int(os.read(r, 64))\n"
         "    os.close(r)\n"
         "    os.wait()\n"
         "    return pid\n"
         "pids = [os.getpid(), subprocess.Popen(['sleep', '60'], start_new_session=True).pid, daemon()]\n"
         "with open(" + path + " + '.part', 'w') as f:\n"
         "    f.write(' '.join(map(str, pids)))\n"
         "os.rename(" + path + " + '.part', " + path + ")\n"
         "time.sleep(" + std::to_string(sleepSeconds) + ")\n"
         "_result = 'returned'\n";
}

// The pids a tree snippet wrote, once it has (empty when it did not within the bound).
std::vector<pid_t> waitPids(const fs::path& pidFile, std::chrono::milliseconds bound = 30s) {
  std::vector<pid_t> pids;
  // A timeout is not reported here. Callers learn of it from the length of the list, which is why
  // they check for three pids before using it.
  qv::testing::eventually([&] { return fs::exists(pidFile); }, bound);
  std::istringstream in(qv::testing::readFile(pidFile));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Polls until no pid in the list exists. An empty list passes at once, so a caller must first make
// sure that the tree was really recorded.
bool allGone(const std::vector<pid_t>& pids, std::chrono::milliseconds bound) {
  return qv::testing::eventually([&] {
    for (pid_t p : pids)
      if (!gone(p)) return false;
    return true;
  }, bound);
}

// A 320 by 200 screen with a plain colour and no windows. Tests that need a window add it to a
// copy of this and set it on the desktop.
Event emptyDesktop() {
  return {{"screen", {{"width", 320}, {"height", 200}, {"color", {10, 20, 30}}}}, {"windows", Event::array()}};
}

// One project environment for the suite: a venv over Debian's 3.11 with the SDK wheel
// unpacked into it, registered in the suite's storage; each test pairs a link of its own
// and prepares its project on that environment.
class PythonCalls : public ::testing::Test {
 protected:
  // Runs once, since building the venv and the wheel is slow. A failed step leaves its reason in
  // skip_ and stops there; SetUp then skips each test with that text instead of failing it.
  static void SetUpTestSuite() {
    data_ = std::make_unique<qv::testing::TempDir>();
    // The folder sits beside "projects" under the same root, where the service made in SetUp finds
    // it by id.
    const fs::path folder = *data_ / ("python/environments/" + kEnvironmentId);
    auto venv = qv::testing::runProgram(qv::testing::debianPython(),
                                        {"-m", "venv", "--without-pip", "--system-site-packages", (folder / "venv").string()});
    if (venv.status != 0) {
      skip_ = "no venv: " + venv.out;
      return;
    }
    // The venv has no pip, so the wheel is built by the project's script and then unzipped by the
    // venv's own interpreter into that interpreter's purelib. The wheel's file name is fixed
    // below: if the build produces another name, the unpacking fails and the whole suite is
    // skipped.
    auto wheel = qv::testing::runProgram(qv::testing::debianPython(),
                                         {std::string(QV_SOURCE_DIR) + "/testing/sdk/build_wheel.py", (*data_ / "wheels").string()});
    auto install = qv::testing::runProgram(
        (folder / "venv/bin/python3").string(),
        {"-c", "import sys, sysconfig, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sysconfig.get_paths()['purelib'])",
         (*data_ / "wheels/quorvix-1.3.36-py3-none-any.whl").string()});
    if (wheel.status != 0 || install.status != 0) {
      skip_ = "SDK wheel not installed: " + wheel.out + install.out;
      return;
    }
    // The version here must agree with the "3.11" that SetUp writes to build.qv, or calls are
    // refused because the version changed.
    pythonEnvironment env{kEnvironmentId, "AI", "3.11", (folder / "venv/bin/python3").string(), "2026-01-01T00:00:00Z"};
    if (!writeJSONFile(folder / "environment.json", env.toJSON())) skip_ = "no environment record";
  }
  static void TearDownTestSuite() { data_.reset(); }

  // The order matters: the service comes first, then the link built on it, then the project files,
  // whose folder is named after the link, and last the runtime, which is prepared from build.qv. A
  // skip returns before any of this, so dev_ and link_ stay null and TearDown has nothing to undo.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    developerServiceOptions service;
    // Both lambdas capture the fixture, so the service must not outlive it; TearDown drops the
    // service before the members are destroyed.
    service.environ = [this] { return qv::testing::sdkEnv(desktop_.env()); };
    dev_ = newDeveloperService((*data_ / "projects").string(), "", std::move(service));
    // Answers with the environment registered for the suite instead of creating one for each test.
    // It reaches the service through the fixture, since capturing the shared pointer would make
    // the service keep itself alive.
    dev_->runtimeEnvironmentFactory = [this](const Ctx&, const std::string&, const pythonProgress&) {
      return dev_->envs->environmentForID(kEnvironmentId);
    };
    aiConnectionOptions options;
    options.jobHelper = kHelper;
    link_ = std::make_unique<PairedLink>(peerDir_.path(), dev_, std::move(options));
    ASSERT_EQ(link_->error(), "");
    // build.qv must be in place before ensureAIRuntime. helpers.py is there for the relative
    // import in the first test.
    writeProject("build.qv", R"({"python":{"version":"3.11"}})");
    writeProject("helpers.py", "def triple(x):\n    return 3 * x\n");
    ASSERT_TRUE(dev_->ensureAIRuntime(Context::background(), link_->localName(), nullptr));
  }
  // The link was given the service, so it goes first.
  void TearDown() override {
    link_.reset();
    dev_.reset();
  }

  fs::path project() const { return *data_ / ("projects/" + link_->localName()); }
  // Replaces the whole file if it exists, which lets a test change build.qv and later put it back.
  void writeProject(const std::string& rel, const std::string& content) const {
    fs::create_directories((project() / rel).parent_path());
    std::ofstream(project() / rel, std::ios::binary) << content;
  }
  // extra is merged at the top level of the params, beside "arguments", so it can add timeoutMs;
  // an "arguments" key in it would replace the code. bound is how long the test waits for an
  // answer and is separate from the call's own time limit.
  Event eval(const std::string& code, Event extra = Event::object(), std::chrono::milliseconds bound = 60s) {
    Event params = {{"arguments", {{"code", code}}}};
    params.update(extra);
    return link_->request("python.eval", params, bound);
  }
  Event invoke(const std::string& operation, Event arguments) {
    return link_->request("python.invoke", {{"operation", operation}, {"arguments", arguments}});
  }
  // The reply of a call that ran, with its keys checked.
  static Event reply(const Event& answer) {
    // A call that ran answers with a record even when the Python failed, so "ok" is left to the
    // caller. If there is no object, the expectation has already failed and the empty object lets
    // the caller's own checks continue.
    Event r = PairedLink::result(answer);
    EXPECT_TRUE(r.is_object()) << answer.dump();
    if (!r.is_object()) return Event::object();
    EXPECT_EQ(r.value("platform", ""), "windows");
    EXPECT_TRUE(r["durationMs"].is_number_integer()) << r.dump();
    EXPECT_TRUE(r["stdout"].is_string() && r["stderr"].is_string()) << r.dump();
    return r;
  }

  // Shared by all tests of the suite, so projects from earlier tests stay in this storage until
  // the suite ends.
  static std::unique_ptr<qv::testing::TempDir> data_;
  static std::string skip_;
  qv::testing::FakeDesktop desktop_{emptyDesktop()};
  qv::testing::TempDir peerDir_;
  qv::testing::TempDir scratch_;
  std::shared_ptr<developerService> dev_;
  std::unique_ptr<PairedLink> link_;
};

std::unique_ptr<qv::testing::TempDir> PythonCalls::data_;
std::string PythonCalls::skip_;

// ---------------------------------------------------------------- the reply

TEST_F(PythonCalls, EvalRunsInTheProjectAndAnswersTheMergedRecord) {
  // The extra operation "tap" must have no effect on python.eval. The snippet returns an object
  // with to_dict, to show that it is turned into plain data, and triple(14) gives 42 through the
  // project's helpers.py. sys.argv[2] is the path of the result file, so its parent is the call's
  // private folder.
  Event r = reply(eval("import os, sys\nfrom .helpers import triple\nprint('to out')\nprint('to err', file=sys.stderr)\n"
                       "class P:\n    def to_dict(self):\n        return {'v': triple(14), 'f': 2.5,\n"
                       "                'root': os.environ['QUORVIX_PROJECT_ROOT'], 'name': os.environ['QUORVIX_PROJECT_NAME'],\n"
                       "                'cwd': os.getcwd(), 'bytecode': os.environ.get('PYTHONDONTWRITEBYTECODE')}\n"
                       "_result = P()\n"
                       "print(os.path.dirname(sys.argv[2]), file=sys.stderr)",
                       {{"operation", "tap"}}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["result"], Event({{"v", 42}, {"f", 2.5}, {"root", project().string()}, {"name", link_->localName()},
                                {"cwd", project().string()}, {"bytecode", "1"}}));
  // The type is checked separately because comparing values alone may treat 42 and 42.0 as equal.
  EXPECT_TRUE(r["result"]["v"].is_number_integer()) << "whole numbers go out without a fraction";
  EXPECT_EQ(r["stdout"], "to out\n");
  // The call's own folder held the result file and goes with the call.
  const std::string err = r["stderr"];
  ASSERT_TRUE(err.starts_with("to err\n")) << err;
  // Cuts off the 7 characters of "to err\n" and the final newline. With "to err\n/tmp/x\n", 14
  // characters long, substr(7, 6) leaves "/tmp/x".
  const std::string folder = err.substr(7, err.size() - 8);
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("quorvix-ai-python-")) << folder;
  EXPECT_EQ(fs::path(folder).parent_path(), fs::temp_directory_path());
  EXPECT_FALSE(fs::exists(folder));
  // After a normal end these keys are absent, not false.
  EXPECT_FALSE(r.contains("cancelled"));
  EXPECT_FALSE(r.contains("timedOut"));
  EXPECT_FALSE(fs::exists(project() / "__pycache__")) << "no bytecode is written into the project";
}

TEST_F(PythonCalls, TheResultFileDecidesUnlessMissingOversizedOrNoObject) {
  // Each snippet writes the result file itself and leaves before the script can.
  const std::string write = "import os, sys\nwith open(sys.argv[2], 'w') as f:\n    f.write(";
  // os._exit ends the process without running the rest of the call script, so nothing overwrites
  // the file. The with block has closed it by then, so its content is on disk.
  const std::string leave = ")\nos._exit(0)\n";
  // A result file of 12 MiB plus extra bytes, its result "x" and blanks after the object.
  auto sized = [](int extra) {
    // ljust counts the object itself, so the file is exactly 12582912 bytes plus extra, and blanks
    // after the object keep it valid JSON.
    return "'{\"ok\": true, \"result\": \"x\"}'.ljust(12 * 1024 * 1024 + " + std::to_string(extra) + ")";
  };
  struct Case {
    std::string name;
    std::string code;
    Event expect;  // keys the reply must have
  };
  // The size limit is inclusive, and a file beyond it is treated like a missing one. With no file,
  // a clean exit gives the general text, while a non-zero exit or a signal is named in the error.
  // The 'bye' snippet flushes because os._exit drops buffered output.
  const std::vector<Case> cases = {
      {"the file's keys replace the host's, the tails replace the file's",
       write + R"('{"ok": true, "result": 5.0, "durationMs": 7, "stdout": "forged", "stderr": "forged", "extra": [1]}')" + leave,
       {{"ok", true}, {"result", 5}, {"durationMs", 7}, {"stdout", ""}, {"stderr", ""}, {"extra", {1}}}},
      {"not an object", write + "'[1, 2]'" + leave, {{"ok", false}, {"error", aiPythonBadResult}}},
      {"not JSON", write + "'{'" + leave, {{"ok", false}, {"error", aiPythonBadResult}}},
      {"exactly 12 MiB", write + sized(0) + leave, {{"ok", true}, {"result", "x"}}},
      {"one byte more", write + sized(1) + leave, {{"ok", false}, {"error", aiPythonNoResult}}},
      {"no file, a clean exit", "import os\nos._exit(0)\n", {{"ok", false}, {"error", aiPythonNoResult}}},
      {"no file, exit 3", "import os\nprint('bye', flush=True)\nos._exit(3)\n",
       {{"ok", false}, {"error", "exit status 3"}, {"stdout", "bye\n"}}},
      {"no file, killed", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n",
       {{"ok", false}, {"error", "signal 9 (Killed)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event r = reply(eval(c.code));
    // Only the listed keys are compared; the rest of the record may vary.
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it) EXPECT_EQ(r[it.key()], it.value()) << it.key();
  }
}

TEST_F(PythonCalls, OutputKeepsExactlyTheLastBytesOfEachStream) {
  // 400,000 numbered bytes to each stream: the reply keeps the last 131072 of each.
  Event r = reply(eval("import sys\n"
                       "data = ''.join('%07d\\n' % i for i in range(50000))\n"
                       "sys.stdout.write(data)\nsys.stdout.flush()\n"
                       "sys.stderr.write(data.upper().replace('0', 'o'))\n_result = len(data)\n"));
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  std::string data;
  // Builds the same text as the snippet. Each line has 8 bytes, so 131072 bytes are the last 16384
  // lines and the kept part begins with "0033616".
  for (int i = 0; i < 50000; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "%07d\n", i);
    data += line;
  }
  std::string err = data;
  // Mirrors the snippet's replacement, which makes the two streams differ, so output swapped
  // between them would be noticed.
  for (char& ch : err)
    if (ch == '0') ch = 'o';
  EXPECT_EQ(r["result"], data.size());
  EXPECT_EQ(r["stdout"].get<std::string>(), data.substr(data.size() - aiPythonTailLimit));
  EXPECT_EQ(r["stderr"].get<std::string>(), err.substr(err.size() - aiPythonTailLimit));
}

// ---------------------------------------------------------------- refusals and limits

TEST_F(PythonCalls, RequestsAreRefusedBeforeAnythingStarts) {
  // One character over the limit; a later test sends exactly the limit and gets past this check.
  const std::string longCode(aiPythonCodeLimit + 1, '#');
  struct Case {
    std::string method;
    Event params;
    std::string error;
  };
  // An unknown, non-text or absent operation is refused as unsupported, and missing or non-object
  // arguments have their own error. Code sent through "eval_python" meets the same check as
  // python.eval. The limits 99 and 30001 lie just outside the accepted range, and 99.99 is not
  // rounded up to 100.
  const std::vector<Case> cases = {
      {"python.invoke", {{"operation", "format_disk"}, {"arguments", Event::object()}}, aiPythonUnsupported},
      {"python.invoke", {{"operation", 7}, {"arguments", Event::object()}}, aiPythonUnsupported},
      {"python.invoke", {{"arguments", Event::object()}}, aiPythonUnsupported},
      {"python.invoke", {{"operation", "tap"}}, aiPythonArguments},
      {"python.invoke", {{"operation", "tap"}, {"arguments", Event::array()}}, aiPythonArguments},
      {"python.invoke", {{"operation", "eval_python"}, {"arguments", {{"code", ""}}}}, aiPythonBadCode},
      {"python.eval", {{"operation", "tap"}, {"arguments", Event::object()}}, aiPythonBadCode},
      {"python.eval", {{"arguments", {{"code", 5}}}}, aiPythonBadCode},
      {"python.eval", {{"arguments", {{"code", longCode}}}}, aiPythonBadCode},
      {"python.eval", {{"arguments", {{"code", "1"}}}, {"timeoutMs", 99}}, aiPythonBadTimeout},
      {"python.eval", {{"arguments", {{"code", "1"}}}, {"timeoutMs", 30001}}, aiPythonBadTimeout},
      {"python.eval", {{"arguments", {{"code", "1"}}}, {"timeoutMs", 99.99}}, aiPythonBadTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump().substr(0, 200));
    // These arrive as failed requests, not as reply records with "ok" false.
    EXPECT_EQ(PairedLink::failure(link_->request(c.method, c.params)), c.error);
  }
}

TEST_F(PythonCalls, TheEnvironmentMustBeCurrent) {
  const std::string name = link_->localName();
  EXPECT_EQ(dev_->aiPythonForProject(name).value_or(""), (*data_ / ("python/environments/" + kEnvironmentId + "/venv/bin/python3")).string());
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;
  };
  // Each change makes the prepared environment stale in one way. The blank version counts as 3.13,
  // which differs from the bound 3.11.
  const std::vector<Case> cases = {
      {"another version", [&] { writeProject("build.qv", R"({"python":{"version":"3.12"}})"); }, aiPythonVersionChanged},
      {"no version means 3.13", [&] { writeProject("build.qv", R"({"python":{"version":" "}})"); }, aiPythonVersionChanged},
      {"a new dependency", [&] { writeProject("build.qv", R"({"python":{"version":"3.11"},"pip":{"install":["x==1"]}})"); },
       aiPythonDependencies},
      {"no binding", [&] { fs::remove(project() / ".quorvix/environment.json"); }, aiPythonNoEnvironment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(PairedLink::failure(eval("_result = 1")), c.error);
    // device.info must agree with the refusal, so that the peer can see the state without trying a
    // call.
    Event info = PairedLink::result(link_->request("device.info"));
    EXPECT_EQ(info["environmentReady"], false);
    // Restores the project and binds it again, so each case starts from a ready environment and
    // shows the effect of its own change only.
    writeProject("build.qv", R"({"python":{"version":"3.11"}})");
    ASSERT_TRUE(dev_->ensureAIRuntime(Context::background(), name, nullptr));
    EXPECT_EQ(PairedLink::result(link_->request("device.info"))["environmentReady"], true);
  }
}

TEST_F(PythonCalls, TimeLimitsDropTheFractionAndDefaultToThirtySeconds) {
  // 100.9 is a limit of 100 ms: a snippet that sleeps ten seconds is cut off long before.
  Event cut = reply(eval("import time\nprint('started', flush=True)\ntime.sleep(10)", {{"timeoutMs", 100.9}}));
  EXPECT_EQ(cut["cancelled"], true);
  EXPECT_EQ(cut["timedOut"], true);
  EXPECT_EQ(cut["ok"], false);
  EXPECT_EQ(cut["error"], aiPythonCancelled);
  // The lower bound shows that the limit was not cut below 100 ms, the upper one that the snippet
  // did not sleep to its end.
  EXPECT_GE(cut["durationMs"].get<long long>(), 100);
  EXPECT_LT(cut["durationMs"].get<long long>(), 10000);

  // A text limit is the default: a snippet of a second and a half is not cut at 100 ms or 1 s.
  Event text = reply(eval("import time\ntime.sleep(1.5)\n_result = 'slept'", {{"timeoutMs", "x"}}));
  // A limit of the wrong type is ignored, unlike a number out of range, which is refused.
  EXPECT_EQ(text["result"], "slept") << text.dump();
  EXPECT_FALSE(text.contains("cancelled"));

  // 262,144 bytes pass here and are refused by the script, which allows 65,536 characters.
  Event longCode = reply(eval(std::string(aiPythonCodeLimit, '#'), {{"timeoutMs", 30000}}));
  // Here the call did start, so the refusal comes as a reply record with the script's error.
  EXPECT_EQ(longCode["ok"], false);
  EXPECT_EQ(longCode["error"], "ValueError: code must contain 1 to 65536 characters");
}

TEST_F(PythonCalls, ACallRefusesASecondCallTasksAndSyncWhileItRuns) {
  // eval blocks until the reply, so it runs on another thread while this one sends requests. If an
  // assertion returns early, the future's destructor waits for that thread, so the captured path
  // stays valid.
  const fs::path pids = scratch_ / "pids";
  auto running = std::async(std::launch::async, [&] { return eval(treeSnippet(pids, 60)); });
  // Once the pids are there, the snippet is surely running, and the requests below meet a busy
  // link.
  auto tree = waitPids(pids);
  ASSERT_EQ(tree.size(), 3u);

  Event info = PairedLink::result(link_->request("device.info"));
  EXPECT_EQ(info["pythonBusy"], true);
  // A running call makes the link busy but does not make the environment count as stale.
  EXPECT_EQ(info["environmentReady"], true);
  // A second call and a project task are refused with two different texts.
  EXPECT_EQ(PairedLink::failure(eval("_result = 2")), aiPythonBusyText);
  for (std::string method : {"project.prepare", "project.run", "project.sync.begin"})
    EXPECT_EQ(PairedLink::failure(link_->request(method)), aiPythonRunning) << method;

  // "project.stop" cancels it: cancelled, but not out of time, and the whole tree is gone.
  EXPECT_EQ(PairedLink::result(link_->request("project.stop")), Event({{"running", false}}));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  Event r = reply(running.get());
  EXPECT_EQ(r["cancelled"], true);
  // In a cancelled reply timedOut is present and false; it is true only when the time limit was
  // the cause.
  EXPECT_EQ(r["timedOut"], false);
  EXPECT_EQ(r["error"], aiPythonCancelled);
  EXPECT_TRUE(allGone(tree, 1s));
  EXPECT_EQ(PairedLink::result(link_->request("device.info"))["pythonBusy"], false);
  // The next call must be accepted, which shows that the slot was released.
  EXPECT_EQ(reply(eval("_result = 3"))["result"], 3);
}

// ---------------------------------------------------------------- the tree

TEST_F(PythonCalls, EveryEndRemovesTheWholeTree) {
  struct Case {
    std::string name;
    double sleep;
    Event extra;
    bool timedOut;
  };
  const std::vector<Case> cases = {
      {"the time limit", 60, {{"timeoutMs", 500}}, true},
      {"the snippet returns and leaves its daemon", 0, Event::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, which works because c is a reference into the
    // vector. Each case needs its own file, or waitPids could read pids left by the one before.
    const fs::path pids = scratch_ / ("pids-" + std::to_string(&c - cases.data()));
    auto started = Clock::now();
    Event r = reply(eval(treeSnippet(pids, c.sleep), c.extra));
    // The call is over, so the file exists by now or never will; a short bound is enough.
    auto tree = waitPids(pids, 1s);
    // A machine under heavy load may end the call before the snippet has started its tree;
    // then there is nothing to show, and the case runs again with twice the time.
    for (int again = 0; tree.empty() && c.timedOut && again < 5; ++again) {
      Event extra = c.extra;
      // The limits tried are 1000, 2000, 4000, 8000 and 16000 ms, all within the accepted 30000.
      extra["timeoutMs"] = c.extra["timeoutMs"].get<int>() << (again + 1);
      // Restarted so that the 30 second check below covers the last attempt only.
      started = Clock::now();
      r = reply(eval(treeSnippet(pids, c.sleep), extra));
      tree = waitPids(pids, 1s);
    }
    ASSERT_EQ(tree.size(), 3u) << r.dump();
    // The processes would sleep for a minute, so vanishing this early means they were removed and
    // did not simply finish.
    EXPECT_TRUE(allGone(tree, 1s)) << "within a second of the reply";
    if (c.timedOut) {
      EXPECT_EQ(r["cancelled"], true);
      EXPECT_EQ(r["timedOut"], true);
      EXPECT_LT(Clock::now() - started, 30s);
    } else {
      // Removing the daemon left behind must not turn a finished call into a failed or cancelled
      // one.
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["result"], "returned");
    }
  }
}

TEST_F(PythonCalls, EveryEndOfTheLinkEndsTheRunningCallsTree) {
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  // An ASSERT inside these lambdas leaves only the lambda, so the checks after it still run.
  const std::vector<Case> cases = {
      {"the link is read to an abrupt end", [&] { ASSERT_TRUE(link_->peer().command({{"cmd", "abort"}})); }},
      {"a new pairing", [&] { ASSERT_TRUE(link_->link().connect("123456")); }},
      {"close", [&] { link_->link().close(); }},
      {"disconnect", [&] { link_->link().disconnect(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a paired link; the ones before may have ended it.
    if (!link_->link().status().connected) link_->link().startConnection("", link_->link().saved().resumeToken);
    ASSERT_TRUE(qv::testing::eventually([&] { return link_->link().status().connected; }, 30s));
    const fs::path pids = scratch_ / ("pids-" + std::to_string(&c - cases.data()));
    // The link is ended under this request, so an answer may never come. The 2 second bound keeps
    // the thread from waiting the usual minute, and its result is not looked at.
    auto running = std::async(std::launch::async, [&] { return eval(treeSnippet(pids, 60), Event::object(), 2s); });
    auto tree = waitPids(pids);
    ASSERT_EQ(tree.size(), 3u);
    c.end();
    EXPECT_TRUE(allGone(tree, 5s));
    running.wait();
    // The next case would be refused as busy if the link had not yet let go of this call.
    EXPECT_TRUE(qv::testing::eventually([&] { return !link_->link().pythonBusy(); }, 10s));
  }
}

// The studio's side runs as a separate program here, because the test cannot kill its own process
// and still check the result.
TEST_F(PythonCalls, TheTreeGoesWithAStudioKilledMidCall) {
  const fs::path pids = scratch_ / "pids";
  qv::SpawnOptions o;
  o.program = kCallStudio;
  o.args = {kHelper, dev_->aiPythonForProject(link_->localName()).value_or("python3"), project().string(),
            treeSnippet(pids, 60)};
  o.stdOut = qv::Redirect::pipe();
  auto studio = qv::Process::start(o);
  ASSERT_TRUE(studio) << studio.error().message();
  qv::LineReader lines(studio->stdoutFd());
  auto first = lines.next();
  ASSERT_TRUE(first && first->starts_with("directory ")) << first.value_or("(nothing)");
  // "directory " is 10 characters long. The path must be read before the kill, since this line is
  // the only place the test learns it.
  const std::string directory = first->substr(10);
  auto tree = waitPids(pids);
  ASSERT_EQ(tree.size(), 3u);
  ASSERT_TRUE(studio->kill());
  (void)studio->wait(nullptr);
  EXPECT_TRUE(allGone(tree, 5s));
  // The studio had no chance to clean up; its folder is this test's to remove.
  ASSERT_TRUE(directory.find("/quorvix-ai-python-") != std::string::npos) << directory;
  // The check above makes sure that the path looks like a call folder before it is removed
  // recursively.
  fs::remove_all(directory);
}

// ---------------------------------------------------------------- desktop operations

TEST_F(PythonCalls, DesktopOperationsReachTheFakeDesktop) {
  // The window's outer corner (18, 10) and its client corner (20, 40) differ on purpose, so the
  // checks below can tell which of them is used.
  Event notepad = {{"hwnd", 7}, {"title", "记事本"}, {"process_name", "notepad.exe"}, {"class_name", "Notepad"},
                   {"pid", 4242}, {"rect", {18, 10, 222, 132}}, {"client", {20, 40, 220, 130}}, {"color", {1, 2, 3}}};
  Event described = emptyDesktop();
  described["active"] = 7;
  described["windows"].push_back(notepad);
  desktop_.set(described);

  // The rectangle is left, top, right, bottom: 110 - 10 gives the width 100 and 70 - 20 the height
  // 50, with the origin at its left top corner.
  Event shot = reply(invoke("screen_capture", {{"rect", {10, 20, 110, 70}}}));
  ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 300);
  auto png = crypto::base64Decode(shot["result"]["bodyBase64"].get<std::string>());
  ASSERT_TRUE(png && png->starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(shot["result"]["width"], 100);
  EXPECT_EQ(shot["result"]["height"], 50);
  EXPECT_EQ(shot["result"]["origin"], Event({{"x", 10}, {"y", 20}}));
  // Counts the decoded image bytes, not the longer base64 text.
  EXPECT_EQ(shot["result"]["sizeBytes"], png->size());

  Event windows = reply(invoke("list_windows", Event::object()));
  ASSERT_EQ(windows["result"]["windows"].size(), 1u) << windows.dump();
  EXPECT_EQ(windows["result"]["windows"][0]["title"], "记事本");
  // The origin is the client corner, the point that window-relative coordinates start from.
  EXPECT_EQ(windows["result"]["windows"][0]["origin"], Event({{"x", 20}, {"y", 40}}));

  // Drops entries from the capture and the window list, so only the two operations below are
  // counted.
  desktop_.clearJournal();
  EXPECT_EQ(reply(invoke("tap", {{"x", 5.7}, {"y", 6}, {"window", 7}}))["ok"], true);
  EXPECT_EQ(reply(invoke("input_text", {{"text", "你好"}}))["ok"], true);
  std::vector<Event> journal;
  for (auto& e : desktop_.journal())
    if (e.value("op", "") == "click" || e.value("op", "") == "type") journal.push_back(e);
  ASSERT_EQ(journal.size(), 2u) << Event(journal).dump();
  EXPECT_EQ(journal[0]["op"], "click");
  // The tap is relative to window 7: 20 + 5.7 loses its fraction and gives 25, and 40 + 6 gives
  // 46.
  EXPECT_EQ(journal[0]["x"], 25);
  EXPECT_EQ(journal[0]["y"], 46);
  EXPECT_EQ(journal[1]["op"], "type");
  EXPECT_EQ(journal[1]["text"], "你好");

  // The missing "y" passes the host's checks and fails in Python, so the answer is a record with
  // an error and a traceback, not a refused request.
  Event refused = reply(invoke("tap", {{"x", 1}}));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_FALSE(refused.value("error", "").empty());
  EXPECT_FALSE(refused.value("traceback", "").empty());
}

}  // namespace
}  // namespace qv
