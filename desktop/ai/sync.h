#pragma once
// The project sync engine: brings the machine's copy of the paired project to exactly the AI
// service's version. A session stages the project (its unchanged files as second names of the
// live ones), takes the service's deletions, folders and hash-checked files into it, and on
// commit swaps the stage in for the project folder in one step, keeping the old folder as a
// backup until the swap has finished; the old folder is then removed outside the file lock.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace qv {

class developerService;

inline constexpr const char* syncPathInvalid = "同步路径无效";
inline constexpr const char* syncPathOutside = "同步路径越界";
inline constexpr const char* syncLinkRefused = "工程不能包含符号链接";
inline constexpr const char* syncMissingParam = "缺少参数：";
inline constexpr const char* syncBadParam = "参数无效：";
inline constexpr const char* syncBadId = "同步会话编号无效";
inline constexpr const char* syncNoSession = "同步会话不存在或已过期";
inline constexpr const char* syncBadRemove = "移除路径无效";
inline constexpr const char* syncBadDirectory = "目录路径无效";
inline constexpr const char* syncBadDigest = "文件校验码无效";
inline constexpr const char* syncFileNotBegun = "同步文件尚未初始化";
inline constexpr const char* syncOffsetGap = "同步分片偏移不连续";
inline constexpr const char* syncBeyondSize = "同步文件数据超出预期大小";
inline constexpr const char* syncSizeMismatch = "同步文件大小校验失败";
inline constexpr const char* syncDigestMismatch = "同步文件完整性校验失败";
inline constexpr const char* syncFilesOpen = "仍有文件尚未提交";
inline constexpr const char* syncManifestMismatch = "同步后的工程清单校验失败";
inline constexpr const char* syncStillRunning = "工程尚未停止，无法替换文件";
inline constexpr const char* syncBadMetadata = "工程运行元数据无效";

inline constexpr std::chrono::milliseconds syncStopPoll{25};
inline constexpr std::chrono::seconds syncStopWait{5};

struct manifestEntry {
  std::string path;  // "/"-separated, relative to the project folder
  std::string type;  // "directory" or "file"
  std::int64_t size = 0;
  std::string sha256;  // empty for folders
  nlohmann::ordered_json toJSON() const;
  bool operator==(const manifestEntry&) const = default;
};

struct projectManifest {
  std::vector<manifestEntry> entries;  // in manifestPathLess order
  std::string sha256;                  // manifestHash of the entries
};

// How long before a read a file must have last changed for its digest to be kept: a few clock
// ticks of the kernel where times carry nanoseconds, two seconds where a file system keeps
// whole seconds only.
inline constexpr std::chrono::milliseconds syncDigestSettle{100};
inline constexpr std::chrono::seconds syncDigestSettleCoarse{2};

// Digests of files already read, by the file they were read from: its device and inode, size,
// and modification and change times in nanoseconds. A file whose stat differs in any of them is
// read again. A digest is kept only when both times lay settled before the read began: a write
// (or a write with its modification time put back) in the same clock tick as the read could
// leave every field as it was; one in a later tick moves the change time at least.
class syncDigests {
 public:
  explicit syncDigests(std::chrono::nanoseconds settle = syncDigestSettle) : settle_(settle) {}
  std::optional<std::string> find(const struct stat& st);
  // before and after: the file's stat just before and just after the read that gave digest;
  // readStart: the real-time clock when the read began.
  void remember(const struct stat& before, const struct stat& after, const std::string& digest,
                const struct timespec& readStart);
  // The engine itself added or took away a name of the file (only its change time moved): the
  // digest known for before stays with after.
  void renamed(const struct stat& before, const struct stat& after);
  // Forgets every file not looked up or remembered since the last call.
  void keepRecent();
  size_t size();

 private:
  struct entry {
    off_t size;
    struct timespec mtime, ctime;
    std::string digest;
    bool recent;
  };
  const std::chrono::nanoseconds settle_;
  std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, entry> entries_;
};

// Every folder and file below root but the ignored ones and those the service's path rule
// could never name (a stage carries those over as they are); a missing root is an empty tree.
// known, when given, answers for files that have not changed since they were last read.
Result<projectManifest> buildManifest(const std::string& root, syncDigests* known = nullptr);
// Paths compared as UTF-16 code units, unsigned; a prefix comes first.
bool manifestPathLess(std::string_view a, std::string_view b);
std::string manifestHash(const std::vector<manifestEntry>& entries);
// A path of the service as a path under base, or the refusal.
Result<std::string> syncRelative(const std::string& base, std::string_view path);
bool reservedWindowsName(std::string_view segment);
bool ignoredSyncPath(std::string_view path);
// A non-empty text parameter, else "缺少参数：<key>".
Result<std::string> syncString(const json::Value& params, const std::string& key);
// A whole, non-negative number parameter, else "参数无效：<key>".
Result<std::int64_t> syncNumber(const json::Value& params, const std::string& key);

// A file being received. No descriptor stays open between requests: the part file is opened
// for each chunk and for the commit, so a peer that begins many files costs no descriptors.
struct incomingFile {
  std::string part;  // <dir>/incoming/<sha256 of path>.part
  std::string path;  // as the service sent it
  std::int64_t size = 0;
  std::string hash;  // expected, lowercase
  std::int64_t length = 0;  // bytes written so far
};

// The files of a session handed to the flusher and those whose flush failed.
struct syncFlushes {
  size_t pending = 0;
  std::vector<std::pair<std::string, ino_t>> failed;  // stage path and the file that was there
  std::string error;                                  // of the first failure
};

class syncFlusher;
class syncRemover;
struct folderHandle;

// A live file on its way into a stage.
struct stagedFile {
  std::shared_ptr<const folderHandle> folder;
  std::string name;
  struct stat st;
  std::string target;
  std::string what;
};

struct aiSyncSession {
  std::string id;
  std::string project;
  std::string dir;
  std::string stage;
  std::map<std::string, incomingFile> incoming;
  std::shared_ptr<syncFlushes> flushes = std::make_shared<syncFlushes>();
};

struct aiSyncOptions {
  // The swap's renames; a test puts a failing one here. Flags as renameat2's.
  std::function<int(const std::string& from, const std::string& to, unsigned flags)> rename;
  // The flushes of received and copied files; a test puts a failing one here.
  std::function<int(int fd)> fsync;
  // The second names of live files in the stage (linkat's, from dirfd and name); a test puts
  // a failing one here.
  std::function<int(int dirfd, const char* name, const std::string& target)> link;
  std::chrono::milliseconds stopPoll = syncStopPoll;
  std::chrono::milliseconds stopWait = syncStopWait;
  // How long before a read a file with nanosecond times must have last changed for its digest
  // to be kept.
  std::chrono::nanoseconds digestSettle = syncDigestSettle;
};

class aiSyncEngine {
 public:
  // Puts right what an interrupted swap left in the project root: a backup whose project is
  // missing goes back into place, one whose project exists is removed, and the folders of
  // earlier sessions go.
  aiSyncEngine(std::shared_ptr<developerService> dev, aiSyncOptions options = {});
  ~aiSyncEngine();
  aiSyncEngine(const aiSyncEngine&) = delete;
  aiSyncEngine& operator=(const aiSyncEngine&) = delete;

  std::mutex mu;
  std::shared_ptr<developerService> dev;
  std::optional<aiSyncSession> session;

  // Without the engine's lock or the file lock: the live folder as it is.
  Result<json::Value> manifest(const std::string& project);
  Result<json::Value> begin(const json::Value& params);
  Result<json::Value> fileBegin(const json::Value& params);
  Result<json::Value> fileChunk(const json::Value& params);
  Result<json::Value> fileCommit(const json::Value& params);
  Result<json::Value> commit(const json::Value& params);
  Result<json::Value> abort(const json::Value& params);
  // mu held.
  Result<aiSyncSession*> require(const json::Value& params);
  void closeSession();
  // Drops every part file of the open session, which stays open: the link that sent them is
  // gone, or the disk has no room left. Each file must be begun again.
  void dropIncoming();
  bool sessionOpen();
  // Until the folders of finished sessions are gone.
  void waitForRemovals();

 private:
  int rename(const std::string& from, const std::string& to, unsigned flags) const;
  int link(int dirfd, const char* name, const std::string& target) const;
  // Moves a finished session folder out of the way, to be removed on the remover's thread.
  bool setAside(const std::string& folder);
  Status stageFiles(aiSyncSession& s, const std::vector<stagedFile>& files);
  Status stageFile(aiSyncSession& s, int dirfd, const char* name, const struct stat& st, const std::string& target,
                   const std::string& what);
  // require, then the entry of the begun file named by path; mu held.
  Result<incomingFile*> begunFile(const json::Value& params);
  // e, after dropping every part of the session when e says the disk is full; mu held.
  Error partsFailed(const Error& e);
  aiSyncOptions options_;
  std::unique_ptr<syncFlusher> flusher_;
  syncDigests digests_;
  std::unique_ptr<syncRemover> remover_;
};

}  // namespace qv
