#pragma once
// The link to the remote AI assistant service: one secure WebSocket at a time, paired once
// with a six-digit code and resumed with the stored token after every loss and at every
// start; the service's requests are checked and routed here, and the paired project's log
// lines and exit code go back as device events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/protocol.h"
#include "ai/sync.h"
#include "ai/tools.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/websocket_client.h"

namespace qv {

class developerService;

inline constexpr std::chrono::seconds aiRetryDelay{5};
// How long closing the link (quitting, unpairing) waits for the service to answer its close
// frame before it drops the connection: a quit never hangs on a silent peer.
inline constexpr std::chrono::seconds aiCloseLimit{2};
// Requests that run on threads of their own, at most this many at once.
inline constexpr size_t aiMaxThreadedRequests = 64;

inline constexpr const char* aiStatusDisconnected = "未连接";
inline constexpr const char* aiStatusConnecting = "正在连接";
inline constexpr const char* aiStatusVerifying = "正在验证连接";
inline constexpr const char* aiStatusConnected = "已连接";
inline constexpr const char* aiStatusDialFailed = "连接失败：";
inline constexpr const char* aiStatusLost = "连接已断开，正在重试";
inline constexpr const char* aiStatusRejected = "配对失败";
inline constexpr const char* aiCodeInvalid = "请输入六位数字连接码";
inline constexpr const char* aiHostMissing = "未配置 AI 服务地址";
inline constexpr const char* aiSessionStale = "设备连接会话已失效";
inline constexpr const char* aiProjectMismatch = "设备工程授权不匹配，请重新配对";
inline constexpr const char* aiUnknownMethod = "不支持的设备指令：";
inline constexpr const char* aiTooManyRequests = "设备请求过多，请稍后重试";

// The content of ai_connection.json, keys in this order.
struct aiSavedState {
  std::string deviceId;
  std::string resumeToken;
  std::string project;
  std::string projectId;
  bool operator==(const aiSavedState&) const = default;
};

struct AIStatus {
  bool connected = false;
  std::string status;
  std::string project;
  nlohmann::ordered_json toJSON() const;
  bool operator==(const AIStatus&) const = default;
};

inline constexpr std::chrono::hours aiProjectTaskLimit{1};
inline constexpr const char* aiTaskOtherRunning = "已有工程正在运行，请先停止再准备环境";
inline constexpr const char* aiTaskSyncOpen = "工程正在同步，请等待同步完成";
inline constexpr const char* aiTaskBusy = "工程已有准备或运行任务，请等待完成或停止";
inline constexpr const char* aiTaskUnknown = "运行任务不存在或已失效";
inline constexpr const char* aiTaskStarting = "正在准备工程环境";
inline constexpr const char* aiTaskCancelled = "工程准备已取消或超时";
inline constexpr const char* aiSyncTaskRunning = "工程正在准备或启动，请先停止任务";

// The project task: the preparation of the paired project's runtime, optionally followed by
// its start.
struct aiProjectTask {
  std::string taskId;
  std::string state;  // "running", "completed", "failed" or "cancelled"
  std::string message;
  int progress = 0;
  std::string error;
  std::optional<nlohmann::ordered_json> result;
  std::function<void()> cancel;  // of the task's context; not serialised
  nlohmann::ordered_json toJSON() const;
};

class aiSyncEngine;
struct aiPythonCall;
class JobServer;

// "wss://<host>/api/device" for ai_service_host, "host" or "host:port"; empty when the
// value is unset or not of that form.
std::string aiDeviceEndpoint(const std::string& serviceHost);

struct aiConnectionOptions {
  // The service's endpoint (aiDeviceEndpoint); empty: not configured.
  std::string endpoint;
  std::chrono::milliseconds retryDelay = aiRetryDelay;
  std::chrono::milliseconds closeLimit = aiCloseLimit;
  ws::ClientOptions client;
  size_t maxThreadedRequests = aiMaxThreadedRequests;
  // How long a project task may run before it is cancelled.
  std::chrono::milliseconds projectTaskLimit = aiProjectTaskLimit;
  aiSyncOptions sync;
  // The program holding the job helper mode for Python calls and tool sessions; empty: this
  // program.
  std::string jobHelper;
  aiToolOptions tools;
  // The machine's name for the hello; none: gethostname.
  std::function<std::optional<std::string>()> hostName;
};

class aiConnection : public std::enable_shared_from_this<aiConnection> {
 public:
  // ------------------------------------------------------------ fields
  mutable std::mutex mu;  // stored, conn, sequence, state
  std::mutex writeMu;     // innermost: one message on the socket at a time
  std::string path;
  std::shared_ptr<developerService> dev;
  aiSavedState stored;
  std::shared_ptr<ws::Client> conn;
  std::uint64_t sequence = 0;
  AIStatus state;
  std::mutex operationMu;
  mutable std::mutex taskMu;
  std::mutex workersMu;
  std::mutex pythonMu;
  std::optional<aiProjectTask> task;  // the latest, under taskMu
  std::shared_ptr<aiPythonCall> pythonCall;  // the running one-shot call, under pythonMu
  std::shared_ptr<JobServer> pythonServer;  // forks each call's helper, under pythonMu
  bool pythonServerStarting = false;        // under pythonMu
  unsigned pythonServerEpoch = 0;           // under pythonMu; a drop makes servers starting stale
  std::map<std::string, std::shared_ptr<aiToolWorker>> workers;  // tool sessions by id, under workersMu
  // Made with the link (after a crash it puts an interrupted swap right); absent without dev.
  std::shared_ptr<aiSyncEngine> syncEngine;
  // Set once by the App before the first connection.
  std::function<void(const AIStatus&)> onStatus;

  // ------------------------------------------------------------ the link
  AIStatus status() const;
  void notifyStatus();
  // Writes stored; the caller holds mu or is the constructor.
  Status persist();
  // Pairs with a six-digit code.
  Status connect(const std::string& code);
  void startConnection(const std::string& code, const std::string& resumeToken);
  // Unpairs, keeping the device id.
  void disconnect();
  // Ends the link at program exit, keeping the pairing.
  void close();
  void runConnection(std::uint64_t generation, const std::string& code, const std::string& resumeToken);
  void retry(std::uint64_t generation, const std::string& code, const std::string& resumeToken);
  void setError(std::uint64_t generation, const std::string& text);
  Status writeJSON(const std::shared_ptr<ws::Client>& socket, const json::Value& value,
                   std::span<const std::string_view> keepOrder = {});
  // A message's text, queued without waiting for it to go out (events of a running project).
  Status queueText(const std::shared_ptr<ws::Client>& socket, std::string text);

  // ------------------------------------------------------------ protocol and dispatcher
  // "ai_" and the first 16 bytes of SHA-256(endpoint, 0, projectId) as hex; mu held.
  std::string localProjectLocked() const;
  Result<json::Value> handleRPCForSequence(std::uint64_t generation, const std::string& method,
                                           const std::optional<json::Value>& params);
  // Each line one "project.log" event; the lines of one call leave together.
  void sendProjectLog(const std::string& project, std::span<const std::string> lines);
  void sendProjectLog(const std::string& project, const std::string& line) { sendProjectLog(project, std::span(&line, 1)); }
  void sendProjectExit(const std::string& project, int exitCode);
  void cancelProjectTask();
  void closeSyncSession();

  // ------------------------------------------------------------ project tasks
  bool projectTaskRunning() const;
  Result<nlohmann::ordered_json> projectTaskStatus(const json::Value& params) const;
  // Starts the preparation (and with run the start) of the local project on a thread.
  Result<json::Value> startProjectTask(const std::string& localName, bool run);

  // ------------------------------------------------------------ one-shot Python calls
  bool pythonBusy();
  // Cancels the running call's context; its job then ends the whole tree.
  void cancelPython();
  // Ends the job server kept for the calls.
  void dropPythonServer();
  // The checks and the start, under operationMu; refusals are errors.
  Result<std::shared_ptr<aiPythonCall>> startPythonCall(const std::string& localName, const std::string& method,
                                                       const json::Value& params);
  // Waits for the call's end and answers its reply record, after operationMu was released.
  json::Value waitPythonCall(const std::shared_ptr<aiPythonCall>& call);
  // ------------------------------------------------------------ tool sessions
  // Prunes closed and idle sessions, then finds the session of params.sessionId or starts it;
  // called under operationMu.
  Result<std::shared_ptr<aiToolWorker>> toolWorker(const std::string& project, const json::Value& params);
  json::Value closeToolSession(const json::Value& params);
  void closeTools();
  size_t toolSessionCount();

  // ------------------------------------------------------------ for the App and tests
  aiSavedState saved() const;
  const aiConnectionOptions& options() const { return options_; }
  bool configured() const { return !options_.endpoint.empty(); }
  // Waits until no thread of the link runs (after close or disconnect); false when bound passed.
  bool waitThreads(std::chrono::milliseconds bound) const;

  struct Private {};
  aiConnection(Private, aiConnectionOptions options) : options_(std::move(options)) {}

 private:
  friend std::shared_ptr<aiConnection> newAIConnection(const std::string&, std::shared_ptr<developerService>,
                                                       aiConnectionOptions);
  // Bumps the generation and ends the current attempt; mu held. The socket taken out is
  // returned for closing after mu is released.
  std::shared_ptr<ws::Client> nextGenerationLocked();
  json::Value hello(const std::string& code, const std::string& resumeToken) const;
  json::Value statusObject(const std::string& localName);
  // Ends the paired project's task and run; another project's run is left alone.
  Result<json::Value> stopProject(const std::string& localName);
  void answer(const std::shared_ptr<ws::Client>& socket, std::uint64_t generation, const aiDeviceMessage& request);
  static json::Value response(const std::string& id, const Result<json::Value>& result);
  // disconnect (unpair) and close (keep the pairing).
  void end(bool unpair);
  template <class F>
  bool spawn(F&& body);
  bool spawnThread(std::function<void()> body);
  void projectTaskThread(const Ctx& ctx, const std::string& localName, bool run);

  aiConnectionOptions options_;
  // Cancels the dial of the current attempt; replaced with every generation.
  Ctx attempt_;
  std::condition_variable generationChanged_;  // with mu
  // localProjectLocked's last answer and the project id it was made for (under mu): every log
  // line asks for it.
  mutable std::string localNameId_;
  mutable std::string localName_;
  std::atomic<size_t> threadedRequests_{0};
  mutable std::mutex threadsMu_;
  mutable std::condition_variable threadsDone_;
  size_t threads_ = 0;
};

// The link over the state file, bound to the developer service (whose exit hook it sets).
std::shared_ptr<aiConnection> newAIConnection(const std::string& statePath, std::shared_ptr<developerService> dev,
                                              aiConnectionOptions options = {});

// True for exactly six ASCII digits.
bool validPairingCode(const std::string& code);

}  // namespace qv
