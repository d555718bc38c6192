#pragma once
// The SDK's colour and inspector tools, driven by the AI service: each session is a
// long-lived interpreter of the paired project's environment running the adapter script,
// one JSON object a line each way. Sessions run as jobs, so ending one ends all it started.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "common/bounded_tail.h"
#include "common/python_job.h"

namespace qv {

inline constexpr std::chrono::seconds aiToolIdleLimit{900};
inline constexpr std::chrono::seconds aiToolCallLimit{60};
inline constexpr std::size_t aiToolMaxSessions = 4;
// Replies carry images as base64: the longest line read.
inline constexpr std::size_t aiToolReplyLineLimit = 25165824;
inline constexpr std::size_t aiToolErrorTailLimit = 16384;
inline constexpr const char* aiToolAdapterResource = "resources/scripts/ai_tools.py";

inline constexpr const char* aiToolTaskRunning = "工程环境正在准备，请稍后重试";
inline constexpr const char* aiToolSyncOpen = "工程正在同步，请稍后重新打开工具";
inline constexpr const char* aiToolBadSession = "图色会话编号无效";
inline constexpr const char* aiToolBadKind = "工具类型无效";
inline constexpr const char* aiToolOtherProject = "图色会话工程不匹配";
inline constexpr const char* aiToolTooMany = "最多同时打开四个图色或控件工具，请关闭已有工具";
inline constexpr const char* aiToolNoEnvironment = "请先准备当前工程的 Python 环境";
inline constexpr const char* aiToolStartFailed = "启动图色进程失败";
inline constexpr const char* aiToolClosed = "图色会话已关闭，请重新打开工具";
inline constexpr const char* aiToolTimedOut = "Windows 图色操作超时，会话已终止，请重新打开工具";
inline constexpr const char* aiToolExited = "Windows 图色进程已退出，请检查当前工程安装的 SDK 是否支持 ToolApi";

struct aiToolOptions {
  std::chrono::milliseconds idleLimit = aiToolIdleLimit;
  std::chrono::milliseconds callLimit = aiToolCallLimit;
};

// Nanoseconds since 1970, the unit of lastUsed.
std::int64_t aiToolNow();

// One tool session.
class aiToolWorker : public std::enable_shared_from_this<aiToolWorker> {
 public:
  std::mutex mu;  // held through one call
  PythonJob cmd;
  std::unique_ptr<LineReader> output;
  std::string directory;  // the session's temporary folder
  std::string root;       // the project folder
  std::string project;    // the local project name
  BoundedTailWriter stderrTail{aiToolErrorTailLimit};
  std::atomic<std::int64_t> lastUsed{0};
  std::atomic<bool> closed{false};

  // Sends params as one line and gives the reply's result; a time-out or a read failure
  // closes the session.
  Result<json::Value> call(const json::Value& params, std::chrono::milliseconds limit);
  // The error-output tail, machine folders masked.
  std::string diagnostic() const;
  // Marks the session closed and ends its process tree.
  void close();

  // Called by the thread that drains standard error once the stream has ended.
  void stderrEnded();

 private:
  // Waits (bounded) until standard error is read to its end, so a failure's tail is whole.
  void awaitStderr(std::chrono::milliseconds bound) const;

  mutable std::mutex stderrMu_;
  mutable std::condition_variable stderrDone_;
  bool stderrEnded_ = false;
};

// The error output of a session with its temporary folder, its project folder and every
// other absolute path (drive, UNC and POSIX forms, quoted or not) masked.
std::string maskToolDiagnostic(const std::string& tail, const std::string& temporary, const std::string& project);

}  // namespace qv
