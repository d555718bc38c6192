// The StartApp road: a current runtime starts at once, anything else is deployed first.
#include "base/files.h"
#include "platform/platform.h"
#include "runtimes/manager.h"

namespace qv {

// The interpreter is checked before a deployment is begun, so a missing one fails with no task to
// finish.
Result<AppStatus> startStoreApp(runtimeManager& runtime, const AppInfo& record, const storeAppStart& with) {
  if (with.runtimeDir.empty() || !fileExists(platform::pythonExecutable(with.runtimeDir)))
    return fail("Python 运行时不可用");
  auto startNow = [&](const AppInfo& r) -> Result<AppStatus> {
    const std::string id = r.idText();
    auto pid = runtime.start(id);
    if (!pid) return fail(pid.error());
    // History is written only after a successful start, and a failure to write it is ignored
    // because the app has already started.
    if (with.addHistory) (void)with.addHistory(id, r.name);
    return runtime.status(id);
  };

  const std::string id = record.idText();
  if (runtime.deploymentCurrent(id, record.fileMd5, record.pythonVersion, record.requiresPython))
    return startNow(record);

  auto task = runtime.beginDeployment(id);
  if (!task) return fail(task.error());
  // Declared after id and task, which it holds by reference, so it is destroyed before them and
  // finishes the deployment on each later return, failures included.
  struct Finish {
    runtimeManager& runtime;
    const std::string& id;
    const std::shared_ptr<deploymentTask>& task;
    ~Finish() { runtime.finishDeployment(id, task); }
  } finish{runtime, id, *task};
  const Ctx& ctx = (*task)->context();

  if (!with.resolvePackage) return fail("应用包来源不可用");
  auto resolved = with.resolvePackage(ctx, record);
  if (!resolved) return fail(resolved.error());
  const auto& [wheel, inForce] = *resolved;
  if (auto st = runtime.deployWithContext(ctx, *task, inForce.idText(), wheel, inForce.fileMd5,
                                          inForce.pythonVersion, inForce.requiresPython);
      !st)
    return fail(st.error());
  if (ctx->done()) return fail("部署已取消", ErrorKind::cancelled);
  // Starts the record the resolver returned, which can differ from the one passed in; the
  // deployment is finished only after this start.
  return startNow(inForce);
}

}  // namespace qv
