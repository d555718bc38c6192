// One-shot Python calls: the checks, the process under its job, the reply.
#include "ai/python.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "ai/protocol.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/strings.h"
#include "common/project_build.h"
#include "platform/platform.h"
#include "runtimes/python_tools.h"
#include "workspace/ai_runtime.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"

namespace fs = std::filesystem;

namespace qv {

using Value = json::Value;

namespace {

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The result file, or nothing when it is missing, unreadable or longer than the limit.
std::optional<std::string> readResultFile(const fs::path& path) {
  std::string data;
  auto st = readOwnFileChunks(path, [&](std::string_view chunk) -> Status {
    // The size is checked before appending, so at most aiPythonResultLimit bytes are held. A file
    // of exactly 12582912 bytes passes. One byte more fails the read, and the caller gets nothing
    // rather than a cut text.
    if (data.size() + chunk.size() > aiPythonResultLimit) return fail("result too large");
    data.append(chunk);
    return ok();
  });
  if (!st) return std::nullopt;
  return data;
}

}  // namespace

const std::string& aiPythonCallScript() {
  // Built once, on the first call, and kept for the life of the process; an empty text from a
  // missing resource is kept as well.
  static const std::string text = [] {
    auto script = resources::find(aiPythonScriptResource);
    auto desktop = resources::find(aiPythonDesktopResource);
    if (!script || !desktop) return std::string();
    return "DESKTOP_OPERATIONS = " + pythonStringLiteral(*desktop) + "\n" + std::string(*script);
  }();
  return text;
}

const std::set<std::string>& pythonCallOperations() {
  static const std::set<std::string> operations = {
      "get_device_status", "list_python_packages", "screen_capture", "dump_ui_tree", "test_selector",
      "ocr",               "eval_python",          "tap",            "long_press",   "swipe",
      "input_text",        "tap_selector",         "wait_selector",  "list_windows", "activate_window",
      "right_click",       "double_click",         "key_press",      "hotkey",       "scroll"};
  return operations;
}

Result<std::chrono::milliseconds> pythonCallTimeout(const Value& params) {
  auto it = params.find("timeoutMs");
  if (it == params.end() || !it->is_number()) return aiPythonMaxTimeout;
  double ms = it->get<double>();
  // Written as a negated range so that NaN is refused too. The bounds apply before truncation:
  // 100.7 gives 100 ms, while 99.9 and 30000.5 are both refused.
  if (!(ms >= double(aiPythonMinTimeout.count()) && ms <= double(aiPythonMaxTimeout.count())))
    return fail(aiPythonBadTimeout);
  return std::chrono::milliseconds(static_cast<long long>(std::trunc(ms)));
}

// ---------------------------------------------------------------- the process

aiPythonCall::~aiPythonCall() { cleanUp(); }

// Safe to repeat: finish() calls it and the destructor calls it again. The order matters: the
// process tree ends first so that the pipes can reach their end, then the reader is joined, and
// only then do its eventfd and the folder go.
void aiPythonCall::cleanUp() {
  if (cleaned_) return;
  cleaned_ = true;
  if (ctx) ctx->cancel();
  if (job.valid()) {
    job.kill();
    (void)job.wait(nullptr);
  }
  if (drain.joinable()) {
    std::unique_lock lock(drainMu);
    // A pipe end held open elsewhere would keep the reader waiting, so after two seconds the
    // eventfd is raised to stop it.
    if (!drained.wait_for(lock, aiPythonDrainLimit, [this] { return drainDone; })) {
      std::uint64_t one = 1;
      ssize_t n = ::write(stopDrain, &one, sizeof one);
      (void)n;
    }
    // The reader takes drainMu to set drainDone; joining with the lock held would deadlock.
    lock.unlock();
    drain.join();
  }
  if (stopDrain >= 0) ::close(stopDrain);
  stopDrain = -1;
  if (!directory.empty()) {
    std::error_code ec;
    fs::remove_all(directory, ec);
    directory.clear();
  }
}

Result<std::shared_ptr<aiPythonCall>> launchPythonCall(const pythonCallLaunch& launch, JobServer* server) {
  auto call = std::make_shared<aiPythonCall>();
  std::string folder = platform::tempDir() + "/quorvix-ai-python-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so folder holds the real name afterwards. The directory
  // field is set only on success, which keeps cleanUp away from a folder that was never made.
  if (!::mkdtemp(folder.data())) return fail(systemError("mkdtemp " + folder));
  call->directory = folder;
  // The time limit runs from here, so starting the helper and the interpreter counts against it.
  call->ctx = Context::withTimeout(Context::background(), launch.timeout);

  JobOptions o;
  o.program = launch.python;
  // With -c, the script sees the project folder as sys.argv[1] and the result path as sys.argv[2];
  // -u leaves its output unbuffered.
  o.args = {"-u", "-c", launch.script, launch.projectFolder, folder + "/result.json"};
  o.dir = launch.projectFolder;
  o.env = projectChildEnv(launch.environ, "", launch.projectFolder, launch.projectName);
  o.env->push_back("PYTHONDONTWRITEBYTECODE=1");
  o.stdIn = Redirect::pipe();
  o.stdOut = Redirect::pipe();
  o.stdErr = Redirect::pipe();
  o.helper = launch.jobHelper;

  call->stopDrain = ::eventfd(0, EFD_CLOEXEC);
  if (call->stopDrain < 0) return fail(systemError("eventfd"));
  call->startedAt = Clock::now();
  // A helper's own start is the larger part of a call's overhead: the server saves it. When
  // the server is gone the call starts its own.
  Result<PythonJob> job = fail("");
  if (server && server->valid()) job = server->startJob(o);
  // A helper of its own starts only when there is no server or it no longer answers. If the server
  // is still valid, its refusal is the call's error and is not tried again.
  if (!job && !(server && server->valid())) job = PythonJob::start(o);
  if (!job) return fail(job.error());  // the call's clean-up removes the folder
  call->job = std::move(*job);

  Process& streams = call->job.streams();
  try {
    // The thread holds a plain pointer: a shared one would keep the call alive from within its own
    // reader. cleanUp joins the thread before the members go.
    call->drain = std::thread([raw = call.get(), out = streams.stdoutFd(), err = streams.stderrFd()] {
      drainIntoTails({{out, raw->stdoutTail}, {err, raw->stderrTail}}, raw->stopDrain);
      std::lock_guard lock(raw->drainMu);
      raw->drainDone = true;
      raw->drained.notify_all();
    });
  } catch (const std::system_error& e) {
    return fail(std::string("无法读取 Python 输出: ") + e.what());
  }

  // A snippet that never reads its request must not hold the link past its time limit.
  Context::Subscription killOnEnd(call->ctx, [raw = call.get()] { raw->job.kill(); });
  Value request = Value::object();
  request["arguments"] = launch.arguments;
  request["operation"] = launch.operation;
  // A failed write, for example after the time limit killed the reader of the pipe, drops the last
  // owner of the call, and its destructor cleans up.
  if (auto st = streams.writeStdin(aiMessageText(request)); !st) return fail(st.error());
  streams.closeStdin();
  return call;
}

Value aiPythonCall::finish() {
  auto status = job.wait(ctx);
  const long long elapsed = millisSince(startedAt);
  // Read before cleanUp, which cancels the same context and would make every call look cancelled.
  const auto ended = ctx->err();
  // The tree is gone; what its last writers left comes out at once.
  {
    std::unique_lock lock(drainMu);
    drained.wait_for(lock, aiPythonDrainLimit, [this] { return drainDone; });
  }

  Value reply = Value::object();
  reply["platform"] = aiWirePlatform;
  reply["ok"] = false;
  reply["durationMs"] = elapsed;
  // An ended context wins even if a result file was already written.
  if (ended) {
    reply["error"] = aiPythonCancelled;
    reply["cancelled"] = true;
    reply["timedOut"] = ended->kind() == ErrorKind::deadlineExceeded;
  } else if (auto text = readResultFile(fs::path(directory) / "result.json"); !text) {
    // With no usable file, the most specific cause is reported: the wait's error, then a failed
    // exit, then the missing result. A failed exit with a readable result file still returns that
    // result.
    if (!status) reply["error"] = status.error().message();
    else if (!status->success()) reply["error"] = status->text();
    else reply["error"] = aiPythonNoResult;
  } else if (auto parsed = json::parse(*text); !parsed || !parsed->is_object()) {
    reply["error"] = aiPythonBadResult;
  } else {
    // Numbers as the service's decoder holds them: 64-bit floating point.
    auto held = decodeRequestParams(*parsed);
    // The script's keys replace the defaults set above, including "ok", which stays false unless
    // the result says otherwise.
    for (auto it = held->begin(); it != held->end(); ++it) reply[it.key()] = it.value();
  }
  // Comes after the result is read, since it removes the folder, and before the tails are read,
  // since it joins the thread that writes them.
  cleanUp();
  reply["stdout"] = stdoutTail.str();
  reply["stderr"] = stderrTail.str();
  return reply;
}

// ---------------------------------------------------------------- the developer service's side

Result<std::string> developerService::aiPythonForProject(const std::string& name) const {
  auto folder = projectPath(name);
  if (!folder) return fail(folder.error());
  const fs::path root(*folder);
  auto id = readBoundEnvironmentId((root / aiBindingPath).string());
  if (!id) return fail(aiPythonNoEnvironment);
  auto environment = envs->environmentForID(*id);
  if (!environment) return fail(environment.error());
  auto bytes = readFile(root / "build.qv", buildFileLimit);
  if (!bytes) return fail(bytes.error());
  auto config = parseProjectBuild(*bytes);
  if (!config) return fail(config.error());
  std::string version(trimSpace(config->Python.Version));
  if (version.empty()) version = "3.13";
  // The environment must match the version build.qv asks for now; an empty one counts as 3.13.
  if (environment->PythonVersion != version) return fail(aiPythonVersionChanged);
  auto plan = dependencyPlan(*folder);
  if (!plan) return fail(plan.error());
  if (plan->plan.Changed) return fail(aiPythonDependencies);
  return environment->PythonPath;
}

}  // namespace qv
