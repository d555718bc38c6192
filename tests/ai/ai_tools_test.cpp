// Tool sessions of the AI link: real adapter processes in a 3.11 project environment with the
// SDK stand-in over a fake desktop, driven through the paired link; the refusals, the session
// table's limits, the adapter's protocol and the ends of whole process trees.
#include "ai/tools.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/connection.h"
#include "base/files.h"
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
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Event = qv::testing::PairedLink::Event;
using qv::testing::TempDir;

// ---------------------------------------------------------------- masking

TEST(ToolDiagnostic, MasksEveryFolderOfTheMachine) {
  const std::string temp = "/tmp/quorvix-ai-tools-Ab12Cd";
  const std::string project = "/data/projects/ai_0123";
  // The tail is raw process output and masked is the exact text expected. The first case also
  // fixes trimming: leading blanks and the final newline are gone from its expected text.
  struct Case {
    const char* name;
    std::string tail;
    std::string masked;
  } cases[] = {
      {"session folder, both separators", "  cannot write " + temp + "/captures/a.png or \\tmp\\quorvix-ai-tools-Ab12Cd\\x\n",
       "cannot write <temporary>/captures/a.png or <temporary>\\x"},
      {"project folder", "File \"" + project + "/main.py\", line 3", "File \"<project>/main.py\", line 3"},
      {"quoted drive path", "open 'C:\\Users\\bob\\a b.png' failed", "open \"<local-path>\" failed"},
      {"quoted UNC path, mixed quotes", "share \"\\\\server\\x y' gone", "share \"<local-path>\" gone"},
      {"unquoted drive path", "see D:/work/lib.py:12 for details", "see <local-path> for details"},
      {"quoted home path", "File \"/home/alice/.local/lib/x.py\", line 9", "File \"<local-path>\", line 9"},
      {"unquoted home path", "No such file: /home/alice/secret.txt", "No such file: <local-path>"},
      {"path after a parenthesis or equals", "(/usr/lib/python3) root=/opt/x", "(<local-path>) root=<local-path>"},
      {"relative paths and fractions stay", "a/b 1/2 and ./run", "a/b 1/2 and ./run"},
      {"a lone slash stays", "x / y", "x / y"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskToolDiagnostic(c.tail, temp, project), c.masked) << c.name;
}

// ---------------------------------------------------------------- sessions for real

// Test hooks loaded into every interpreter of the suite's environment through a .pth file:
// when a marker file lies in the working folder (the project), get_windows misbehaves the
// way a native library or a broken tool would.
const char* kHooks = R"(
import os
def _install():
    here = os.getcwd()
    marks = [n for n in ("hook-noise", "hook-slow", "hook-daemon", "hook-exit", "hook-long") if os.path.exists(os.path.join(here, n))]
    if not marks:
        return
    from quorvix.windows.tools import tool_api
    original = tool_api.ToolApi.get_windows
    def note(pid):
        with open(os.path.join(here, "hook-pids"), "a") as f:
            f.write("%d\n" % pid)
    def get_windows(self):
        import ctypes, subprocess, sys, time
        if "hook-noise" in marks:
            ctypes.CDLL(None).write(1, b"noise from C\n", 13)
            print("noise from print")
        if "hook-daemon" in marks or "hook-slow" in marks:
            note(subprocess.Popen(["sleep", "120"], start_new_session=True).pid)
            if os.fork() == 0:
                os.setsid()
                if os.fork() == 0:
                    note(os.getpid())
                    time.sleep(120)
                os._exit(0)
            os.wait()
        if "hook-slow" in marks:
            time.sleep(120)
        if "hook-long" in marks:
            # Straight onto the reply pipe: the one pipe open besides standard input and error.
            import stat
            others = {os.fstat(0).st_ino, os.fstat(2).st_ino}
            for fd in range(3, 256):
                try:
                    st = os.fstat(fd)
                except OSError:
                    continue
                if stat.S_ISFIFO(st.st_mode) and st.st_ino not in others:
                    os.write(fd, b"x" * (25 * 1024 * 1024 + 10) + b"\n")
        if "hook-exit" in marks:
            sys.stderr.write('Traceback (most recent call last):\n  File "/home/alice/lib/x.py", line 3\n')
            sys.stderr.write("OSError: cannot open %s/captures/a.png in %s/main.py\n" % (os.environ["LOCALAPPDATA"], here))
            sys.stderr.flush()
            os._exit(3)
        return original(self)
    tool_api.ToolApi.get_windows = get_windows
_install()
)";

// Fixture for tests that run real adapter processes. The suite shares one Python environment,
// while each test gets its own project folder, fake desktop, developer service and paired link. A
// test normally calls bind() first, sets marker files with mark() if a tool should misbehave,
// makes calls, and then calls remember() so that TearDown can check that the session's folder went
// away.
class ToolSessions : public ::testing::Test {
 protected:
  // Builds the shared environment in steps that depend on each other: the venv, the SDK wheel, the
  // wheel unpacked into the venv along with the hooks, and a large picture. A failure is stored in
  // skip_ rather than reported here, and SetUp turns it into a skip of each test.
  static void SetUpTestSuite() {
    env_ = std::make_unique<TempDir>();
    const std::string py = qv::testing::debianPython();
    auto venv = qv::testing::runProgram(
        py, {"-m", "venv", "--without-pip", "--system-site-packages", (*env_ / "env").string()});
    // Casting the assignment to void lets one statement record the reason and leave a function
    // that returns void.
    if (venv.status != 0) return void(skip_ = "no venv: " + venv.out);
    auto wheel = qv::testing::runProgram(
        py, {std::string(QV_SOURCE_DIR) + "/testing/sdk/build_wheel.py", (*env_ / "wheels").string()});
    // Runs under the venv's own interpreter, so purelib is the venv's site-packages and not the
    // system's. Importing PIL makes a missing Pillow fail this step. Python's site module executes
    // a .pth line that starts with import at every interpreter start, which is how the hooks get
    // into the adapter without changing its command line.
    auto install = qv::testing::runProgram(
        (*env_ / "env/bin/python3").string(),
        {"-c",
         "import sys, sysconfig, zipfile, pathlib, PIL\n"
         "site = pathlib.Path(sysconfig.get_paths()['purelib'])\n"
         "zipfile.ZipFile(sys.argv[1]).extractall(site)\n"
         "(site / '_qv_test_hooks.py').write_text(sys.argv[2])\n"
         "(site / 'qv_test_hooks.pth').write_text('import _qv_test_hooks\\n')\n",
         (*env_ / "wheels/quorvix-1.3.36-py3-none-any.whl").string(), kHooks});
    // Both results are checked together because a wheel that was not built also makes the
    // unpacking fail. The skip reason joins both outputs, so the first cause is visible.
    if (wheel.status != 0 || install.status != 0)
      return void(skip_ = "SDK wheel or Pillow not there: " + wheel.out + install.out);
    // Noise compresses to nothing: this picture's data URL is over 20 MiB.
    auto big = qv::testing::runProgram(
        (*env_ / "env/bin/python3").string(),
        {"-c", "import os, sys\nfrom PIL import Image\n"
               "Image.frombytes('RGB', (2400, 2400), os.urandom(2400 * 2400 * 3)).save(sys.argv[1], compress_level=1)",
         (*env_ / "big.png").string()});
    // The raw pixels are 2400 x 2400 x 3 = 17,280,000 bytes, and base64 makes that about
    // 23,040,000 characters, above the 20,971,520 of 20 MiB. A much smaller picture would no
    // longer trigger the size refusal that one test expects.
    if (big.status != 0) skip_ = "no large picture: " + big.out;
  }
  // The environment sits in a static pointer, so without this reset it would stay until the
  // process exits.
  static void TearDownTestSuite() { env_.reset(); }

  // GTEST_SKIP returns from SetUp at once and leaves link_ null, which is why TearDown tests the
  // pointer before using it.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // options() is read here and not in a constructor, so a derived fixture can still change
    // callLimit_ in its own constructor.
    link_ = std::make_unique<qv::testing::PairedLink>(dir_.path(), dev_, options());
    ASSERT_TRUE(link_->error().empty()) << link_->error();
    local_ = link_->localName();
    auto folder = dev_->projectPath(local_);
    ASSERT_TRUE(folder);
    root_ = *folder;
    // The project's folder must exist before bind() or mark() write into it.
    fs::create_directories(root_);
  }
  // Closes whatever sessions the test left open, then waits for their folders to go. Just the
  // folders passed to remember() are checked, so a session that was never remembered is closed but
  // not verified.
  void TearDown() override {
    if (link_) link_->link().closeTools();
    // Every session's folder is gone once its tree is.
    EXPECT_TRUE(qv::testing::eventually([&] { return sessionFolders().empty(); }, 30s));
  }

  // The project bound to the suite's environment, as a prepared project is.
  void bind() {
    // Writes both halves of a binding: the environment's own record under the service's root, and
    // the project's file that names this environment by id. A test that skips bind() gets the
    // refusal for a missing environment instead of a session.
    const std::string id(32, 'e');
    const fs::path folder = fs::path(dev_->envs->root()) / "environments" / id;
    fs::create_directories(folder);
    std::error_code ec;
    // A link to the suite's venv stands in for a real one, so each test gets a bound environment
    // without building its own and every session runs with the hooks installed.
    fs::create_directory_symlink(*env_ / "env", folder / "venv", ec);
    pythonEnvironment env{id, "AI", "3.11", (folder / "venv/bin/python3").string(), "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(writeJSONFile(folder / "environment.json", env.toJSON()));
    ASSERT_TRUE(writeJSONFile(fs::path(root_) / ".quorvix/environment.json", json::Value{{"environmentId", id}}));
  }
  // Call this before the session's first call. The hooks look for markers once, when the
  // interpreter starts in the project folder, so a marker created later has no effect on a running
  // adapter.
  void mark(const std::string& hook) { std::ofstream(fs::path(root_) / hook) << "1"; }

  // Pads the number with 'a' to 32 characters, so session(1) is 31 times 'a' followed by "1". Ids
  // stay lower-case and of the full length, which the refusal cases show to be required.
  static std::string session(int n) {
    std::string id = std::to_string(n);
    return std::string(32 - id.size(), 'a') + id;
  }
  // Sends one tools.call and returns the whole answer, successful or not; ok() and refused()
  // unpack it. The long timeout leaves room for starting an interpreter on the first call of a
  // session.
  Event call(const std::string& id, const std::string& method, Event args = Event::array(),
             Event extra = Event::object(), const std::string& tool = "colors") {
    Event params = {{"sessionId", id}, {"tool", tool}, {"method", method}, {"args", args}};
    // Extra keys are merged at the top level beside args, which is where imageId belongs, and a
    // key given twice takes the value from extra.
    params.update(extra);
    return link_->request("tools.call", params, 120s);
  }
  // Expects the link to answer ok and returns the result. That says nothing about the tool's own
  // verdict: a call can be ok here while its result carries status "error", so tests check the
  // status separately where it matters. The dump is cut because answers may contain whole
  // pictures.
  Event ok(const std::string& id, const std::string& method, Event args = Event::array(), Event extra = Event::object()) {
    Event answer = call(id, method, args, extra);
    EXPECT_TRUE(answer.value("ok", false)) << method << " -> " << answer.dump().substr(0, 2000);
    return qv::testing::PairedLink::result(answer);
  }
  // The counterpart of ok(): returns the error text of a call that the link or the adapter is
  // expected to refuse.
  std::string refused(const std::string& id, const std::string& method, Event args = Event::array(),
                      Event extra = Event::object(), const std::string& tool = "colors") {
    return qv::testing::PairedLink::failure(call(id, method, args, extra, tool));
  }
  // Looks up the session under the table's lock and hands out a shared pointer. The caller may
  // keep it after the table has dropped the session, which several tests use to compare an ended
  // worker with its replacement. Null means the table has no such id.
  std::shared_ptr<aiToolWorker> worker(const std::string& id) {
    std::lock_guard lock(link_->link().workersMu);
    auto it = link_->link().workers.find(id);
    return it == link_->link().workers.end() ? nullptr : it->second;
  }
  // The pids the hooks noted, once there are at least n.
  std::vector<pid_t> hookPids(size_t n) {
    std::vector<pid_t> pids;
    qv::testing::eventually([&] {
      // Each poll reads the file again from its start, so the list is emptied first or the same
      // pids would be counted twice. On a timeout the shorter list is returned.
      pids.clear();
      std::ifstream in(fs::path(root_) / "hook-pids");
      for (pid_t p; in >> p;) pids.push_back(p);
      return pids.size() >= n;
    }, 30s);
    return pids;
  }
  // Signal 0 delivers nothing and merely asks whether the pid exists. An ended child that nobody
  // has reaped still exists, so this also requires the reaping. A failure other than ESRCH, such
  // as missing permission, counts as still there.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Polls because a killed process disappears some time after the call that ended it has returned.
  static bool allGone(const std::vector<pid_t>& pids) {
    return qv::testing::eventually([&] { return std::all_of(pids.begin(), pids.end(), gone); }, 30s);
  }
  // The session folders of this test's sessions that still exist.
  std::vector<std::string> sessionFolders() {
    std::vector<std::string> out;
    for (const auto& d : folders_)
      if (fs::exists(d)) out.push_back(d);
    return out;
  }
  // Copies the folder's path while the table still knows the session, since it cannot be looked up
  // by id later. Call it before anything that drops the session; an unknown id is ignored.
  void remember(const std::string& id) {
    if (auto w = worker(id)) folders_.push_back(w->directory);
  }

  // The tests' numbers come from here. Window 101 has the client area 10,10 to 90,60, so its
  // capture is 80 x 50, and its colour 200,40,10 reads as #c8280a. The screen is 200 x 100 in
  // 10,20,30, which reads as #0a141e.
  static nlohmann::json desktopDescription() {
    return {{"screen", {{"width", 200}, {"height", 100}, {"color", {10, 20, 30}}}},
            {"active", 101},
            {"windows",
             {{{"hwnd", 101}, {"title", "Editor"}, {"process_name", "app.exe"}, {"class_name", "AppWindow"},
               {"pid", 4101}, {"rect", {8, 8, 92, 62}}, {"client", {10, 10, 90, 60}}, {"color", {200, 40, 10}},
               {"ui", {{"name", "main"}, {"type", "Window"}, {"rect", {10, 10, 90, 60}},
                       {"children", {{{"name", "OK"}, {"type", "Button"}, {"rect", {20, 20, 40, 30}}}}}}}}}}};
  }

  // Shared by the tests of a suite. ShortCalls inherits SetUpTestSuite too, and GoogleTest runs it
  // once per suite, so the environment is built again for that one.
  static std::unique_ptr<TempDir> env_;
  static std::string skip_;
  TempDir dir_;
  // Must stay declared before dev_, whose initialiser reads this desktop's environment. Members
  // are destroyed in reverse order, so the link goes first, then the service, then the desktop and
  // the folder.
  qv::testing::FakeDesktop desktop_{desktopDescription()};
  std::shared_ptr<developerService> dev_ = newDeveloperService((dir_ / "projects").string(), "", [this] {
    developerServiceOptions o;
    // The environment list is computed once, when the member is initialised, and the callback
    // returns that same list at each request.
    o.environ = [env = qv::testing::sdkEnv(desktop_.env())] { return env; };
    return o;
  }());
  aiConnectionOptions options() {
    aiConnectionOptions o;
    o.jobHelper = QV_BINARY_DIR "/quorvix-studio";
    o.tools.callLimit = callLimit_;
    return o;
  }
  // Holds the production limit unless a derived fixture's constructor replaces it before SetUp
  // builds the link.
  std::chrono::milliseconds callLimit_ = aiToolCallLimit;
  std::unique_ptr<qv::testing::PairedLink> link_;
  std::string local_, root_;
  std::vector<std::string> folders_;
};

std::unique_ptr<TempDir> ToolSessions::env_;
std::string ToolSessions::skip_;

// Never binds the project. The first four cases fail on their id or tool name, while the last has
// both right and gets as far as the missing environment.
TEST_F(ToolSessions, RefusalsStartNothing) {
  struct Case {
    const char* name;
    Event params;
    std::string error;
  } cases[] = {
      {"upper-case session id", {{"sessionId", std::string(31, 'a') + "A"}, {"tool", "colors"}}, aiToolBadSession},
      {"short session id", {{"sessionId", "abc"}, {"tool", "colors"}}, aiToolBadSession},
      {"numeric session id", {{"sessionId", 7}, {"tool", "colors"}}, aiToolBadSession},
      {"unknown tool", {{"sessionId", session(1)}, {"tool", "windows"}}, aiToolBadKind},
      {"no binding", {{"sessionId", session(1)}, {"tool", "inspector"}}, aiToolNoEnvironment},
  };
  for (auto& c : cases) {
    // Each case gets the same valid method, so the expected error can come from nothing but the
    // field the case is about.
    c.params["method"] = "get_context";
    EXPECT_EQ(qv::testing::PairedLink::failure(link_->request("tools.call", c.params)), c.error) << c.name;
  }
  EXPECT_EQ(link_->link().toolSessionCount(), 0u);
  // Closing an id that was never opened still answers closed, so a caller may repeat a close
  // without treating it as a failure.
  EXPECT_EQ(qv::testing::PairedLink::result(link_->request("tools.close", {{"sessionId", session(9)}})),
            Event({{"closed", true}}));
}

// Walks one session through the adapter's methods in an order that matters: later steps use image
// ids, cache entries and templates left by the earlier ones.
TEST_F(ToolSessions, AdapterProtocolOverTheFakeDesktop) {
  bind();
  const std::string id = session(1);
  Event context = ok(id, "get_context");
  remember(id);
  // The whole object is compared, so an added field fails the test as well. The project is known
  // by name, while projectRoot stays null and the real folder is not revealed.
  EXPECT_EQ(context, Event({{"tool", "colors"}, {"initialHwnd", nullptr}, {"projectRoot", nullptr}, {"projectName", "Demo"},
                            {"projects", {{{"name", "Demo"}}}}, {"remote", true}, {"imageId", nullptr}}));
  auto w = worker(id);
  ASSERT_TRUE(w);
  // Kept for two later checks: that the second tool kind did not start another process, and that
  // the rename ended this one.
  const pid_t pid = w->cmd.pid();
  EXPECT_EQ(qv::testing::PairedLink::result(link_->request("device.info")).value("toolSessions", -1), 1);

  // The same id with the other kind is the same session, still the colour tool.
  Event again = call(id, "get_context", Event::array(), Event::object(), "inspector");
  EXPECT_EQ(qv::testing::PairedLink::result(again).value("tool", ""), "colors");
  EXPECT_EQ(worker(id)->cmd.pid(), pid);

  Event first = ok(id, "capture", {101});
  EXPECT_EQ(first.value("status", ""), "success");
  EXPECT_EQ(first.value("width", 0), 80);
  EXPECT_EQ(first.value("height", 0), 50);
  EXPECT_THAT(first.value("data", ""), StartsWith("data:image/png;base64,"));
  EXPECT_FALSE(first.contains("cache_path"));
  const std::string firstId = first.value("imageId", "");
  EXPECT_EQ(firstId.size(), 32u);
  // The tool's files stay in the session's folder.
  EXPECT_TRUE(fs::exists(fs::path(w->directory) / "working/current.png"));
  EXPECT_FALSE(fs::is_empty(fs::path(w->directory) / "captures"));

  // Point 5,5 of the capture lies inside the window's client area, so it has the window's colour:
  // 200, 40, 10 is c8, 28, 0a.
  Event pixel = ok(id, "get_pixel_color", {5, 5}, {{"imageId", firstId}});
  EXPECT_EQ(pixel["data"].value("hex", ""), "#c8280a");
  // Without a window handle the capture covers the whole screen, hence the width 200. It becomes
  // the current image and makes the first id stale.
  Event second = ok(id, "capture", Event::array());
  const std::string secondId = second.value("imageId", "");
  EXPECT_EQ(second.value("width", 0), 200);
  EXPECT_NE(secondId, firstId);
  EXPECT_EQ(refused(id, "get_pixel_color", {5, 5}, {{"imageId", firstId}}), "截图已切换，请重新操作当前图片");
  // The same point now counts from the screen's corner. The window starts at 8,8, so 5,5 shows the
  // background colour 10, 20, 30.
  EXPECT_EQ(ok(id, "get_pixel_color", {5, 5}, {{"imageId", secondId}})["data"].value("hex", ""), "#0a141e");
  // A result without an image of its own carries the current id.
  EXPECT_EQ(ok(id, "list_image_templates").value("imageId", ""), secondId);

  // Path keys go at every depth: the cache list's entries lose theirs.
  Event cache = ok(id, "list_capture_cache");
  // Two captures have been taken so far, so two entries are expected; a further capture placed
  // above this line would change the count.
  ASSERT_EQ(cache["data"].size(), 2u) << cache.dump();
  for (const auto& entry : cache["data"]) {
    EXPECT_TRUE(entry.contains("name"));
    EXPECT_FALSE(entry.contains("path")) << entry.dump();
  }
  // Loading an earlier capture counts as a new image and gets a new id, even though its file is
  // unchanged.
  Event reloaded = ok(id, "load_cached_capture", {cache["data"][0]["name"]});
  EXPECT_EQ(reloaded.value("status", ""), "success");
  EXPECT_NE(reloaded.value("imageId", ""), secondId);

  // Templates: made from the image, exported as base64, committed into the project.
  EXPECT_EQ(ok(id, "add_image_template", {"dot", {0, 0, 4, 3}}).value("status", ""), "success");
  Event exported = ok(id, "export_image_templates");
  ASSERT_EQ(exported["data"].size(), 1u);
  EXPECT_EQ(exported["data"][0].value("name", ""), "dot");
  EXPECT_THAT(exported["data"][0].value("data", ""), StartsWith("iVBORw0KGgo"));  // PNG in base64
  EXPECT_EQ(ok(id, "commit_image_templates").value("status", ""), "success");
  EXPECT_TRUE(fs::exists(fs::path(root_) / "templates/dot.png"));
  // The refusal to overwrite is the tool's own: the call is still ok at the link, and the result's
  // status says error. Passing true in the next call allows the overwrite.
  EXPECT_EQ(ok(id, "commit_image_templates").value("status", ""), "error");  // exists, no overwrite
  EXPECT_EQ(ok(id, "commit_image_templates", {true}).value("status", ""), "success");

  Event other = ok(id, "list_project_images", {"Other"});
  EXPECT_EQ(other.value("status", ""), "error");
  EXPECT_EQ(other.value("message", ""), "只能操作当前绑定工程");
  EXPECT_EQ(ok(id, "list_project_images", {"Demo"})["data"], Event({"templates/dot.png"}));

  // An existing or internal name gets the same answer as any other method that is not offered
  // remotely.
  EXPECT_EQ(refused(id, "shutdown"), "不支持的远程工具方法");
  EXPECT_EQ(refused(id, "_set_image"), "不支持的远程工具方法");
  EXPECT_EQ(refused(id, "get_windows", Event{{"x", 1}}), "工具参数必须为数组");
  EXPECT_EQ(ok(id, "get_windows")["data"][0].value("title", ""), "Editor");
  // The UI-automation worker runs as a child of the session.
  Event tree = ok(id, "inspect_window", {101, 3});
  EXPECT_EQ(tree.value("status", ""), "success") << tree.dump();
  EXPECT_THAT(tree.dump(), HasSubstr("\"OK\""));

  // A rename by the service closes every session.
  EXPECT_TRUE(link_->request("device.info", {{"projectName", "Renamed"}}).value("ok", false));
  EXPECT_EQ(link_->link().toolSessionCount(), 0u);
  EXPECT_TRUE(allGone({pid}));
}

TEST_F(ToolSessions, FourAtMostAndIdleOnesArePruned) {
  bind();
  std::vector<pid_t> pids;
  for (int n = 1; n <= 4; ++n) {
    ok(session(n), "get_context");
    remember(session(n));
    pids.push_back(worker(session(n))->cmd.pid());
  }
  EXPECT_EQ(refused(session(5), "get_context"), aiToolTooMany);
  // An existing one still answers while the table is full.
  ok(session(2), "get_context");

  // Idle beyond the limit: the next call of any session drops it and its tree.
  worker(session(3))->lastUsed -= std::chrono::duration_cast<std::chrono::nanoseconds>(aiToolIdleLimit + 1s).count();
  // Session 3 was made to look idle by moving its lastUsed back one second more than the limit,
  // which spares the test the real wait. This call drops it first and so finds room for session 5.
  ok(session(5), "get_context");
  remember(session(5));
  EXPECT_EQ(worker(session(3)), nullptr);
  // The list is filled from n = 1, so index 2 holds the process of session 3.
  EXPECT_TRUE(allGone({pids[2]}));
  EXPECT_FALSE(gone(pids[0]));
  // Sessions 1, 2, 4 and 5 remain, which is again a full table.
  EXPECT_EQ(link_->link().toolSessionCount(), 4u);

  EXPECT_TRUE(qv::testing::PairedLink::result(link_->request("tools.close", {{"sessionId", session(1)}})).value("closed", false));
  EXPECT_TRUE(allGone({pids[0]}));
  EXPECT_EQ(link_->link().toolSessionCount(), 3u);
}

class ShortCalls : public ToolSessions {
 protected:
  // Runs before SetUp, so the link is created with ten seconds. The limit also has to cover the
  // adapter's start, and a much smaller value could end a session that is merely slow to come up.
  ShortCalls() { callLimit_ = 10s; }
};

TEST_F(ShortCalls, ACallOverTheLimitEndsTheWholeSession) {
  bind();
  mark("hook-slow");
  const std::string id = session(1);
  // Two calls on one session: one runs into the limit, the other waits behind it and then
  // finds the session closed.
  auto& peer = link_->peer();
  // Taken before the requests go out, so the later waits also see an answer that arrives while the
  // second request is still being sent.
  const size_t from = peer.size();
  // The commands are sent without waiting for answers, which puts both calls in flight on one
  // session.
  for (const char* rid : {"slow-1", "slow-2"}) {
    Event params = {{"sessionId", id}, {"tool", "colors"}, {"method", "get_windows"}, {"args", Event::array()},
                    {"projectId", qv::testing::PairedLink::projectId}};
    ASSERT_TRUE(peer.command({{"cmd", "request"}, {"id", rid}, {"method", "tools.call"}, {"params", params}}));
  }
  // It is not fixed which call reaches the adapter first, so the errors are compared as an
  // unordered pair: one timeout and one closed session.
  std::multiset<std::string> errors;
  for (const char* rid : {"slow-1", "slow-2"}) {
    auto answer = peer.waitFor([&](const Event& e) {
      auto b = qv::testing::AIStandIn::body(e);
      return e.value("event", "") == "message" && b.is_object() && b.value("id", "") == rid;
    }, from, 120s);
    ASSERT_TRUE(answer) << rid;
    errors.insert(qv::testing::PairedLink::failure(qv::testing::AIStandIn::body(*answer)));
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{aiToolTimedOut, aiToolClosed}));
  remember(id);
  auto w = worker(id);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->closed);
  // The hook starts a sleep in a session of its own and a twice-forked process that has lost its
  // parent. Neither is in the adapter's process group, so ending that group alone would leave both
  // running.
  auto pids = hookPids(2);
  pids.push_back(w->cmd.pid());
  EXPECT_TRUE(allGone(pids));

  // The next call drops the closed session and opens a fresh one under the id.
  std::filesystem::remove(fs::path(root_) / "hook-slow");
  EXPECT_EQ(ok(id, "get_context").value("tool", ""), "colors");
  remember(id);
  // The old worker is still held through w, so the new one cannot get the same address and the
  // comparison is reliable.
  EXPECT_NE(worker(id), w);
}

TEST_F(ToolSessions, NativeWritesToDescriptorOneNeverReachTheReplies) {
  bind();
  mark("hook-noise");
  const std::string id = session(1);
  // The second round matters: stray bytes left in the reply stream by the first call would be read
  // as the answer to the next.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(ok(id, "get_windows")["data"][0].value("hwnd", 0), 101);
  remember(id);
  // Error output travels separately from the replies, so the text may arrive a little after the
  // call has been answered.
  EXPECT_TRUE(qv::testing::eventually([&] { return worker(id)->stderrTail.str().find("noise from C") != std::string::npos; }, 10s));
  EXPECT_THAT(worker(id)->stderrTail.str(), HasSubstr("noise from print"));
}

TEST_F(ToolSessions, AReplyOverTwentyMebibytesIsRefusedAndTheSessionGoesOn) {
  bind();
  const std::string id = session(1);
  EXPECT_EQ(refused(id, "load_image", {(*env_ / "big.png").string()}),
            "图色结果超过 20 MB，请缩小截图范围或减少模板数量");
  remember(id);
  // Same id and same process as the refused call. The capture proves that the oversized result was
  // dropped without upsetting the exchange.
  EXPECT_EQ(ok(id, "capture", {101}).value("width", 0), 80);
}

TEST_F(ToolSessions, AnEndedProcessReportsItsMaskedErrorOutput) {
  bind();
  mark("hook-exit");
  const std::string id = session(1);
  // get_context is not hooked, so this starts a working session and the exit happens in the next
  // call.
  ok(id, "get_context");
  remember(id);
  const std::string error = refused(id, "get_windows");
  // Shows three kinds of masking in one message: a home path, the session's folder as the adapter
  // sees it in LOCALAPPDATA, and the project. The final newline of the output is trimmed.
  EXPECT_EQ(error, std::string(aiToolExited) +
                       "：Traceback (most recent call last):\n  File \"<local-path>\", line 3\n"
                       "OSError: cannot open <temporary>/captures/a.png in <project>/main.py");
  // Closed: the next call replaces it with a fresh session.
  auto ended = worker(id);
  ASSERT_TRUE(ended && ended->closed);
  EXPECT_EQ(ok(id, "get_context").value("tool", ""), "colors");
  remember(id);
  EXPECT_NE(worker(id)->cmd.pid(), ended->cmd.pid());
}

TEST_F(ToolSessions, AReplyLineOverTheReaderLimitEndsTheSession) {
  bind();
  mark("hook-long");
  const std::string id = session(1);
  // The hook writes 25 MiB and 10 bytes, which is 26,214,410, before any newline. The reader's
  // limit is 24 MiB or 25,165,824, so it gives up in the middle of the line.
  EXPECT_EQ(refused(id, "get_windows"), std::string(aiToolExited) + "：reply line longer than 25165824 bytes");
  remember(id);
  auto w = worker(id);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->closed);
}

TEST_F(ToolSessions, ASessionWhoseProcessDiedIsReplacedAtTheNextCall) {
  bind();
  const std::string id = session(1);
  ok(id, "get_context");
  remember(id);
  auto first = worker(id);
  ASSERT_EQ(::kill(first->cmd.pid(), SIGKILL), 0);
  // Nothing is called in between, so the folder must vanish because the process ended. Waiting
  // here also makes sure the next call meets a session already known to be dead.
  EXPECT_TRUE(qv::testing::eventually([&] { return sessionFolders().empty(); }, 30s));
  EXPECT_EQ(ok(id, "get_context").value("tool", ""), "colors");
  remember(id);
  EXPECT_NE(worker(id), first);
}

TEST_F(ToolSessions, SyncBeginTaskStartAndRePairingCloseEverySession) {
  bind();
  struct Case {
    const char* name;
    std::function<void()> act;
  } cases[] = {
      // Their own outcomes do not matter here.
      {"sync begin", [&] { link_->request("project.sync.begin"); }},
      {"task start", [&] { link_->request("project.prepare"); }},
      {"re-pairing", [&] { EXPECT_TRUE(link_->link().connect("123456")); }},
  };
  for (const auto& c : cases) {
    // The re-pairing case and the work before it may leave the link reconnecting, so each case
    // starts from a connected one.
    ASSERT_TRUE(qv::testing::eventually([&] { return link_->link().status().connected; }, 30s)) << c.name;
    ok(session(1), "get_context");
    ok(session(2), "get_context");
    remember(session(1));
    remember(session(2));
    const pid_t pid = worker(session(1))->cmd.pid();
    c.act();
    EXPECT_EQ(link_->link().toolSessionCount(), 0u) << c.name;
    EXPECT_TRUE(allGone({pid})) << c.name;
    // Sync and prepare may leave a project task running, which would disturb the next case, so it
    // is cancelled and waited for.
    link_->link().cancelProjectTask();
    EXPECT_TRUE(qv::testing::eventually([&] { return !link_->link().projectTaskRunning(); }, 30s));
  }
}

TEST_F(ToolSessions, DisconnectEndsEverySessionsTree) {
  bind();
  mark("hook-daemon");
  std::vector<pid_t> pids;
  for (int n = 1; n <= 2; ++n) {
    ok(session(n), "get_windows");
    remember(session(n));
    pids.push_back(worker(session(n))->cmd.pid());
  }
  // Each of the two sessions leaves two detached processes behind while its call still returns
  // normally. That makes four pids here and six with the adapters.
  auto started = hookPids(4);
  pids.insert(pids.end(), started.begin(), started.end());
  // Checked before the disconnect, since otherwise processes that never ran would pass as ended.
  for (pid_t p : pids) EXPECT_FALSE(gone(p)) << p;
  link_->link().disconnect();
  EXPECT_EQ(link_->link().toolSessionCount(), 0u);
  EXPECT_TRUE(allGone(pids));
}

}  // namespace
}  // namespace qv
