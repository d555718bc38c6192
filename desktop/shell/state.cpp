#include "shell/state.h"

#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/files.h"

namespace qv {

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
  }, stateFileLimit);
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
  AtomicWrite how;
  how.mode = 0600;
  how.folderMode = 0755;
  how.fixedSuffix = ".tmp";
  how.syncFolder = true;
  // Escaping can make a record six times its own size: what is written must stay within what
  // the next start reads, or both lists would come back empty. The oldest lookups go first,
  // in memory too, so the lists stay what the file holds.
  std::string text = json::write(state_.toJSON(), json::Layout::indented(2));
  while (text.size() > stateFileLimit && (!state_.searchCache.empty() || !state_.history.empty())) {
    if (!state_.searchCache.empty())
      state_.searchCache.pop_back();
    else
      state_.history.pop_back();
    text = json::write(state_.toJSON(), json::Layout::indented(2));
  }
  return writeFileAtomically(path_, text, how);
}

}  // namespace qv
