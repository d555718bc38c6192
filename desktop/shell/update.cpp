/*
 * Asks the store for its update record, compares versions, downloads the installer into a
 * temporary file and hands it to the platform to start. Control runs through installUpdate:
 * fetchUpdate, updateDownloadURL, downloadUpdate, startUpdateInstaller, then a delayed quit; a
 * failed step ends the chain with its error. Installations and the program's end meet in one
 * locked registry of contexts and temporary file names. A name listed there still belongs to its
 * download; once endUpdateDownloads has taken it out, that download can no longer be renamed into
 * place.
 */
#include "shell/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/progress_throttle.h"
#include "base/strings.h"
#include "platform/update_installer.h"
#include "shell/bridge.h"
#include "shell/startup.h"

namespace fs = std::filesystem;

namespace qv {

nlohmann::ordered_json updateInfo::toJSON() const {
  return nlohmann::ordered_json{{"version", version},
                                {"versionCode", versionCode},
                                {"description", description},
                                {"forced", forced},
                                {"available", available}};
}

// Field errors gather in the reader and are checked once at the end, so one value of the wrong
// type rejects the whole record instead of returning it half filled.
Result<updateRecord> readUpdateRecord(const json::Value& data) {
  updateRecord r;
  json::Reader reader(data);
  reader.field("name", r.name);
  reader.field("v", r.v);
  reader.field("update", r.update);
  reader.field("file", r.file);
  reader.field("file_64", r.file_64);
  reader.field("desc", r.desc);
  reader.field("sha256", r.sha256);
  if (auto st = reader.status(); !st) return fail(st.error());
  return r;
}

// Refuses to judge unless both codes are positive numbers. An absent record arrives here as
// nullopt and fails like a version of 0.
Result<updateInfo> updateStatus(const std::string& ownCode, const std::optional<updateRecord>& record) {
  if (!record || record->v <= 0) return fail("升级服务器未返回有效版本号");
  std::int64_t own = 0;
  auto [end, ec] = std::from_chars(ownCode.data(), ownCode.data() + ownCode.size(), own);
  // The whole text must be consumed: "2033" passes, while "2033a" stops at the "a" and fails, as
  // do an empty string, "0" and a number too large for 64 bits.
  if (ownCode.empty() || ec != std::errc() || end != ownCode.data() + ownCode.size() || own <= 0)
    return fail("本地版本号无效");
  updateInfo info;
  info.version = std::string(trimSpace(record->name));
  if (info.version.empty()) info.version = std::to_string(record->v);
  info.versionCode = record->v;
  info.description = record->desc;
  info.forced = record->update != 0;
  // Strictly less, so an equal or older store version is not an update: own 2033 against 2033
  // gives false, against 2034 true.
  info.available = own < record->v;
  return info;
}

// The bridge hands its data to the callback, which fills record. A call that succeeds without
// delivering data leaves it empty; updateStatus then fails, so the dereference in the return is
// reached only with a record present.
Result<std::pair<updateInfo, updateRecord>> fetchUpdate(pythonBridge& bridge, const Ctx& ctx) {
  std::optional<updateRecord> record;
  auto st = bridge.call(ctx, "update_exe", std::nullopt, [&](const json::Value& data) -> Status {
    auto read = readUpdateRecord(data);
    if (!read) return fail(read.error());
    record = std::move(*read);
    return ok();
  });
  if (!st) return failWrap("检查更新失败", st.error());
  auto info = updateStatus(programVersionCode, record);
  if (!info) return fail(info.error());
  return std::make_pair(*info, *record);
}

namespace {

// Scheme and host of an absolute address, "" when it does not parse.
struct ParsedAddress {
  std::string scheme, host, path;
};

std::optional<ParsedAddress> parseAddress(const std::string& text) {
  try {
    Poco::URI uri(text);
    return ParsedAddress{uri.getScheme(), uri.getHost(), uri.getPath()};
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
}

bool isHttpsWithHost(const std::optional<ParsedAddress>& a) { return a && a->scheme == "https" && !a->host.empty(); }

}  // namespace

Result<std::string> updateDownloadURL(const updateRecord& record) {
  // Both branches are members of record, so the reference binds to one of them without a copy.
  // Blanks alone in file_64 count as no address.
  const std::string& chosen = trimSpace(record.file_64).empty() ? record.file : record.file_64;
  auto parsed = parseAddress(chosen);
  if (!isHttpsWithHost(parsed)) return fail(platform::installerAddressRefused);
  std::string_view path = parsed->path;
  // Query and fragment are not part of the path, so they can't lend the address an acceptable
  // name. For "/a/b/setup" the name tested is "setup"; a path ending in a slash leaves an empty
  // name.
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!platform::isInstallerFileName(last)) return fail(platform::installerAddressRefused);
  return chosen;
}

fs::path updateInstallerPath(const std::string& dataDir, std::int64_t v) {
  return fs::path(dataDir) / "updates" / platform::installerFileName(v);
}

namespace {

// A SHA-256 is 32 bytes, hence 64 digits. Either letter case passes, which is why the later
// comparison ignores case.
bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

Error httpRefusal(long status) { return Error("下载升级包失败: HTTP " + std::to_string(status)); }

// Other 3xx answers, such as 304, are not followed and end the download as a refused status.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Counts requests, not redirects: a redirect in answer to the tenth request is refused, so at most
// nine are followed.
constexpr int kMaxHops = 10;

// The sweep in removeLeftUpdateParts finds files by this prefix and suffix; PartFile::open must
// build its names from the same two.
constexpr const char* partPrefix = "update-";
constexpr const char* partSuffix = ".part";

// The downloads in flight in this process. The program ends without unwinding the thread
// that downloads, so its end removes their parts from here; the installations' contexts
// are cancelled first, so none makes a new part afterwards.
struct InFlight {
  // Guards both sets. PartFile also holds it while creating or renaming a file, so file and entry
  // change together.
  std::mutex mu;
  std::set<std::string> parts;
  std::set<Ctx> installs;
};

InFlight& inFlight() {
  static auto* all = new InFlight;  // never destroyed: the program ends with _Exit
  return *all;
}

// The temporary file of one download: removed unless it was renamed into place. Locked
// while it is written, so that a sweep by another studio over the same folder passes it by.
class PartFile {
 public:
  // The path is empty if open never succeeded or the rename did. The file is unlinked only while
  // its name is still registered, as endUpdateDownloads may have removed it already.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (path_.empty()) return;
    auto& all = inFlight();
    std::lock_guard lock(all.mu);
    if (all.parts.erase(path_.string())) ::unlink(path_.c_str());
  }
  Status open(const Ctx& ctx, const fs::path& folder) {
    if (auto st = makeDirs(folder, 0700); !st) return st;
    auto& all = inFlight();
    std::lock_guard lock(all.mu);
    // Checked under the same lock that covers the insertion below. endUpdateDownloads cancels
    // first and locks afterwards, so it either finds this part in the set or the check here fails;
    // testing before locking would let a file slip between the two.
    if (auto st = ctx->check(); !st) return st;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto random = crypto::randomHex(8);
      if (!random) return fail(random.error());
      fs::path p = folder / (partPrefix + *random + partSuffix);
      // O_EXCL makes an existing name an error instead of reusing its file, and only that error is
      // worth another random name. Mode 0600 keeps the unverified bytes private to this user.
      int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno != EEXIST) return fail(systemError("创建升级临时文件失败"));
        continue;
      }
      // A sweep that took the file between the open and the lock has removed it.
      struct stat info {};
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      path_ = p;
      all.parts.insert(p.string());
      return ok();
    }
    return fail("创建升级临时文件失败: 名称冲突");
  }
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Status write(std::string_view bytes) {
    if (auto st = writeAll(fd_, bytes, path_.string()); !st) return failWrap("写入升级包失败", st.error());
    return ok();
  }
  // Closes the descriptor (its error is the result).
  Status close() {
    int fd = fd_;
    // Forgotten before closing, so the destructor doesn't close the same number again, even when
    // close reports an error; by then it could belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail(systemError("写入升级包失败"));
    return ok();
  }
  Status renameTo(const fs::path& target) {
    auto& all = inFlight();
    std::lock_guard lock(all.mu);
    // A missing entry means endUpdateDownloads has already unlinked the part. Holding the lock
    // through the rename keeps that from happening halfway.
    if (!all.parts.count(path_.string())) return fail("保存升级包失败: 程序正在退出");
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(systemError("保存升级包失败"));
    all.parts.erase(path_.string());
    path_.clear();
    return ok();
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace

// Each early return drops the PartFile, which removes whatever was written. The target is touched
// only by the last step, so an installer already there survives a failed download.
Status downloadUpdate(const Ctx& ctx, const HttpClient& client, const std::string& address,
                      const fs::path& target, const std::string& sha256, const updateProgress& progress,
                      std::int64_t sizeLimit) {
  // An installer that will run as root is never taken on trust.
  if (!isHexDigest(sha256)) return fail("升级服务器未提供安装包 SHA-256 校验值");

  // Redirects are followed here, one hop at a time, so that a plain-http hop is refused
  // before anything is asked of it.
  HttpOptions hopOptions = client.options();
  hopOptions.maxRedirects = 0;
  HttpClient hop(hopOptions);

  PartFile part;
  crypto::Hasher hasher(crypto::Digest::sha256);
  std::string block;
  std::int64_t count = 0;
  // Stays negative when the server names no length; the completeness checks are then skipped and
  // progress receives the negative total.
  std::int64_t announced = -1;
  bool accepted = false;
  // Remembers that our own body handler stopped the transfer, so a full disk or the size limit is
  // not reported as an incomplete download.
  std::optional<Error> bodyError;
  ProgressThrottle pace;
  // Starts true, so an empty body reports no progress; later it stops the final flush from
  // repeating a count already reported.
  bool lastReported = true;

  // Writes the block; the count is reported at the page's pace, and always at the end.
  auto flush = [&](bool final) -> Status {
    if (!block.empty()) {
      if (auto st = part.write(block); !st) return st;
      hasher.update(block);
      block.clear();
      lastReported = false;
    }
    if (!lastReported && pace.pass(final)) {
      lastReported = true;
      if (progress) progress(count, announced);
    }
    return ok();
  };

  std::string current = address;
  for (int hops = 0;; ++hops) {
    // Covers the starting address only; redirect targets are tested at the bottom of the loop,
    // where the error can carry a status.
    if (hops == 0 && !isHttpsWithHost(parseAddress(current))) return fail(platform::installerAddressRefused);
    long status = 0;
    std::string location;
    HttpHandlers handlers;
    handlers.response = [&](const HttpResponse& head) -> Status {
      status = head.status;
      if (isRedirect(head.status)) {
        location = head.header("Location").value_or("");
        return ok();
      }
      if (head.status != 200) return fail(httpRefusal(head.status));
      if (head.contentLength > sizeLimit) return fail("升级包超过 1 GB 限制");
      announced = head.contentLength;
      // The file is made only after a 200 within the size limit, so redirects and refusals create
      // nothing on disk. It sits in the target's own folder, which keeps the final rename on one
      // file system.
      if (auto st = part.open(ctx, target.parent_path()); !st) return st;
      accepted = true;
      block.reserve(updateBlockSize);
      return ok();
    };
    auto take = [&](std::string_view chunk) -> Status {
      while (!chunk.empty()) {
        // Fills the block exactly: with 60000 bytes held and a chunk of 10000, 5536 complete the
        // 65536 and are flushed, and the other 4464 start the next block.
        std::size_t n = std::min(chunk.size(), updateBlockSize - block.size());
        count += static_cast<std::int64_t>(n);
        // Counted as bytes arrive, since the header check can't catch a body whose length was not
        // announced.
        if (count > sizeLimit) return fail("升级包超过 1 GB 限制");
        block.append(chunk.substr(0, n));
        chunk.remove_prefix(n);
        if (block.size() == updateBlockSize)
          if (auto st = flush(false); !st) return st;
      }
      return ok();
    };
    handlers.body = [&](std::string_view chunk) -> Status {
      if (!accepted) return ok();  // a redirect's own body
      auto st = take(chunk);
      if (!st) bodyError = st.error();
      return st;
    };
    auto response = hop.send(ctx, HttpRequest::get(current), handlers);
    if (!response) {
      // A body cut short shows as libcurl's transfer error; what the user needs to hear is
      // that the download is incomplete, unless the studio itself stopped it.
      if (accepted && !bodyError && announced >= 0 && count < announced && !ctx->done() &&
          !response.error().is(ErrorKind::timedOut))
        return fail("升级包下载不完整");
      return fail(response.error());
    }
    if (accepted) break;
    if (!isRedirect(status) || location.empty()) return fail(httpRefusal(status));
    if (hops + 1 >= kMaxHops) return fail(httpRefusal(status));
    try {
      Poco::URI next(current);
      next.resolve(location);
      current = next.toString();
    } catch (const Poco::Exception&) {
      return fail(httpRefusal(status));
    }
    // The hop is judged before it is requested; the refusal names the redirect's status.
    if (!isHttpsWithHost(parseAddress(current))) return fail(httpRefusal(status));
  }

  // The tail shorter than a block has been neither written nor hashed yet, so this must come
  // before the digest is taken.
  if (auto st = flush(true); !st) return st;
  if (announced >= 0 && count != announced) return fail("升级包下载不完整");
  if (!sameIgnoringCase(hasher.hexDigest(), sha256)) return fail("升级包 SHA-256 校验失败");
  if (auto st = platform::checkInstallerFile(part.fd()); !st) return st;
  if (::fchmod(part.fd(), platform::installerFileMode) != 0) return fail(systemError("设置升级包权限失败"));
  // Data reaches the disk before the rename, so a crash can't leave the final name on a partly
  // stored installer. Closing first also brings out a late write error while the target is still
  // untouched.
  if (::fsync(part.fd()) != 0) return fail(systemError("写入升级包失败"));
  if (auto st = part.close(); !st) return st;
  return part.renameTo(target);
}

updateInstall defaultUpdateInstall() {
  updateInstall with;
  with.http.userAgent = updateUserAgent;
  with.http.timeout = updateInstallLimit;
  return with;
}

namespace {

std::mutex installMu;
bool installRunning = false;

}  // namespace

Status installUpdate(const updateInstall& with) {
  {
    std::lock_guard lock(installMu);
    if (installRunning) return fail("升级正在进行中");
    installRunning = true;
  }
  // Clears the mark on every return. Locals die in reverse order, so the context below leaves the
  // registry before another installation may begin.
  struct ClearMark {
    ~ClearMark() {
      std::lock_guard lock(installMu);
      installRunning = false;
    }
  } clearMark;

  // One deadline spans both the version check and the download, not each separately.
  auto ctx = Context::withTimeout(Context::background(), with.limit);
  {
    std::lock_guard lock(inFlight().mu);
    inFlight().installs.insert(ctx);
  }
  struct Unregister {
    Ctx ctx;
    ~Unregister() {
      std::lock_guard lock(inFlight().mu);
      inFlight().installs.erase(ctx);
    }
  } unregister{ctx};
  if (!with.bridge) return fail("检查更新失败: 商店服务不可用");
  auto checked = fetchUpdate(*with.bridge, ctx);
  if (!checked) return fail(checked.error());
  const auto& [info, record] = *checked;
  if (!info.available) return fail("当前已经是最新版本");
  auto address = updateDownloadURL(record);
  if (!address) return fail(address.error());

  fs::path target = updateInstallerPath(with.dataDir, record.v);
  HttpClient client(with.http);
  if (auto st = downloadUpdate(ctx, client, *address, target, record.sha256, with.progress); !st) return st;

  if (auto st = platform::startUpdateInstaller(target.string()); !st)
    return failWrap("启动安装程序失败", st.error());

  if (with.quit) {
    // Copied because the detached thread wakes after this call may have returned, when the
    // caller's object could be gone.
    auto quit = with.quit;
    auto delay = with.quitDelay;
    std::thread([quit, delay] {
      std::this_thread::sleep_for(delay);
      quit();
    }).detach();
  }
  return ok();
}

// The contexts are copied out so that cancelling happens without the lock, which the downloading
// threads need as well. Clearing the set afterwards makes a pending renameTo fail.
void endUpdateDownloads() {
  auto& all = inFlight();
  std::set<Ctx> installs;
  {
    std::lock_guard lock(all.mu);
    installs = all.installs;
  }
  for (const auto& ctx : installs) ctx->cancel();
  std::lock_guard lock(all.mu);
  for (const auto& p : all.parts) ::unlink(p.c_str());
  all.parts.clear();
}

void removeLeftUpdateParts(const std::string& dataDir) {
  // An empty folder would turn the path into a relative "updates" and sweep whatever the working
  // directory holds there.
  if (dataDir.empty()) return;
  removeUnlockedFiles(fs::path(dataDir) / "updates", partPrefix, partSuffix);
}

}  // namespace qv
