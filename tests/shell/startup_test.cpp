/*
 * Exercises program start-up at three levels: the built binary run as a process, the start-up
 * calls run in a forked child, and the session and data-path functions called directly. Folders
 * gives a test its own cache, config and temporary folders, and its options point start-up at
 * them. A child is used where a start may exit the process or take over its standard error; a pipe
 * or a file carries the text back. The tests then compare exit code, error text and the log files
 * found below the cache folder.
 */
#include "shell/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include "base/http_client.h"
#include "base/process.h"
#include "common/python_child.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using qv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// root is declared first because members are initialised in declaration order and the three paths
// are built from it.
struct Folders {
  TempDir root;
  fs::path cache = root / "cache";
  fs::path config = root / "config";
  fs::path tmp = root / "tmp";
  Folders() {
    fs::create_directories(cache);
    fs::create_directories(config);
    // The mode is set in a separate call because create_directories is subject to the umask and
    // sets no sticky bit. 01777 is the usual mode of a shared /tmp: everyone may write, but
    // entries can be removed only by their owner, the folder's owner or root.
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 01777);
  }
  // The lambdas hold copies of the paths, so the options do not refer back to this object. Program
  // path and runtime version are fixed texts that the log test can match exactly. Tests that open
  // a session inside the test process pass false for redirect; those that run in a forked child
  // pass true.
  qv::StartupOptions options(bool redirect) const {
    qv::StartupOptions o;
    o.programPath = []() -> qv::Result<std::string> { return std::string("/opt/quorvix/quorvix-studio"); };
    o.cacheDir = [p = cache]() -> qv::Result<std::string> { return p.string(); };
    o.configDir = [p = config]() -> qv::Result<std::string> { return p.string(); };
    o.tempDir = [p = tmp] { return p.string(); };
    o.webRuntimeVersion = []() -> qv::Result<std::string> { return std::string("WebKitGTK 2.50.6"); };
    o.redirectStandardStreams = redirect;
    return o;
  }
};

std::vector<fs::path> logsIn(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error_code overload a missing folder gives an end iterator instead of an exception,
  // so "no logs folder" comes back as an empty list.
  for (auto& e : fs::directory_iterator(root / "QuorvixStudio" / "logs", ec)) out.push_back(e.path());
  return out;
}

// exitCode stays -1 when the child was ended by a signal instead of exiting.
struct ChildResult {
  int exitCode = -1;
  std::string stderrText;
};

// Runs a start-up the way the entry point does, in a child process, because a failed start
// redirects standard streams and exits.
ChildResult runStartupInChild(const std::function<void()>& body) {
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends out of any program the child might exec. The copy that dup2
  // puts on descriptor 2 does not inherit the flag.
  EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    // The body normally ends the process itself. If it returns, _Exit stops the child here, so it
    // does not go on to run the remaining tests and does not run the exit handlers inherited from
    // the parent.
    body();
    std::_Exit(0);
  }
  ::close(pipefd[1]);
  // The pipe is drained before waitpid: a child that writes more than the pipe holds would block
  // for ever if the parent waited first. The parent has closed its own write end, without which
  // read would not reach end of file.
  ChildResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.stderrText.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Does not return. A failed start exits with 1 after reporting through the session when there is
// one, and through the free function when there is none. A good start exits with 0 after
// windowReady; with neverReady the calling thread just waits, so the process has to be ended by
// something else, such as the watchdog or a signal.
void entryLikeStartup(qv::StartupOptions options, bool neverReady) {
  auto [session, error] = qv::prepareStartup(options);
  if (error) {
    if (session) session->fail(*error);
    else qv::showStartupFailureWithoutSession(options, error->message());
    std::_Exit(1);
  }
  session->startWatchdog();
  // A page that never gets ready: a signal that interrupts the wait must not count as ready.
  if (neverReady) {
    for (;;) ::pause();
  }
  session->windowReady();
  std::_Exit(0);
}

// Puts a regular file where a folder is needed, so making a folder at or below p fails. Unlike
// permission bits, this also stops a process that runs as root.
void blockWithFile(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs("x", f);
  std::fclose(f);
}

}  // namespace

// The real program, as a user starts it: its entry point's failure paths end with the failure
// report on the original standard error and exit code 1.
struct ProgramRun {
  // Stays -1 when the program could not be started or did not end within the wait.
  int exitCode = -1;
  std::string stderrText;
};

// Runs the built binary in a controlled environment and waits for its end. With requestPage it
// also plays the browser page up to the welcome message and then stays silent.
ProgramRun runStudio(const Folders& f, const std::vector<std::string>& extraEnv, bool requestPage) {
  const fs::path base = f.root / "base";
  // QUORVIX_HOME points at this folder below; its python3 is an empty file without execute
  // permission.
  fs::create_directories(base / "python_env/bin");
  std::ofstream(base / "python_env/bin/python3") << "";
  fs::create_directories(f.root / "home");
  qv::EnvList env;
  // Variables that would lead the program to the display or the folders of whoever runs the tests
  // are dropped; the rest, such as PATH, pass through.
  for (const auto& e : qv::currentEnviron()) {
    // An entry without '=' is taken whole, because find then returns npos. The two rfind calls
    // with position 0 test for a prefix only, so "XDG_RUNTIME_DIR" matches and "MY_XDG_DIR" does
    // not.
    std::string name = e.substr(0, e.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "HOME" || name == "TMPDIR" || name == "LOCALAPPDATA" ||
        name.rfind("XDG_", 0) == 0 || name.rfind("QUORVIX_", 0) == 0)
      continue;
    env.push_back(e);
  }
  for (const std::string& e : {"HOME=" + (f.root / "home").string(), "XDG_CACHE_HOME=" + f.cache.string(),
                               "XDG_CONFIG_HOME=" + f.config.string(), "TMPDIR=" + f.tmp.string(),
                               "QUORVIX_HOME=" + base.string(), std::string("QUORVIX_SHELL=loopback")})
    env.push_back(e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  qv::SpawnOptions o;
  o.program = std::string(QV_BINARY_DIR) + "/quorvix-studio";
  o.env = env;
  o.dir = f.root.str();
  // Standard error goes to a file and not a pipe, so nothing has to drain it while this function
  // talks to the page socket and waits.
  o.stdErr = qv::Redirect::file((f.root / "stderr.txt").string());
  auto studio = qv::Process::start(o);
  ProgramRun r;
  EXPECT_TRUE(studio) << studio.error().message();
  if (!studio) return r;
  // The loopback shell arms the watchdog once a page has proved its token; this page says
  // hello and is welcomed, but never reports ready.
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  // Declared outside the branch so that the connection stays open while the program runs on to its
  // end. Being declared after the session, the socket is also destroyed before it.
  std::unique_ptr<Poco::Net::WebSocket> page;
  if (requestPage) {
    const fs::path urlFile = base / "user_data/runtime/shell.url";
    std::string url;
    // The wait also stops when the program has already ended, so an early exit does not cost the
    // whole 60 seconds. url may then be empty, and the page part below is skipped.
    EXPECT_TRUE(qv::testing::eventually(
        [&] {
          url = qv::testing::readFile(urlFile);
          return !url.empty() || studio->tryWait().value_or(std::nullopt).has_value();
        },
        60s))
        << "no page address";
    if (auto hash = url.find("#token="); hash != std::string::npos) {
      Poco::URI uri(url.substr(0, hash));
      std::string token = url.substr(hash + 7);
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      try {
        session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
        Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        req.setHost(uri.getHost(), uri.getPort());
        // A browser sends an Origin header with its WebSocket handshake. Poco adds none by itself,
        // so it is built here from the page's own address.
        req.set("Origin", "http://" + uri.getHost() + ":" + std::to_string(uri.getPort()));
        Poco::Net::HTTPResponse resp;
        page = std::make_unique<Poco::Net::WebSocket>(*session, req, resp);
        // If no welcome comes within 30 seconds, receiveFrame throws a Poco exception, which the
        // handler below turns into a test failure instead of a hang.
        page->setReceiveTimeout(Poco::Timespan(30, 0));
        std::string hello = R"({"type":"hello","token":")" + token + R"("})";
        page->sendFrame(hello.data(), static_cast<int>(hello.size()), Poco::Net::WebSocket::FRAME_TEXT);
        // This form of receiveFrame appends to the buffer and grows it, so it must start with size
        // 0; otherwise the initial bytes would stand before the message.
        Poco::Buffer<char> buf(0);
        int flags = 0;
        page->receiveFrame(buf, flags);
        EXPECT_THAT(std::string(buf.begin(), buf.size()), HasSubstr("welcome"));
      } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "the page could not say hello: " << e.displayText();
      }
    }
  }
  // The bound turns a program that hangs into a failed expectation; exitCode then keeps its -1,
  // which the caller's check rejects too.
  auto ended = studio->wait(qv::Context::withTimeout(qv::Context::background(), 120s));
  EXPECT_TRUE(ended) << "the studio did not end: " << (ended ? "" : ended.error().message());
  if (ended) r.exitCode = ended->code;
  r.stderrText = qv::testing::readFile(f.root / "stderr.txt");
  return r;
}

TEST(StartupFailures, TheProgramEndsEachWithItsMessageAndExitCodeOne) {
  struct Case {
    const char* name;
    // Runs on fresh folders before the program starts, to put the obstacles in place.
    std::function<void(Folders&)> arrange;
    // Added after the fixed settings. The last case uses it to shorten the watchdog limit to 300
    // ms; the expected message speaks of 60 seconds all the same.
    std::vector<std::string> env;
    bool requestPage;
    // Each text must occur in the error output. Where there is a log, the first one must also
    // follow "startup: FAILED: " in it, so the message's opening belongs at index 0.
    std::vector<std::string> expected;
    // False where no log could be made: the report must then not mention one.
    bool logPathAppended;
  };
  const std::vector<Case> cases = {
      {"no usable log folder",
       [](Folders& f) {
         // With a file named QuorvixStudio in the cache, config and temporary folders, none of
         // them can hold a log folder.
         for (auto& root : {f.cache, f.config, f.tmp}) blockWithFile(root / "QuorvixStudio");
       },
       {},
       false,
       {"无法创建启动日志，请检查用户目录和临时目录的写入权限"},
       false},
      {"no writable web data folder",
       [](Folders& f) {
         // Only the web data folders are blocked. QuorvixStudio itself remains a usable folder in
         // the cache, so the log is still made there and can record the failure.
         blockWithFile(f.config / "quorvix-studio");
         blockWithFile(f.cache / "QuorvixStudio" / "WebView2");
         blockWithFile(f.tmp / "QuorvixStudio" / "WebView2");
       },
       {},
       false,
       {"找不到可写的 WebView2 缓存目录：\nWebView2 cache unavailable: ", "/config/quorvix-studio: ", "/cache/QuorvixStudio/WebView2/", "/tmp/QuorvixStudio/WebView2/"},
       true},
      {"page never ready",
       [](Folders&) {},
       {"QUORVIX_STARTUP_WATCHDOG_MS=300"},
       true,
       {"主窗口初始化超过 60 秒，尚未完成页面加载。\n请检查 WebView2 运行时、缓存目录权限及安全软件拦截记录。\n点击确定后程序将退出，可以重新启动"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each case keep the count of log files below free of what earlier cases
    // wrote.
    Folders f;
    c.arrange(f);
    auto r = runStudio(f, c.env, c.requestPage);
    EXPECT_EQ(r.exitCode, 1) << r.stderrText;
    EXPECT_THAT(r.stderrText, HasSubstr("QuorvixStudio 启动失败: "));
    for (const auto& text : c.expected) EXPECT_THAT(r.stderrText, HasSubstr(text));
    auto logs = logsIn(f.cache);
    if (c.logPathAppended) {
      // An assertion and not an expectation, because logs[0] is read next.
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_THAT(r.stderrText, HasSubstr("\n\n启动日志：\n" + logs[0].string() + "\n\n请将此日志提供给开发者排查。"));
      std::string log = qv::testing::readFile(logs[0]);
      EXPECT_THAT(log, HasSubstr("startup: FAILED: " + c.expected[0]));
    } else {
      EXPECT_THAT(r.stderrText, Not(HasSubstr("启动日志：")));
    }
  }
}

// A web runtime that cannot be had is not something the real program can be made to meet
// here: the session is given a failing runtime check.
TEST(StartupFailures, NoWebRuntimeEndsWithItsMessage) {
  Folders f;
  auto options = f.options(true);
  // The text of this error must reappear as the detail at the end of the report.
  options.webRuntimeVersion = []() -> qv::Result<std::string> { return qv::fail("libwebkit missing"); };
  auto r = runStartupInChild([&] { entryLikeStartup(options, false); });
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.stderrText, HasSubstr("QuorvixStudio 启动失败: WebView2 运行时不可用，请修复或安装 Microsoft Edge WebView2 Runtime 后重试。\n详细原因：libwebkit missing"));
}

// The child's watchdog fires and opens a box that never closes. The parent waits until the report
// shows up, sends SIGTERM and requires the child to die of it, although a handler that does
// nothing was installed before start-up.
TEST(StartupFailures, AStopRequestEndsTheProgramWhileTheBoxIsUp) {
  // The shell's own handler for SIGTERM runs on a main loop that may be what hangs, and the box
  // would keep the program for its whole limit.
  Folders f;
  auto options = f.options(true);
  options.watchdogLimit = std::chrono::milliseconds(100);
  options.dialog = [](const std::string&, const std::string&) {
    for (;;) ::pause();
  };
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 2);
    struct sigaction sa {};
    sa.sa_handler = [](int) {};  // what a shell's handler leaves behind: nothing ends
    ::sigaction(SIGTERM, &sa, nullptr);
    entryLikeStartup(options, true);
  }
  ::close(pipefd[1]);
  std::string err;
  char buf[4096];
  // The report may arrive in pieces, so the search runs over everything read so far; a marker
  // split between two reads is still found.
  while (err.find("启动失败") == std::string::npos) {
    pollfd p{pipefd[0], POLLIN, 0};
    // poll returns 0 after 20 seconds of silence. A child that ended early makes it return 1 as
    // well, but read then gives 0, and the next assertion catches that.
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no failure report";
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t got = 0;
  // Polls for at most 200 × 25 ms, about 5 seconds. A blocking waitpid would hang the test run if
  // the signal had no effect.
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) ::usleep(25000);
  }
  // SIGKILL cannot be caught, so the waitpid after it returns and no child is left behind before
  // the test fails.
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "SIGTERM did not end the program while its failure box was up";
  }
  // A process dies of SIGTERM itself only under the signal's default action, so this also shows
  // that the handler installed above was no longer in force.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(StartupSession, LogLinesInOrderAndPrivate) {
  Folders f;
  auto r = runStartupInChild([&] { entryLikeStartup(f.options(true), false); });
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  auto logs = logsIn(f.cache);
  ASSERT_EQ(logs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(logs[0].filename().string(), ::testing::MatchesRegex("startup-[0-9]{8}-[0-9]{6}-.+\\.log"));
  std::string log = qv::testing::readFile(logs[0]);
  auto first = log.find("startup: QuorvixStudio 2.0.33 (2033), pid=");
  auto second = log.find("startup: WebView2 data folder=" + (f.config / "quorvix-studio").string());
  auto third = log.find("startup: WebView2 runtime=WebKitGTK 2.50.6");
  auto fourth = log.find("startup: main window DOM ready");
  // Presence is asserted before order is compared: npos is the largest size_t, so a missing last
  // line would otherwise pass as coming after the others.
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(third, std::string::npos) << log;
  ASSERT_NE(fourth, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  EXPECT_THAT(log, ::testing::ContainsRegex("executable=/opt/quorvix/quorvix-studio, cwd=/"));
  // Each line carries the local stamp.
  EXPECT_THAT(log, ::testing::ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} startup: "));
}

TEST(StartupSession, LogFallsBackToConfigFolderOnly) {
  Folders f;
  blockWithFile(f.cache / "QuorvixStudio");
  // The session lives in the test process, whose own streams must stay as they are, hence no
  // redirection.
  qv::StartupSession session(f.options(false));
  ASSERT_TRUE(session.openLog());
  EXPECT_EQ(fs::path(session.logPath()).parent_path(), f.config / "QuorvixStudio" / "logs");
  // Later candidates must not even be touched once one has worked.
  EXPECT_FALSE(fs::exists(f.tmp / "QuorvixStudio"));
}

// With cache and config blocked, the temporary folder is the only candidate left. The same path is
// tried as an open folder, as a symbolic link and as nothing at all, and only the last is
// accepted.
TEST(StartupSession, SharedTempFolderMustBePrivate) {
  Folders f;
  for (auto& root : {f.cache, f.config}) blockWithFile(root / "QuorvixStudio");
  // Someone else's (or a too open) folder in the shared temporary folder is not used.
  fs::create_directories(f.tmp / "QuorvixStudio");
  ::chmod((f.tmp / "QuorvixStudio").c_str(), 0777);
  qv::StartupSession open(f.options(false));
  EXPECT_FALSE(open.openLog());

  fs::remove_all(f.tmp / "QuorvixStudio");
  fs::create_directories(f.root / "elsewhere");
  fs::create_directory_symlink(f.root / "elsewhere", f.tmp / "QuorvixStudio");
  qv::StartupSession linked(f.options(false));
  EXPECT_FALSE(linked.openLog());

  // remove deletes the link itself and leaves its target, so the next session finds the path free.
  fs::remove(f.tmp / "QuorvixStudio");
  qv::StartupSession fresh(f.options(false));
  ASSERT_TRUE(fresh.openLog());
  struct stat st {};
  ::lstat((f.tmp / "QuorvixStudio").c_str(), &st);
  // The mode was read with lstat, which describes the entry itself and would not follow a link.
  // 0700 shuts out other users, although the parent is writable by everyone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WebviewDataPath, CandidatesProbedOncePerPathAndRejectedWithReport) {
  TempDir t;
  fs::create_directories(t / "good");
  blockWithFile(t / "bad" / "cache");  // the folder is writable, its cache folder is not
  // Records what is asked for before handing it to the real probe, so the calls can be counted.
  std::vector<std::string> probed;
  auto probe = [&](const std::string& folder) {
    probed.push_back(folder);
    return qv::probeWebviewDataPath(folder);
  };
  auto chosen = qv::selectWebviewDataPath(
      {"  ", (t / "bad").string(), (t / "bad/").string(), (t / "./bad").string(), (t / "good").string()}, probe);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(*chosen, (t / "good").string());
  // The blank entry is skipped, and "bad", "bad/" and "./bad" are one path once normalised, so
  // five candidates lead to two probes: one for bad and one for good.
  EXPECT_EQ(probed.size(), 2u);

  auto none = qv::selectWebviewDataPath({(t / "bad").string()}, qv::probeWebviewDataPath);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(),
              ::testing::StartsWith("找不到可写的 WebView2 缓存目录：\nWebView2 cache unavailable: " + (t / "bad").string() + ": "));
}

TEST(WebviewDataPath, ProbeLeavesOnlyItsFolders) {
  TempDir t;
  ASSERT_TRUE(qv::probeWebviewDataPath((t / "wv").string()));
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(t / "wv")) left.push_back(fs::relative(e.path(), t / "wv").string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cache", "data"}));
}

// A doubled slash and a "." segment do not change the hash, while a difference in letter case
// does.
TEST(WebviewDataPath, HashKeepsCaseAndSlashes) {
  auto a = qv::webviewFolderHash("/opt/Quorvix/quorvix-studio");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, qv::webviewFolderHash("/opt//Quorvix/./quorvix-studio"));
  EXPECT_NE(a, qv::webviewFolderHash("/opt/quorvix/quorvix-studio"));
}

TEST(Watchdog, ReadyInTimeAndRepeatedReadyAreQuiet) {
  Folders f;
  auto options = f.options(true);
  // Long enough that a loaded machine still reports ready inside it.
  options.watchdogLimit = std::chrono::milliseconds(3000);
  auto r = runStartupInChild([&] {
    auto [session, error] = qv::prepareStartup(options);
    // The exit codes tell the outcomes apart: 2 when preparation failed, 3 when the session does
    // not count as completed, 0 when it does.
    if (error) std::_Exit(2);
    session->startWatchdog();
    session->windowReady();
    session->windowReady();  // a reload
    // Outlive the limit: the watchdog must have ended quietly.
    ::usleep(3300 * 1000);
    // At least 3300 ms have passed since the watchdog started, 300 more than its limit, so one
    // that missed the ready call would already have reported or ended the child.
    std::_Exit(session->completed() ? 0 : 3);
  });
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_THAT(r.stderrText, Not(HasSubstr("启动失败")));
}
