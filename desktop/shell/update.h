#pragma once
// The studio's own update: the store's update record through the bridge, the installer
// downloaded over HTTPS and verified, then started with administrator rights while the
// studio quits so that it can be replaced.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace qv {

class pythonBridge;

inline constexpr std::chrono::seconds updateCheckLimit{20};
inline constexpr std::chrono::minutes updateInstallLimit{30};
inline constexpr std::int64_t updateSizeLimit = std::int64_t(1) << 30;
inline constexpr std::chrono::milliseconds updateQuitDelay{500};
inline constexpr std::size_t updateBlockSize = 64 * 1024;
inline constexpr const char* updateUserAgent = "QuorvixStudio/2.0.33";

// The data of the bridge's "update_exe" answer.
struct updateRecord {
  std::string name;
  std::int64_t v = 0;
  std::int64_t update = 0;
  std::string file;
  std::string file_64;
  std::string desc;
  std::string sha256;
};

// What CheckUpdate tells the page.
struct updateInfo {
  std::string version;
  std::int64_t versionCode = 0;
  std::string description;
  bool forced = false;
  bool available = false;
  nlohmann::ordered_json toJSON() const;
};

// Reads a record: unknown keys ignored, letter case of keys ignored, null leaves a field as it
// was; a value of the wrong type is the reader's error.
Result<updateRecord> readUpdateRecord(const json::Value& data);

// The record judged against the program's own version code (parsed at every call).
Result<updateInfo> updateStatus(const std::string& ownCode, const std::optional<updateRecord>& record);

// "update_exe" through the bridge under ctx, then updateStatus.
Result<std::pair<updateInfo, updateRecord>> fetchUpdate(pythonBridge& bridge, const Ctx& ctx);

// The installer's address: file_64 when not blank, else file; it must be https with a host
// and name an installer this platform can run.
Result<std::string> updateDownloadURL(const updateRecord& record);

// <dataDir>/updates/<the platform's installer name for version code v>.
std::filesystem::path updateInstallerPath(const std::string& dataDir, std::int64_t v);

using updateProgress = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// Downloads address to target through a temporary file beside it, checked on the way
// (every hop https, status 200, at most 1 GiB, complete, the SHA-256, an executable this
// platform runs) and renamed over the target only when all of that holds. sizeLimit is
// there for tests.
Status downloadUpdate(const Ctx& ctx, const HttpClient& client, const std::string& address,
                      const std::filesystem::path& target, const std::string& sha256,
                      const updateProgress& progress, std::int64_t sizeLimit = updateSizeLimit);

// What an installation needs from its caller.
struct updateInstall {
  pythonBridge* bridge = nullptr;
  std::string dataDir;
  HttpOptions http{};  // the user agent and the 30-minute limit are set by default
  std::chrono::milliseconds limit = updateInstallLimit;
  std::chrono::milliseconds quitDelay = updateQuitDelay;
  // Both absent before the window has started: no progress, no quit.
  updateProgress progress;
  std::function<void()> quit;
};

updateInstall defaultUpdateInstall();

// Check, download, verify, start the installer and schedule the quit. One at a time in the
// process: a second call while one runs fails at once.
Status installUpdate(const updateInstall& with);

// The program's end: cancels the installations that run and removes the temporary files
// of their downloads (the downloading threads are never unwound).
void endUpdateDownloads();

// At start: removes the temporary download files in <dataDir>/updates that no running
// download holds, left by a studio that was killed.
void removeLeftUpdateParts(const std::string& dataDir);

}  // namespace qv
