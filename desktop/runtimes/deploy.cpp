// Store-app runtime deployment: the deployments table, the currency test, and the
// deployment itself (staging folder, launcher, install, validation, switch, roll-back).
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "runtimes/manager.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Compares digests regardless of letter case. The sizes are tested first because this form of
// std::equal reads b for the whole length of a.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Looks at the path itself without following a link, so a dangling symlink still counts as
// existing and as being in the way of a rename.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Best effort: errors are dropped, and a caller that depends on the removal has to test the path
// afterwards.
void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A folder can be renamed only within one filesystem and only onto a free name or an empty folder,
// so callers clear the destination first.
Status renameNow(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("rename " + from + " " + to));
  return ok();
}

// Its own error kind lets a caller tell a stopped deployment from a failed one.
Error cancelledDeployment() { return Error("部署已取消", ErrorKind::cancelled); }

// "3.12" of the tag "312".
std::string versionOfTag(const std::string& tag) { return "3." + tag.substr(1); }

}  // namespace

// ---------------------------------------------------------------- launcher

Status installLauncher(const std::string& interpreterFolder, const std::string& staging,
                       const std::string& final) {
  auto tag = pythonTag(interpreterFolder);
  if (!tag) return fail(tag.error());
  const std::string version = versionOfTag(*tag);
  // Made absolute because it is written into pyvenv.cfg as the home, or is the starting point for
  // the relative path lines.
  const fs::path folder = fs::absolute(interpreterFolder).lexically_normal();
  const fs::path lib = folder / "lib";
  const fs::path target = platform::pythonExecutable(staging);

  // The first candidate that exists is copied, the exact version before the generic name:
  // bin/python3.12, then bin/python3.
  for (const fs::path& exe : {folder / "bin" / ("python" + version), folder / "bin" / "python3"}) {
    if (!fileExists(exe)) continue;
    if (auto st = copyFile(exe.string(), target.string()); !st) return st;
    break;
  }
  // The copy loads its libpython from its own ../lib, as the interpreter does.
  for (const std::string& name : {"libpython" + version + ".so.1.0", std::string("libpython3.so")}) {
    if (!fileExists(lib / name)) continue;
    fs::path to = fs::path(staging) / "lib" / name;
    if (auto st = copyFile((lib / name).string(), to.string()); !st) return st;
    ::chmod(to.c_str(), 0755);
  }
  // Also catches the case where neither candidate existed and the loop copied nothing.
  if (!fileExists(target)) return fail("无法创建应用 Python 启动器");
  if (::chmod(target.c_str(), 0755) != 0) return fail(systemError("chmod " + target.string()));

  if (version == "3.10") {
    // 3.10 reads no ._pth file on Linux: the venv form points the copy at its home.
    std::string cfg = "home = " + (folder / "bin").string() +
                      "\ninclude-system-site-packages = false\nversion = " + version + "\n";
    return saveDeveloperFile(fs::path(staging) / "pyvenv.cfg", cfg, 0644);
  }
  // Relative lines resolve against the folder of the ._pth file, which after the switch is
  // final's bin folder.
  const std::string base = (fs::path(final) / "bin").string();
  // The order here becomes the module search order. For tag "312": lib/python312.zip,
  // lib/python3.12, then lib/python3.12/lib-dynload, each only if present.
  std::vector<fs::path> entries;
  if (fs::path zip = lib / ("python" + *tag + ".zip"); fileExists(zip)) entries.push_back(zip);
  // Without a zip the folder is listed even when missing, so the file never lacks a standard
  // library line.
  if (fs::path stdlib = lib / ("python" + version); dirExists(stdlib) || entries.empty())
    entries.push_back(stdlib);
  if (fs::path dynload = lib / ("python" + version) / "lib-dynload"; dirExists(dynload))
    entries.push_back(dynload);
  std::string pth;
  for (const auto& e : entries) {
    auto rel = relativePthPath(base, e.string());
    if (!rel) return fail(rel.error());
    pth += *rel + "\n";
  }
  // The app's own packages come after the standard library, which still belongs to the shared
  // interpreter.
  pth += "../lib/python" + version + "/site-packages\n";
  // A ._pth file turns the site module off unless it has this line; without it, .pth files in
  // site-packages would be ignored.
  pth += "import site\n";
  return saveDeveloperFile(target.string() + "._pth", pth, 0644);
}

// ---------------------------------------------------------------- switch

Result<bool> atomicSwitchRuntime(const std::string& staging, const std::string& final,
                                 const std::string& backup, const renameObserver& beforeRename) {
  // The observer sees every rename before it happens, including the one that restores the backup.
  auto renaming = [&](const std::string& from, const std::string& to) {
    if (beforeRename) beforeRename(from, to);
    return renameNow(from, to);
  };
  if (auto st = makeDirs(fs::path(final).parent_path(), 0755); !st)
    return fail(Error::wrap("创建应用目录失败", st.error()));
  // Returned on success, it tells whether an old runtime now sits in backup; rollBack needs this
  // to know if there is something to put back.
  bool moved = false;
  if (dirExists(final)) {
    // Between this rename and the next, final doesn't exist. If the process ends there, the next
    // deployment's restoreBackupFirst repairs it.
    if (auto st = renaming(final, backup); !st) return fail(Error::wrap("备份旧运行环境失败", st.error()));
    moved = true;
  }
  auto switched = renaming(staging, final);
  if (switched) return moved;
  const Error& cause = switched.error();
  if (moved) {
    // If the restore fails too, the message names both failures but the cause stays the first. The
    // old runtime then survives only as backup.
    if (auto restored = renaming(backup, final); !restored)
      return fail(Error::withCause(
          "切换运行环境失败: " + cause.message() + "；恢复旧环境失败: " + restored.error().message(), cause));
  }
  return fail(Error::wrap("切换运行环境失败", cause));
}

Status runtimeManager::rename(const std::string& from, const std::string& to) const {
  if (options_.beforeRename) options_.beforeRename(from, to);
  return renameNow(from, to);
}

// Undoes a completed switch. The new runtime is moved aside, the old one is renamed back, and the
// slow delete comes last so the app is without a runtime as briefly as possible. Errors are
// dropped because the caller is already reporting the failed validation.
void runtimeManager::rollBack(const std::string& final, const std::string& backup,
                              const std::string& rejected, bool movedOld) const {
  // Leftovers of an earlier failure would block the rename that follows.
  removeAll(rejected);
  (void)rename(final, rejected);
  // The switched runtime is rejected either way; only the old one must survive.
  if (exists(final)) removeAll(final);
  // On a first deployment movedOld is false and final simply ends up absent.
  if (movedOld && !exists(final) && dirExists(backup)) (void)rename(backup, final);
  removeAll(rejected);
}

Status runtimeManager::restoreBackupFirst(const std::string& final, const std::string& backup) const {
  // A restore that failed earlier left the old runtime as the backup only: put it back
  // before anything is removed.
  if (dirExists(final) || !dirExists(backup)) return ok();
  if (auto st = rename(backup, final); !st) return fail(Error::wrap("恢复旧运行环境失败", st.error()));
  return ok();
}

// ---------------------------------------------------------------- deployments

bool runtimeManager::deploymentCurrent(std::string_view id, std::string_view fileMd5,
                                       std::string_view pythonVersion,
                                       std::string_view requiresPython) const {
  std::string_view md5 = trimSpace(fileMd5);
  // Without a digest there is nothing to compare with, so the app is deployed again.
  if (md5.empty()) return false;
  // An exact version outranks the requirement. If neither yields one, the recorded version isn't
  // compared at all.
  std::string expected = !pythonVersion.empty() ? std::string(pythonVersion)
                                                : pythonVersionFromRequirement(requiresPython);
  const std::string dir = appDir(id);
  auto meta = readRuntimeMetadata(dir);
  // A runtime built under another layout tag counts as outdated even when its digest matches.
  if (!meta || meta->mode != runtimeLayoutTag) return false;
  if (meta->moduleName.empty() || !equalFoldASCII(meta->fileMd5, md5)) return false;
  // The metadata alone proves little: the launcher must still be on disk.
  if (!fileExists(appPython(id))) return false;
  return expected.empty() || meta->pythonVersion == expected;
}

// Admits one deployment per app. The task's context derives from life_, so cancelling that cancels
// each running deployment. The entry stays until finishDeployment is called with the same task.
Result<std::shared_ptr<deploymentTask>> runtimeManager::beginDeployment(std::string_view rawID) {
  const std::string id = safeID(rawID);
  std::lock_guard lock(mu_);
  if (deployments_.count(id)) return fail("应用正在部署中");
  auto task = std::make_shared<deploymentTask>(Context::withCancel(life_));
  deployments_[id] = task;
  return task;
}

void runtimeManager::finishDeployment(std::string_view rawID, const std::shared_ptr<deploymentTask>& task) {
  const std::string id = safeID(rawID);
  {
    std::lock_guard lock(mu_);
    auto it = deployments_.find(id);
    // Comparing the task keeps a late or repeated finish from erasing a newer deployment of the
    // same app.
    if (it != deployments_.end() && it->second == task) deployments_.erase(it);
  }
  if (task) task->cancel();
}

// Only signals the task; its table entry remains, so a new deployment is refused until
// finishDeployment. False means nothing was being deployed.
bool runtimeManager::cancelDeployment(std::string_view rawID) {
  const std::string id = safeID(rawID);
  std::shared_ptr<deploymentTask> task;
  {
    std::lock_guard lock(mu_);
    auto it = deployments_.find(id);
    if (it == deployments_.end()) return false;
    // The shared copy keeps the task alive once the lock is released, even if it finishes
    // meanwhile.
    task = it->second;
  }
  // The context is cancelled before the command is ended, so an install that dies from this can be
  // reported as cancelled and not as a dependency failure.
  task->cancel();
  task->terminateCommand();
  emitDeployProgress(id, "canceling", 0, "正在停止部署", "正在终止下载、依赖安装及其子进程");
  return true;
}

void runtimeManager::emitDeployProgress(std::string_view id, const std::string& stage, int percent,
                                        const std::string& message, const std::string& detail, bool paced) const {
  const std::string safe = safeID(id);
  std::shared_ptr<ProgressThrottle> pace;
  {
    std::lock_guard lock(progressMu_);
    auto& slot = progressPace_[safe];
    if (!slot) slot = std::make_shared<ProgressThrottle>(options_.progressInterval);
    // Copied out so that pacing and sending happen without progressMu_.
    pace = slot;
  }
  // Only the installer's raw download progress is paced, and only while it moves nothing the
  // page shows; every other report goes out, and counts as the last one sent.
  const std::string key = stage + "\n" + message + "\n" + std::to_string(percent);
  // The key leaves out detail, so a paced report that changes only its detail line can be held
  // back, while a new percent, such as 61 after 60, changes the key.
  if (!pace->pass(!paced || percent >= 100, key)) return;
  json::Value event = json::Value::object();
  event["id"] = safe;
  event["stage"] = stage;
  event["percent"] = std::clamp(percent, 0, 100);
  event["message"] = message;
  if (!detail.empty()) event["detail"] = detail;
  emit(deployProgressEvent, event);
}

// Builds the new runtime in a staging folder and leaves the old one running until the switch. The
// working folders have fixed names per app, so two runs for one app would delete each other's
// files; callers must hold the task from beginDeployment.
Status runtimeManager::deployWithContext(const Ctx& ctx, const std::shared_ptr<deploymentTask>& task,
                                         std::string_view rawID, const std::string& wheel,
                                         const std::string& fileMd5, const std::string& pythonVersion,
                                         const std::string& requiresPython) {
  const std::string id = safeID(rawID);
  auto wheelRequirement = readWheelPythonRequirement(wheel);
  if (!wheelRequirement) return fail(Error::wrap("读取应用 Python 版本要求失败", wheelRequirement.error()));
  // The wheel's own requirement is read in any case but used only when the caller gives none.
  const std::string requirement = !requiresPython.empty() ? requiresPython : *wheelRequirement;
  // Chosen in order: the caller's version, one derived from the requirement, the default. Only
  // then is it checked against the supported list.
  std::string version = pythonVersion;
  if (version.empty()) version = pythonVersionFromRequirement(requirement);
  if (version.empty()) version = defaultAppPythonVersion;
  if (std::find(supportedPythonVersions.begin(), supportedPythonVersions.end(), version) ==
      supportedPythonVersions.end())
    return fail("应用要求 Python " + version + "，当前部署器不支持");

  if (deploymentCurrent(id, fileMd5, version, requirement)) {
    emitDeployProgress(id, "ready", 100, "运行环境已就绪", "检测到已部署且校验通过的应用环境");
    return ok();
  }

  emitDeployProgress(id, "analyze", 5, "正在分析应用包", "读取应用入口与依赖信息");
  if (ctx->done()) return fail(cancelledDeployment());
  auto module = readWheelModule(wheel);
  if (!module) return fail(module.error());

  // For the id "demo" the working folders are ".demo.installing", ".demo.previous" and
  // ".demo.failed", side by side so that renames between them stay on one filesystem.
  const std::string final = appDir(id);
  const std::string staging = (fs::path(appsDir_) / ("." + id + ".installing")).string();
  const std::string backup = (fs::path(appsDir_) / ("." + id + ".previous")).string();
  const std::string rejected = (fs::path(appsDir_) / ("." + id + ".failed")).string();
  if (auto st = restoreBackupFirst(final, backup); !st) return st;
  removeAll(staging);
  // Nothing is lost here: after the restore step, a backup folder can only remain if final exists
  // as well.
  removeAll(backup);
  bool succeeded = false;
  // Removes staging on every early return. It holds a reference to succeeded, so it sees the value
  // at exit and not the one at construction.
  struct Cleanup {
    const std::string& staging;
    const bool& succeeded;
    ~Cleanup() {
      if (!succeeded) removeAll(staging);
    }
  } cleanup{staging, succeeded};

  emitDeployProgress(id, "prepare", 12, "正在准备部署目录", staging);
  const std::string stagingSite = platform::sitePackagesDir(staging, version);
  if (auto st = makeDirs(stagingSite, 0755); !st) return st;

  const std::string detail = "应用将使用 Python " + version;
  pythonProgress progress = [&](const std::string& text, int percent, const std::string& line) {
    emitDeployProgress(id, "python", percent, text, line.empty() ? detail : line);
  };
  std::string known;
  {
    // The lock covers only the lookup, as fetching an interpreter can take long and would block
    // other deployments.
    std::lock_guard lock(mu_);
    if (auto it = interpreters_.find(version); it != interpreters_.end()) known = it->second;
  }
  Result<std::string> python = known;
  // A remembered path is used only while its file exists; a deleted interpreter is fetched again
  // and the entry replaced.
  if (!known.empty() && fileExists(known)) {
    progress("正在准备 Python " + version + " 运行时", 14, {});
  } else {
    python = options_.managedPython ? options_.managedPython(ctx, version, progress)
                                    : installer_->ensureManagedPython(ctx, version, progress);
    if (!python) return fail(python.error());
    std::lock_guard lock(mu_);
    interpreters_[version] = *python;
  }

  // Two levels up from the executable: "/x/bin/python3" gives "/x", the folder that holds bin and
  // lib.
  const std::string interpreterFolder = fs::path(*python).parent_path().parent_path().string();
  // Needs final as well as staging, because the path lines it writes must hold after the switch.
  if (auto st = installLauncher(interpreterFolder, staging, final); !st) return st;
  if (ctx->done()) return fail(cancelledDeployment());

  emitDeployProgress(id, "prepare", 20, "基础运行环境已准备", "开始安装应用与 Python 依赖");
  auto installed = installWheel(ctx, task, id, *python, stagingSite,
                                (fs::path(staging) / "pip.log").string(), wheel);
  (void)saveDeveloperFile(fs::path(staging) / "install.log", installed.log, 0600);
  if (!installed.status) {
    // Tested first because a cancelled install also comes back as a failed status.
    if (ctx->done()) return fail(cancelledDeployment());
    const Error& cause = installed.status.error();
    // The saved install.log goes away with staging on this return, so the end of the output
    // travels in the message.
    return fail(Error::withCause(
        "依赖安装失败: " + cause.message() + "\n" + tailBytes(installed.log, installOutputTail), cause));
  }

  if (ctx->done()) return fail(cancelledDeployment());
  // Written into staging, so it takes effect together with the runtime it describes.
  // deploymentCurrent later compares the digest and the resolved version stored here.
  runtimeMetadata meta;
  meta.mode = runtimeLayoutTag;
  meta.fileMd5 = fileMd5;
  meta.moduleName = *module;
  meta.wheelName = fs::path(wheel).filename().string();
  meta.pythonVersion = version;
  meta.requiresPython = requirement;
  emitDeployProgress(id, "metadata", 80, "正在写入应用信息", meta.wheelName);
  if (auto st = saveDeveloperFile(fs::path(staging) / "runtime.json",
                                  json::write(meta.toJSON(), json::Layout::indented(2)), 0600);
      !st)
    return st;

  emitDeployProgress(id, "validate", 86, "正在校验应用入口", *module);
  // First check, with the shared interpreter against staging: a package that cannot load is
  // refused while the old runtime is still untouched.
  if (auto st = validateModule(*python, stagingSite, *module, programEnviron()); !st) return st;
  // The last look at the context; from here on a cancel request no longer turns the run back.
  if (ctx->done()) return fail(cancelledDeployment());

  emitDeployProgress(id, "switch", 92, "正在切换运行环境", "保留旧环境，完成后再原子替换");
  // The running app uses the files in final, so it is stopped before they move. If that fails, the
  // old runtime stays where it is.
  if (auto st = stopOf(id); !st) return fail(Error::wrap("停止旧版本失败", st.error()));

  auto moved = atomicSwitchRuntime(staging, final, backup, options_.beforeRename);
  if (!moved) return fail(moved.error());

  // Second check, now with the app's own launcher in its final place, where its relative path
  // lines resolve. The first check used neither.
  if (auto st = validateModule(appPython(id), platform::sitePackagesDir(final, version), *module,
                               programEnviron());
      !st) {
    rollBack(final, backup, rejected, *moved);
    return fail(Error::wrap("独立解释器校验失败", st.error()));
  }

  // The old runtime is given up only after the second check, since rollBack needs it until then.
  removeAll(backup);
  succeeded = true;
  emitDeployProgress(id, "complete", 100, "环境部署完成", "应用环境已校验并切换成功");
  return ok();
}

}  // namespace qv
