#include "shell/store_apps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "common/python_child.h"

namespace fs = std::filesystem;

namespace qv {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A download's body on its way to the file. The bytes are gathered into 256 KiB pieces; each
// full piece is written on the receiving thread (a few large writes rather than one per
// libcurl callback) and then hashed, in order, on a thread of its own while the next pieces
// arrive: MD5 runs about as fast as a loopback transfer, so one thread doing both would take
// their sum. At most kPieces are in flight, so a slow hash holds the transfer back instead
// of filling memory.
class HashedPieces {
 public:
  using Writer = std::function<Status(std::string_view piece)>;

  explicit HashedPieces(Writer write) : write_(std::move(write)) {
    free_.reserve(kPieces);
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log::warn(std::string("下载校验线程无法启动，改为同步校验: ") + e.what());
    }
  }
  ~HashedPieces() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  HashedPieces(const HashedPieces&) = delete;
  HashedPieces& operator=(const HashedPieces&) = delete;

  // The writer's failure as it comes.
  Status add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!filling_) filling_ = take();
      size_t n = std::min(bytes.size(), kPieceBytes - filling_->size());
      filling_->append(bytes.data(), n);
      bytes.remove_prefix(n);
      if (filling_->size() == kPieceBytes) {
        if (auto st = writeAndSubmit(); !st) return st;
      }
    }
    return ok();
  }

  // Writes the last, partial piece.
  Status finish() { return filling_ && !filling_->empty() ? writeAndSubmit() : ok(); }

  // The digest of every byte written; waits for the worker to catch up. Empty, so that no
  // digest matches, when the worker has failed.
  std::string hexDigest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    return broken_ ? std::string() : md5_.hexDigest();
  }

 private:
  static constexpr size_t kPieceBytes = 256 * 1024;
  static constexpr size_t kPieces = 8;
  using Piece = std::unique_ptr<std::string>;

  Piece take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || allocated_ < kPieces; });
    if (!free_.empty()) {
      Piece p = std::move(free_.back());
      free_.pop_back();
      p->clear();
      return p;
    }
    ++allocated_;
    auto p = std::make_unique<std::string>();
    p->reserve(kPieceBytes);
    return p;
  }

  Status writeAndSubmit() {
    if (auto st = write_(*filling_); !st) return st;
    Piece p = std::move(filling_);
    if (!worker_.joinable()) {
      md5_.update(*p);
      std::lock_guard lock(mu_);
      free_.push_back(std::move(p));
      return ok();
    }
    {
      std::lock_guard lock(mu_);
      if (broken_) {
        free_.push_back(std::move(p));
        return ok();
      }
      queue_.push_back(std::move(p));
      ++pending_;
    }
    cv_.notify_all();
    return ok();
  }

  void run() {
    try {
      hashPieces();
    } catch (const std::exception& e) {
      abandon(e.what());
    } catch (...) {
      abandon("unknown fault");
    }
  }

  void abandon(const char* why) {
    log::warn(std::string("下载校验线程异常: ") + why);
    std::lock_guard lock(mu_);
    broken_ = true;
    for (auto& p : queue_) free_.push_back(std::move(p));
    queue_.clear();
    pending_ = 0;
    cv_.notify_all();
  }

  void hashPieces() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;  // only an abandoned download stops with pieces left
      Piece p = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      md5_.update(*p);
      lock.lock();
      free_.push_back(std::move(p));
      --pending_;
      cv_.notify_all();
    }
  }

  const Writer write_;
  crypto::Hasher md5_{crypto::Digest::md5};
  Piece filling_;  // the receiving thread's own
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::vector<Piece> free_;
  size_t allocated_ = 0;
  size_t pending_ = 0;  // submitted and not yet hashed
  bool stopping_ = false;
  bool broken_ = false;
  std::thread worker_;
};

// "2 GiB", "5 MiB" or a count of bytes, for the size refusal.
std::string sizeText(std::int64_t bytes) {
  if (bytes > 0 && bytes % (std::int64_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes > 0 && bytes % (std::int64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " 字节";
}

// A name that stays inside its folder: no separators, drive marks, NUL or control bytes.
bool plainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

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
  e["percent"] = total > 0 ? downloaded * 100 / total : 0;
  return e;
}

appDownloader::appDownloader(std::string dataDir, ProgressSink progress)
    : appDownloader(std::move(dataDir), std::move(progress), Options{}) {}

appDownloader::appDownloader(std::string dataDir, ProgressSink progress, Options options)
    : dataDir_(std::move(dataDir)),
      progress_(std::move(progress)),
      options_(options),
      client_(HttpOptions{storeUserAgent, options.limit, std::chrono::milliseconds(0), 10}) {}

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

  const std::string expected = lower(record.fileMd5);
  if (fileExists(*target)) {
    auto existing = fileMD5(*target);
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
  HashedPieces body([&](std::string_view piece) { return writeAll(fd, piece, partial); });
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(partial.c_str());
  };

  const std::string tooLarge = "下载失败: 应用包超过 " + sizeText(options_.maxBytes) + " 上限";
  ProgressThrottle pace(options_.progressInterval);
  bool lastSent = true;
  auto report = [&](bool final) {
    lastSent = pace.pass(final);
    if (lastSent && progress_) progress_(downloadProgressEvent(id, downloaded, total));
  };

  HttpHandlers handlers;
  handlers.response = [&](const HttpResponse& head) -> Status {
    if (head.status < 200 || head.status > 299) return qv::fail("下载失败: HTTP " + std::to_string(head.status));
    // Refused before a byte of the body is read.
    if (head.contentLength > options_.maxBytes) return qv::fail(tooLarge);
    total = head.contentLength;
    // 0666 less the umask, never widened afterwards: nobody else may rewrite the wheel
    // between its check and the install.
    fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return qv::fail(systemError("open " + partial));
    return ok();
  };
  handlers.body = [&](std::string_view chunk) -> Status {
    if (static_cast<std::int64_t>(chunk.size()) > options_.maxBytes - downloaded) return qv::fail(tooLarge);
    if (auto st = body.add(chunk); !st) return st;
    downloaded += static_cast<std::int64_t>(chunk.size());
    report(downloaded == total);
    return ok();
  };

  auto response = client_.send(ctx, HttpRequest::get(record.filePath), handlers);
  if (!response) {
    discard();
    if (ctx->done()) return fail("部署已取消");
    if (response.error().is(ErrorKind::timedOut) || response.error().is(ErrorKind::deadlineExceeded))
      return fail(Error::withCause("下载应用包超时，请检查网络后重试", response.error()));
    return fail(response.error());
  }
  if (fd < 0) return fail("下载失败: HTTP " + std::to_string(response->status));
  // The last count always shows, even when the pace held it back.
  if (!lastSent) report(true);
  if (auto st = body.finish(); !st) {
    discard();
    return fail(st.error());
  }
  if (::close(fd) != 0) {
    fd = -1;
    return fail(systemError("close " + partial));
  }
  fd = -1;

  std::string actual = body.hexDigest();
  if (actual != expected) {
    ::unlink(partial.c_str());
    return fail("文件校验失败: 期望 " + record.fileMd5 + "，实际 " + actual);
  }
  if (::rename(partial.c_str(), target->c_str()) != 0) return fail(systemError("rename " + partial));
  return *target;
}

}  // namespace qv
