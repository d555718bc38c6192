// The AI project's runtime: its environment of the build file's version.
#include "ai_runtime.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ai_connection.h"
#include "ai_sync.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "developer.h"
#include "project_build.h"
#include "project_dependencies.h"
#include "python_child.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Passed to readJSONFile as the size bound of the binding file: 65536 bytes.
constexpr size_t bindingFileLimit = 64 * 1024;

// The environment the binding names, when both the binding and its environment can be read.
Result<pythonEnvironment> boundEnvironment(const developerService& dev, const fs::path& folder) {
  auto id = readBoundEnvironmentId((folder / aiBindingPath).string());
  if (!id) return fail(id.error());
  return dev.envs->environmentForID(*id);
}

}  // namespace

// Gives the id as the file holds it; whether such an environment exists is found out by
// boundEnvironment's lookup.
Result<std::string> readBoundEnvironmentId(const std::string& bindingFile) {
  std::string id;
  auto read = readJSONFile(bindingFile, [&](json::Reader& r) { r.field("environmentId", id); }, bindingFileLimit);
  if (!read) return fail(read.error());
  return id;
}

// Works in the order build file, environment, dependencies. An environment already bound with the
// wanted version is kept, so a repeated call goes straight to the dependency step. The context is
// checked between the long steps, and each failure returns at once.
Status prepareAIRuntime(developerService& dev, const Ctx& ctx, const std::string& project,
                        const pythonProgress& progress) {
  auto report = [&](const std::string& text, int percent) {
    // The callback may be empty. The blank detail makes projectTaskThread's callback show text
    // itself.
    if (progress) progress(text, percent, "");
  };
  auto folder = dev.projectPath(project);
  if (!folder) return fail(folder.error());
  const fs::path root(*folder);

  auto bytes = readFile(root / "build.qv", buildFileLimit);
  if (!bytes) return failWrap(aiRuntimeReadFailed, bytes.error());
  auto config = parseProjectBuild(*bytes);
  if (!config) return fail(config.error());
  // A version of blanks only trims to empty and takes the default. The match below is on exact
  // text, so a longer spelling of a supported version is refused.
  std::string version(trimSpace(config->Python.Version));
  if (version.empty()) version = aiRuntimeDefaultPython;
  if (std::find(supportedPythonVersions.begin(), supportedPythonVersions.end(), version) ==
      supportedPythonVersions.end())
    return fail(aiRuntimeBadVersion);
  if (auto st = ctx->check(); !st) return st;

  // Held until the function returns, so looking at the binding, replacing it and installing the
  // dependencies are one step to other holders of createMu.
  std::lock_guard create(dev.createMu);
  auto bound = boundEnvironment(dev, root);
  // A binding that cannot be read or resolved is handled like one of the wrong version: a new
  // environment is made and the binding overwritten. The order of the test matters, as bound has
  // no value to read after a failure.
  if (!bound || bound->PythonVersion != version) {
    report(aiRuntimeCreating + version + " 环境并安装 SDK", aiRuntimeCreatingPercent);
    if (!dev.runtimeEnvironmentFactory) return fail("Python 环境创建不可用");
    auto made = dev.runtimeEnvironmentFactory(ctx, version, progress);
    if (!made) return fail(made.error());
    // A cancel during creation returns here, with the old binding still in place.
    if (auto st = ctx->check(); !st) return st;
    json::Value binding = json::Value::object();
    binding["environmentId"] = made->ID;
    if (auto st = writeJSONFile(root / aiBindingPath, binding); !st) return st;
    std::error_code ec;
    // Reached only when the binding has changed, so ensureProjectDependencies does not meet a
    // snapshot left from the previous environment. A missing snapshot is no error: fs::remove then
    // returns false and leaves ec clear.
    fs::remove(root / dependencySnapshotPath, ec);
    if (ec) return fail(systemError("remove " + (root / dependencySnapshotPath).string(), ec.value()));
  }
  // Read again from the file, so a kept and a newly written binding take the same path, and a new
  // one is shown to resolve before its PythonPath is used.
  auto environment = boundEnvironment(dev, root);
  if (!environment) return fail(environment.error());

  dev.setLogOwner(project);
  auto restore = dev.setProjectRuntimeContext(project, ctx);
  // Runs restore on every return below, failures included. It holds a reference, so restore must
  // be declared first and thus outlive it; being declared after create, it also runs before
  // createMu is released.
  struct restoreOnExit {
    std::function<void()>& fn;
    ~restoreOnExit() { fn(); }
  } restoring{restore};

  report(aiRuntimeDependencies, aiRuntimeDependenciesPercent);
  if (auto st = dev.ensureProjectDependencies(project, *folder, environment->PythonPath); !st) return st;
  // Keeps a task cancelled during the dependency step from being reported as ready.
  if (auto st = ctx->check(); !st) return st;
  report(aiRuntimeReady, 100);
  return ok();
}

}  // namespace qv

// ---------------------------------------------------------------- project tasks of the AI link

namespace qv {

nlohmann::ordered_json aiProjectTask::toJSON() const {
  nlohmann::ordered_json j;
  j["taskId"] = taskId;
  j["state"] = state;
  j["message"] = message;
  j["progress"] = progress;
  if (!error.empty()) j["error"] = error;
  if (result) j["result"] = *result;
  return j;
}

bool aiConnection::projectTaskRunning() const {
  std::lock_guard lock(taskMu);
  return task && task->state == "running";
}

// The id must equal that of the one record kept; once a new task has replaced it, asking for the
// old id fails with aiTaskUnknown.
Result<nlohmann::ordered_json> aiConnection::projectTaskStatus(const json::Value& params) const {
  std::lock_guard lock(taskMu);
  auto id = params.find("taskId");
  if (!task || id == params.end() || !id->is_string() || id->get<std::string>() != task->taskId)
    return fail(aiTaskUnknown);
  return task->toJSON();
}

Result<json::Value> aiConnection::startProjectTask(const std::string& localName, bool run) {
  if (!dev) return fail("开发服务不可用");
  if (dev->status().running) return fail(aiTaskOtherRunning);
  if (syncEngine && syncEngine->sessionOpen()) return fail(aiTaskSyncOpen);
  std::string id;
  Ctx ctx;
  {
    std::lock_guard lock(taskMu);
    if (task && task->state == "running") return fail(aiTaskBusy);
    auto random = crypto::randomHex(16);
    if (!random) return fail(random.error());
    id = *random;
    // Comes after the busy check and the random id, so a refused start leaves the open tools
    // alone.
    closeTools();
    ctx = Context::withTimeout(Context::background(), options_.projectTaskLimit);
    aiProjectTask next;
    next.taskId = id;
    next.state = "running";
    next.message = aiTaskStarting;
    next.progress = 0;
    // Captures ctx by value, so the record can cancel the task long after this function has
    // returned.
    next.cancel = [ctx] { ctx->cancel(); };
    task = std::move(next);
  }
  if (!spawnThread([self = shared_from_this(), ctx, localName, run] { self->projectTaskThread(ctx, localName, run); })) {
    std::lock_guard lock(taskMu);
    task->state = "failed";
    task->error = task->message = "无法启动工程任务线程";
    // No thread will reach the cancel at the end of projectTaskThread, so the context is ended
    // here.
    ctx->cancel();
    return fail(task->error);
  }
  json::Value answer = json::Value::object();
  answer["state"] = "running";
  answer["taskId"] = id;
  return answer;
}

void aiConnection::projectTaskThread(const Ctx& ctx, const std::string& localName, bool run) {
  auto progress = [this, &localName](const std::string& text, int percent, const std::string& detail) {
    // The installer's own lines are the latest progress text of their step.
    const std::string& latest = detail.empty() ? text : detail;
    {
      std::lock_guard lock(taskMu);
      // The lock covers the record only and is released before the log line is sent.
      if (!task) return;
      task->message = latest;
      task->progress = percent;
    }
    sendProjectLog(localName, "[环境] " + latest);
  };
  auto restore = dev->setProjectRuntimeContext(localName, ctx);
  Status outcome = dev->ensureAIRuntime ? dev->ensureAIRuntime(ctx, localName, progress)
                                        : Status(fail("AI 工程运行环境准备不可用"));
  if (outcome && run) {
    if (auto ended = ctx->err()) outcome = fail(*ended);
    else outcome = dev->runPreparedEntry(localName, false, false);
  }
  // Asks for the status afresh at each call, since the project may stop or change between the
  // cancel check and the final result.
  auto ours = [&] {
    auto s = dev->status();
    return s.running && s.project == localName;
  };
  if (ctx->done() && run && ours()) (void)dev->stop();
  // Put back before the record ends: a task started the moment it has ended registers its
  // own context, which this restore must not undo.
  restore();
  {
    std::lock_guard lock(taskMu);
    // Example: the entry starts, then the time limit passes before this line. outcome is a
    // success, yet the state becomes "cancelled", matching the stop above.
    if (ctx->done()) {
      task->state = "cancelled";
      task->error = task->message = aiTaskCancelled;
    } else if (!outcome) {
      task->state = "failed";
      task->error = task->message = outcome.error().message();
      sendProjectLog(localName, "[启动失败] " + task->error);
    } else {
      task->state = "completed";
      task->progress = 100;
      task->message = aiRuntimeReady;
      // A task that only prepares gives running as false without asking for the status; with run
      // set, an entry that has already ended also gives false.
      task->result = nlohmann::ordered_json{{"completed", true}, {"running", run && ours()}};
    }
  }
  ctx->cancel();
}

}  // namespace qv
