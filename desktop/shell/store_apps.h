#pragma once
// Store apps: the wheel cache under <data>/modules/ and the download of an app's wheel with
// progress events and its MD5 check.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/progress_throttle.h"
#include "common/app_info.h"

namespace qv {

inline constexpr const char* storeUserAgent = "QuorvixStudio/2.0";
inline constexpr std::chrono::minutes wheelDownloadLimit{30};
// No store wheel comes near this; a body past it is not one.
inline constexpr std::int64_t wheelSizeLimit = std::int64_t(2) << 30;

// <data>/modules/<safe id>/<safe md5>/<wheel file name>; the file name is the decoded last
// segment of filePath's path and must be a plain name ending in ".whl".
Result<std::string> wheelPath(const std::string& dataDir, const AppInfo& record);
// 32 lowercase hexadecimal digits.
Result<std::string> fileMD5(const std::string& path);

// One "download:progress" payload.
json::Value downloadProgressEvent(const std::string& id, std::int64_t downloaded, std::int64_t total);

class appDownloader {
 public:
  using ProgressSink = std::function<void(const json::Value& event)>;
  struct Options {
    std::chrono::milliseconds limit = wheelDownloadLimit;
    std::int64_t maxBytes = wheelSizeLimit;
    std::chrono::milliseconds progressInterval = kProgressInterval;
  };
  appDownloader(std::string dataDir, ProgressSink progress);
  appDownloader(std::string dataDir, ProgressSink progress, Options options);

  // The cached wheel when its MD5 matches, else a fresh download checked against fileMd5.
  // Downloads of one target path run one at a time.
  Result<std::string> downloadAppWithContext(const Ctx& ctx, const AppInfo& record);

 private:
  std::shared_ptr<std::mutex> lockFor(const std::string& path);

  const std::string dataDir_;
  const ProgressSink progress_;
  const Options options_;
  const HttpClient client_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace qv
