#pragma once
// The store state: the apps the user started (history) and the last store lookups (search
// cache), kept in memory and in <data>/store_state.json.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/local_time.h"
#include "common/app_info.h"

namespace qv {

inline constexpr size_t historyLimit = 10;
inline constexpr size_t searchCacheLimit = 12;

struct HistoryItem {
  std::string id;    // "id": the app's numeric id in decimal
  std::string name;  // "name"

  json::Value toJSON() const;
  bool operator==(const HistoryItem&) const = default;
};

// A store record with the local time it was cached; the record's keys sit at the top level.
struct SearchCacheItem : AppInfo {
  std::string cachedAt;  // "cachedAt": RFC 3339 with seconds and zone offset ("Z" for UTC)

  json::Value toJSON() const;
  bool operator==(const SearchCacheItem&) const = default;
};

// The content of store_state.json; both lists newest first.
struct storeState {
  std::vector<HistoryItem> history;          // "history", at most historyLimit
  std::vector<SearchCacheItem> searchCache;  // "searchCache", at most searchCacheLimit

  json::Value toJSON() const;
};

// One lock guards the lists and every save, so saves never interleave. After a failed save
// memory stays ahead of the file until the next save succeeds.
class stateStore {
 public:
  // Never fails: a missing, unreadable or undecodable file leaves empty lists.
  explicit stateStore(std::filesystem::path path);
  stateStore(const stateStore&) = delete;
  stateStore& operator=(const stateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Copies taken under the lock.
  std::vector<HistoryItem> history() const;
  std::vector<SearchCacheItem> searchCache() const;

  // Puts the app first (an older entry with the same id text goes), keeps historyLimit
  // entries and saves; the save's error is returned with the change kept in memory.
  Status addHistory(const std::string& id, const std::string& name);
  // The same for a store record, stamped with the current local time and matched by its
  // numeric id, keeping searchCacheLimit entries.
  Status cacheSearchResult(const AppInfo& record);
  // Empties the search cache (the history stays) and saves.
  Status clearSearchCache();

 private:
  // Writes the whole state; the caller holds mu_.
  Status saveLocked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  storeState state_;
};

std::unique_ptr<stateStore> newStateStore(const std::filesystem::path& path);


}  // namespace qv
