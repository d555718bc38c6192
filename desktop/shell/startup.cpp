/*
 * Startup runs as a chain in prepareStartup: the program path is found, then the log is opened,
 * then a web data folder is picked and the runtime queried, and the first error ends the chain.
 * The log comes before the other checks so that their results land in it. After that, two threads
 * meet on done_ under doneMu_: the ready signal sets it, and the watchdog waits for it or reports
 * a failure and ends the process. Failure reports, with or without a session, end in
 * showFailureBox, which writes to standard error before it tries a dialog.
 */
#include "shell/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/log.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qv {
namespace {

constexpr const char* failureCaption = "QuorvixStudio 启动失败";

// The error_code overload keeps a deleted working folder from throwing; the log line then shows an
// empty cwd.
std::string workingFolder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

StartupOptions withDefaults(StartupOptions o) {
  if (!o.programPath) o.programPath = [] { return platform::programPath(); };
  if (!o.cacheDir) o.cacheDir = [] { return platform::userCacheDir(); };
  if (!o.configDir) o.configDir = [] { return platform::userConfigDir(); };
  if (!o.tempDir) o.tempDir = [] { return platform::tempDir(); };
  // This default reports an error, so a caller that supplies no version query is stopped in
  // checkWebRuntime.
  if (!o.webRuntimeVersion)
    o.webRuntimeVersion = []() -> Result<std::string> { return qv::fail("no web runtime query"); };
  return o;
}

// Standard error always; the dialog too when there is one, waited for only so long because
// it may depend on a main loop that is itself what hangs.
void showFailureBox(int stderrFd, const StartupOptions& options, const std::string& text) {
  // The program ends once the box is closed; while it is up, a stop request must still end it,
  // and the main loop that would take the shell's signal handler may be what hangs. Reset before
  // the report goes out, so a stop sent by whoever read it is never swallowed.
  if (options.dialog) {
    for (int sig : {SIGTERM, SIGINT}) {
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  }
  (void)writeAll(stderrFd, std::string(failureCaption) + ": " + text + "\n", "stderr");
  if (!options.dialog) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  // The wait below can time out while the dialog is still open, so the detached thread shares
  // ownership of this state and takes its own copies of the dialog and the text.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, dialog = options.dialog, text] {
    // An exception leaving a thread function would terminate the process. Swallowing it also lets
    // closed be set, so the waiting caller wakes at once.
    try {
      dialog(failureCaption, text);
    } catch (...) {
    }
    std::lock_guard lock(shared->mu);
    shared->closed = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  // The predicate covers a box closed before the wait began as well as spurious wakeups. Closing
  // and timing out lead to the same return.
  shared->cv.wait_for(lock, options.dialogLimit, [&] { return shared->closed; });
}

// Turns a failed lookup into an empty string, which callers treat as a root to leave out.
std::string folderOrEmpty(const std::function<Result<std::string>()>& f) {
  auto r = f();
  return r ? *r : std::string();
}

}  // namespace

Status makePrivateProgramFolder(const std::string& root, bool sharedRoot, const std::string& rest) {
  fs::path top = fs::path(root) / "QuorvixStudio";
  if (auto st = makeDirs(top.string(), 0700); !st) return st;
  if (sharedRoot) {
    // Anyone can create this path in the shared temporary folder before us.
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is seen as a link and fails the
    // directory test.
    if (::lstat(top.c_str(), &st) != 0) return qv::fail(systemError("lstat " + top.string()));
    // The mask picks the group and other bits: 0755 & 077 is 055 and is refused, while 0700 gives
    // 0 and passes.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
      return qv::fail(top.string() + " is not a private folder of this user");
  }
  if (rest.empty()) return ok();
  return makeDirs((top / rest).string(), 0700);
}

StartupSession::StartupSession(StartupOptions options) : options_(withDefaults(std::move(options))) {}

StartupSession::~StartupSession() {
  // The log stays open for the life of the process; the session is never destroyed before.
}

Status StartupSession::openLog() {
  std::string tmp = options_.tempDir ? options_.tempDir() : std::string();
  // Tried in this order, and the first root where a log can be created wins. Only the temporary
  // folder is marked shared and gets the ownership check.
  const std::pair<std::string, bool> roots[] = {
      {folderOrEmpty(options_.cacheDir), false},
      {folderOrEmpty(options_.configDir), false},
      {tmp, true},
  };
  for (const auto& [root, shared] : roots) {
    if (root.empty()) continue;
    if (!makePrivateProgramFolder(root, shared, "logs")) continue;
    std::string name = "startup-" + localTimeText("%Y%m%d-%H%M%S") + "-" + crypto::randomHex(4).value_or("0") + ".log";
    fs::path path = fs::path(root) / "QuorvixStudio" / "logs" / name;
    // O_EXCL refuses a name that already exists, links included, and the loop then moves on to the
    // next root. O_APPEND keeps every write at the end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    logFd_ = fd;
    logPath_ = path.string();
    break;
  }
  if (logFd_ < 0) return qv::fail("无法创建启动日志，请检查用户目录和临时目录的写入权限");

  if (options_.redirectStandardStreams) {
    // The copy is numbered 3 or higher, so it cannot land on a standard stream. It must be taken
    // before dup2 replaces descriptor 2, and the flushes send buffered text to the old streams
    // first.
    originalStderr_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(logFd_, 1);
    ::dup2(logFd_, 2);
  }
  log::setTarget(logFd_);
  return ok();
}

Status StartupSession::chooseWebviewPath(const std::string& programFile) {
  std::string hash = webviewFolderHash(programFile);
  std::string config = folderOrEmpty(options_.configDir);
  std::string cache = folderOrEmpty(options_.cacheDir);
  std::string tmp = options_.tempDir ? options_.tempDir() : std::string();

  std::vector<std::string> candidates;
  if (!config.empty()) candidates.push_back((fs::path(config) / fs::path(programFile).filename()).string());
  if (!cache.empty()) candidates.push_back((fs::path(cache) / "QuorvixStudio" / "WebView2" / hash).string());
  std::string tmpCandidate = (fs::path(tmp) / "QuorvixStudio" / "WebView2" / hash).string();
  candidates.push_back(tmpCandidate);

  auto probe = [&](const std::string& folder) -> Status {
    // selectWebviewDataPath hands over absolute, cleaned paths, so the temporary candidate is
    // brought to the same form before comparing. The privacy check has to precede the probe, which
    // creates folders itself.
    if (!tmp.empty() && folder == fs::absolute(tmpCandidate).lexically_normal().string()) {
      if (auto st = makePrivateProgramFolder(tmp, true, ""); !st) return st;
    }
    return probeWebviewDataPath(folder);
  };
  auto chosen = selectWebviewDataPath(candidates, probe);
  if (!chosen) return qv::fail(chosen.error());
  webviewPath_ = *chosen;
  log::info("startup: WebView2 data folder=" + webviewPath_);
  return ok();
}

Status StartupSession::checkWebRuntime() {
  auto version = options_.webRuntimeVersion();
  // An empty version string counts as a missing runtime, just like a failed query; only the detail
  // text differs.
  if (!version || version->empty()) {
    std::string detail = version ? "未检测到已安装的运行时版本" : version.error().message();
    return qv::fail("WebView2 运行时不可用，请修复或安装 Microsoft Edge WebView2 Runtime 后重试。\n详细原因：" +
                detail);
  }
  log::info("startup: WebView2 runtime=" + *version);
  return ok();
}

std::pair<std::shared_ptr<StartupSession>, std::optional<Error>> prepareStartup(StartupOptions options) {
  auto session = std::make_shared<StartupSession>(std::move(options));
  auto program = session->options_.programPath();
  // The one case that returns a null session, so callers must test the pointer before using it to
  // report the error.
  if (!program) return {nullptr, program.error()};

  // The session has no log path at this point, so fail leaves the log passage out of its text.
  if (auto st = session->openLog(); !st) return {session, st.error()};

  std::string cwd = workingFolder();
  log::info(std::string("startup: QuorvixStudio ") + programVersion + " (" + programVersionCode +
            "), pid=" + std::to_string(::getpid()) + ", executable=" + *program + ", cwd=" + cwd);

  if (auto st = session->chooseWebviewPath(*program); !st) return {session, st.error()};
  if (auto st = session->checkWebRuntime(); !st) return {session, st.error()};
  return {session, std::nullopt};
}

std::string webviewFolderHash(const std::string& programFile) {
  // Linux paths are case-sensitive, so the path is hashed as it is, only cleaned.
  std::string cleaned = fs::path(programFile).lexically_normal().string();
  // "/opt/app/" and "/opt/app" must give the same hash, so a trailing slash goes; the size test
  // keeps the root "/" intact.
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return crypto::sha256Hex(cleaned).substr(0, 16);
}

Result<std::string> selectWebviewDataPath(const std::vector<std::string>& candidates,
                                          const FolderProbe& probe) {
  std::vector<std::string> report;
  std::vector<std::string> seen;
  for (const auto& candidate : candidates) {
    if (candidate.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(candidate, ec);
    if (ec) {
      report.push_back(candidate + ": " + ec.message());
      continue;
    }
    std::string key = abs.lexically_normal().string();
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    // "/a/b/../c" and "/a/c" both become "/a/c", so the second is skipped without a probe or a
    // report line.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    auto st = probe(key);
    // The result is the cleaned absolute path, not the candidate as it was passed in.
    if (st) return key;
    std::string line = "WebView2 cache unavailable: " + key + ": " + st.error().message();
    log::info(line);
    report.push_back(line);
  }
  std::string joined;
  for (size_t i = 0; i < report.size(); ++i) joined += (i ? "\n" : "") + report[i];
  return qv::fail("找不到可写的 WebView2 缓存目录：\n" + joined);
}

Status probeWebviewDataPath(const std::string& folder) {
  // The folders the web engine will write: its data and its cache below the chosen folder.
  for (const auto& dir : {fs::path(folder), fs::path(folder) / "data", fs::path(folder) / "cache"}) {
    // Stops at the first folder that fails; folders created up to then stay on disk.
    if (auto st = probeStartupDirectory(dir.string()); !st) return st;
  }
  return ok();
}

Status probeStartupDirectory(const std::string& folder) {
  if (auto st = makeDirs(folder, 0700); !st) return st;
  // mkdtemp replaces the six X characters in place, so tmpl holds the real name afterwards.
  // Working in a fresh folder keeps the test away from existing files.
  std::string tmpl = (fs::path(folder) / ".quorvix-startup-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return qv::fail(systemError("mkdtemp " + tmpl));
  fs::path probeDir(tmpl);
  // The lambda lets each early return still reach the cleanup below.
  Status result = [&]() -> Status {
    fs::path file = probeDir / "write-test";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return qv::fail(systemError("open " + file.string()));
    static const char content[] = "QuorvixStudio";
    ssize_t n = ::write(fd, content, 13);
    // Saved now because close may overwrite errno before the write error is reported.
    int writeErr = errno;
    if (::close(fd) != 0 && n == 13) return qv::fail(systemError("close " + file.string()));
    // A short write, say 5 of the 13 bytes, sets no errno, so it is reported as EIO.
    if (n != 13) return qv::fail(systemError("write " + file.string(), n < 0 ? writeErr : EIO));
    fs::path renamed = file.string() + "-renamed";
    if (::rename(file.c_str(), renamed.c_str()) != 0)
      return qv::fail(systemError("rename " + file.string()));
    if (::unlink(renamed.c_str()) != 0) return qv::fail(systemError("remove " + renamed.string()));
    return ok();
  }();
  std::error_code ec;
  // A failed cleanup is ignored and does not change the verdict.
  fs::remove_all(probeDir, ec);
  return result;
}

void StartupSession::startWatchdog() {
  auto limit = options_.watchdogLimit;
  // The detached thread holds a plain this, so the session must outlive it.
  std::thread([this, limit] {
    try {
      std::unique_lock lock(doneMu_);
      if (doneCv_.wait_for(lock, limit, [this] { return done_; })) return;
      // completed() locks the same non-recursive mutex, so holding it here would deadlock.
      lock.unlock();
      // The timer won; look once more without waiting in case ready landed meanwhile.
      if (completed()) return;
      fail(Error("主窗口初始化超过 60 秒，尚未完成页面加载。\n请检查 WebView2 运行时、缓存目录权限及安全软件拦截记录。\n点击确定后程序将退出，可以重新启动"));
      // Reached once the report has returned. _Exit runs no destructors or exit handlers, so a
      // stuck main thread cannot hold up the end.
      std::_Exit(1);
    } catch (...) {
      log::info("startup: watchdog fault");
      std::_Exit(1);
    }
  }).detach();
}

void StartupSession::windowReady() {
  log::info("startup: main window DOM ready");
  complete();
}

void StartupSession::complete() {
  {
    std::lock_guard lock(doneMu_);
    if (done_) return;
    done_ = true;
  }
  // done_ was set under the lock, so a watchdog about to wait sees it in its predicate and cannot
  // miss the signal.
  doneCv_.notify_all();
}

bool StartupSession::completed() const {
  std::lock_guard lock(doneMu_);
  return done_;
}

void StartupSession::fail(const Error& error) {
  std::call_once(failureOnce_, [&] {
    log::info("startup: FAILED: " + error.message());
    // Forces the log to disk before the box appears, as the process may be ended while the box is
    // open.
    if (logFd_ >= 0) ::fsync(logFd_);
    std::string text = error.message();
    if (!logPath_.empty()) text += "\n\n启动日志：\n" + logPath_ + "\n\n请将此日志提供给开发者排查。";
    showStartupFailure(text);
  });
}

void StartupSession::showStartupFailure(const std::string& text) {
  // After redirection descriptor 2 is the log, so the saved copy is what reaches the user's
  // terminal; 2 serves when no copy exists.
  showFailureBox(originalStderr_ >= 0 ? originalStderr_ : 2, options_, text);
}

void showStartupFailureWithoutSession(const StartupOptions& options, const std::string& text) {
  // The options are used without defaults, which is enough because the report reads only dialog
  // and dialogLimit.
  showFailureBox(2, options, text);
}

}  // namespace qv
