// The link's side of its one-shot Python calls and tool sessions: the checks before a start
// and the tables of what runs. The calls and sessions themselves know nothing of the link.
#include <stdlib.h>

#include <filesystem>

#include <re2/re2.h>

#include "ai/connection.h"
#include "ai/python.h"
#include "ai/sync.h"
#include "ai/tools.h"
#include "base/resources.h"
#include "platform/platform.h"
#include "runtimes/python_tools.h"
#include "workspace/ai_runtime.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

using Value = json::Value;

// ---------------------------------------------------------------- Python calls

bool aiConnection::pythonBusy() {
  std::lock_guard lock(pythonMu);
  return pythonCall != nullptr;
}

// Only signals the call's context. pythonCall stays set until waitPythonCall sees the end, so
// pythonBusy still answers true for a while after a cancel.
void aiConnection::cancelPython() {
  std::lock_guard lock(pythonMu);
  if (pythonCall && pythonCall->ctx) pythonCall->ctx->cancel();
}

void aiConnection::dropPythonServer() {
  // Declared outside the locked block: if this is the last reference, the server is destroyed
  // after pythonMu has been released.
  std::shared_ptr<JobServer> server;
  {
    std::lock_guard lock(pythonMu);
    server = std::move(pythonServer);
    pythonServer = nullptr;
    // A server start already under way carries the epoch it began with. Begun at 3 and finished
    // after this makes it 4, it no longer matches and its server is not stored.
    ++pythonServerEpoch;
  }
}

Result<std::shared_ptr<aiPythonCall>> aiConnection::startPythonCall(const std::string& localName,
                                                                   const std::string& method, const Value& params) {
  // A project task and an open sync session each exclude Python calls, so both are checked before
  // the parameters are even read.
  if (projectTaskRunning()) return fail(aiPythonTaskRunning);
  if (syncEngine && syncEngine->sessionOpen()) return fail(aiPythonSyncOpen);

  std::string operation;
  // python.eval fixes the operation whatever params says. For another method a missing or
  // non-string operation stays empty and goes through the same table lookup as a named one.
  if (method == "python.eval") {
    operation = "eval_python";
  } else if (auto op = params.find("operation"); op != params.end() && op->is_string()) {
    operation = op->get<std::string>();
  }
  if (!pythonCallOperations().contains(operation)) return fail(aiPythonUnsupported);
  auto arguments = params.find("arguments");
  if (arguments == params.end() || !arguments->is_object()) return fail(aiPythonArguments);
  // Tests the operation, not the method, so eval_python named through params.operation meets the
  // same limits: code must be a non-empty string of at most aiPythonCodeLimit bytes.
  if (operation == "eval_python") {
    auto code = arguments->find("code");
    if (code == arguments->end() || !code->is_string() || code->get_ref<const std::string&>().empty() ||
        code->get_ref<const std::string&>().size() > aiPythonCodeLimit)
      return fail(aiPythonBadCode);
  }
  auto timeout = pythonCallTimeout(params);
  if (!timeout) return fail(timeout.error());

  if (!dev) return fail("开发服务不可用");
  auto folder = dev->projectPath(localName);
  if (!folder) return fail(folder.error());
  auto python = dev->aiPythonForProject(localName);
  if (!python) return fail(python.error());

  // Held from the busy check until pythonCall is stored, so two starts cannot both find the slot
  // free. It also keeps dropPythonServer from taking away the server whose bare pointer
  // launchPythonCall receives.
  std::lock_guard lock(pythonMu);
  if (pythonCall) return fail(aiPythonBusyText);
  const std::string& script = aiPythonCallScript();
  if (script.empty()) return fail("Python 调用脚本缺失");
  pythonCallLaunch launch;
  launch.python = *python;
  launch.projectFolder = *folder;
  launch.projectName = localName;
  launch.operation = operation;
  launch.arguments = *arguments;
  launch.timeout = *timeout;
  launch.environ = dev->programEnviron();
  launch.script = script;
  launch.jobHelper = options_.jobHelper;
  auto call = launchPythonCall(launch, pythonServer.get());
  if (!call) return fail(call.error());
  pythonCall = *call;
  return *call;
}

Value aiConnection::waitPythonCall(const std::shared_ptr<aiPythonCall>& call) {
  // Waits without pythonMu; otherwise cancelPython could not get in to end the very call being
  // waited for.
  Value reply = call->finish();
  std::lock_guard lock(pythonMu);
  // Clears the slot only if it still holds this call, never a later one.
  if (pythonCall == call) pythonCall = nullptr;
  // The server starts once the first call has ended: started beside a running call it slowed
  // that call by more than it saves. A server that went away is replaced the same way.
  if ((!pythonServer || !pythonServer->valid()) && !pythonServerStarting) {
    // The flag takes spawnThread's answer, so a thread that could not start leaves it false and
    // the next finished call tries again. pythonMu is held across the assignment; the thread needs
    // that lock to reset the flag and so cannot do it too early.
    pythonServerStarting = spawnThread([self = shared_from_this(), epoch = pythonServerEpoch] {
      bool connected;
      {
        // mu is released again before the server starts and before pythonMu is taken, so the two
        // locks are never nested here and the start blocks neither.
        std::lock_guard lock(self->mu);
        connected = self->state.connected;  // a link that ended keeps no server
      }
      auto server = connected ? JobServer::start(self->options_.jobHelper) : Result<JobServer>(fail(""));
      std::lock_guard lock(self->pythonMu);
      self->pythonServerStarting = false;
      if (server && epoch == self->pythonServerEpoch) self->pythonServer = std::make_shared<JobServer>(std::move(*server));
    });
  }
  return reply;
}

// ---------------------------------------------------------------- tool sessions

Result<std::shared_ptr<aiToolWorker>> aiConnection::toolWorker(const std::string& project, const Value& params) {
  if (projectTaskRunning()) return fail(aiToolTaskRunning);
  if (syncEngine && syncEngine->sessionOpen()) return fail(aiToolSyncOpen);
  static const RE2 sessionPattern("^[a-f0-9]{32}$");
  std::string sessionId, tool;
  if (auto it = params.find("sessionId"); it != params.end() && it->is_string()) sessionId = it->get<std::string>();
  // A missing or non-string sessionId is still empty here and fails the pattern, which wants
  // exactly 32 lowercase hex digits.
  if (!RE2::FullMatch(sessionId, sessionPattern)) return fail(aiToolBadSession);
  if (auto it = params.find("tool"); it != params.end() && it->is_string()) tool = it->get<std::string>();
  if (tool != "colors" && tool != "inspector") return fail(aiToolBadKind);

  // Held to the end of the function, so a session is looked up, counted and inserted in one step
  // and two requests with the same id cannot both start one.
  std::lock_guard lock(workersMu);
  const std::int64_t idle = std::chrono::duration_cast<std::chrono::nanoseconds>(options_.tools.idleLimit).count();
  const std::int64_t now = aiToolNow();
  // Pruning comes before the count against aiToolMaxSessions, so dead sessions take no place. A
  // session idle for exactly the limit stays; one nanosecond more ends it. Erasing drops only the
  // table's reference, as the reaper thread holds its own.
  std::erase_if(workers, [&](auto& entry) {
    auto& w = *entry.second;
    if (!w.closed && now - w.lastUsed <= idle) return false;
    w.close();
    return true;
  });
  // Looked up before the limit is tested: a full table still serves the sessions it has. An id
  // belongs to the project that opened it, and another project is refused.
  if (auto it = workers.find(sessionId); it != workers.end()) {
    if (it->second->project != project) return fail(aiToolOtherProject);
    return it->second;
  }
  if (workers.size() >= aiToolMaxSessions) return fail(aiToolTooMany);

  if (!dev) return fail(aiToolNoEnvironment);
  auto folder = dev->projectPath(project);
  if (!folder) return fail(folder.error());
  auto binding = dev->filePath(project, aiBindingPath);
  if (!binding) return fail(aiToolNoEnvironment);
  auto environmentId = readBoundEnvironmentId(*binding);
  if (!environmentId) return fail(aiToolNoEnvironment);
  auto env = dev->envs->environmentForID(*environmentId);
  if (!env) return fail(env.error());

  auto script = resources::find(aiToolAdapterResource);
  if (!script) return fail(std::string(aiToolStartFailed) + ": the adapter script is missing");
  std::string temp = (fs::path(platform::tempDir()) / "quorvix-ai-tools-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so temp names the real folder from here on. removeTemp
  // must therefore be made after it, to copy the final path.
  if (!::mkdtemp(temp.data())) return fail(systemError("mkdtemp " + temp));
  std::string serviceProject;
  {
    // stored is guarded by mu; the name is copied in a short scope so that mu is not held while
    // the process starts.
    std::lock_guard state(mu);
    serviceProject = stored.project;
  }
  auto removeTemp = [temp] {
    std::error_code ec;
    fs::remove_all(temp, ec);
  };

  JobOptions o;
  o.program = env->PythonPath;
  // -u keeps Python from buffering its output, so a reply reaches the pipe at once. With -c the
  // script text is the program and the four values after it are sys.argv[1] to sys.argv[4]; the
  // adapter depends on their order.
  o.args = {"-u", "-c", std::string(*script), *folder, temp, tool, serviceProject};
  EnvList childEnv = projectChildEnv(dev->programEnviron(), "", *folder, project);
  // The two additions make the pipes UTF-8 whatever the locale and keep Python from writing .pyc
  // files for the modules it imports.
  childEnv.push_back("PYTHONIOENCODING=utf-8");
  childEnv.push_back("PYTHONDONTWRITEBYTECODE=1");
  o.env = std::move(childEnv);
  o.dir = *folder;
  o.stdIn = Redirect::pipe();
  o.stdOut = Redirect::pipe();
  o.stdErr = Redirect::pipe();
  o.helper = options_.jobHelper;
  auto job = PythonJob::start(o);
  if (!job) {
    removeTemp();
    return failWrap(aiToolStartFailed, job.error());
  }

  auto worker = std::make_shared<aiToolWorker>();
  worker->cmd = std::move(*job);
  // Made only after the job has moved into the worker, since the reader uses a descriptor
  // belonging to worker->cmd.
  worker->output = std::make_unique<LineReader>(worker->cmd.streams().stdoutFd(), aiToolReplyLineLimit);
  worker->directory = temp;
  worker->root = *folder;
  worker->project = project;
  worker->lastUsed = aiToolNow();
  workers[sessionId] = worker;

  // The reaper: error output into the tail until the tree is gone, then the folder goes.
  bool started = spawnThread([worker, removeTemp] {
    // Reading to the end comes before the wait: a child blocked on a full error pipe would never
    // exit. The captured pointer keeps the worker alive even after its table entry is gone.
    drainIntoTails({{worker->cmd.streams().stderrFd(), worker->stderrTail}});
    worker->stderrEnded();
    (void)worker->cmd.wait(nullptr);
    {
      // Not under a call's write: the descriptor could be reused mid-write.
      std::lock_guard calls(worker->mu);
      // Lets the next toolWorker call prune this entry if the process ended by itself.
      worker->closed = true;
      worker->cmd.streams().closeStdin();
    }
    removeTemp();
  });
  if (!started) {
    // Without its reaper the session could fill its error pipe and hang: end it now.
    workers.erase(sessionId);
    // With no reaper, its work is done here: the process is ended and waited for before its folder
    // is removed.
    worker->close();
    (void)worker->cmd.wait(nullptr);
    removeTemp();
    return fail(std::string(aiToolStartFailed) + ": 无法启动会话线程");
  }
  return worker;
}

// An unknown or missing id gets the same answer as a closed session, so closing twice does no
// harm.
Value aiConnection::closeToolSession(const Value& params) {
  std::string sessionId;
  if (auto it = params.find("sessionId"); it != params.end() && it->is_string()) sessionId = it->get<std::string>();
  std::lock_guard lock(workersMu);
  if (auto it = workers.find(sessionId); it != workers.end()) {
    it->second->close();
    workers.erase(it);
  }
  return Value{{"closed", true}};
}

void aiConnection::closeTools() {
  std::lock_guard lock(workersMu);
  // The temporary folders are left to the reaper threads, which remove them once each process tree
  // has ended.
  for (auto& [id, worker] : workers) worker->close();
  workers.clear();
}

size_t aiConnection::toolSessionCount() {
  std::lock_guard lock(workersMu);
  return workers.size();
}

}  // namespace qv
