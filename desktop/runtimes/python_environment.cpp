#include "runtimes/python_environment.h"

#include "base/local_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/strings.h"
#include "base/zip.h"
#include "platform/platform.h"

namespace qv {

// Written by cmake/pack_uv.py: the SHA-256 of the uv archive this build carries.
extern const char* const uvArchiveSha256;

namespace fs = std::filesystem;

namespace {

// An install running on another thread: its reports, held until the creating thread gives
// them (so every progress report comes from that thread, in stage order), and its result.
class heldInstall {
 public:
  void add(const std::string& message) {
    std::lock_guard lock(mu_);
    queue_.push_back(message);
    cv_.notify_one();
  }
  void finish(Result<std::string> result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    cv_.notify_one();
  }
  // Gives every report on the calling thread until the install is over; then its result.
  Result<std::string> drain(const std::function<void(const std::string&)>& give) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || result_.has_value(); });
      std::vector<std::string> batch = std::move(queue_);
      queue_.clear();
      bool over = result_.has_value();
      lock.unlock();
      for (const auto& m : batch) give(m);
      lock.lock();
      // Every report came before the result, so none can follow it.
      if (over && queue_.empty()) return *result_;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::optional<Result<std::string>> result_;
};

constexpr size_t longPathLimit = 100;

const char* const uvLicenseText =
    "MIT License\n"
    "\n"
    "Copyright (c) the uv authors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

const char* const unsupportedVersionMessage = "当前只支持 Python 3.10、3.11、3.12 和 3.13";
const char* const brokenRecordMessage = "Python 环境不存在或元数据损坏";
const char* const incompleteMessage = "Python 环境文件不完整";
const char* const terminalTitle = "Quorvix Python Environment";

// Absolute (when that works) and lexically clean, without a trailing "/".
std::string cleanPath(const std::string& path, bool makeAbsolute) {
  fs::path p(path);
  if (makeAbsolute) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (!ec) p = abs;
  }
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? std::string(".") : out;
}

bool isSupportedVersion(std::string_view version) {
  return std::find(supportedPythonVersions.begin(), supportedPythonVersions.end(), version) !=
         supportedPythonVersions.end();
}

std::string upperName(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

EnvList withoutUVVariables(const EnvList& env) {
  EnvList out;
  out.reserve(env.size());
  for (const auto& entry : env)
    if (!upperName(entry).starts_with("UV_")) out.push_back(entry);
  return out;
}

// The storage's own uv settings, in the order uv children get them.
void appendFixedUVEntries(EnvList& env, const std::string& cacheDir, const std::string& pythonDir) {
  env.push_back("UV_CACHE_DIR=" + cacheDir);
  env.push_back("UV_PYTHON_INSTALL_DIR=" + pythonDir);
  env.push_back("UV_PYTHON_PREFERENCE=only-managed");
  env.push_back("UV_NO_PROGRESS=1");
}

// A folder of ours in the shared temporary folder: created 0700 when missing, and then it
// must be a real folder (no link), owned by us and closed to everyone else.
bool privateSharedFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

// A file of the storage written whole and renamed into place, with the mode it must have.
// Its folder must be there already: a shim never makes the bin folder of a venv.
Status writeStorageFile(const std::string& path, std::string_view bytes, mode_t mode,
                        const std::string& tempPrefix) {
  std::string folder = fs::path(path).parent_path().string();
  if (!dirExists(folder.empty() ? "." : folder)) return fail(systemError("open " + folder, ENOENT));
  AtomicWrite how;
  how.mode = mode;
  how.tempPrefix = tempPrefix;
  return writeFileAtomically(path, bytes, how);
}

// uv itself goes through "uv-<digits>.tmp" beside it and is renamed into place: unpackers
// running at once never share a file, and only a whole uv is ever found. The file is locked
// while it is ours, so one an unpack left behind when it was killed goes with the next unpack.
Status writeUVExecutable(const std::string& target, std::string_view bytes) {
  const std::string folder = fs::path(target).parent_path().string();
  removeUnlockedFiles(folder, "uv-", ".tmp");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    tmp = folder + "/uv-" + randomDigits() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) {
      if (errno != EEXIST) return fail(systemError("open " + tmp));
      continue;
    }
    // Another unpack's sweep may have taken it between the open and the lock: a new name then.
    struct stat info {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return fail(systemError("open " + tmp, EEXIST));
  Status st = ok();
  if (::fchmod(fd, 0700) != 0) st = fail(systemError("chmod " + tmp));
  if (st) st = writeAll(fd, bytes, tmp);
  if (st && ::fsync(fd) != 0) st = fail(systemError("sync " + tmp));
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = fail(systemError("rename " + tmp + " " + target));
  if (!st) ::unlink(tmp.c_str());
  if (::close(fd) != 0 && st) st = fail(systemError("close " + target));
  return st;
}

bool isTextFileBusy(const Error& e) {
  std::string_view busy = std::strerror(ETXTBSY);
  return std::string_view(e.message()).ends_with(busy);
}

// A word for sh, single-quoted.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The arguments as a log line shows them: no user information of any URL.
std::string displayCommand(const std::vector<std::string>& args) {
  std::string line = "uv";
  for (const auto& a : args) line += " " + a;
  return credentialScrubber().scrub(line);
}

Status readRecord(const std::string& file, pythonEnvironment& record) {
  return readJSONFile(file, [&](json::Reader& r) {
    r.field("id", record.ID);
    r.field("alias", record.Alias);
    r.field("pythonVersion", record.PythonVersion);
    r.field("pythonPath", record.PythonPath);
    r.field("created", record.Created);
  });
}

// writeJSONFile flushes before the rename: a crash never leaves an empty environment.json.
Status writeRecord(const std::string& file, const pythonEnvironment& record) {
  return writeJSONFile(file, record.toJSON());
}

// Whether a pip shim file at path may be (re)written: absent, or a regular file of ours.
bool shimIsOurs(const std::string& path, bool& exists) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    exists = false;
    return errno == ENOENT;
  }
  exists = true;
  if (!S_ISREG(st.st_mode)) return false;
  auto text = readFile(path, 64 * 1024);
  if (!text) return false;
  std::string_view t = *text;
  std::string_view first = t.substr(0, t.find('\n'));
  if (first != "#!/bin/sh") return false;
  t.remove_prefix(std::min(t.size(), first.size() + 1));
  return t.substr(0, t.find('\n')) == pipShimMarker;
}

}  // namespace

// ---------------------------------------------------------------- storage

std::string shortPathHash(const std::string& path) {
  return crypto::sha256Hex(cleanPath(path, true)).substr(0, 16);
}

std::string pythonEnvironmentStorageRoot(const std::string& root) {
  if (root.size() <= longPathLimit) return root;

  // A root that already holds environments is never moved.
  std::string environments = root + "/environments";
  if (DIR* dir = ::opendir(environments.c_str())) {
    bool holds = false;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (fileExists(environments + "/" + name + "/environment.json")) {
        holds = true;
        break;
      }
    }
    ::closedir(dir);
    if (holds) return root;
  }

  std::error_code ec;
  (void)fs::absolute(root, ec);
  if (ec) return root;
  auto cache = platform::userCacheDir();
  if (!cache) return root;
  std::string candidate = (fs::path(*cache) / "Quorvix" / "python" / shortPathHash(root)).string();
  return candidate.size() < root.size() ? candidate : root;
}

std::string pythonPackageCacheDir(const std::string& root) {
  std::string fallback = (fs::path(root) / "cache").string();
  if (fallback.size() <= longPathLimit) return fallback;
  std::error_code ec;
  (void)fs::absolute(root, ec);
  if (ec) return fallback;
  std::string hash = shortPathHash(root);

  std::string best = fallback;
  if (auto cache = platform::userCacheDir()) {
    std::string candidate = (fs::path(*cache) / "Quorvix" / "python-cache" / hash).string();
    if (candidate.size() < best.size()) best = candidate;
  }
  std::string shared = (fs::path(platform::tempDir()) / "quorvix-cache").string();
  std::string candidate = shared + "/" + hash;
  // Anyone may have made these folders first in the shared temporary folder; a cache there
  // that is not ours would let another user feed packages to our installs.
  if (candidate.size() < best.size() && privateSharedFolder(shared) &&
      privateSharedFolder(candidate))
    best = candidate;
  return best;
}

// ---------------------------------------------------------------- records

json::Value pythonEnvironment::toJSON() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["alias"] = Alias;
  v["pythonVersion"] = PythonVersion;
  v["pythonPath"] = PythonPath;
  v["created"] = Created;
  return v;
}

// ---------------------------------------------------------------- manager

pythonEnvironmentManager::pythonEnvironmentManager(const std::string& requestedRoot,
                                                   pythonEnvironmentOptions options)
    : root_(pythonEnvironmentStorageRoot(requestedRoot)),
      cacheDir_(pythonPackageCacheDir(root_)),
      pythonDir_((fs::path(root_) / "runtimes").string()),
      options_(std::move(options)) {}

std::unique_ptr<pythonEnvironmentManager> newPythonEnvironmentManager(
    const std::string& requestedRoot, pythonEnvironmentOptions options) {
  return std::make_unique<pythonEnvironmentManager>(requestedRoot, std::move(options));
}

EnvList pythonEnvironmentManager::programEnviron() const {
  return options_.environ ? options_.environ() : currentEnviron();
}

void pythonEnvironmentManager::setIndexes(std::string_view primary,
                                          const std::vector<std::string>& fallbacks,
                                          std::string_view mirror) {
  indexes_.setIndexes(primary, fallbacks, mirror);
}

packageIndexSettings pythonEnvironmentManager::indexes() const { return indexes_.indexes(); }

Status pythonEnvironmentManager::writeUVLicense(const std::string& folder) {
  return writeStorageFile((fs::path(folder) / uvLicenseFileName).string(), uvLicenseText, 0600,
                          ".quorvix-license-");
}

Result<std::string> pythonEnvironmentManager::ensureUV(const pythonProgress& progress) {
  const std::string tools = (fs::path(root_) / "tools").string();
  const std::string target = tools + "/" + uvExecutableName;
  if (fileExists(target)) {
    if (auto st = writeUVLicense(tools); !st) return fail(st.error());
    return target;
  }

  if (progress) progress("下载 Python 环境管理器", 8, {});
  if (auto st = makeDirs(tools, 0700); !st) return fail(st.error());

  std::string_view archive;
  if (options_.uvArchive) {
    archive = *options_.uvArchive;
  } else if (auto found = resources::find(uvArchiveResource)) {
    archive = *found;
  } else {
    return fail(std::string("内置 Python 环境管理器压缩包缺失: ") + uvArchiveResource,
                ErrorKind::notFound);
  }
  if (archive.size() > uvArchiveLimit) return fail("内置 Python 环境管理器压缩包超过大小限制");
  std::string expected = options_.uvArchiveDigest.empty() ? std::string(uvArchiveSha256)
                                                          : options_.uvArchiveDigest;
  if (crypto::sha256Hex(archive) != expected) return fail("内置 Python 环境管理器校验失败");

  auto zip = ZipArchive::openMemory(std::string(archive));
  if (!zip) return fail(zip.error());
  const ZipEntry* entry = nullptr;
  for (const auto& e : zip->entries()) {
    std::string_view name = e.name;
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name == uvExecutableName && !e.isDirectory) {
      entry = &e;
      break;
    }
  }
  if (!entry)
    return fail(std::string("Python 环境管理器压缩包中缺少 ") + uvExecutableName);

  // The reader refuses more than the cap, declared or actual: a cut-off binary is never
  // installed.
  auto bytes = zip->read(*entry, uvEntryLimit);
  if (!bytes) return fail(bytes.error());
  if (auto st = writeUVExecutable(target, *bytes); !st) return fail(st.error());
  log::info("python: unpacked uv into " + tools);

  if (auto st = writeUVLicense(tools); !st) return fail(st.error());
  return target;
}

EnvList pythonEnvironmentManager::uvEnvironment(bool withMirror) const {
  EnvList env = withoutUVVariables(cleanPythonEnv(programEnviron()));
  appendFixedUVEntries(env, cacheDir_, pythonDir_);
  std::string mirror = withMirror ? indexes().pythonInstallMirror : std::string();
  if (!mirror.empty()) env.push_back("UV_PYTHON_INSTALL_MIRROR=" + mirror);
  return env;
}

Result<std::string> pythonEnvironmentManager::runUV(const Ctx& ctx, const std::string& uv,
                                                    const std::vector<std::string>& args,
                                                    const EnvList& extraEnv, std::string* output,
                                                    const std::function<void(const std::string&)>& onLine) const {
  SpawnOptions o;
  o.program = uv;
  o.args = args;
  EnvList env = uvEnvironment();
  credentialScrubber scrubber(args);
  for (const auto& entry : extraEnv) {
    env.push_back(entry);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // List variables hold several URLs separated by blanks or commas.
    std::string value = entry.substr(eq + 1);
    for (char& c : value)
      if (c == ',') c = ' ';
    size_t pos = 0;
    while (pos < value.size()) {
      size_t end = value.find(' ', pos);
      if (end == std::string::npos) end = value.size();
      if (end > pos) scrubber.add(value.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  scrubber.add(indexes().pythonInstallMirror);
  o.env = std::move(env);
  o.dir = root_;
  o.stdOut = Redirect::pipe();
  o.stdErr = Redirect::toStdout();

  std::string command = displayCommand(args);
  log::info("python: " + command);

  // A uv unpacked a moment ago may still be open for writing in a child forked meanwhile
  // (until that child's exec closes it): the kernel then refuses the exec for a short while.
  Result<Process> p = fail("uv not started");
  for (int attempt = 1;; ++attempt) {
    p = Process::start(o);
    if (p || !isTextFileBusy(p.error()) || attempt >= std::max(1, options_.execBusyTries)) break;
    if (attempt == 1) log::info("python: " + uv + " is busy, trying again");
    if (ctx->waitFor(options_.execBusyPause)) break;
  }
  auto ended = [&] { return Error::wrap("操作超时或已取消", *ctx->err()); };
  if (!p) {
    if (ctx->done()) return fail(ended());
    return fail(p.error());
  }
  p->closeStdin();
  Result<CapturedOutput> captured = fail("no output read");
  if (onLine) {
    // Read line by line as the output comes; a watcher ends the tree when ctx ends, which
    // also ends the reading.
    Ctx reading = Context::withCancel(ctx);
    std::thread watcher([&] {
      while (!reading->waitFor(std::chrono::hours(1))) {
      }
      if (ctx->done()) p->terminateTree();
    });
    CapturedOutput got;
    LineReader lines(p->stdoutFd());
    while (auto line = lines.next()) {
      got.out += *line + "\n";
      std::string_view text = trimSpace(*line);
      if (!text.empty()) onLine(scrubber.scrub(text));
    }
    reading->cancel();
    watcher.join();
    if (lines.error()) captured = fail(*lines.error());
    else captured = std::move(got);
  } else {
    captured = p->readOutput(ctx);
  }
  p->closeStdout();
  auto status = p->wait(ctx);

  std::string out = captured ? captured->out : std::string();
  if (captured && status && status->success()) return out;
  if (output) *output = out;

  Error err;
  if (ctx->done()) {
    err = ended();
  } else if (std::string_view trimmed = trimSpace(out); !trimmed.empty()) {
    err = Error(scrubber.scrub(trimmed));
  } else if (!captured) {
    err = captured.error();
  } else if (!status) {
    err = status.error();
  } else {
    err = Error(status->text());
  }
  log::info("python: " + command + " failed: " +
            (status ? status->text() : scrubber.scrub(err.message())));
  return fail(err);
}

Status pythonEnvironmentManager::installPackages(const Ctx& ctx, const std::string& uv,
                                                 const std::vector<std::string>& baseArgs,
                                                 const packageIndexSink& sink,
                                                 const std::vector<std::string>& packages) const {
  packageIndexSettings settings = indexes();
  auto step = [&](const packageIndexAttempt& attempt) -> Status {
    std::vector<std::string> args = {"--no-config", "pip", "install"};
    args.insert(args.end(), baseArgs.begin(), baseArgs.end());
    if (!attempt.IndexURL.empty()) {
      args.push_back("--index-url");
      args.push_back(attempt.IndexURL);
    }
    args.insert(args.end(), packages.begin(), packages.end());
    // Credentials go through uv's environment: a command line is readable by every local user.
    auto moved = moveIndexCredentialsToEnvironment(args, uvIndexEnvironment());
    if (!moved) return fail(moved.error());
    // The installer's own lines (raw progress among them) are details of the running stage.
    std::function<void(const std::string&)> lines;
    if (sink) lines = [&sink](const std::string& line) { sink(line); };
    auto out = runUV(ctx, uv, moved->arguments, moved->environment, nullptr, lines);
    if (!out) return fail(out.error());
    return ok();
  };
  return installWithPackageIndexes(ctx, settings.indexURL, settings.extraIndex, sink, step, {});
}

// ---------------------------------------------------------------- environments

Result<std::string> pythonEnvironmentManager::environmentPath(std::string_view id) const {
  bool valid = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                 return std::isxdigit(static_cast<unsigned char>(c)) != 0;
               });
  if (!valid) return fail("Python 环境编号无效");
  return (fs::path(root_) / "environments" / std::string(id)).string();
}

Result<pythonEnvironment> pythonEnvironmentManager::environmentForID(std::string_view id) const {
  auto folder = environmentPath(id);
  if (!folder) return fail(folder.error());
  pythonEnvironment record;
  if (auto st = readRecord(*folder + "/environment.json", record); !st)
    return fail(Error::withCause(brokenRecordMessage, st.error()));
  std::string expected = platform::pythonExecutable(*folder + "/venv");
  if (record.ID != id || cleanPath(record.PythonPath, false) != cleanPath(expected, false) ||
      !fileExists(expected))
    return fail(incompleteMessage);
  record.PythonPath = expected;
  return record;
}

Result<std::vector<pythonEnvironment>> pythonEnvironmentManager::list() const {
  std::vector<pythonEnvironment> out;
  const std::string environments = (fs::path(root_) / "environments").string();
  DIR* dir = ::opendir(environments.c_str());
  if (!dir) {
    if (errno == ENOENT) return out;
    return fail(systemError("open " + environments));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return fail(systemError("read " + environments, readErr));
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string folder = environments + "/" + name;
    if (!dirExists(folder)) continue;
    pythonEnvironment record;
    if (!readRecord(folder + "/environment.json", record)) continue;
    if (record.ID != name || !environmentForID(record.ID)) continue;
    out.push_back(std::move(record));
  }
  return out;
}

Result<pythonEnvironment> pythonEnvironmentManager::createWithProgress(
    const std::string& version, const pythonProgress& progress) {
  return createEnvironmentWithProgressContext(options_.lifetime ? options_.lifetime : Context::background(), version,
                                              progress, true);
}

Result<pythonEnvironment> pythonEnvironmentManager::create(const std::string& version) {
  return createWithProgress(version, nullptr);
}

Result<pythonEnvironment> pythonEnvironmentManager::createRuntimeWithProgressContext(
    const Ctx& ctx, const std::string& version, const pythonProgress& progress) {
  return createEnvironmentWithProgressContext(ctx, version, progress, false);
}

Result<pythonEnvironment> pythonEnvironmentManager::createEnvironmentWithProgressContext(
    const Ctx& ctx, const std::string& version, const pythonProgress& progress,
    bool withDevelopmentTools) {
  if (!isSupportedVersion(version)) return fail(unsupportedVersionMessage);
  std::lock_guard lock(mu_);
  auto report = [&](const std::string& text, int percent, const std::string& detail = {}) {
    if (progress) progress(text, percent, detail);
  };

  report("准备 Python 环境管理器", 5);
  auto uv = ensureUV(progress);
  if (!uv) return fail(uv.error());

  const std::string environments = (fs::path(root_) / "environments").string();
  if (auto st = makeDirs(environments, 0700); !st) return fail(st.error());
  auto id = crypto::randomHex(16);
  if (!id) return fail(id.error());
  const std::string folder = environments + "/" + *id;
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(systemError("mkdir " + folder));

  // Every way out but success removes the half-made environment.
  bool succeeded = false;
  std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    if (succeeded) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) log::warn("清理未完成的 Python 环境失败: " + folder + ": " + ec.message());
  });

  Ctx stepCtx = Context::withTimeout(ctx, options_.creationLimit);

  report("下载并安装 Python " + version, 20);
  if (auto out = runUV(stepCtx, *uv, {"python", "install", version}); !out)
    return fail(Error::wrap("安装 Python " + version + " 失败", out.error()));
  auto interpreter = managedPythonForVersion(stepCtx, *uv, version);
  if (!interpreter) return fail(interpreter.error());

  report("创建独立虚拟环境", 55);
  const std::string venv = folder + "/venv";
  if (auto out = runUV(stepCtx, *uv, {"venv", "--python", *interpreter, "--no-project", venv});
      !out)
    return fail(Error::wrap("创建 Python " + version + " 虚拟环境失败", out.error()));
  const std::string venvPython = platform::pythonExecutable(venv);
  if (auto st = verifyPythonVersion(stepCtx, venvPython, version); !st)
    return fail(Error::wrap("创建的 Python " + version + " 虚拟环境版本异常", st.error()));

  // What an install step reports (the index in use, the installer's lines) is the message of
  // the moment, at its stage's percentage.
  auto stage = [&](const std::string& text, int percent) {
    report(text, percent);
    return packageIndexSink([&report, percent](const std::string& m) { report(m, percent); });
  };
  // The development tools install beside the SDK, each into its own folder: three installer
  // runs one after another took a third longer than one. Their reports are held and given
  // here, in the stages' order, so the progress reads as it would one step at a time.
  Ctx toolsCtx = Context::withCancel(stepCtx);
  std::vector<std::pair<std::string, std::shared_ptr<heldInstall>>> tools;
  std::vector<std::thread> workers;
  struct joiner {
    const Ctx& ctx;
    std::vector<std::thread>& threads;
    ~joiner() {
      ctx->cancel();
      for (auto& t : threads) t.join();
    }
  } joinTools{toolsCtx, workers};
  if (withDevelopmentTools && options_.developmentTools) {
    for (const char* kind : {"lsp", "debugpy"}) {
      auto held = std::make_shared<heldInstall>();
      tools.emplace_back(kind, held);
      workers.emplace_back([this, held, kind, toolsCtx, venvPython] {
        held->finish(options_.developmentTools(toolsCtx, venvPython, kind,
                                               [held](const std::string& m) { held->add(m); }));
      });
    }
  }

  if (auto st = installPackages(stepCtx, *uv, {"--python", venvPython}, stage("安装 quorvix SDK", 72), {"quorvix"}); !st)
    return fail(Error::wrap("安装 quorvix SDK 失败", st.error()));

  for (const auto& [kind, held] : tools) {
    const bool lsp = kind == "lsp";
    const int percent = lsp ? 80 : 88;
    report(lsp ? "安装独立语法服务" : "安装独立调试工具", percent);
    auto tool = held->drain([&](const std::string& m) { report(m, percent); });
    if (!tool) return fail(tool.error());
  }

  pythonEnvironment record{*id, "Python " + version, version, venvPython, rfc3339Now()};
  if (auto st = writeRecord(folder + "/environment.json", record); !st) return fail(st.error());
  succeeded = true;
  log::info("python: created environment " + *id + " (Python " + version + ")");
  report("Python 环境已就绪", 95);
  return record;
}

Result<pythonEnvironment> pythonEnvironmentManager::setAlias(std::string_view id,
                                                             std::string_view alias) {
  std::string trimmed(trimSpace(toValidUTF8(alias)));
  size_t n = countCodePoints(trimmed);
  if (n < 1 || n > 40) return fail("环境别名不能为空且不能超过 40 个字符");
  auto folder = environmentPath(id);
  if (!folder) return fail(folder.error());
  std::lock_guard lock(mu_);
  const std::string file = *folder + "/environment.json";
  pythonEnvironment record;
  if (auto st = readRecord(file, record); !st)
    return fail(Error::withCause(brokenRecordMessage, st.error()));
  if (record.ID != id) return fail(brokenRecordMessage);
  if (auto checked = environmentForID(id); !checked) return fail(checked.error());
  record.Alias = trimmed;
  if (auto st = writeRecord(file, record); !st) return fail(st.error());
  return record;
}

Result<SpawnOptions> pythonEnvironmentManager::terminalCommand(std::string_view id) {
  auto env = environmentForID(id);
  if (!env) return fail(env.error());
  if (auto st = ensurePipShim(env->PythonPath); !st) return fail(st.error());
  const std::string bin = fs::path(env->PythonPath).parent_path().string();
  const std::string venv = fs::path(bin).parent_path().string();

  EnvList program = programEnviron();
  EnvList child = withoutUVVariables(cleanPythonEnv(program));
  bool havePath = false;
  for (auto& entry : child) {
    if (upperName(entry) != "PATH") continue;
    auto eq = entry.find('=');
    std::string old = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    // An empty PATH element would mean the working folder.
    entry = old.empty() ? "PATH=" + bin : "PATH=" + bin + ":" + old;
    havePath = true;
    break;
  }
  if (!havePath) child.push_back("PATH=" + bin);
  child.push_back("VIRTUAL_ENV=" + venv);
  appendFixedUVEntries(child, cacheDir_, pythonDir_);

  SpawnOptions o;
  std::string terminal;
  for (const auto& entry : program)
    if (entry.starts_with("TERMINAL=")) terminal = entry.substr(9);
  if (!trimSpace(terminal).empty()) {
    o.program = std::string(trimSpace(terminal));
  } else {
    o.program = "x-terminal-emulator";
    o.args = {"-T", terminalTitle};
  }
  o.env = std::move(child);
  o.dir = venv;
  return o;
}

Status pythonEnvironmentManager::ensurePipShim(const std::string& interpreter) {
  const fs::path bin = fs::path(interpreter).parent_path();
  bool pipExists = false;
  // A pip of the environment's own (installed into it) stays untouched.
  if (!shimIsOurs((bin / "pip").string(), pipExists)) return ok();
  auto uv = ensureUV(nullptr);
  if (!uv) return failWrap("准备 pip 命令失败", uv.error());
  const std::string script = std::string("#!/bin/sh\n") + pipShimMarker + "\nexec " +
                             shellQuote(*uv) + " pip \"$@\"\n";
  for (const char* name : {"pip", "pip3"}) {
    std::string path = (bin / name).string();
    bool exists = false;
    if (std::string_view(name) != "pip" && !shimIsOurs(path, exists)) continue;
    // 0700: the shim is run, and nobody else needs to read it.
    if (auto st = writeStorageFile(path, script, 0700, ".quorvix-shim-"); !st)
      return failWrap(std::string("创建 ") + name + " 失败", st.error());
  }
  return ok();
}

Result<std::string> pythonEnvironmentManager::ensureManagedPython(const Ctx& ctx,
                                                                  const std::string& version,
                                                                  const pythonProgress& progress) {
  if (!isSupportedVersion(version))
    return fail("应用要求 Python " + version + "，当前只支持 Python 3.10、3.11、3.12 和 3.13");
  auto uv = ensureUV(progress);
  if (!uv) return fail(uv.error());
  if (progress) progress("正在准备 Python " + version + " 运行时", 14, {});
  if (auto out = runUV(ctx, *uv, {"python", "install", version}); !out)
    return fail(Error::wrap("安装 Python " + version + " 失败", out.error()));
  return managedPythonForVersion(ctx, *uv, version);
}

Result<std::string> pythonEnvironmentManager::managedPythonForVersion(
    const Ctx& ctx, const std::string& uv, const std::string& version) const {
  auto out = runUV(ctx, uv, {"python", "find", "--python-preference", "only-managed", version});
  if (!out) return fail(Error::wrap("查找 Python " + version + " 运行时失败", out.error()));
  std::string path(trimSpace(*out));
  if (path.empty() || !fileExists(path)) return fail("Python " + version + " 运行时安装后不可用");
  if (auto st = verifyPythonVersion(ctx, path, version); !st)
    return fail(Error::wrap("Python " + version + " 运行时版本异常", st.error()));
  return path;
}

Status pythonEnvironmentManager::verifyPythonVersion(const Ctx& ctx,
                                                     const std::string& interpreter,
                                                     const std::string& version) const {
  SpawnOptions o;
  o.program = interpreter;
  o.args = {"-I", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"};
  o.dir = fs::path(interpreter).parent_path().string();
  o.env = cleanPythonEnv(programEnviron());
  o.stdErr = Redirect::toStdout();
  auto r = run(ctx, o);
  if (!r) {
    if (ctx->done()) return failWrap("操作超时或已取消", *ctx->err());
    return fail(r.error());
  }
  std::string out(trimSpace(r->out));
  if (!r->status.success()) return fail(out.empty() ? r->status.text() : out);
  if (out != version) return fail("解释器实际版本为 " + out);
  return ok();
}

}  // namespace qv
