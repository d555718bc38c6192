// Wheel installation: pip over each package index in turn, its output turned into
// "install" progress, and the check that an app's module can be found.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "runtimes/manager.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Each pattern here is a function-local static, so it is compiled on first use and then shared by
// all writers; the language makes that first initialisation thread-safe. This one takes out whole
// terminal sequences such as ESC[1;32m, whose letters would otherwise sit in front of the words
// that publish looks for.
const RE2& escapePattern() {
  static const RE2 re("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return re;
}
const RE2& percentPattern() {
  static const RE2 re("\\b([0-9]{1,3})%");
  return re;
}
// Captures name, number and unit separately: "Downloading foo.whl (12.5 MB)" gives "foo.whl",
// "12.5" and "MB". Matching ignores case, so the unit may arrive as "kB"; parseBinarySize folds
// it.
const RE2& downloadStartPattern() {
  static const RE2 re("(?i)^Downloading\\s+(.+?)\\s+\\(([0-9]+(?:\\.[0-9]+)?)\\s*([KMGT]?i?B)\\)");
  return re;
}
const RE2& downloadEndPattern() {
  static const RE2 re("(?i)^Downloaded\\s+(.+?)\\s*$");
  return re;
}
const RE2& rawProgressPattern() {
  static const RE2 re("(?i)^Progress\\s+([0-9]+)\\s+of\\s+([0-9]+)$");
  return re;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string envName(const std::string& entry) { return upper(entry.substr(0, entry.find('='))); }

// The whole text must be one integer. from_chars skips no blanks, the end check refuses "12x", and
// a number too large for 64 bits gives nullopt instead of a wrapped value.
std::optional<std::int64_t> parseWhole(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Leading list markers of pip's output ("-", "•").
std::string_view stripMarkers(std::string_view s) {
  static constexpr std::string_view bullet = "\xE2\x80\xA2";
  for (;;) {
    if (s.starts_with("-")) s.remove_prefix(1);
    else if (s.starts_with(bullet)) s.remove_prefix(bullet.size());
    else break;
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------- text helpers

std::string cutDetail(std::string detail) {
  if (detail.size() <= deployDetailLimit) return detail;
  // Three bytes are held back for the dots, so the result stays within the limit: 1200 ASCII bytes
  // become 997 plus "...".
  detail.resize(utf8CutBefore(detail, deployDetailLimit - 3));
  return detail + "...";
}

std::string tailBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // Bytes of the form 10xxxxxx continue a character, so the start moves forward past them and the
  // result may be shorter than n. The last 2 bytes of "a€" (4 bytes) both lie inside the euro
  // sign, which leaves an empty string.
  std::size_t start = text.size() - n;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Units without an "i" are powers of 1000, those with one powers of 1024: "1.5" "KiB" gives 1536,
// "1.5" "kB" gives 1500. A fraction of a byte is dropped, and a number with trailing text is an
// error.
Result<std::int64_t> parseBinarySize(std::string_view number, std::string_view unit) {
  static const std::map<std::string, double> factors = {
      {"B", 1.0},           {"KB", 1e3},          {"MB", 1e6},
      {"GB", 1e9},          {"TB", 1e12},         {"KIB", 1024.0},
      {"MIB", 1048576.0},   {"GIB", 1073741824.0}, {"TIB", 1099511627776.0}};
  auto it = factors.find(upper(unit));
  if (it == factors.end()) return fail("未知容量单位: " + std::string(unit));
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size())
    return fail("无效容量: " + std::string(number));
  return static_cast<std::int64_t>(std::trunc(value * it->second));
}

// The first division always happens, so the unit index starts at KiB: 1536 gives "1.5 KiB", and
// 1048576 passes through 1024.0 KiB to "1.0 MiB". The loop stops at TiB, so larger values only get
// a larger number there.
std::string formatBinarySize(std::int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(n);
  std::size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

// The result is for reading, not for a shell: a double quote inside an argument gets a backslash,
// while other special characters stand as they are.
std::string formatInstallerCommand(const std::string& python, const std::vector<std::string>& args) {
  std::string out = "> " + fs::path(python).filename().string();
  for (const auto& a : args) {
    out += ' ';
    if (a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

EnvList pipStoreInstallEnv(const EnvList& environ, const std::string& cacheDir, int timeoutSeconds) {
  EnvList env;
  for (auto& entry : cleanPythonEnv(environ)) {
    // The name is compared in upper case, so pip_index_url is dropped just like PIP_INDEX_URL. The
    // filter has to run before the settings below are appended, or it would remove them as well.
    std::string name = envName(entry);
    if (name.rfind("PIP_", 0) == 0 || name == "NO_COLOR") continue;
    env.push_back(entry);
  }
  env.push_back("PIP_CACHE_DIR=" + cacheDir);
  // A timeout of zero or less counts as not set and becomes 30 seconds.
  env.push_back("PIP_DEFAULT_TIMEOUT=" + std::to_string(timeoutSeconds < 1 ? 30 : timeoutSeconds));
  env.push_back("PIP_DISABLE_PIP_VERSION_CHECK=1");
  // Raw mode makes pip print "Progress <done> of <total>" lines, which rawProgressPattern reads.
  env.push_back("PIP_PROGRESS_BAR=raw");
  env.push_back("NO_COLOR=1");
  // The pip.conf files of the machine and the user still apply: a proxy, a certificate or a
  // trusted host set there is what pip needs on that network.
  return env;
}

// ---------------------------------------------------------------- output writer

deployOutputWriter::deployOutputWriter(installProgressSink sink, credentialScrubber scrubber)
    : sink_(std::move(sink)), scrubber_(std::move(scrubber)) {}

// The lock is held while lines are published, so the sink runs under it. A sink that called write,
// flush, bytes or percent on this writer would deadlock, as the mutex is not recursive.
void deployOutputWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.append(bytes);
  while (!bytes.empty()) {
    // A carriage return ends a line as a line feed does.
    size_t end = bytes.find_first_of("\r\n");
    // Without a line end, find_first_of returns npos and the piece is all that is left; it then
    // waits in pending_ for a later write or for flush.
    std::string_view piece = bytes.substr(0, end);
    // One byte past the limit tells a full line from a longer one and where to cut it.
    while (pending_.size() + piece.size() > deployLineLimit) {
      // pending_ holds at most deployLineLimit bytes here, so room is at least 1, and the loop
      // condition ensures that piece has that many bytes. The buffer grows to exactly limit + 1,
      // the part before the cut is published, and the rest opens the next piece.
      size_t room = deployLineLimit + 1 - pending_.size();
      pending_.append(piece.substr(0, room));
      piece.remove_prefix(room);
      size_t cut = utf8CutBefore(pending_, deployLineLimit);
      publish(pending_.substr(0, cut));
      pending_.erase(0, cut);
    }
    pending_.append(piece);
    if (end == std::string_view::npos) break;
    // For "\r\n" the carriage return publishes the line and the line feed then publishes an empty
    // one, which publish drops.
    publish(pending_);
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void deployOutputWriter::flush() {
  std::lock_guard lock(mu_);
  if (!trimSpace(pending_).empty()) publish(pending_);
  pending_.clear();
}

std::string deployOutputWriter::bytes() const {
  std::lock_guard lock(mu_);
  return output_;
}

int deployOutputWriter::percent() const {
  std::lock_guard lock(mu_);
  return percent_;
}

// Runs with mu_ already held by write or flush. It cleans the line, picks a message and a new
// percentage from its first words, updates the download table where the line concerns a transfer,
// and hands one report to the sink.
void deployOutputWriter::publish(const std::string& line) {
  std::string stripped = line;
  RE2::GlobalReplace(&stripped, escapePattern(), "");
  std::string cleaned(trimSpace(stripped));
  // Only a repeat of the line directly before is dropped; the same text after a different line is
  // reported again.
  if (cleaned.empty() || cleaned == lastLine_) return;
  lastLine_ = cleaned;
  // The markers are removed for the choice of branch only. The detail is built from cleaned and
  // keeps them.
  const std::string key(trimSpace(stripMarkers(cleaned)));
  auto begins = [&](std::string_view prefix) { return key.rfind(prefix, 0) == 0; };

  int p = percent_;
  std::string message;
  bool transfer = false;
  std::string n1, n2, n3;
  bool raw = false;
  if (begins("Resolved ")) {
    message = "依赖解析完成";
    p = std::max(p, 36);
  } else if (begins("Building ")) {
    message = "正在构建源码依赖";
    // max sets a floor for the phase, the added 2 shows movement and min sets its ceiling: from 28
    // the first such line gives 44, the second 46, and so on up to 62.
    p = std::min(std::max(p, 42) + 2, 62);
  } else if (begins("Built ") || key.find(" Built ") != std::string::npos) {
    message = "源码依赖构建完成";
    p = std::min(std::max(p, 52) + 2, 66);
  } else if (begins("Prepared ")) {
    message = "依赖包准备完成";
    p = std::max(p, 68);
    // Prepared means that every package has arrived, so each known download counts as complete
    // even if its last progress line never came.
    for (auto& [name, d] : downloads_) d.done = d.total;
    currentDownload_.clear();
    transfer = true;
  } else if (begins("Installed ")) {
    message = "Python 依赖安装完成";
    p = 78;
  } else if (begins("Collecting ")) {
    message = "正在解析依赖";
    p = std::min(p + 2, 62);
  } else if (begins("Processing ")) {
    message = "正在处理安装包";
    p = std::min(p + 2, 66);
  } else if (begins("Downloading ")) {
    message = "正在下载依赖";
    // The table is updated before the summary further down is made, so the new file is already in
    // its total.
    if (RE2::PartialMatch(key, downloadStartPattern(), &n1, &n2, &n3)) downloadStarted(n1, n2, n3);
    int pct = 0;
    // A percentage in the line is mapped onto 34 to 62: 50% gives 50 * 28 / 100 + 34 = 48. The
    // pattern accepts three digits, hence the clamp to 100. Without one the value creeps up by 1
    // per line, to 62 at most.
    if (RE2::PartialMatch(key, percentPattern(), &pct))
      p = std::max(p, std::min(pct, 100) * 28 / 100 + 34);
    else
      p = std::min(p + 1, 62);
    transfer = true;
  } else if (begins("Downloaded ")) {
    message = "依赖下载完成";
    if (RE2::PartialMatch(key, downloadEndPattern(), &n1)) downloadEnded(n1);
    p = std::min(p + 1, 64);
    transfer = true;
  } else if (RE2::PartialMatch(key, rawProgressPattern(), &n1, &n2)) {
    message = "正在下载依赖";
    raw = true;
    percent_ = p;
    rawProgress(n1, n2);
    // rawProgress raises percent_ itself, so the value is read back; otherwise the assignment
    // after the chain would put the old one back.
    p = percent_;
    transfer = true;
  } else if (begins("Installing collected packages:")) {
    message = "正在写入依赖包";
    p = std::max(p, 68);
  } else if (begins("Successfully installed ")) {
    message = "Python 依赖安装完成";
    p = 78;
  } else if (begins("Requirement already satisfied:")) {
    message = "正在检查已有依赖";
    p = std::min(p + 1, 64);
  } else if (begins("ERROR:")) {
    // Errors and warnings leave the percentage alone. Whether the attempt failed is decided by the
    // child's exit status in installWheel, not by these lines.
    message = "依赖安装出现错误";
  } else if (begins("WARNING:")) {
    message = "依赖安装提示";
  } else if (begins("+ ")) {
    message = "已安装依赖包";
  } else {
    message = "依赖安装日志";
  }
  percent_ = p;

  std::string detail = cleaned;
  if (transfer) {
    std::string summary = transferSummary();
    if (!summary.empty()) detail += " · " + summary;
  }
  // Masking comes before cutting: a credential split by the length limit might no longer be
  // recognised by the scrubber.
  detail = cutDetail(scrubber_.scrub(detail));
  if (sink_) sink_(percent_, message, detail, raw);
}

void deployOutputWriter::downloadStarted(const std::string& rawName, const std::string& number,
                                         const std::string& unit) {
  // One download is tracked at a time, so the start of another means that the previous one has
  // ended. This happens even when the new size cannot be read.
  if (!currentDownload_.empty()) {
    if (auto it = downloads_.find(currentDownload_); it != downloads_.end())
      it->second.done = it->second.total;
    currentDownload_.clear();
  }
  auto size = parseBinarySize(number, unit);
  if (!size) return;
  std::string name(trimSpace(rawName));
  // The entry is keyed by file name, so a file announced twice replaces its size instead of being
  // counted twice.
  Download& d = downloads_[name];
  d.total = *size;
  // Metadata files and files up to 262144 bytes count as complete at once, and with no current
  // download their raw progress lines are ignored. "200 KB" (200000) is finished immediately; "300
  // KB" is followed from 0.
  if (lower(name).find(".metadata") == std::string::npos && d.total > 262144) {
    d.done = 0;
    currentDownload_ = name;
  } else {
    d.done = d.total;
    currentDownload_.clear();
  }
}

void deployOutputWriter::downloadEnded(const std::string& rawName) {
  std::string name(trimSpace(rawName));
  auto it = downloads_.find(name);
  if (it == downloads_.end()) return;
  it->second.done = it->second.total;
  if (currentDownload_ == name) currentDownload_.clear();
}

void deployOutputWriter::rawProgress(const std::string& doneText, const std::string& totalText) {
  if (currentDownload_.empty()) return;
  auto done = parseWhole(doneText);
  auto total = parseWhole(totalText);
  // A total of zero would divide by zero below.
  if (!done || !total || *total <= 0) return;
  Download& d = downloads_[currentDownload_];
  // The byte count from the progress line replaces the rounded size announced at the start.
  d.total = *total;
  d.done = std::min(*done, *total);
  // 3000000 of 12000000 bytes gives 7 + 34 = 41, and a complete file gives 62. max keeps a second
  // file, which starts again at 34, from pulling the percentage back.
  percent_ = std::max<int>(percent_, static_cast<int>(*d.done * 28 / *total + 34));
}

// Sums all files seen in this attempt: one finished file of 1 MB and one of 4 MB with 1 MB done
// read "1.9 MiB / 4.8 MiB". With no known sizes the text is empty and publish adds nothing.
std::string deployOutputWriter::transferSummary() const {
  std::int64_t total = 0, done = 0;
  for (const auto& [name, d] : downloads_) {
    total += d.total;
    done += std::min(d.total, d.done.value_or(0));
  }
  if (total <= 0) return {};
  return "已下载 " + formatBinarySize(done) + " / " + formatBinarySize(total);
}

// ---------------------------------------------------------------- validation

Status validateModule(const std::string& python, const std::string& folder,
                      const std::string& module, const EnvList& environ) {
  // Exit status 0 means found and 2 not found; an exception inside find_spec ends Python with 1
  // and a traceback. A namespace package has no origin, so it prints an empty line but still
  // passes. The folder is inserted by hand because -I leaves it off the module path.
  static constexpr const char* program =
      "import importlib.util, sys; sys.path.insert(0, sys.argv[1]); "
      "s = importlib.util.find_spec(sys.argv[2]); "
      "print(s.origin if s is not None and s.origin else ''); sys.exit(0 if s is not None else 2)";
  SpawnOptions o;
  o.program = python;
  // -I: neither the working folder, the environment nor the user's site-packages can
  // supply the module.
  o.args = {"-I", "-c", program, folder, module};
  o.env = cleanPythonEnv(environ);
  // A traceback goes to standard error; merging it puts it into r->out, from which the error
  // message below is made.
  o.stdErr = Redirect::toStdout();
  auto r = run(Context::background(), o);
  if (!r) return fail("找不到入口包 " + module + ": " + r.error().message());
  if (!r->status.success()) return fail("找不到入口包 " + module + ": " + std::string(trimSpace(r->out)));
  return ok();
}

// ---------------------------------------------------------------- install

namespace {

// Reads the child's merged output into the writer until its end. When ctx ends first the
// child's tree is ended at once and what it left in the pipe is still read. A pipe held open
// by something that outlived the child (or the kill) ends the reading too.
void pumpOutput(const Ctx& ctx, Process& child, deployOutputWriter& writer) {
  int fd = child.stdoutFd();
  if (fd < 0) return;
  // Lets a cancel interrupt poll at once. Non-blocking mode keeps the cancelling thread from
  // stalling in write. If no eventfd can be had, the cancel is noticed when poll next returns,
  // after 200 ms at the latest.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Context::Subscription sub;
  if (wake >= 0) {
    sub = Context::Subscription(ctx, [wake] {
      std::uint64_t one = 1;
      ssize_t n = ::write(wake, &one, sizeof one);
      (void)n;
    });
  }
  bool killed = false;
  Clock::time_point giveUp{};
  std::string buf(64 * 1024, '\0');
  for (;;) {
    if (!killed && ctx->done()) {
      child.terminateTree();
      killed = true;
      // Reading goes on after the kill, but only until this deadline, so a survivor that keeps
      // writing cannot hold the loop.
      giveUp = Clock::now() + terminateTreeLimit;
    }
    if (killed && Clock::now() >= giveUp) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    nfds_t count = (wake >= 0 && !killed) ? 2 : 1;
    int r = ::poll(fds, count, 200);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // After 200 ms of silence the child itself is checked. If it has ended while another process
    // still holds the pipe, no end of file may ever come, so the loop stops here.
    if (r == 0) {
      auto ended = child.tryWait();
      if (!ended || ended->has_value()) break;
      continue;
    }
    // The counter is drained and the loop restarts, so that the check at its top sees the cancel
    // and ends the tree.
    if (count == 2 && (fds[1].revents & POLLIN)) {
      std::uint64_t v;
      ssize_t n = ::read(wake, &v, sizeof v);
      (void)n;
      continue;
    }
    // When the last writer closes an empty pipe, poll may report POLLHUP without POLLIN; the read
    // is still needed, and its 0 ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n;
      do n = ::read(fd, buf.data(), buf.size());
      while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      writer.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  }
  // The subscription goes before the descriptor: in the other order a late cancel could write to a
  // closed number, or to one already reused for something else.
  sub = Context::Subscription();
  if (wake >= 0) ::close(wake);
  child.closeStdout();
}

}  // namespace

// The first index that works ends the loop. A pip that fails or cannot be started moves on to the
// next index, and the last such failure is returned. A cancel seen between attempts, a target
// folder that cannot be reset or arguments that cannot be prepared end the whole install.
installOutcome runtimeManager::installWheel(const Ctx& ctx, const std::shared_ptr<deploymentTask>& task,
                                            std::string_view rawID, const std::string& python,
                                            const std::string& target, const std::string& logPath,
                                            const std::string& wheel) {
  const std::string id = safeID(rawID);
  packageIndexSettings settings = indexes();
  std::vector<std::string> candidates{settings.indexURL};
  candidates.insert(candidates.end(), settings.extraIndex.begin(), settings.extraIndex.end());
  std::vector<std::string> indexList;
  // Order decides which index is tried first, so duplicates keep their earliest place: " A ", "B",
  // "A" becomes "A", "B".
  for (const auto& c : candidates) {
    std::string t(trimSpace(c));
    if (t.empty() || std::find(indexList.begin(), indexList.end(), t) != indexList.end()) continue;
    indexList.push_back(t);
  }
  // At least one attempt must run. With an empty list the loop would be skipped and last, still
  // ok, would report success with nothing installed.
  if (indexList.empty()) indexList.push_back("");
  const credentialScrubber scrubber(indexList);
  const std::size_t n = indexList.size();
  const std::string cacheDir = (fs::path(installer_->cacheDir()) / "pip").string();

  installOutcome outcome;
  Status last = ok();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& index = indexList[i];
    const std::string attempt = std::to_string(i + 1) + "/" + std::to_string(n);
    if (ctx->done()) {
      outcome.status = fail("部署已取消", ErrorKind::cancelled);
      return outcome;
    }
    // A failed attempt may have left some packages in target, so it is emptied before the next
    // index is tried. The first attempt uses the folder as the caller left it.
    if (i > 0) {
      std::error_code ec;
      fs::remove_all(target, ec);
      if (ec) {
        outcome.status = fail(systemError("remove " + target, ec.value()));
        return outcome;
      }
      if (auto st = makeDirs(target, 0755); !st) {
        outcome.status = fail(st.error());
        return outcome;
      }
    }
    emitDeployProgress(id, "install", 28, n > 1 ? "正在安装脚本依赖（线路 " + attempt + "）" : "正在安装脚本依赖",
                       "pip 正在解析应用及其依赖");

    std::vector<std::string> args = {"-m",           "pip",        "install",
                                     "--disable-pip-version-check", "--no-input",
                                     "--progress-bar", "raw",      "--prefer-binary",
                                     "--no-warn-script-location",   "--target", target};
    // An empty entry adds no option, which leaves the choice of index to pip's own configuration.
    if (!index.empty()) {
      args.push_back("--index-url");
      args.push_back(index);
    }
    // The SDK and the app's wheel go into one pip command, so their dependencies are resolved
    // together.
    args.push_back(fileExists(sdkWheel_) ? sdkWheel_ : std::string(sdkPackageName));
    args.push_back(wheel);
    // Index credentials travel in the child's environment, never on its command line.
    auto moved = moveIndexCredentialsToEnvironment(args, pipIndexEnvironment());
    if (!moved) {
      outcome.status = fail(moved.error());
      return outcome;
    }
    emitDeployProgress(id, "install", 28, "执行依赖安装命令", formatInstallerCommand(python, moved->display));

    EnvList env = pipStoreInstallEnv(programEnviron(), cacheDir, config_.timeout);
    // These entries are added after pipStoreInstallEnv has run, because it drops every PIP_*
    // variable it is given.
    env.insert(env.end(), moved->environment.begin(), moved->environment.end());
    SpawnOptions o;
    o.program = python;
    o.args = moved->arguments;
    o.env = std::move(env);
    // pip runs "-m": its working folder joins the module path, so it is one that holds
    // nothing importable.
    o.dir = fs::path(target).parent_path().string();
    o.stdOut = Redirect::pipe();
    o.stdErr = Redirect::toStdout();

    // The sink borrows this and id by reference. That holds because the writer lives for one pass
    // of the loop and calls the sink only from within write and flush.
    deployOutputWriter writer(
        [this, &id](int percent, const std::string& message, const std::string& detail, bool rawProgress) {
          emitDeployProgress(id, "install", percent, message, detail, rawProgress);
        },
        scrubber);
    Status result = ok();
    auto spawned = Process::start(o);
    if (!spawned) {
      result = fail(spawned.error());
    } else {
      auto child = std::make_shared<Process>(std::move(*spawned));
      // From here another thread can end the child through terminateCommand. If ctx was cancelled
      // just before, that thread found no child, but pumpOutput checks ctx first and ends the tree
      // itself.
      if (task) task->setCommand(child);
      pumpOutput(ctx, *child, writer);
      // Waits without ctx on purpose: after a cancel the tree has already been told to end, and
      // the child must still be collected for its exit status.
      auto ended = child->wait(Context::background());
      if (task) task->clearCommand(child);
      if (!ended) result = fail(ended.error());
      else if (!ended->success()) result = fail(ended->text());
    }
    // The last line may lack a line end, and it is often the one that explains a failure.
    writer.flush();
    // The log grows over all attempts and is saved whole after each one, so the file also tells
    // why earlier indexes failed. The result of saving is ignored: a log that cannot be written
    // does not fail the install.
    outcome.log += "\n--- dependency install attempt " + attempt + " (" + displayURL(index) + ") ---\n";
    outcome.log += scrubber.scrub(writer.bytes());
    (void)saveDeveloperFile(logPath, outcome.log, 0600);
    if (result) {
      outcome.status = ok();
      return outcome;
    }
    last = result;
  }
  outcome.status = last;
  return outcome;
}

}  // namespace qv
