#pragma once
// One-shot Python calls of the AI link: one desktop operation or snippet in the paired
// project's own interpreter, run by the call script in a fresh process whose whole tree lives
// in a job, so that a cancel, the time limit or the studio's end removes all of it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "common/bounded_tail.h"
#include "common/python_job.h"

namespace qv {

inline constexpr const char* aiPythonTaskRunning = "工程正在准备，请使用 get_project_task 查询进度";
inline constexpr const char* aiPythonSyncOpen = "工程正在同步，请等待完成";
inline constexpr const char* aiPythonUnsupported = "不支持的 Windows Python 操作";
inline constexpr const char* aiPythonArguments = "Python arguments 必须为对象";
inline constexpr const char* aiPythonBadCode = "Python 验证代码无效或过长";
inline constexpr const char* aiPythonBadTimeout = "Python 超时须为 100 到 30000 毫秒";
inline constexpr const char* aiPythonNoEnvironment = "当前工程尚无独立环境，请先 prepare_project 并等待任务完成";
inline constexpr const char* aiPythonVersionChanged = "工程 Python 版本已变更，请先 prepare_project 并等待任务完成";
inline constexpr const char* aiPythonDependencies = "build.qv 依赖尚未确认，请先 prepare_project 并等待任务完成";
inline constexpr const char* aiPythonBusyText = "当前工程已有 Python 验证任务，请等待完成或停止";
inline constexpr const char* aiPythonCancelled = "Windows Python 执行已取消或超时，执行进程及其子进程已终止";
inline constexpr const char* aiPythonNoResult = "Python 未返回结果或结果过大";
inline constexpr const char* aiPythonBadResult = "Python 返回数据无法解析";
// The dispatcher's refusal of tasks and sync while a call runs.
inline constexpr const char* aiPythonRunning = "Python 验证正在执行，请先停止或等待完成";

inline constexpr const char* aiPythonScriptResource = "resources/scripts/python_call.py";
inline constexpr const char* aiPythonDesktopResource = "resources/scripts/python_call_desktop.py";
inline constexpr std::size_t aiPythonCodeLimit = 262144;
inline constexpr std::size_t aiPythonTailLimit = 131072;
inline constexpr std::size_t aiPythonResultLimit = 12 * 1024 * 1024;
inline constexpr std::chrono::milliseconds aiPythonMinTimeout{100};
inline constexpr std::chrono::milliseconds aiPythonMaxTimeout{30000};
// How long the output is drained once the process has ended.
inline constexpr std::chrono::seconds aiPythonDrainLimit{2};

// The text a call gives the interpreter with -c: the call script, with the desktop operations'
// source before it as the string DESKTOP_OPERATIONS. Empty when a resource is missing.
const std::string& aiPythonCallScript();

// The operations a call may ask for.
const std::set<std::string>& pythonCallOperations();

// The limit a request asks for: 30 s when timeoutMs is absent or not a number, else the
// whole milliseconds of it, which must lie in 100 to 30000.
Result<std::chrono::milliseconds> pythonCallTimeout(const json::Value& params);

// Everything a call needs to start; the checks before it are the link's.
struct pythonCallLaunch {
  std::string python;
  std::string projectFolder;
  std::string projectName;
  std::string operation;
  json::Value arguments;
  std::chrono::milliseconds timeout = aiPythonMaxTimeout;
  EnvList environ;  // the program's environment; cleaned here
  std::string script;
  std::string jobHelper;  // empty: this program
};

// The running call.
struct aiPythonCall {
  aiPythonCall() = default;
  ~aiPythonCall();
  aiPythonCall(const aiPythonCall&) = delete;
  aiPythonCall& operator=(const aiPythonCall&) = delete;

  PythonJob job;
  Clock::time_point startedAt;
  Ctx ctx;  // with the time limit; cancelling it ends the tree
  std::string directory;
  BoundedTailWriter stdoutTail{aiPythonTailLimit};
  BoundedTailWriter stderrTail{aiPythonTailLimit};

  // Reads both output streams into the tails until they end or stop is raised.
  std::thread drain;
  int stopDrain = -1;  // eventfd
  std::mutex drainMu;
  std::condition_variable drained;
  bool drainDone = false;

  // Waits for the process and builds the reply; cleans up. Never an error.
  json::Value finish();
  // Cancels the context, waits for the tree and the drain, removes the folder.
  void cleanUp();

 private:
  bool cleaned_ = false;
};

// Starts the call: folder, job, request line. Failures are request errors. The job's helper
// is forked by server when one is given and still answers; else a helper of its own starts.
Result<std::shared_ptr<aiPythonCall>> launchPythonCall(const pythonCallLaunch& launch, JobServer* server = nullptr);

}  // namespace qv
