// The AI link's project tasks: the preparation of the paired project's runtime, optionally
// followed by its start, one at a time and bounded in time.
#include "ai/connection.h"
#include "ai/sync.h"
#include "base/crypto.h"
#include "workspace/ai_runtime.h"
#include "workspace/developer.h"

namespace qv {

// Takes no lock itself, so the caller must hold taskMu, as projectTaskStatus does. The error and
// result keys are left out while empty.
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

// Only the latest task is kept, so an earlier task's id gets the same refusal as a missing or
// non-string one.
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
    // The busy check and the new record share one lock, so two simultaneous starts cannot both
    // pass. The record exists before the thread that updates it.
    std::lock_guard lock(taskMu);
    if (task && task->state == "running") return fail(aiTaskBusy);
    auto random = crypto::randomHex(16);
    if (!random) return fail(random.error());
    id = *random;
    closeTools();
    ctx = Context::withTimeout(Context::background(), options_.projectTaskLimit);
    aiProjectTask next;
    next.taskId = id;
    next.state = "running";
    next.message = aiTaskStarting;
    next.progress = 0;
    next.cancel = [ctx] { ctx->cancel(); };
    task = std::move(next);
  }
  // self keeps the connection alive while the thread runs, and localName is copied because the
  // caller's string may be gone by then.
  if (!spawnThread([self = shared_from_this(), ctx, localName, run] { self->projectTaskThread(ctx, localName, run); })) {
    std::lock_guard lock(taskMu);
    // The record already says "running"; left that way, it would make every later start answer
    // aiTaskBusy.
    task->state = "failed";
    task->error = task->message = "无法启动工程任务线程";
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
    // The preparation can succeed just as the context ends; the entry must not be started then.
    if (auto ended = ctx->err()) outcome = fail(*ended);
    else outcome = dev->runPreparedEntry(localName, false, false);
  }
  auto ours = [&] {
    auto s = dev->status();
    return s.running && s.project == localName;
  };
  // A cancel can land while the entry is starting. ours() compares the project name, so a run of
  // another project is left alone.
  if (ctx->done() && run && ours()) (void)dev->stop();
  // Put back before the record ends: a task started the moment it has ended registers its
  // own context, which this restore must not undo.
  restore();
  {
    std::lock_guard lock(taskMu);
    // Tested before outcome, so a task whose context ended counts as cancelled even if its steps
    // succeeded or failed with an error of their own.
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
      task->result = nlohmann::ordered_json{{"completed", true}, {"running", run && ours()}};
    }
  }
  // Must follow the state decision: cancelling earlier would make ctx->done() true and record a
  // completed task as cancelled.
  ctx->cancel();
}

}  // namespace qv
