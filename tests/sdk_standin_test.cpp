// The SDK stand-in as the studio meets it: an offline wheel that pip installs, the desktop
// tools with their windows on a private X server, and the store client over real loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/shell.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"

// POSIX has the program declare this itself; Child copies the inherited environment from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is absolute because Child hands it to posix_spawn, which does not search PATH.
const std::string kDebianPython = "/usr/bin/python3";
const std::string kSdkDir = std::string(QV_SOURCE_DIR) + "/testing/sdk";

using qv::testing::quote;
using qv::testing::runShell;
using Ran = qv::testing::ShellRun;

// A child with its standard output on a pipe, ended and reaped on destruction.
class Child {
 public:
  // extraEnv entries ("NAME=value") are added to this process's environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    // On failure all members keep their -1, so started() is false and the destructor has nothing
    // to do. Close-on-exec keeps both pipe ends out of the new program.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made on descriptor 1 does not inherit close-on-exec, so standard output is the one
    // pipe end the child keeps.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The extra entries go first because getenv takes the first match. A DISPLAY given here thus
    // wins over an inherited one.
    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    // Pointers are taken only once envStore is complete, since a growing vector moves its strings
    // and would leave them dangling.
    std::vector<char*> env;
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);
    // The call returns an error number and leaves the pid unspecified on failure, hence the reset
    // to -1.
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // If the parent kept this write end open, read() would never report end of file after the
    // child has ended.
    close(fds[1]);
    out_ = fds[0];
    // A pidfd becomes readable when the process ends, which lets waitExit() wait with a bound
    // through poll(). The child is not reaped yet, so its number cannot belong to another process.
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    // A reaped child's number may already be in use by another process, so it must not be
    // signalled. SIGKILL cannot be caught or ignored, so the waitpid() after it does not hang on a
    // stubborn child.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (pidfd_ >= 0) close(pidfd_);
  }
  // A copy would signal the same process and close the same descriptors a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // False also when the process runs but has no pidfd, since waitExit() could not work then. The
  // destructor still ends such a child.
  bool started() const { return pid_ > 0 && pidfd_ >= 0; }

  // Reads until a whole line has arrived or the bound passes; empty on time-out or end.
  std::string readLine(std::chrono::milliseconds bound) {
    // The deadline is fixed once, so output that trickles in without a newline cannot stretch the
    // wait.
    auto end = std::chrono::steady_clock::now() + bound;
    while (true) {
      // The buffer is searched before the clock is checked, so a line that has already been read
      // is returned even with a bound of zero. From "a\nb" the call returns "a" and leaves "b" for
      // the next one.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{out_, POLLIN, 0};
      // A partial line stays in buf_ on time-out, and a later call can complete it.
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[1024];
      ssize_t n = read(out_, chunk, sizeof chunk);
      // At end of file an unterminated last line is not returned. An empty result can also be a
      // blank line, so callers should expect text.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // True when the child ended within the bound; its wait status is then in *status.
  bool waitExit(std::chrono::milliseconds bound, int* status) {
    // With a bound of zero this only asks whether the child has ended by now. On time-out *status
    // is left untouched.
    pollfd pfd{pidfd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(bound.count())) <= 0) return false;
    if (waitpid(pid_, status, 0) != pid_) return false;
    // From here on the destructor leaves the pid alone.
    reaped_ = true;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  // Holds bytes read past the last returned line.
  std::string buf_;
};

// One wheel per test process, and its content unpacked as an import folder (the way the
// studio runs tools from an SDK source tree).
class SdkStandin : public ::testing::Test {
 protected:
  // Runs once before the first test. Failures are only recorded here, and SetUp() reports them for
  // each test together with the log.
  static void SetUpTestSuite() {
    dir_ = new qv::testing::TempDir();
    // The name must match what build_wheel.py writes; the same version number is expected in
    // several tests below.
    wheel_ = new fs::path(dir_->path() / "dist/quorvix-1.3.36-py3-none-any.whl");
    Ran built = runShell(quote(kDebianPython) + " " + quote(kSdkDir + "/build_wheel.py") + " " +
                         quote((dir_->path() / "dist").string()));
    // The unpacking runs even after a failed build, and both outputs go into the log.
    Ran unpacked = runShell(quote(kDebianPython) + " -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                            quote(wheel_->string()) + " " + quote(site().string()));
    buildLog_ = new std::string(built.out + unpacked.out);
    ready_ = built.status == 0 && unpacked.status == 0;
  }
  static void TearDownTestSuite() {
    delete wheel_;
    delete buildLog_;
    delete dir_;
    wheel_ = nullptr;
    buildLog_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // This check comes first: without the interpreter the build has failed too, and the tests
    // would fail instead of being skipped.
    if (!fs::exists(kDebianPython)) GTEST_SKIP() << "no " << kDebianPython;
    ASSERT_TRUE(ready_) << *buildLog_;
  }
  // Reads dir_, so it is usable only between the suite's set-up and tear-down.
  static fs::path site() { return dir_->path() / "site"; }
  // The "NAME=value" form suits both the env command and Child's extra environment.
  static std::string pythonPath() { return "PYTHONPATH=" + site().string(); }
  // A shell command prefix running the system Python over the unpacked SDK.
  static std::string python() { return "env " + quote(pythonPath()) + " " + quote(kDebianPython) + " -s"; }

  static qv::testing::TempDir* dir_;
  static fs::path* wheel_;
  static std::string* buildLog_;
  static bool ready_;
};
qv::testing::TempDir* SdkStandin::dir_ = nullptr;
fs::path* SdkStandin::wheel_ = nullptr;
std::string* SdkStandin::buildLog_ = nullptr;
bool SdkStandin::ready_ = false;

TEST_F(SdkStandin, WheelInstallsOfflineIntoFreshVenv) {
  qv::testing::TempDir tmp;
  const fs::path venv = tmp / "venv";
  Ran made = runShell(quote(kDebianPython) + " -m venv " + quote(venv.string()));
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string vpy = quote((venv / "bin/python").string());
  // No index and no user configuration: pip has just the wheel file to work from. With -I Python
  // also ignores PYTHONPATH and the user's site-packages, so a copy found elsewhere cannot hide a
  // failed install.
  Ran inst = runShell(vpy + " -I -m pip install --isolated --no-index --disable-pip-version-check " + quote(wheel_->string()));
  ASSERT_EQ(inst.status, 0) << inst.out;

  // The version is read from the package and from the installed metadata, and the two must agree.
  Ran v = runShell(vpy + " -I -c 'import quorvix, importlib.metadata as m; print(quorvix.__version__, m.version(\"quorvix\"))'");
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(v.out, "1.3.36 1.3.36\n");

  // The files the studio tests for in a runtime's site-packages.
  Ran sp = runShell(vpy + " -I -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"])'");
  ASSERT_EQ(sp.status, 0) << sp.out;
  fs::path site = sp.out.substr(0, sp.out.find('\n'));
  // A find at position 0 works as a starts-with test. The Python minor version is left open.
  EXPECT_TRUE(site.string().rfind(venv.string() + "/lib/python3.", 0) == 0) << site;
  EXPECT_TRUE(fs::is_directory(site / "quorvix/windows/store")) << site;
  EXPECT_TRUE(fs::is_regular_file(site / "quorvix/windows/ui/web_window.py")) << site;
}

TEST_F(SdkStandin, WheelRecordMatchesContentAndBuildIsReproducible) {
  // The wheel library of the system Python checks every RECORD hash as it reads.
  Ran check = runShell(quote(kDebianPython) + " -c " +
                       quote("import sys\nfrom wheel.wheelfile import WheelFile\n"
                             "with WheelFile(sys.argv[1]) as wf:\n"
                             "    names = wf.namelist()\n"
                             "    [wf.read(n) for n in names]\n"
                             "print(sorted(n for n in names if n.endswith('.dist-info/RECORD') or n.endswith('/METADATA')))\n") +
                       " " + quote(wheel_->string()));
  EXPECT_EQ(check.status, 0) << check.out;
  // The script prints this only after all entries were read without an error. The sorted list also
  // shows that there is exactly one of each file.
  EXPECT_EQ(check.out, "['quorvix-1.3.36.dist-info/METADATA', 'quorvix-1.3.36.dist-info/RECORD']\n");

  // The second build goes to another folder and is compared byte by byte, so a changing timestamp,
  // file order or embedded path would show up.
  Ran again = runShell(quote(kDebianPython) + " " + quote(kSdkDir + "/build_wheel.py") + " " +
                       quote((dir_->path() / "again").string()));
  ASSERT_EQ(again.status, 0) << again.out;
  std::string first = qv::testing::readFile(*wheel_);
  // Two empty results would compare equal and prove nothing.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, qv::testing::readFile(dir_->path() / "again/quorvix-1.3.36-py3-none-any.whl"));
}

TEST_F(SdkStandin, RequirementsGoIntoTheMetadataAndAMissingPillowSaysWhichPythonHasIt) {
  // A venv without the system's packages has no Pillow; the SDK goes in without its requirements.
  qv::testing::TempDir tmp;
  Ran made = runShell(quote(kDebianPython) + " -m venv " + quote((tmp / "venv").string()));
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string vpy = quote((tmp / "venv/bin/python").string());
  const std::string here = runShell(vpy + " -I -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])'").out.substr(0, 4);
  // The expected exception is caught and its text printed, so the run ends with status 0. Another
  // kind of exception would end it with a nonzero status.
  const std::string ask =
      "from quorvix.windows._desktop import pillow, DesktopUnavailable\n"
      "try:\n    pillow('Image')\nexcept DesktopUnavailable as e:\n    print(e)\n";
  const std::string missing = "Pillow is not installed for Python " + here + ": No module named 'PIL'";
  // The requirements serve twice, as build arguments and as the lines expected back from the
  // installed metadata.
  struct Case {
    const char* what;
    std::vector<std::string> reqs;
    // The whole output is compared. The longer message appears only when the Pillow requirements
    // leave out the running version, and it lists versions by number: 3.9 before 3.10, although
    // the requirement names them the other way round and text order would too.
    std::string said;
  } cases[] = {
      {"no requirements", {}, missing + "\n"},
      {"Pillow for this version", {"Pillow; python_version == \"" + here + "\""}, missing + "\n"},
      {"Pillow for others only",
       {"python-xlib; sys_platform == \"linux\"", "pillow>=9; (python_version == \"3.10\" or python_version == '3.9')"},
       missing + "; the SDK's package index has Pillow for Python 3.9 and 3.10 only: use an environment of that "
                 "version for screenshots\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string args;
    // Each requirement is quoted by itself, as it contains spaces, quotes and semicolons that the
    // shell would otherwise act on.
    for (const auto& r : c.reqs) args += " --requires " + quote(r);
    const fs::path out = tmp / c.what;
    Ran built = runShell(quote(kDebianPython) + " " + quote(kSdkDir + "/build_wheel.py") + args + " " + quote(out.string()));
    ASSERT_EQ(built.status, 0) << built.out;
    // All cases share one environment and one version number, so without --force-reinstall pip
    // would keep the wheel of the previous case. --no-deps is needed because the requirements
    // cannot be found without an index.
    Ran inst = runShell(vpy + " -I -m pip install -q --isolated --no-index --no-deps --force-reinstall "
                        "--disable-pip-version-check " + quote((out / "quorvix-1.3.36-py3-none-any.whl").string()));
    ASSERT_EQ(inst.status, 0) << inst.out;
    // requires() returns None for a package without requirements, hence the fallback to an empty
    // list.
    Ran listed = runShell(vpy + " -I -c 'import importlib.metadata as m; [print(r) for r in m.requires(\"quorvix\") or []]'");
    std::string expected;
    for (const auto& r : c.reqs) expected += r + "\n";
    EXPECT_EQ(listed.out, expected);
    Ran said = runShell(vpy + " -I -c " + quote(ask));
    EXPECT_EQ(said.status, 0) << said.out;
    EXPECT_EQ(said.out, c.said);
  }
  // A requirement that would break the metadata apart is refused.
  Ran bad = runShell(quote(kDebianPython) + " " + quote(kSdkDir + "/build_wheel.py") + " --requires " +
                     quote("six\nName: other") + " " + quote((tmp / "bad").string()) + " 2>&1");
  // The text after the newline would otherwise become a second Name header.
  EXPECT_NE(bad.status, 0) << bad.out;
}

TEST_F(SdkStandin, ToolsShowTheirWindowUntilItIsClosedOrTheyAreSignalled) {
  auto& x = qv::testing::XServer::shared();
  // A missing X server fails this test instead of skipping it.
  ASSERT_TRUE(x.ok()) << "Xvfb did not start: " << x.error();
  struct Case {
    const char* tool;
    const char* title;
    int sig;  // 0: the user closes the window
  };
  // The three tools are each ended in a different way, and all must leave with status 0 and no
  // window behind.
  for (Case c : {Case{"colors", "图色检索", 0}, Case{"windows", "窗口查找", SIGINT}, Case{"inspector", "控件检索", SIGTERM}}) {
    SCOPED_TRACE(c.tool);
    // Python buffers output to a pipe in blocks; -u makes the start line arrive while the tool is
    // still running.
    Child tool({kDebianPython, "-s", "-u", "-m", "quorvix.windows.tools", c.tool}, {pythonPath(), "DISPLAY=" + x.display()});
    ASSERT_TRUE(tool.started());
    std::string line = tool.readLine(20s);
    // The pid in the line must be that of the spawned child, so the tool runs in that very process
    // and the signals below reach it.
    EXPECT_NE(line.find(std::string("quorvix tool ") + c.tool + " started (pid " + std::to_string(tool.pid()) + ")"), std::string::npos)
        << "start line: " << line;
    nlohmann::json windows;
    // The start line does not prove that the window is up, so this polls until exactly one mapped
    // window has the title. The last answer stays in windows, and its id is used for closing.
    ASSERT_TRUE(qv::testing::eventually([&] {
      windows = qv::testing::findWindows(x.display(), c.title);
      return windows.is_array() && windows.size() == 1 && windows[0].value("mapped", false);
    }, 20s)) << windows.dump();
    int status = 0;
    // A zero bound makes this a look without waiting: the process must still be alive while its
    // window is shown.
    EXPECT_FALSE(tool.waitExit(0ms, &status)) << "tool ended by itself, status " << status;
    if (c.sig == 0)
      ASSERT_EQ(qv::testing::x11Inspect(x.display(), {"close", std::to_string(windows[0]["id"].get<long>())}), nlohmann::json(true));
    else
      ASSERT_EQ(kill(tool.pid(), c.sig), 0);
    ASSERT_TRUE(tool.waitExit(20s, &status)) << "tool did not end";
    // WIFEXITED is false for a process killed by a signal, so SIGINT and SIGTERM must be handled
    // by the tool and turned into a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Compared with an empty array, so a lookup that gives null does not pass as "no windows".
    EXPECT_EQ(qv::testing::findWindows(x.display(), c.title), nlohmann::json::array());
  }
}

TEST_F(SdkStandin, ToolsWithoutAUsableDisplayFailAtOnceSayingWhy) {
  struct Case {
    const char* what;
    std::string env;  // what `env` is given before the command
    // Only a part of the output is required. The second text stops at the opening bracket, leaving
    // the reason that follows it open.
    std::string error;
  } cases[] = {
      {"no display", "-u DISPLAY", "窗口查找无法打开窗口：没有可用的图形桌面（未设置 DISPLAY）"},
      {"a display nobody serves", "DISPLAY=:65000", "窗口查找无法打开窗口：无法连接图形桌面 :65000（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bound turns a tool that waits into status 124.
    Ran r = runShell("timeout 60 env " + c.env + " " + quote(pythonPath()) + " " + quote(kDebianPython) +
                     " -s -u -m quorvix.windows.tools windows </dev/null");
    // Exactly 1 is required, which sets the tool's own failure apart from 124 for a time-out and
    // 127 for a command that was not found.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

TEST_F(SdkStandin, ToolRefusesUnknownOrMissingName) {
  // "Windows" shows that names are case-sensitive, since "windows" is a valid tool. The empty
  // string gives no name at all and "colors extra" one argument too many.
  for (std::string args : {"Windows", "nope", "", "colors extra"}) {
    SCOPED_TRACE(args);
    Ran r = runShell(python() + " -u -m quorvix.windows.tools " + args + " </dev/null");
    EXPECT_NE(r.status, 0) << r.out;
    // The whole "or" is the condition of the choice: a wrong number of arguments must bring up the
    // usage text, while an unknown name must be repeated in the message.
    EXPECT_NE(r.out.find(args.empty() || args == "colors extra" ? "usage" : args), std::string::npos) << r.out;
  }
}

// The store stand-in's side of the contract, reduced to what the client must tell apart.
const char* kStoreScript = R"PY(
import http.server, json, sys
ROUTES = {
    "/apps/1001": (200, json.dumps([
        {"id": 1001, "name": "演示应用", "uid": 7, "desc": "d", "filePath": "http://127.0.0.1/a.whl",
         "fileMd5": "0123456789abcdef0123456789abcdef", "logo": "", "type": 1, "format_ver": 2,
         "auth": "qv", "pythonVersion": "3.11"},
        {"id": 1002, "name": "second", "uid": 8, "desc": "", "filePath": "", "fileMd5": "",
         "logo": "", "type": 1, "format_ver": 1, "auth": ""}])),
    "/apps/a%2Fb%20c": (200, json.dumps([{"id": 5, "name": "encoded"}])),
    "/apps/none": (200, "[]"),
    "/apps/notjson": (200, "<html>oops</html>"),
    "/apps/object": (200, json.dumps({"id": 1001})),
    "/apps/created": (201, "[]"),
    "/apps/broken": (500, "[]"),
    "/update": (200, json.dumps({"name": "2.0.34", "v": 2034, "update": 0,
        "file": "https://127.0.0.1/i.exe", "file_64": "", "desc": "notes", "sha256": ""})),
}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        status, body = ROUTES.get(self.path, (404, "not found"))
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// Both outcomes end with status 0, so the test tells them apart by the first word printed. A first
// argument other than "apps" calls update_exe().
const char* kClientScript = R"PY(
import json, sys
from quorvix.windows import store
try:
    result = store.get_apps(sys.argv[2]) if sys.argv[1] == "apps" else store.update_exe()
    print("OK", json.dumps(result, ensure_ascii=False))
except Exception as e:
    print("RAISED", type(e).__name__, e)
)PY";

TEST_F(SdkStandin, StoreClientAnswersOrRaises) {
  auto script = dir_->write("store.py", kStoreScript);
  auto client = dir_->write("client.py", kClientScript);
  // The server loops forever and is ended by Child's destructor when the test returns.
  Child server({kDebianPython, "-u", script.string()});
  ASSERT_TRUE(server.started());
  // The port line is also the ready signal, because the server socket is already listening when it
  // is printed.
  std::string port = server.readLine(20s);
  ASSERT_FALSE(port.empty()) << "store stand-in did not report its port";
  std::string base = "http://127.0.0.1:" + port;

  // A bound socket that never listens: connections to it are refused, with no race.
  int dead = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dead, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel choose a free one; getsockname() then reads it
  // back.
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(dead, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string deadURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Used as a scope guard: the deleter closes the descriptor and frees no memory. The socket has
  // to stay open through all cases, or another process could take the port and answer.
  std::unique_ptr<int, void (*)(int*)> closeDead(&dead, [](int* fd) { close(*fd); });

  struct Case {
    std::string name;
    std::string env;  // the store address setting for the client
    std::string call;
    std::string want;  // what the client must print
  };
  std::string ok = "OK ";
  std::string raised = "RAISED StoreError ";
  // The first address ends in a slash and the others do not, yet both must lead to "/apps/...", as
  // a doubled slash would miss the route table and give 404. The id "a/b c" must arrive as
  // "a%2Fb%20c" for the same reason. The 201 and 500 answers carry a valid empty list, so only
  // their status can make the client raise.
  std::vector<Case> cases = {
      {"two records", "QUORVIX_STORE_URL=" + base + "/", "apps 1001",
       ok + R"([{"id": 1001, "name": "演示应用", "uid": 7, "desc": "d", "filePath": "http://127.0.0.1/a.whl", )"
                R"("fileMd5": "0123456789abcdef0123456789abcdef", "logo": "", "type": 1, "format_ver": 2, )"
                R"("auth": "qv", "pythonVersion": "3.11"}, {"id": 1002, "name": "second", "uid": 8, "desc": "", )"
                R"("filePath": "", "fileMd5": "", "logo": "", "type": 1, "format_ver": 1, "auth": ""}])"},
      {"id is percent-encoded", "QUORVIX_STORE_URL=" + base, "apps 'a/b c'", ok + R"([{"id": 5, "name": "encoded"}])"},
      {"store knows no such app", "QUORVIX_STORE_URL=" + base, "apps none", ok + "[]"},
      {"update record", "QUORVIX_STORE_URL=" + base, "update",
       ok + R"({"name": "2.0.34", "v": 2034, "update": 0, "file": "https://127.0.0.1/i.exe", "file_64": "", )"
                R"("desc": "notes", "sha256": ""})"},
      {"404", "QUORVIX_STORE_URL=" + base, "apps 404", raised + "store request GET " + base + "/apps/404 failed: HTTP 404"},
      {"500 with a list body", "QUORVIX_STORE_URL=" + base, "apps broken", raised},
      {"2xx other than 200", "QUORVIX_STORE_URL=" + base, "apps created", raised},
      {"not JSON", "QUORVIX_STORE_URL=" + base, "apps notjson", raised},
      {"object instead of list", "QUORVIX_STORE_URL=" + base, "apps object", raised},
      {"unreachable store", "QUORVIX_STORE_URL=" + deadURL, "apps 1001", raised},
      {"unreachable store, update", "QUORVIX_STORE_URL=" + deadURL, "update", raised},
      {"no address set", "-u QUORVIX_STORE_URL", "apps 1001", raised + "store address not configured"},
      {"address without scheme", "QUORVIX_STORE_URL=127.0.0.1:" + port, "apps 1001", raised},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call is left unquoted so that the shell splits it into arguments, which is why the id
    // with a space brings its own quotes. The outer env sets or removes the store address, and the
    // inner one from python() adds PYTHONPATH.
    Ran r = runShell("env " + c.env + " " + python() + " " + quote(client.string()) + " " + c.call);
    EXPECT_EQ(r.status, 0) << r.out;
    // A success is compared in full, including the order of the keys. For an error only the
    // beginning must match, so an entry that is just "RAISED StoreError " fixes the exception type
    // and leaves its message open.
    if (c.want.rfind(ok, 0) == 0) {
      EXPECT_EQ(r.out, c.want + "\n");
    } else {
      EXPECT_TRUE(r.out.rfind(c.want, 0) == 0) << "want prefix: " << c.want << "\n got: " << r.out;
    }
  }
}

}  // namespace
