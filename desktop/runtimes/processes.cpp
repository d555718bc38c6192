// Store-app processes: start with the early-exit check, the monitor, status through the
// processes table or app.pid, stop with the whole tree, clear.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "runtimes/manager.h"

namespace fs = std::filesystem;

namespace qv {

bool processMatchesExecutable(pid_t pid, const std::string& exe) {
  if (pid <= 0) return false;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX + 64, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
  target.resize(static_cast<std::size_t>(n));
  // The kernel marks a replaced or removed file so: that is no longer the app's interpreter.
  static constexpr std::string_view deleted = " (deleted)";
  if (target.size() >= deleted.size() &&
      target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
    return false;
  char* real = ::realpath(exe.c_str(), nullptr);
  if (!real) return false;
  bool same = target == real;
  std::free(real);
  return same;
}

Error startupFailure(const std::string& logPath) {
  std::string message = "应用启动后立即退出";
  if (auto log = readFile(logPath)) {
    std::string tail(trimSpace(tailBytes(*log, startupLogTail)));
    if (!tail.empty()) message += ":\n" + tail;
  }
  return Error(message);
}

namespace {

std::optional<pid_t> parsePid(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT_MAX)
    return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

AppStatus runtimeManager::status(std::string_view id) { return statusOf(safeID(id)); }

AppStatus runtimeManager::statusOf(const std::string& id) {
  AppStatus s;
  s.id = id;
  const std::string dir = appDir(id);
  s.errorLog = runLog(id);
  s.installed = fileExists(fs::path(dir) / "runtime.json");
  if (auto meta = readRuntimeMetadata(dir)) s.mode = meta->mode;

  std::shared_ptr<Process> own;
  pid_t ownPid = 0;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end() && it->second.process) {
      own = it->second.process;
      ownPid = it->second.pid;
    }
  }
  if (own) {
    auto ended = own->tryWait();
    if (ended && !ended->has_value()) {
      s.running = true;
      s.pid = ownPid;
      return s;
    }
  }

  auto text = readFile(pidFile(id));
  if (!text) return s;
  std::string trimmed(trimSpace(*text));
  auto pid = parsePid(trimmed);
  if (pid && processMatchesExecutable(*pid, appPython(id))) {
    // Left by an earlier run of the program, or by this one.
    s.running = true;
    s.pid = *pid;
    return s;
  }
  removePidFile(id, trimmed, 0);
  return s;
}

void runtimeManager::removePidFile(const std::string& id, const std::string& expected, pid_t ownPid) {
  // Under the lock: a start registers its process before it writes app.pid, so a file read
  // here while no other start owns the app is not a fresh one.
  std::lock_guard lock(mu_);
  auto it = processes_.find(id);
  if (it != processes_.end() && (ownPid == 0 || it->second.starting || it->second.pid != ownPid))
    return;
  const std::string path = pidFile(id);
  auto text = readFile(path);
  if (!text || trimSpace(*text) != expected) return;
  ::unlink(path.c_str());
}

Result<pid_t> runtimeManager::start(std::string_view rawID) {
  const std::string id = safeID(rawID);
  const std::string dir = appDir(id);
  reapMonitors(false);
  for (;;) {
    AppStatus current = statusOf(id);
    if (current.running) return static_cast<pid_t>(current.pid);

    auto raw = readFile(fs::path(dir) / "runtime.json");
    if (!raw) return fail("应用尚未部署");
    auto meta = parseRuntimeMetadata(*raw);
    if (!meta || meta->moduleName.empty()) return fail("应用运行信息损坏，请重新部署");

    // One start per app: the check and the reservation happen under the lock.
    std::uint64_t token = 0;
    std::shared_ptr<Process> previous;
    std::uint64_t previousToken = 0;
    pid_t previousPid = 0;
    {
      std::unique_lock lock(mu_);
      auto it = processes_.find(id);
      if (it != processes_.end() && it->second.starting) {
        startCv_.wait(lock, [&] {
          auto e = processes_.find(id);
          return e == processes_.end() || !e->second.starting;
        });
        continue;  // look again: the other start has registered its process or failed
      }
      if (it != processes_.end()) {
        previous = it->second.process;
        previousToken = it->second.token;
        previousPid = it->second.pid;
      } else {
        token = nextToken_++;
        processes_[id] = managedProcess{token, true, nullptr, 0};
      }
    }
    if (previous) {
      // Registered by another start: running still, or ended before its monitor saw it.
      auto ended = previous->tryWait();
      if (ended && !ended->has_value()) return previousPid;
      std::lock_guard lock(mu_);
      auto it = processes_.find(id);
      if (it == processes_.end() || it->second.token != previousToken) continue;
      token = nextToken_++;
      it->second = managedProcess{token, true, nullptr, 0};
    }
    auto release = [&] {
      std::lock_guard lock(mu_);
      auto it = processes_.find(id);
      if (it != processes_.end() && it->second.token == token) processes_.erase(it);
      startCv_.notify_all();
    };

    const std::string work = appDataDir(id);
    if (auto st = makeDirs(work, 0755); !st) {
      release();
      return fail(st.error());
    }
    const std::string logPath = runLog(id);
    // Private: an app prints what its user typed. A log of an older run keeps its mode
    // through O_TRUNC, hence the fchmod.
    int logFd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFd < 0 || ::fchmod(logFd, 0600) != 0) {
      Error e = systemError("open " + logPath);
      if (logFd >= 0) ::close(logFd);
      release();
      return fail(e);
    }

    SpawnOptions o;
    o.program = appPython(id);
    o.args = {"-u", "-m", meta->moduleName + ".main"};
    o.dir = work;
    EnvList env = cleanPythonEnv(programEnviron());
    env.push_back("QUORVIX_APP_DATA_DIR=" + work);
    o.env = std::move(env);
    o.stdOut = Redirect::fd(logFd);
    o.stdErr = Redirect::toStdout();
    auto spawned = Process::start(o);
    if (!spawned) {
      ::close(logFd);
      release();
      return fail(spawned.error());
    }
    auto process = std::make_shared<Process>(std::move(*spawned));
    const pid_t pid = process->pid();
    {
      std::lock_guard lock(mu_);
      auto it = processes_.find(id);
      if (it != processes_.end() && it->second.token == token) {
        it->second.starting = false;
        it->second.process = process;
        it->second.pid = pid;
      }
      startCv_.notify_all();
    }
    if (auto st = saveDeveloperFile(pidFile(id), std::to_string(pid), 0600); !st) {
      process->terminateTree();
      (void)process->wait(Context::background());
      ::close(logFd);
      release();
      return fail(st.error());
    }

    AppStatus started;
    started.id = id;
    started.installed = true;
    started.running = true;
    started.pid = pid;
    started.mode = meta->mode;
    started.errorLog = logPath;
    emit(appStatusEvent, started.toJSON());

    {
      std::lock_guard lock(mu_);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([this, id, token, process, logFd, done] {
        monitor(id, token, process, logFd);
        done->store(true);
      });
      monitors_.push_back(monitorThread{std::move(t), done});
    }

    // A child that ends inside the window ends the wait: its failure is known now.
    {
      std::unique_lock lock(mu_);
      startCv_.wait_for(lock, options_.startupCheck, [&] {
        if (life_->done()) return true;
        auto it = processes_.find(id);
        return it == processes_.end() || it->second.token != token;
      });
    }
    AppStatus after = statusOf(id);
    if (after.running && after.pid == pid) return pid;
    return fail(startupFailure(logPath));
  }
}

void runtimeManager::monitor(std::string id, std::uint64_t token, std::shared_ptr<Process> process,
                             int logFd) {
  auto ended = process->wait(life_, OnContextEnd::leave);
  ::close(logFd);
  if (!ended && life_->done()) return;  // the manager goes; the app keeps running
  const pid_t pid = process->pid();
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end() && it->second.token == token) processes_.erase(it);
    stopped = stopped_.erase(token) > 0;
    startCv_.notify_all();
  }
  removePidFile(id, std::to_string(pid), pid);
  AppStatus after = statusOf(id);
  // The forced end of a stop asked for is no abnormal exit: the page would show an error after
  // a normal stop.
  std::string error;
  if (!ended) error = ended.error().message();
  else if (!ended->success() && !stopped) error = ended->text();
  if (error.empty()) {
    emit(appStatusEvent, after.toJSON());
    return;
  }
  json::Value payload = json::Value::object();
  payload["id"] = id;
  payload["error"] = error;
  payload["status"] = after.toJSON();
  emit(appExitEvent, payload);
}

void runtimeManager::reapMonitors(bool all) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(it->thread));
        it = monitors_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
}

Status runtimeManager::stop(std::string_view id) { return stopOf(safeID(id)); }

Status runtimeManager::stopOf(const std::string& id) {
  AppStatus current = statusOf(id);
  if (!current.running || current.pid <= 0) return ok();
  const pid_t pid = static_cast<pid_t>(current.pid);
  const std::string exe = appPython(id);

  std::shared_ptr<Process> own;
  {
    std::lock_guard lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end() && !it->second.starting && it->second.pid == pid) {
      own = it->second.process;
      stopped_.insert(it->second.token);
    }
  }
  if (own) {
    own->terminateTree();
  } else if (processMatchesExecutable(pid, exe)) {
    terminateProcessTree(pid);
  }

  const auto deadline = Clock::now() + options_.stopLimit;
  while (processMatchesExecutable(pid, exe)) {
    if (Clock::now() >= deadline) {
      // Its folder must not be renamed or removed under a live app.
      return fail("停止应用失败: 应用进程 " + std::to_string(pid) + " 仍在运行");
    }
    std::this_thread::sleep_for(options_.stopPoll);
  }
  removePidFile(id, std::to_string(pid), pid);
  emit(appStatusEvent, statusOf(id).toJSON());
  return ok();
}

Status runtimeManager::clear(std::string_view rawID) {
  const std::string id = safeID(rawID);
  if (auto st = stopOf(id); !st) return st;
  const std::string dir = appDir(id);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(systemError("remove " + dir, ec.value()));
  emit(appStatusEvent, statusOf(id).toJSON());
  return ok();
}

}  // namespace qv
