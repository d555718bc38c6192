// The project sync engine: manifests, sync paths and the staged, hash-checked session.
#include "ai/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "common/crash_point.h"
#include "common/folder_swap.h"
#include "common/python_child.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr size_t hashBuffer = 256 * 1024;
constexpr const char* sessionPrefix = ".ai-sync-";
constexpr const char* backupPrefix = ".ai-backup-";
// A finished session folder on its way out; a name the start-up sweep of sessions removes.
constexpr const char* trashPrefix = ".ai-sync-trash-";
// The previous project inside its session folder once the swap is done.
constexpr const char* previousFolder = "previous";
constexpr const char* sessionProjectFile = "project";
// The runtime files of a project that a sync carries over from the live folder.
constexpr const char* carriedFiles[] = {"environment.json", "dependencies.json"};

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The UTF-16 code units of valid UTF-8 text.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 0;
    else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, n = 1;
    else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, n = 2;
    else cp = c & 0x07, n = 3;
    for (size_t k = 1; k <= n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The digest of an open file from its start.
Result<std::string> digestOf(int fd, const std::string& what) {
  crypto::Hasher hasher(crypto::Digest::sha256);
  std::vector<char> buffer(hashBuffer);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read " + what));
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += n;
  }
  return hasher.hexDigest();
}

bool refusedSegment(std::string_view seg) {
  return seg.empty() || seg == "." || seg == ".." || seg.find_first_of(":<>\"|?*") != std::string_view::npos ||
         std::any_of(seg.begin(), seg.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }) ||
         seg.back() == '.' || seg.back() == ' ' || reservedWindowsName(seg) || equalsIgnoringASCIICase(seg, ".quorvix");
}

// Visits every entry below root in lexical order, each folder's entries before going on; an
// ignored path is skipped (an ignored folder is not entered) and a link is visited, never
// entered. An entry the service could never name (not UTF-8, refused by the sync path rule, or
// holding a "\", which every path the service sends is split at), and everything below it, is
// visited with outside set. visit gets the relative path, the folder's descriptor, the entry's
// name and its lstat.
using walkVisit = std::function<Status(const std::string& rel, int dirfd, const char* name, const struct stat& st,
                                       bool outside)>;

Status walkFolder(int dirfd, const std::string& prefix, const std::string& where, bool outsideFolder,
                  const walkVisit& visit) {
  int own = ::dup(dirfd);
  if (own < 0) return fail(systemError("open " + where));
  DIR* d = ::fdopendir(own);
  if (!d) {
    Error e = systemError("open " + where);
    ::close(own);
    return fail(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (ignoredSyncPath(rel)) continue;
    const bool outside =
        outsideFolder || !validUTF8(name) || refusedSegment(name) || name.find('\\') != std::string::npos;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(systemError("stat " + where + "/" + name));
    if (auto v = visit(rel, dirfd, name.c_str(), st, outside); !v) return v;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(systemError("open " + where + "/" + name));
      Status inner = walkFolder(sub, rel, where + "/" + name, outside, visit);
      ::close(sub);
      if (!inner) return inner;
    }
  }
  return ok();
}

// Walks root; missing is set (and nothing visited) when root does not exist.
Status walkProject(const std::string& root, const walkVisit& visit, bool& missing) {
  missing = false;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      missing = true;
      return ok();
    }
    return fail(systemError("stat " + root));
  }
  if (S_ISLNK(st.st_mode)) return fail(syncLinkRefused);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + root));
  Status walked = walkFolder(fd, "", root, false, visit);
  ::close(fd);
  return walked;
}

// Copies an entry of a walked folder into a new file at target without following a link that
// took its place; the copy is left open in written, for the caller to flush.
Status copyEntry(int dirfd, const char* name, const std::string& target, const std::string& what, int& written) {
  written = -1;
  int in = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(systemError("open " + what));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    Error e = systemError("open " + target);
    ::close(in);
    return fail(e);
  }
  Status result = ok();
  bool plain = false;
  for (;;) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        continue;
      }
    } else {
      char buffer[128 * 1024];
      n = ::read(in, buffer, sizeof buffer);
      if (n > 0) {
        if (auto w = writeAll(out, std::string_view(buffer, static_cast<size_t>(n)), target); !w) {
          result = w;
          break;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(systemError("copy " + what));
      break;
    }
    if (n == 0) break;
  }
  ::close(in);
  if (result) written = out;
  else ::close(out);
  return result;
}

constexpr std::string_view diskFullText = "磁盘空间不足: ";

// The refusal of a link the service can name: it can remove the link by that name.
Error linkRefused(const std::string& rel) { return Error(std::string(syncLinkRefused) + "：" + rel); }

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<json::Value> stringList(const json::Value& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return json::Value::array();
  return *it;
}

}  // namespace

// A folder of a walked project kept open while its files are staged.
struct folderHandle {
  int fd;
  explicit folderHandle(int f) : fd(f) {}
  folderHandle(const folderHandle&) = delete;
  ~folderHandle() { ::close(fd); }
  static std::shared_ptr<const folderHandle> of(int dirfd) {
    int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    return own < 0 ? nullptr : std::make_shared<const folderHandle>(own);
  }
};

// ---------------------------------------------------------------- flushing

// Received files are flushed to disk on threads of their own, several at once, so the disk's
// waits overlap each other and the reading of the next files; a commit waits for every flush
// of its session before the swap.
class syncFlusher {
 public:
  static constexpr size_t threads = 4;
  static constexpr size_t queueLimit = 64;  // open descriptors waiting for their flush

  explicit syncFlusher(std::function<int(int)> fsync) : fsync_(std::move(fsync)) {}

  ~syncFlusher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  // Takes fd, which is closed once flushed; waits while the queue is full.
  void add(std::shared_ptr<syncFlushes> batch, int fd, std::string path) {
    std::unique_lock lock(mu_);
    if (workers_.empty()) {
      try {
        for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (workers_.empty()) {
          // No thread to hand it to: flushed here.
          lock.unlock();
          flush(*batch, fd, path);
          return;
        }
      }
    }
    room_.wait(lock, [&] { return queue_.size() < queueLimit; });
    ++batch->pending;
    queue_.push_back({std::move(batch), fd, std::move(path)});
    wake_.notify_one();
  }

  // Waits until nothing of batch is queued or being flushed. A file whose flush failed is
  // taken out of the stage: after a failed fsync its bytes may never reach the disk, whatever a
  // second one says, so it has to be received again.
  Status settle(syncFlushes& batch) {
    {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return batch.pending == 0; });
    }
    if (batch.failed.empty()) return ok();
    Status result = fail(batch.error);
    for (const auto& [path, ino] : batch.failed) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && st.st_ino == ino) ::unlink(path.c_str());
    }
    batch.failed.clear();
    batch.error.clear();
    return result;
  }

 private:
  struct Item {
    std::shared_ptr<syncFlushes> batch;
    int fd;
    std::string path;
  };

  int sync(int fd) const { return fsync_ ? fsync_(fd) : ::fsync(fd); }

  // Without mu_ held.
  void flush(syncFlushes& batch, int fd, const std::string& path) {
    if (sync(fd) == 0) {
      ::close(fd);
      return;
    }
    const std::string why = systemError("fsync " + path).message();
    struct stat st {};
    (void)::fstat(fd, &st);
    ::close(fd);
    std::lock_guard lock(mu_);
    batch.failed.emplace_back(path, st.st_ino);
    if (batch.error.empty()) batch.error = why;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      flush(*item.batch, item.fd, item.path);
      lock.lock();
      --item.batch->pending;
      done_.notify_all();
    }
  }

  const std::function<int(int)> fsync_;
  std::mutex mu_;
  std::condition_variable wake_, room_, done_;
  std::deque<Item> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// ---------------------------------------------------------------- removing

// Finished session folders (the previous project among them) are removed on a thread of their
// own, so neither the workspace nor the link waits for a delete of the whole project; the engine
// going waits for what is queued. A file that still has a name in the project keeps its known
// digest across the lost name.
class syncRemover {
 public:
  explicit syncRemover(syncDigests& digests) : digests_(digests) {}

  ~syncRemover() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Takes path, a folder of the project root whose name the next start removes.
  void add(std::string path) {
    std::unique_lock lock(mu_);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { work(); });
      } catch (const std::system_error&) {
        lock.unlock();
        (void)removeTree(path);
        return;
      }
    }
    queue_.push_back(std::move(path));
    wake_.notify_one();
  }

  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string path = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        emptyFolder(fd);
        ::close(fd);
      }
      (void)removeTree(path);
      lock.lock();
      busy_ = false;
      done_.notify_all();
    }
  }

  void emptyFolder(int dirfd) {
    int own = ::dup(dirfd);
    if (own < 0) return;
    DIR* d = ::fdopendir(own);
    if (!d) {
      ::close(own);
      return;
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& name : names) {
      int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat before {};
      if (::fstat(fd, &before) != 0) {
        ::close(fd);
        continue;
      }
      if (S_ISDIR(before.st_mode)) {
        ::close(fd);
        int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        emptyFolder(sub);
        ::close(sub);
        ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
        continue;
      }
      if (::unlinkat(dirfd, name.c_str(), 0) == 0 && S_ISREG(before.st_mode) && before.st_nlink > 1) {
        struct stat after {};
        if (::fstat(fd, &after) == 0) digests_.renamed(before, after);
      }
      ::close(fd);
    }
  }

  syncDigests& digests_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<std::string> queue_;
  std::thread worker_;
  bool stopping_ = false;
  bool busy_ = false;
};

// ---------------------------------------------------------------- manifests and paths

nlohmann::ordered_json manifestEntry::toJSON() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["type"] = type;
  j["size"] = size;
  if (!sha256.empty()) j["sha256"] = sha256;
  return j;
}

bool manifestPathLess(std::string_view a, std::string_view b) {
  auto x = utf16(a), y = utf16(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                      [](char16_t p, char16_t q) { return static_cast<std::uint16_t>(p) < static_cast<std::uint16_t>(q); });
}

std::string manifestHash(const std::vector<manifestEntry>& entries) {
  crypto::Hasher hasher(crypto::Digest::sha256);
  for (const auto& e : entries) {
    if (e.type == "directory") {
      hasher.update("d");
      hasher.update(std::string_view("\0", 1));
      hasher.update(e.path);
      hasher.update("\n");
    } else {
      hasher.update("f");
      hasher.update(std::string_view("\0", 1));
      hasher.update(e.path);
      hasher.update(std::string_view("\0", 1));
      hasher.update(std::to_string(e.size));
      hasher.update(std::string_view("\0", 1));
      hasher.update(e.sha256);
      hasher.update("\n");
    }
  }
  return hasher.hexDigest();
}

bool reservedWindowsName(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

bool ignoredSyncPath(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == ".quorvix" || seg == ".git" || seg == "__pycache__" || seg == ".DS_Store" || seg.ends_with(".pyc"))
      return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Result<std::string> syncRelative(const std::string& base, std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\0') != std::string_view::npos ||
      !validUTF8(path))
    return fail(syncPathInvalid);
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '/' || path[2] == '\\'))
    return fail(syncPathInvalid);
  std::string joined = base;
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (refusedSegment(seg)) return fail(syncPathOutside);
    joined += "/";
    joined += seg;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return joined;
}

Result<std::string> syncString(const json::Value& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fail(syncMissingParam + key);
  return it->get<std::string>();
}

Result<std::int64_t> syncNumber(const json::Value& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return fail(syncBadParam + key);
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return fail(syncBadParam + key);
      return static_cast<std::int64_t>(u);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0) return fail(syncBadParam + key);
    return v;
  }
  double d = it->get<double>();
  if (!std::isfinite(d) || d < 0 || std::trunc(d) != d || d >= 9223372036854775808.0) return fail(syncBadParam + key);
  return static_cast<std::int64_t>(d);
}

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
         sameTime(a.st_ctim, b.st_ctim);
}

// a is at least gap before b.
bool settledBefore(const struct timespec& a, const struct timespec& b, std::chrono::nanoseconds gap) {
  const auto ns = [](const struct timespec& t) {
    return static_cast<__int128>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  return ns(a) + gap.count() <= ns(b);
}

}  // namespace

std::optional<std::string> syncDigests::find(const struct stat& st) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({st.st_dev, st.st_ino});
  if (it == entries_.end()) return std::nullopt;
  entry& e = it->second;
  if (e.size != st.st_size || !sameTime(e.mtime, st.st_mtim) || !sameTime(e.ctime, st.st_ctim)) {
    entries_.erase(it);
    return std::nullopt;
  }
  e.recent = true;
  return e.digest;
}

void syncDigests::remember(const struct stat& before, const struct stat& after, const std::string& digest,
                           const struct timespec& readStart) {
  std::lock_guard lock(mu_);
  const std::pair key{before.st_dev, before.st_ino};
  const auto gap = before.st_mtim.tv_nsec == 0 && before.st_ctim.tv_nsec == 0
                       ? std::max<std::chrono::nanoseconds>(settle_, syncDigestSettleCoarse)
                       : settle_;
  if (!sameFile(before, after) || !settledBefore(before.st_mtim, readStart, gap) ||
      !settledBefore(before.st_ctim, readStart, gap)) {
    entries_.erase(key);
    return;
  }
  entries_[key] = entry{before.st_size, before.st_mtim, before.st_ctim, digest, true};
}

void syncDigests::renamed(const struct stat& before, const struct stat& after) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({before.st_dev, before.st_ino});
  if (it == entries_.end()) return;
  entry& e = it->second;
  // Anything but the change time moved, or the digest was not for before: read it again.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      !sameTime(after.st_mtim, before.st_mtim) || e.size != before.st_size || !sameTime(e.mtime, before.st_mtim) ||
      !sameTime(e.ctime, before.st_ctim)) {
    entries_.erase(it);
    return;
  }
  e.ctime = after.st_ctim;
}

void syncDigests::keepRecent() {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [](const auto& kv) { return !kv.second.recent; });
  for (auto& [key, e] : entries_) e.recent = false;
}

size_t syncDigests::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<projectManifest> buildManifest(const std::string& root, syncDigests* known) {
  projectManifest m;
  bool missing = false;
  auto walked = walkProject(root, [&](const std::string& rel, int dirfd, const char* name, const struct stat& st,
                                     bool outside) -> Status {
    // What the service could never name it cannot sync or remove either: left out here,
    // carried through the stage as it is.
    if (outside) return ok();
    if (S_ISLNK(st.st_mode)) return fail(linkRefused(rel));
    manifestEntry e;
    e.path = rel;
    if (S_ISDIR(st.st_mode)) {
      e.type = "directory";
      m.entries.push_back(std::move(e));
      return ok();
    }
    e.type = "file";
    if (known && S_ISREG(st.st_mode)) {
      if (auto digest = known->find(st)) {
        e.size = static_cast<std::int64_t>(st.st_size);
        e.sha256 = std::move(*digest);
        m.entries.push_back(std::move(e));
        return ok();
      }
    }
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open " + root + "/" + rel));
    struct stat now {}, after {};
    struct timespec readStart {};
    if (::fstat(fd, &now) != 0) {
      Error err = systemError("stat " + root + "/" + rel);
      ::close(fd);
      return fail(err);
    }
    ::clock_gettime(CLOCK_REALTIME, &readStart);
    auto digest = digestOf(fd, root + "/" + rel);
    const bool steady = ::fstat(fd, &after) == 0;
    ::close(fd);
    if (!digest) return fail(digest.error());
    if (known && steady && S_ISREG(now.st_mode)) known->remember(now, after, *digest, readStart);
    e.size = static_cast<std::int64_t>(now.st_size);
    e.sha256 = *digest;
    m.entries.push_back(std::move(e));
    return ok();
  }, missing);
  if (!walked) return fail(walked.error());
  // Sorting on precomputed keys: the comparison is the manifest's, the conversion done once.
  std::vector<std::pair<std::u16string, size_t>> keys;
  keys.reserve(m.entries.size());
  for (size_t i = 0; i < m.entries.size(); ++i) keys.emplace_back(utf16(m.entries[i].path), i);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<manifestEntry> sorted;
  sorted.reserve(keys.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(m.entries[i]));
  m.entries = std::move(sorted);
  m.sha256 = manifestHash(m.entries);
  return m;
}

// ---------------------------------------------------------------- the engine

aiSyncEngine::aiSyncEngine(std::shared_ptr<developerService> service, aiSyncOptions options)
    : dev(std::move(service)),
      options_(std::move(options)),
      flusher_(std::make_unique<syncFlusher>(options_.fsync)),
      digests_(options_.digestSettle),
      remover_(std::make_unique<syncRemover>(digests_)) {
  if (!dev || dev->root.empty()) return;
  std::error_code ec;
  std::vector<std::string> backups, sessions;
  for (const auto& entry : fs::directory_iterator(dev->root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(backupPrefix)) backups.push_back(name.substr(std::string_view(backupPrefix).size()));
    else if (name.starts_with(sessionPrefix)) sessions.push_back(name);
  }
  // Session folders whose backup is still there after this: their record is what lets a
  // later start try again.
  std::vector<std::string> kept;
  for (const auto& id : backups) {
    const std::string backup = dev->root + "/" + backupPrefix + id;
    auto project = readFile(dev->root + "/" + sessionPrefix + id + "/" + sessionProjectFile, 256);
    if (!project || !validProjectName(*project)) {
      // Without its record the backup's place is unknown: it is kept, never thrown away.
      log::warn("同步备份 " + backup + " 无法归还：缺少工程记录");
      continue;
    }
    const std::string folder = dev->root + "/" + *project;
    const bool inPlace = pathExists(folder);
    auto settled = settleSwapBackup(backup, folder, inPlace, [this](const std::string& from, const std::string& to,
                                                                    unsigned flags) { return rename(from, to, flags); });
    if (!settled && !inPlace) {
      log::warn("同步备份 " + backup + " 无法归还：" + settled.error().message());
      kept.push_back(sessionPrefix + id);
    }
  }
  for (const auto& name : sessions) {
    const std::string path = dev->root + "/" + name;
    if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
      (void)removeTree(path);
      continue;
    }
    (void)removeTree(path + "/stage");
    (void)removeTree(path + "/incoming");
  }
}

aiSyncEngine::~aiSyncEngine() {
  std::lock_guard lock(mu);
  closeSession();
}

int aiSyncEngine::rename(const std::string& from, const std::string& to, unsigned flags) const {
  if (options_.rename) return options_.rename(from, to, flags);
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

bool aiSyncEngine::sessionOpen() {
  std::lock_guard lock(mu);
  return session.has_value();
}

void aiSyncEngine::closeSession() {
  if (!session) return;
  if (pathExists(dev->root + "/" + backupPrefix + session->id)) {
    // A roll-back failed: the project lives only in the backup, and the next start needs the
    // record of where it goes back.
    (void)removeTree(session->stage);
    (void)removeTree(session->dir + "/incoming");
  } else if (!setAside(session->dir)) {
    (void)removeTree(session->dir);
  }
  session.reset();
}

bool aiSyncEngine::setAside(const std::string& folder) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto suffix = crypto::randomHex(8);
    if (!suffix) return false;
    const std::string trash = dev->root + "/" + trashPrefix + *suffix;
    if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, trash.c_str(), RENAME_NOREPLACE) == 0) {
      remover_->add(trash);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void aiSyncEngine::waitForRemovals() { remover_->wait(); }

void aiSyncEngine::dropIncoming() {
  if (!session) return;
  for (const auto& [path, f] : session->incoming) ::unlink(f.part.c_str());
  session->incoming.clear();
}

// Parts kept on a full disk would hold its space until the session ends, while every other
// write of the studio fails: a session that meets a full disk gives all of them up, and each
// file is begun again once there is room. A full disk is the one failure systemError words so.
Error aiSyncEngine::partsFailed(const Error& e) {
  if (e.message().starts_with(diskFullText)) dropIncoming();
  return e;
}

Result<aiSyncSession*> aiSyncEngine::require(const json::Value& params) {
  auto id = syncString(params, "syncId");
  if (!id) return fail(id.error());
  if (!session || session->id != *id) return fail(syncNoSession);
  return &*session;
}

Result<incomingFile*> aiSyncEngine::begunFile(const json::Value& params) {
  auto s = require(params);
  if (!s) return fail(s.error());
  auto path = syncString(params, "path");
  if (!path) return fail(path.error());
  auto it = (*s)->incoming.find(*path);
  if (it == (*s)->incoming.end()) return fail(syncFileNotBegun);
  return &it->second;
}

Result<json::Value> aiSyncEngine::manifest(const std::string& project) {
  auto folder = dev->projectPath(project);
  if (!folder) return fail(folder.error());
  auto m = buildManifest(*folder, &digests_);
  if (!m) return fail(m.error());
  digests_.keepRecent();
  json::Value entries = json::Value::array();
  for (const auto& e : m->entries) entries.push_back(e.toJSON());
  json::Value answer = json::Value::object();
  answer["entries"] = std::move(entries);
  answer["manifestSha256"] = m->sha256;
  return answer;
}

int aiSyncEngine::link(int dirfd, const char* name, const std::string& target) const {
  if (options_.link) return options_.link(dirfd, name, target);
  return ::linkat(dirfd, name, AT_FDCWD, target.c_str(), 0);
}

// A live file into the stage. A second name of the same file needs no copy and no flush of
// data that is the live project's already; the workspace replaces files by renaming a new one
// over them, so a save leaves the staged name on the old content as a copy would. Where no
// link can be made (another file system, a file the kernel will not link), a copy, flushed
// before the swap like a received file.
Status aiSyncEngine::stageFile(aiSyncSession& s, int dirfd, const char* name, const struct stat& st,
                               const std::string& target, const std::string& what) {
  if (link(dirfd, name, target) == 0) {
    struct stat after {};
    if (::lstat(target.c_str(), &after) == 0 && S_ISREG(after.st_mode) && after.st_dev == st.st_dev &&
        after.st_ino == st.st_ino) {
      digests_.renamed(st, after);
      return ok();
    }
    // Not the file that was examined (a link put in its place meanwhile): the copy below
    // opens it without following a link.
    ::unlink(target.c_str());
  }
  int written = -1;
  if (auto copied = copyEntry(dirfd, name, target, what, written); !copied) return copied;
  flusher_->add(s.flushes, written, target);
  return ok();
}

// The files of a stage, linked or copied on a few threads at once: the kernel's time for a
// link is most of a stage's, and links in different folders do not wait for each other.
Status aiSyncEngine::stageFiles(aiSyncSession& s, const std::vector<stagedFile>& files) {
  constexpr size_t perThread = 512;
  const size_t threads = std::min<size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                           (files.size() + perThread - 1) / perThread});
  std::mutex failedMu;
  Status failed = ok();
  auto run = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const stagedFile& f = files[i];
      Status st = stageFile(s, f.folder->fd, f.name.c_str(), f.st, f.target, f.what);
      if (!st) {
        std::lock_guard lock(failedMu);
        if (failed) failed = st;
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  const size_t share = threads > 1 ? (files.size() + threads - 1) / threads : files.size();
  size_t at = 0;
  for (size_t t = 1; t < threads; ++t, at += share) {
    try {
      workers.emplace_back(run, at, std::min(files.size(), at + share));
    } catch (const std::system_error&) {
      break;
    }
  }
  run(at, files.size());
  for (auto& w : workers) w.join();
  return failed;
}

Result<json::Value> aiSyncEngine::begin(const json::Value& params) {
  std::lock_guard lock(mu);
  closeSession();
  static const RE2 idPattern("^[0-9a-fA-F-]{16,64}$");
  auto id = syncString(params, "syncId");
  if (!id || !RE2::FullMatch(*id, idPattern)) return fail(syncBadId);
  auto project = syncString(params, "projectName");
  if (!project) return fail(project.error());
  auto folder = dev->projectPath(*project);
  if (!folder) return fail(folder.error());

  aiSyncSession s;
  s.id = *id;
  s.project = *project;
  s.dir = dev->root + "/" + sessionPrefix + *id;
  s.stage = s.dir + "/stage";
  // What the removals below take: a link there is never staged, so it is no refusal. Items
  // that are no paths are refused after the stage is made, in their order.
  std::vector<std::string> removed;
  if (auto list = stringList(params, "remove"))
    for (const auto& item : *list)
      if (item.is_string())
        if (auto target = syncRelative(s.stage, item.get<std::string>())) removed.push_back(target->substr(s.stage.size() + 1));
  const auto goes = [&](const std::string& rel) {
    return std::any_of(removed.begin(), removed.end(), [&](const std::string& r) {
      return rel == r || (rel.size() > r.size() && rel.starts_with(r) && rel[r.size()] == '/');
    });
  };
  if (auto st = removeTree(s.dir); !st) return fail(st.error());
  auto prepared = [&]() -> Status {
    if (auto st = makeDirs(s.stage, 0700); !st) return st;
    if (auto st = makeDirs(s.dir + "/incoming", 0700); !st) return st;
    // Read back at the next start should the swap be cut short.
    if (auto st = saveDeveloperFile(s.dir + "/" + sessionProjectFile, *project, 0600); !st) return st;
    std::lock_guard files(dev->filesMu);
    bool missing = false;
    std::vector<stagedFile> pending;
    std::string lastFolder = "/";
    std::shared_ptr<const folderHandle> handle;
    Status walked = walkProject(*folder, [&](const std::string& rel, int dirfd, const char* name,
                                             const struct stat& st, bool outside) -> Status {
      const std::string target = s.stage + "/" + rel;
      if (S_ISLNK(st.st_mode)) {
        if (!outside) return goes(rel) ? ok() : fail(linkRefused(rel));
        // One the service could never name (nor remove) stays as it is: the link itself takes
        // a second name, its target never looked at.
        if (::linkat(dirfd, name, AT_FDCWD, target.c_str(), 0) != 0)
          return fail(systemError("link " + *folder + "/" + rel));
        return ok();
      }
      if (S_ISDIR(st.st_mode)) {
        if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir " + target));
        return ok();
      }
      const size_t slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
      if (!handle || parent != lastFolder) {
        auto h = folderHandle::of(dirfd);
        if (!h) return fail(systemError("open " + *folder + "/" + parent));
        handle = std::move(h);
        lastFolder = parent;
      }
      pending.push_back({handle, name, st, target, *folder + "/" + rel});
      return ok();
    }, missing);
    if (!walked) return walked;
    return stageFiles(s, pending);
  }();
  if (!prepared) {
    (void)removeTree(s.dir);
    return fail(prepared.error());
  }
  session = std::move(s);

  auto apply = [&](const std::string& key, const char* notText, bool create) -> Status {
    auto list = stringList(params, key);
    for (const auto& item : *list) {
      if (!item.is_string()) return fail(notText);
      auto target = syncRelative(session->stage, item.get<std::string>());
      if (!target) return fail(target.error());
      if (create) {
        if (auto st = makeDirs(*target, 0700); !st) return st;
      } else if (auto st = removeTree(*target); !st) {
        return st;
      }
    }
    return ok();
  };
  if (auto st = apply("remove", syncBadRemove, false); !st) {
    closeSession();
    return fail(st.error());
  }
  if (auto st = apply("directories", syncBadDirectory, true); !st) {
    closeSession();
    return fail(st.error());
  }
  return json::Value{{"ready", true}};
}

Result<json::Value> aiSyncEngine::fileBegin(const json::Value& params) {
  std::lock_guard lock(mu);
  auto s = require(params);
  if (!s) return fail(s.error());
  auto path = syncString(params, "path");
  if (!path) return fail(path.error());
  if (auto target = syncRelative((*s)->stage, *path); !target) return fail(target.error());
  auto size = syncNumber(params, "size");
  if (!size) return fail(size.error());
  static const RE2 digestPattern("^[0-9a-fA-F]{64}$");
  auto digest = syncString(params, "sha256");
  if (!digest) return fail(digest.error());
  if (!RE2::FullMatch(*digest, digestPattern)) return fail(syncBadDigest);

  incomingFile f;
  f.part = (*s)->dir + "/incoming/" + crypto::sha256Hex(*path) + ".part";
  f.path = *path;
  f.size = *size;
  f.hash = lowered(*digest);
  (*s)->incoming.erase(*path);
  int fd = ::open(f.part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = systemError("open " + f.part);
    ::unlink(f.part.c_str());  // what an earlier begin of the path left
    return fail(partsFailed(e));
  }
  ::close(fd);
  (*s)->incoming[*path] = std::move(f);
  return json::Value{{"offset", 0}};
}

Result<json::Value> aiSyncEngine::fileChunk(const json::Value& params) {
  std::lock_guard lock(mu);
  auto begun = begunFile(params);
  if (!begun) return fail(begun.error());
  incomingFile& f = **begun;
  auto offset = syncNumber(params, "offset");
  if (!offset) return fail(offset.error());
  if (*offset != f.length) return fail(syncOffsetGap);
  auto data = syncString(params, "data");
  if (!data) return fail(data.error());
  auto bytes = crypto::base64Decode(*data);
  if (!bytes) return fail(bytes.error());
  if (static_cast<std::uint64_t>(*offset) + bytes->size() > static_cast<std::uint64_t>(f.size))
    return fail(syncBeyondSize);
  int fd = ::open(f.part.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(partsFailed(systemError("open " + f.part)));
  Status written = writeAll(fd, *bytes, f.part);
  if (!written) (void)::ftruncate(fd, f.length);  // a half-written chunk is not kept
  ::close(fd);
  if (!written) return fail(partsFailed(written.error()));
  f.length += static_cast<std::int64_t>(bytes->size());
  return json::Value{{"offset", f.length}};
}

Result<json::Value> aiSyncEngine::fileCommit(const json::Value& params) {
  std::lock_guard lock(mu);
  auto begun = begunFile(params);
  if (!begun) return fail(begun.error());
  // Whatever the outcome, the file leaves the table: a failed one is begun again.
  incomingFile f = std::move(**begun);
  aiSyncSession* s = &*session;
  s->incoming.erase(f.path);
  int fd = -1;
  auto committed = [&]() -> Status {
    fd = ::open(f.part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open " + f.part));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(systemError("stat " + f.part));
    if (st.st_size != f.size) return fail(syncSizeMismatch);
    auto digest = digestOf(fd, f.part);
    if (!digest) return fail(digest.error());
    if (*digest != f.hash) return fail(syncDigestMismatch);
    auto target = syncRelative(s->stage, f.path);
    if (!target) return fail(target.error());
    if (auto made = makeDirs(fs::path(*target).parent_path(), 0700); !made) return made;
    if (auto removed = removeTree(*target); !removed) return removed;
    if (::rename(f.part.c_str(), target->c_str()) != 0) return fail(systemError("rename " + f.part));
    // On disk before the swap takes it in (the commit waits for it); until then the stage
    // is nobody's but this session's, and a restart throws it away.
    flusher_->add(s->flushes, std::exchange(fd, -1), *target);
    return ok();
  }();
  if (fd >= 0) ::close(fd);
  if (!committed) {
    ::unlink(f.part.c_str());
    return fail(partsFailed(committed.error()));
  }
  return json::Value{{"committed", true}};
}

Result<json::Value> aiSyncEngine::commit(const json::Value& params) {
  std::lock_guard lock(mu);
  auto s = require(params);
  if (!s) return fail(s.error());
  aiSyncSession& session = **s;
  if (!session.incoming.empty()) return fail(syncFilesOpen);
  auto wanted = syncString(params, "manifestSha256");
  if (!wanted) return fail(wanted.error());
  auto staged = buildManifest(session.stage, &digests_);
  if (!staged) return fail(staged.error());
  if (lowered(*wanted) != staged->sha256) return fail(syncManifestMismatch);

  auto ours = [&] {
    auto st = dev->status();
    return st.running && st.project == session.project;
  };
  if (ours()) {
    if (auto stopped = dev->stop(); !stopped) return fail(stopped.error());
    const auto until = std::chrono::steady_clock::now() + options_.stopWait;
    while (ours() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(options_.stopPoll);
    if (ours()) return fail(syncStillRunning);
    // Unchanged files are the live ones under a second name: what the program wrote into
    // them before it stopped is in the stage too, and the stage must still be what was checked.
    auto again = buildManifest(session.stage, &digests_);
    if (!again) return fail(again.error());
    if (again->sha256 != staged->sha256) return fail(syncManifestMismatch);
  }

  auto folder = dev->projectPath(session.project);
  if (!folder) return fail(folder.error());
  const std::string live = *folder + "/.quorvix";
  for (const char* name : carriedFiles) {
    const std::string from = live + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return fail(systemError("stat " + from));
    }
    struct stat holder {};
    if (::lstat(live.c_str(), &holder) != 0 || !S_ISDIR(holder.st_mode) || !S_ISREG(st.st_mode))
      return fail(syncBadMetadata);
    const std::string to = session.stage + "/.quorvix/" + name;
    if (auto made = makeDirs(session.stage + "/.quorvix", 0700); !made) return fail(made.error());
    // What an earlier commit of this session carried may be the live file itself: replaced,
    // never written through.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove " + to));
    int liveFd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (liveFd < 0) return fail(systemError("open " + live));
    Status carried = stageFile(session, liveFd, name, st, to, from);
    ::close(liveFd);
    if (!carried) return fail(carried.error());
  }

  if (auto flushed = flusher_->settle(*session.flushes); !flushed) return fail(flushed.error());

  {
    std::lock_guard files(dev->filesMu);
    const std::string backup = dev->root + "/" + backupPrefix + session.id;
    const bool existed = pathExists(*folder);
    if (existed && rename(*folder, backup, RENAME_NOREPLACE) != 0) return fail(systemError("rename " + *folder));
    crashPoint("ai-sync: project moved to backup");
    if (rename(session.stage, *folder, RENAME_NOREPLACE) != 0) {
      Error e = systemError("rename " + session.stage);
      if (existed && pathExists(backup) && rename(backup, *folder, RENAME_NOREPLACE) != 0)
        log::warn("同步回滚失败，工程保留在 " + backup + "：" + systemError("rename").message());
      return fail(e);
    }
    crashPoint("ai-sync: stage in place");
    // The previous project into the session folder, which goes as a whole after the lock is
    // released: a start that finds it there removes it with the folder.
    if (existed && rename(backup, session.dir + "/" + previousFolder, RENAME_NOREPLACE) != 0) (void)removeTree(backup);
    crashPoint("ai-sync: previous project set aside");
  }
  json::Value answer = json::Value::object();
  answer["committed"] = true;
  answer["manifestSha256"] = staged->sha256;
  answer["projectName"] = session.project;
  answer["syncProtocolVersion"] = 2;
  closeSession();
  return answer;
}

Result<json::Value> aiSyncEngine::abort(const json::Value& params) {
  std::lock_guard lock(mu);
  auto s = require(params);
  if (!s) return fail(s.error());
  closeSession();
  return json::Value{{"aborted", true}};
}

}  // namespace qv
