#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/files.h"

namespace qv {
namespace {

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write " + name));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

json::Value HistoryItem::toJSON() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["name"] = name;
  return v;
}

json::Value SearchCacheItem::toJSON() const {
  json::Value v = AppInfo::toJSON();
  v["cachedAt"] = cachedAt;
  return v;
}

json::Value storeState::toJSON() const {
  json::Value v = json::Value::object();
  v["history"] = json::Value::array();
  for (const auto& h : history) v["history"].push_back(h.toJSON());
  v["searchCache"] = json::Value::array();
  for (const auto& s : searchCache) v["searchCache"].push_back(s.toJSON());
  return v;
}

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

stateStore::stateStore(std::filesystem::path path) : path_(std::move(path)) {
  // Whatever goes wrong here leaves the lists as decoded so far; the next change rewrites
  // the file.
  (void)readJSONFile(path_, [this](json::Reader& r) {
    r.array("history", state_.history, [](json::Reader& item, HistoryItem& h) {
      item.field("id", h.id);
      item.field("name", h.name);
    });
    r.array("searchCache", state_.searchCache,
                             [](json::Reader& item, SearchCacheItem& s) {
                               s.read(item);
                               item.field("cachedAt", s.cachedAt);
                             });
  });
}

std::unique_ptr<stateStore> newStateStore(const std::filesystem::path& path) {
  return std::make_unique<stateStore>(path);
}

std::vector<HistoryItem> stateStore::history() const {
  std::lock_guard lock(mu_);
  return state_.history;
}

std::vector<SearchCacheItem> stateStore::searchCache() const {
  std::lock_guard lock(mu_);
  return state_.searchCache;
}

Status stateStore::addHistory(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<HistoryItem> next{{id, name}};
  for (auto& old : state_.history) {
    if (next.size() >= historyLimit) break;
    if (old.id != id) next.push_back(std::move(old));
  }
  state_.history = std::move(next);
  return saveLocked();
}

Status stateStore::cacheSearchResult(const AppInfo& record) {
  std::lock_guard lock(mu_);
  SearchCacheItem first;
  static_cast<AppInfo&>(first) = record;
  first.cachedAt = rfc3339Now();
  std::vector<SearchCacheItem> next{std::move(first)};
  for (auto& old : state_.searchCache) {
    if (next.size() >= searchCacheLimit) break;
    if (old.id != record.id) next.push_back(std::move(old));
  }
  state_.searchCache = std::move(next);
  return saveLocked();
}

Status stateStore::clearSearchCache() {
  std::lock_guard lock(mu_);
  state_.searchCache.clear();
  return saveLocked();
}

// The new content goes to "<path>.tmp", is flushed to disk and renamed over the old file,
// so a crash at any point leaves either the old state or the new one, never neither.
Status stateStore::saveLocked() {
  std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    if (auto st = makeDirs(dir, 0755); !st) return st;
  }
  std::string bytes = json::write(state_.toJSON(), json::Layout::indented(2));

  std::string tmp = path_.string() + ".tmp";
  // A left-over temporary (from a crash) may carry another mode: start from a new file.
  // Whatever keeps the unlink from working (a folder there) makes the open fail and say why.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + tmp));
  Status st = writeAll(fd, bytes, tmp);
  if (st && ::fsync(fd) != 0) st = fail(systemError("sync " + tmp));
  if (::close(fd) != 0 && st) st = fail(systemError("close " + tmp));
  if (st && ::rename(tmp.c_str(), path_.c_str()) != 0)
    st = fail(systemError("rename " + tmp + " " + path_.string()));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Makes the rename itself durable; the new file is already in place, so a failure here
  // is not the caller's to handle.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

}  // namespace qv
