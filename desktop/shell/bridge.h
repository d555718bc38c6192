#pragma once
// The store-service bridge: one long-lived Python child in the service runtime that runs the
// program's store_service.py and answers one JSON request per line. Calls are serialised and
// bounded in time; any failure that may leave the child out of step ends it, and the next
// call starts a fresh one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv {

// The longest any call waits for its answer, whatever its caller's context allows.
inline constexpr std::chrono::seconds bridgeAnswerLimit{45};
// The longest answer line read; a longer one ends the child (the reader cannot stay in step).
inline constexpr size_t bridgeAnswerBytesLimit = 8 << 20;

// The bridge script's path below the data folder and its embedded source.
inline constexpr const char* bridgeScriptResource = "resources/scripts/store_service.py";
// Writes the script to <data>/runtime/store_service.py (mode 0600), replacing an old copy.
Result<std::string> writeBridgeScript(const std::string& dataDir);

struct bridgeRequest {
  std::int64_t id = 0;
  std::string method;
  std::optional<json::Value> params;  // nothing is sent as null
  std::string encode() const;         // one line, without its line feed
};

struct bridgeResponse {
  std::optional<std::int64_t> id;
  bool ok = false;
  std::optional<json::Value> data;
  std::string error;
};

class pythonBridge {
 public:
  struct Options {
    std::chrono::milliseconds answerLimit = bridgeAnswerLimit;
    size_t maxAnswerBytes = bridgeAnswerBytesLimit;
  };
  pythonBridge(std::string pythonExe, std::string script, std::string logPath);
  pythonBridge(std::string pythonExe, std::string script, std::string logPath, Options options);
  ~pythonBridge();
  pythonBridge(const pythonBridge&) = delete;
  pythonBridge& operator=(const pythonBridge&) = delete;

  // Sends one request and waits for its answer. onData receives the answer's data when the
  // call succeeded and data is present and not null; its error is returned unchanged.
  Status call(const Ctx& ctx, const std::string& method, const std::optional<json::Value>& params,
              const std::function<Status(const json::Value& data)>& onData = {});
  // Ends the child, if any, and waits for the bridge's own threads.
  void close();

  // The pid of the running child, 0 when none (for tests and diagnostics).
  int childPid();
  std::int64_t lastRequestID();

 private:
  struct Child;
  Status startLocked();
  void closeLocked();

  const std::string pythonExe_;
  const std::string script_;
  const std::string logPath_;
  const Options options_;
  std::mutex mu_;
  std::shared_ptr<Child> child_;
  std::int64_t nextID_ = 0;
};

}  // namespace qv
