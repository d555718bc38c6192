// The one project run: its entry file, its start, the reader that feeds the run log, the
// waiter that reports its end, and stop; and the per-project contexts and SDK source it runs under.
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/strings.h"
#include "common/project_build.h"
#include "platform/platform.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr const char* runBootstrapResource = "resources/scripts/run_bootstrap.py";
constexpr const char* alreadyRunning = "已有工程正在运行";
constexpr const char* entryMissing = "工程入口不存在或不是普通文件: ";
// Lines handed to the log in one go while more are already buffered.
constexpr size_t readerBatch = 256;

// Looked up once, on first use; the language makes that first call of a static's initializer
// thread-safe. A resource that is not found gives an empty text.
const std::string& runBootstrap() {
  static const std::string text = [] {
    auto found = resources::find(runBootstrapResource);
    return found ? std::string(*found) : std::string();
  }();
  return text;
}

// missing is true only when nothing is at the path, or a parent is not a folder. A folder or link
// at the path, or a refused lookup, returns false with missing false, and runnableEntry then stops
// instead of trying the next name.
bool isRegularFile(const std::string& path, bool& missing) {
  struct stat st{};
  missing = false;
  if (::lstat(path.c_str(), &st) != 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return false;
  }
  return S_ISREG(st.st_mode);
}

// A fresh private folder for the run's bytecode, outside the project.
Result<std::string> makeBytecodeFolder() {
  // mkdtemp writes the chosen name over the X's in place, so pattern is the real path afterwards.
  // The folder is open to its owner only.
  std::string pattern = (fs::path(platform::tempDir()) / "quorvix-pycache-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return failWrap("创建 Python 临时缓存目录失败", systemError("mkdtemp " + pattern));
  return pattern;
}

void removeFolder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The final line of a run and the code onExit gets.
std::pair<std::string, int> runEnd(const Result<ExitStatus>& status, bool killedByUs) {
  if (!status) return {"进程退出: " + status.error().message(), -1};
  // Must come before the general signal case: a run ended by stop() reports code 1, while a
  // SIGKILL from elsewhere reports -1 like other signals. A program that exits with 3 passes 3 on.
  if (status->signal == SIGKILL && killedByUs) return {"进程退出: exit status 1", 1};
  if (status->signal != 0) return {"进程退出: " + status->text(), -1};
  if (status->code == 0) return {"运行结束", 0};
  return {"进程退出: " + status->text(), status->code};
}

}  // namespace

// A plain run is "-u -c <bootstrap> folder entry", so the script finds the folder in sys.argv[1]
// and the entry in sys.argv[2]. Debugging puts debugpy in front, listening on the loopback address
// only and holding the program until a client connects.
std::vector<std::string> packageEntryArgs(const std::string& folder, const std::string& entry, bool debug,
                                          int port) {
  std::vector<std::string> args{"-u"};
  if (debug)
    args.insert(args.end(), {"-m", "debugpy", "--listen", "127.0.0.1:" + std::to_string(port), "--wait-for-client"});
  args.insert(args.end(), {"-c", runBootstrap(), folder, entry});
  return args;
}

Result<std::string> developerService::runnableEntry(const std::string& name, const std::string& folder,
                                                    bool packageMode) const {
  std::vector<std::string> candidates;
  if (packageMode) {
    candidates = {"__init__.py", "main.py"};
  } else {
    auto bytes = readFile(fs::path(folder) / "build.qv", buildFileLimit);
    // Having no build.qv is normal and leads to the default names; another read error ends the
    // search.
    if (!bytes && !bytes.error().is(ErrorKind::notFound)) return fail(bytes.error());
    std::string entry;
    if (bytes) {
      auto config = parseProjectBuild(*bytes);
      if (!config) return fail(config.error());
      entry = std::string(trimSpace(config->Entry));
    }
    // A named entry is the only candidate, with no fallback to the defaults. Without one, main.py
    // goes before __init__.py, the reverse of package mode.
    if (!entry.empty()) candidates = {entry};
    else candidates = {"main.py", "__init__.py"};
  }
  for (const auto& candidate : candidates) {
    auto path = filePath(name, candidate);
    if (!path) return failWrap("build.qv 入口无效", path.error());
    bool missing = false;
    if (isRegularFile(*path, missing)) return *path;
    // Only a name that does not exist gives way to the next. A folder called main.py is an error
    // even if __init__.py is there, and a single named entry that is missing is reported by name.
    if (missing && candidates.size() > 1) continue;
    return fail(entryMissing + candidate);
  }
  return fail("工程缺少 main.py 或 __init__.py");
}

Status developerService::runEntry(const std::string& name, bool packageMode, bool debug) {
  if (isAIProjectName(name)) {
    {
      // The lock covers only this check, because the preparation below writes to the log and may
      // take long. runPreparedEntry therefore tests cmd again.
      std::lock_guard lock(mu);
      if (cmd) return fail(alreadyRunning);
      project = name;
    }
    Status prepared = ensureAIRuntime
                          ? ensureAIRuntime(projectRuntimeContext(name), name,
                                            [this, &name](const std::string& text, int, const std::string& detail) {
                                              appendProjectLog(name, "[环境] " + (detail.empty() ? text : detail));
                                            })
                          : fail("AI 工程运行环境准备不可用");
    if (!prepared) {
      appendProjectLog(name, "[启动失败] " + prepared.error().message());
      return prepared;
    }
  }
  return runPreparedEntry(name, packageMode, debug);
}

Status developerService::runPreparedEntry(const std::string& name, bool packageMode, bool debug) {
  // Held to the end, so starts go one at a time. mu is taken only for short steps until the
  // launch, which leaves the log and stop() usable during dependency work.
  std::lock_guard create(createMu);
  const Ctx ctx = projectRuntimeContext(name);
  if (auto ended = ctx->err()) return fail(*ended);

  auto folder = projectPath(name);
  if (!folder) return fail(folder.error());
  struct stat st{};
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("工程不存在");

  auto entry = runnableEntry(name, *folder, packageMode);
  if (!entry) return fail(entry.error());
  auto interpreter = pythonForProject(name);
  if (!interpreter) return fail(interpreter.error());

  {
    std::lock_guard lock(mu);
    if (cmd) return fail(alreadyRunning);
    project = name;
    // Positions in the log keep rising across runs: with logStart 100 and a size of 40, the
    // emptied log starts at 140.
    logStart += log.size();
    log.clear();
  }

  if (auto synced = ensureProjectDependencies(name, *folder, *interpreter); !synced) return synced;

  std::string debugFolder;
  if (debug) {
    {
      std::lock_guard deps(dependencyMu);
      auto tool = isolateDebugTool(name, *folder, *interpreter);
      if (!tool) return failWrap("准备独立 Python 调试工具失败", tool.error());
      debugFolder = *tool;
    }
    if (auto ready = checkPythonDebugpy(*interpreter, debugFolder, programEnviron()); !ready) return ready;
    // An ended debugging run's adapter that still serves a page gives the port to this run.
    std::string leftover;
    {
      std::lock_guard lock(mu);
      // Taken and emptied under mu, so one caller gets the mark, and the adapters are ended after
      // the lock is released. The port test follows, since a leftover adapter could still hold the
      // port.
      leftover = std::exchange(debugLeftover, {});
    }
    endDebugAdapters(leftover);
    if (auto free = canListenDebugPort(options_.debugPort); !free) return free;
  }
  std::string mark;
  if (debug) {
    auto random = crypto::randomHex(16);
    if (!random) return fail(random.error());
    mark = *random;
  }

  // Held until the function returns. The waiter thread needs mu too, so even a child that ends at
  // once cannot be cleaned up before the run's fields are set.
  std::lock_guard lock(mu);
  if (cmd) return fail(alreadyRunning);

  auto cache = makeBytecodeFolder();
  if (!cache) return fail(cache.error());
  EnvList env = pythonToolEnv(programEnviron(), projectSDKSource(name),
                              debugFolder.empty() ? std::vector<std::string>{} : std::vector<std::string>{debugFolder});
  // The prefix moves Python's cache lookup away from the project's __pycache__ folders, and the
  // second variable stops it from writing bytecode on import.
  env.push_back("PYTHONPYCACHEPREFIX=" + *cache);
  env.push_back("PYTHONDONTWRITEBYTECODE=1");
  if (debug) env.push_back(debugMarkEntry(mark));

  // Looked at again because the steps since the first check can be long. The cache folder exists
  // by now, so each failing return from here on removes it.
  if (auto ended = ctx->err()) {
    removeFolder(*cache);
    return fail(*ended);
  }
  int stopReading = ::eventfd(0, EFD_CLOEXEC);
  if (stopReading < 0) {
    removeFolder(*cache);
    return fail(systemError("eventfd"));
  }
  // Standard error joins standard output, so one reader sees both in the order written. Standard
  // input is null: a program that asks for input gets its end at once.
  auto started = Process::start({.program = *interpreter,
                                 .args = packageEntryArgs(*folder, *entry, debug, options_.debugPort),
                                 .env = std::move(env),
                                 .dir = *folder,
                                 .stdIn = Redirect::null(),
                                 .stdOut = Redirect::pipe(),
                                 .stdErr = Redirect::toStdout()});
  if (!started) {
    ::close(stopReading);
    removeFolder(*cache);
    return fail(started.error());
  }

  auto proc = std::make_shared<Process>(std::move(*started));
  auto done = std::make_shared<std::promise<void>>();
  cmd = proc;
  runProject = name;
  runKilled = false;
  runDone = done;
  // stop() waits on this future; the waiter fulfils done as its last act.
  runEnded = done->get_future().share();
  debugPort = debug ? options_.debugPort : 0;
  debugMark = mark;
  project = name;
  const std::string relative = fs::path(*entry).lexically_relative(*folder).generic_string();
  // Written before the reader thread exists, so it stands ahead of the program's output. For
  // folder "/p/demo" and entry "/p/demo/main.py" it reads "运行 demo/main.py".
  appendRingLocked(log, logStart, {"运行 " + name + "/" + relative});

  // Both threads are detached; their copies of self keep the service alive until they finish.
  auto self = shared_from_this();
  auto readerEnd = std::make_shared<std::promise<void>>();
  std::shared_future<void> readerDone = readerEnd->get_future().share();

  std::thread([self, proc, stopReading, readerEnd] {
    LineReader reader(proc->stdoutFd());
    reader.stopOn(stopReading);
    std::vector<std::string> batch;
    while (auto line = reader.next()) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      batch.push_back(std::move(*line));
      // Hands over when the batch is full or nothing more is buffered, so a lone line appears
      // without delay. 600 lines buffered together go as 256, 256 and 88.
      if (batch.size() >= readerBatch || !reader.ready()) {
        self->appendLogLines(batch);
        batch.clear();
      }
    }
    self->appendLogLines(batch);
    readerEnd->set_value();
  }).detach();

  std::thread([self, proc, stopReading, readerDone, done, name, cacheFolder = *cache] {
    auto status = proc->wait(Context::background());
    // A child the interpreter left behind may hold the pipe open: read on for a while only.
    if (readerDone.wait_for(self->options().runDrainLimit) != std::future_status::ready) {
      const std::uint64_t one = 1;
      (void)!::write(stopReading, &one, sizeof one);
      // The reader must be over before the pipe and the eventfd are closed below, as it uses both.
      readerDone.wait();
    }
    proc->closeStdout();
    ::close(stopReading);

    bool killed = false;
    std::string adapterMark;
    {
      std::lock_guard lock(self->mu);
      killed = self->cmd == proc && self->runKilled;
      if (self->cmd == proc && !self->debugMark.empty()) {
        // A page still relayed to the adapter hears the session's end from it; its relay's
        // end ends the adapter then.
        if (killed || self->debugRelays == 0) adapterMark = self->debugMark;
        else self->debugLeftover = self->debugMark;
        self->debugMark.clear();
      }
    }
    // The adapter has left the run's tree to outlive it: it is ended here, before the port
    // is offered to the next run.
    endDebugAdapters(adapterMark);
    auto [line, code] = runEnd(status, killed);
    // Added once the reader has finished, so it follows the run's last output line.
    self->appendLog(line);

    std::function<void(const std::string&, int)> exitHook;
    {
      std::lock_guard lock(self->mu);
      if (self->cmd == proc) {
        // From here another run may start, which is why the adapter is ended and the final line
        // logged first.
        self->cmd.reset();
        self->runProject.clear();
        self->runKilled = false;
        self->runDone.reset();
        self->runEnded = {};
        self->debugPort = 0;
      }
      exitHook = self->onExit;
    }
    // Called from a copy and without mu, so the hook may call back into methods that lock it.
    if (exitHook) exitHook(name, code);
    removeFolder(cacheFolder);
    done->set_value();
  }).detach();
  return ok();
}

Status developerService::stop() {
  std::shared_ptr<Process> proc;
  std::shared_future<void> ended;
  {
    std::lock_guard lock(mu);
    if (!cmd) return fail("没有正在运行的工程");
    proc = cmd;
    ended = runEnded;
    // Set before the kill: the waiter could otherwise see the process end first and report a
    // foreign SIGKILL.
    runKilled = true;
  }
  if (auto killed = proc->kill(); !killed) {
    // A kill that fails because the process has already ended is no failure; only one still
    // running, or whose state cannot be read, returns the error.
    auto now = proc->tryWait();
    if (!now || !now->has_value()) return killed;
  }
  // Waits for the whole cleanup, including the exit hook and the cache folder, not just the
  // process. mu must be free here because the waiter locks it to get that far.
  if (!ended.valid() || ended.wait_for(options_.stopLimit) != std::future_status::ready)
    return fail("等待工程停止超时");
  std::lock_guard lock(mu);
  debugPort = 0;
  return ok();
}

// ---------------------------------------------------------------- runtime contexts and SDK source

Ctx developerService::projectRuntimeContext(const std::string& name) const {
  // The most recently set context wins. With none set, or a null one last, the service's lifetime_
  // applies.
  std::lock_guard lock(runtimeContextMu);
  if (auto it = runtimeContexts.find(name); it != runtimeContexts.end() && !it->second.empty() && it->second.back().second)
    return it->second.back().second;
  return lifetime_;
}

std::function<void()> developerService::setProjectRuntimeContext(const std::string& name, const Ctx& ctx) {
  std::uint64_t id;
  {
    std::lock_guard lock(runtimeContextMu);
    // The id lets each returned function remove its own entry in whatever order they are called.
    // With ids 1 and 2 set, releasing 1 leaves 2 in force, and releasing 2 first brings 1 back. A
    // second call finds nothing to remove, and the weak pointer makes a call after the service is
    // gone harmless.
    id = ++runtimeContextSerial;
    runtimeContexts[name].emplace_back(id, ctx);
  }
  return [self = weak_from_this(), name, id] {
    auto dev = self.lock();
    if (!dev) return;
    std::lock_guard lock(dev->runtimeContextMu);
    auto it = dev->runtimeContexts.find(name);
    if (it == dev->runtimeContexts.end()) return;
    std::erase_if(it->second, [id](const auto& entry) { return entry.first == id; });
    if (it->second.empty()) dev->runtimeContexts.erase(it);
  };
}

std::string developerService::projectSDKSource(const std::string& name) const {
  // An AI project runs with an empty SDK source; other projects get the service's own.
  return isAIProjectName(name) ? std::string() : sdkSource;
}

}  // namespace qv
