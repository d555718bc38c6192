/*
 * Turns a store record into a wheel on disk. The record's URL gives the file name, and its id and
 * MD5 give the folder, so two builds of one app lie apart. The body is streamed into a ".download"
 * file beside the target and hashed as it is written; it gets its final name only when the hash
 * matches the record. A file already at the target is hashed again before it is reused without a
 * request. Downloads of one target take turns on a mutex kept for that path.
 */
#include "store_apps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "base/crypto.h"
#include "base/files.h"
#include "python_child.h"

namespace fs = std::filesystem;

namespace qv {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A name that stays inside its folder: no separators, drive marks, NUL or control bytes.
bool plainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

// The segments are decoded after they are split, so a "%2F" can put a slash inside the last one;
// that is why the name is checked after decoding. The name keeps its own case and only the suffix
// test is lowered: "/a/Demo%201.WHL" gives "Demo 1.WHL".
Result<std::string> wheelPath(const std::string& dataDir, const AppInfo& record) {
  std::vector<std::string> segments;
  try {
    Poco::URI uri(record.filePath);
    uri.getPathSegments(segments);  // decoded
  } catch (const Poco::Exception& e) {
    return fail(e.displayText());
  }
  std::string name = segments.empty() ? std::string() : segments.back();
  const std::string suffix = ".whl";
  std::string lowered = lower(name);
  // The length test must come before compare: for a name under four bytes the subtraction would
  // wrap round.
  if (!plainFileName(name) || lowered.size() < suffix.size() ||
      lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) != 0)
    return fail("应用下载地址不是 wheel 文件");
  return (fs::path(dataDir) / "modules" / safeID(record.idText()) / safeID(record.fileMd5) / name).string();
}

Result<std::string> fileMD5(const std::string& path) { return crypto::md5FileHex(path); }

json::Value downloadProgressEvent(const std::string& id, std::int64_t downloaded, std::int64_t total) {
  json::Value e = json::Value::object();
  e["id"] = id;
  e["downloaded"] = downloaded;
  e["total"] = total;
  // Whole percent, rounded down: 1000 of 3000 bytes gives 33. A total of 0 or -1, the value before
  // a length is known, gives 0.
  e["percent"] = total > 0 ? downloaded * 100 / total : 0;
  return e;
}

appDownloader::appDownloader(std::string dataDir, ProgressSink progress)
    : appDownloader(std::move(dataDir), std::move(progress), Options{}) {}

appDownloader::appDownloader(std::string dataDir, ProgressSink progress, Options options)
    : dataDir_(std::move(dataDir)),
      progress_(std::move(progress)),
      client_(HttpOptions{storeUserAgent, options.limit, std::chrono::milliseconds(0), 10}) {}

// locksMu_ covers only the lookup, never a download, so other paths don't wait. The entry stays in
// the map, so later callers get the same mutex.
std::shared_ptr<std::mutex> appDownloader::lockFor(const std::string& path) {
  std::lock_guard lock(locksMu_);
  auto& slot = locks_[path];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<std::string> appDownloader::downloadAppWithContext(const Ctx& ctx, const AppInfo& record) {
  auto target = wheelPath(dataDir_, record);
  if (!target) return target;
  if (record.fileMd5.empty()) return fail("应用缺少文件校验值，无法下载");

  // A DownloadApp and a start of the same app would otherwise share one ".download" file.
  auto pathLock = lockFor(*target);
  std::lock_guard hold(*pathLock);

  // Both checks compare hex digits as text, so the record's digits are brought to one case first.
  const std::string expected = lower(record.fileMd5);
  if (fileExists(*target)) {
    auto existing = fileMD5(*target);
    // A file that can't be hashed or has another hash is no error: the download goes on and its
    // rename replaces the file.
    if (existing && *existing == expected) return *target;
  }

  fs::path final(*target);
  if (auto st = makeDirs(final.parent_path(), 0755); !st) return fail(st.error());
  const std::string partial = *target + ".download";
  ::unlink(partial.c_str());

  const std::string id = record.idText();
  int fd = -1;
  std::int64_t downloaded = 0;
  std::int64_t total = -1;
  crypto::Hasher md5(crypto::Digest::md5);
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(partial.c_str());
  };

  HttpHandlers handlers;
  handlers.response = [&](const HttpResponse& head) -> Status {
    if (head.status < 200 || head.status > 299) return qv::fail("下载失败: HTTP " + std::to_string(head.status));
    total = head.contentLength;
    // 0666 less the umask, never widened afterwards: nobody else may rewrite the wheel
    // between its check and the install.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return qv::fail(systemError("open " + partial));
    return ok();
  };
  handlers.body = [&](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return qv::fail(systemError("write " + partial));
      }
      // write may take fewer bytes than offered, so just the n bytes taken are hashed and counted,
      // and the rest goes round again.
      md5.update(chunk.substr(0, static_cast<size_t>(n)));
      downloaded += n;
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    if (progress_) progress_(downloadProgressEvent(id, downloaded, total));
    return ok();
  };

  auto response = client_.send(ctx, HttpRequest::get(record.filePath), handlers);
  if (!response) {
    discard();
    if (ctx->done()) return fail("部署已取消");
    return fail(response.error());
  }
  if (fd < 0) return fail("下载失败: HTTP " + std::to_string(response->status));
  // Closed before the hash is judged, as a late write error may show only here.
  if (::close(fd) != 0) {
    fd = -1;
    return fail(systemError("close " + partial));
  }
  fd = -1;

  std::string actual = md5.hexDigest();
  if (actual != expected) {
    ::unlink(partial.c_str());
    return fail("文件校验失败: 期望 " + record.fileMd5 + "，实际 " + actual);
  }
  if (::rename(partial.c_str(), target->c_str()) != 0) return fail(systemError("rename " + partial));
  return *target;
}

}  // namespace qv
