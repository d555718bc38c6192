// Project dependency sync: the plan, the hooks' install, uninstall and removal check, the
// uv commands that carry them out, and the isolated development tools' clean-up.
#include "workspace/project_dependencies.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/strings.h"
#include "common/project_build.h"
#include "runtimes/python_environment.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr const char* consumerScript = "resources/scripts/dependency_consumers.py";
// m.version raises for a package that isn't installed, so the interpreter then exits with an error
// and prints no version; the callers read that as "not installed".
constexpr const char* versionProgram =
    "import sys, importlib.metadata as m; print(m.version(sys.argv[1]))";
// The same question for several names at once: one interpreter start after an install, not
// one a requirement. Prints a JSON object of the names that have a version.
constexpr const char* versionsProgram =
    "import json, sys, importlib.metadata as m\n"
    "out = {}\n"
    "for n in sys.argv[1:]:\n"
    "    try:\n"
    "        v = (m.version(n) or '').strip()\n"
    "    except Exception:\n"
    "        continue\n"
    "    if v:\n"
    "        out[n] = v\n"
    "print(json.dumps(out))\n";

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

json::Value stringList(const std::vector<std::string>& items) {
  json::Value list = json::Value::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Null and an empty list differ for the reader: null means that the list was not worked out, an
// empty one that there is nothing to do.
json::Value optionalList(const std::optional<std::vector<std::string>>& items) {
  return items ? stringList(*items) : json::Value(nullptr);
}

// The absolute, lexically clean form; links are not resolved (a venv's interpreter links
// to its base, which is a different interpreter for our purposes).
std::string cleanAbsolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Runs a short Python program of the sync; its output is what the caller needs.
Result<RunResult> runPythonProgram(const developerService& s, const std::string& python,
                                   std::vector<std::string> args, bool mergeErrors) {
  SpawnOptions o;
  o.program = python;
  o.args = std::move(args);
  o.env = cleanPythonEnv(s.programEnviron());
  // Merged when the caller wants a traceback as its error text; otherwise dropped, so that
  // warnings can't spoil output that will be parsed.
  o.stdErr = mergeErrors ? Redirect::toStdout() : Redirect::null();
  auto ctx = Context::withTimeout(Context::background(), dependencyProgramLimit);
  auto r = run(ctx, std::move(o), 4 << 20);
  // Only a failed run is an error here. A program that exits with an error still returns a result,
  // so callers must check its status themselves.
  if (!r) return fail(r.error());
  return r;
}

// The raw bytes are kept beside the cleaned lists because the hash covers the file as written, not
// just its pip part.
struct cleanedBuild {
  std::string bytes;
  cleanedPipConfig pip;
};

// build.qv's bytes and cleaned pip lists; nothing when the file does not exist.
Result<std::optional<cleanedBuild>> readCleanedBuild(const std::string& folder) {
  auto bytes = readFile(fs::path(folder) / "build.qv", buildFileLimit);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::notFound) return std::optional<cleanedBuild>();
    return fail(bytes.error());
  }
  auto config = parseProjectBuild(*bytes);
  if (!config) return fail(config.error());
  auto cleaned = cleanPipConfig(config->Pip.Options, config->Pip.Install);
  if (!cleaned) return fail(cleaned.error());
  return std::optional<cleanedBuild>(cleanedBuild{std::move(*bytes), std::move(*cleaned)});
}

// Keeps the order of first appearance. Names that yield the same key count once, and those without
// a key are dropped.
std::vector<std::string> distinctKeys(const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string key = requirementKey(name);
    if (!key.empty() && seen.insert(key).second) keys.push_back(key);
  }
  return keys;
}

}  // namespace

// ---------------------------------------------------------------- records

json::Value projectDependencySnapshot::toJSON() const {
  // These names must match the ones readDependencySnapshot reads, or a saved snapshot would come
  // back with empty fields.
  json::Value j;
  j["buildHash"] = BuildHash;
  j["options"] = stringList(Options);
  j["requirements"] = stringList(Requirements);
  return j;
}

json::Value projectDependencyPlan::toJSON() const {
  json::Value j;
  j["changed"] = Changed;
  j["options"] = optionalList(Options);
  j["requirements"] = optionalList(Requirements);
  j["install"] = optionalList(Install);
  j["remove"] = optionalList(Remove);
  return j;
}

// Requirement keys that a sync must not uninstall. The text beside each is a display label:
// classifyDependencyRemovals puts it where the names of a package's users go, so it ends up in the
// log line about kept packages.
const std::map<std::string, std::string>& protectedProjectPackages() {
  static const std::map<std::string, std::string> table = {
      {"quorvix", "Quorvix SDK"},
      {"pip", "Python 包管理工具"},
      {"setuptools", "Python 基础工具链"},
      {"uv", "Python 环境管理工具"},
  };
  return table;
}

// ---------------------------------------------------------------- the plan

Result<projectDependencySnapshot> readDependencySnapshot(const std::string& folder) {
  const fs::path path = fs::path(folder) / dependencySnapshotPath;
  projectDependencySnapshot snapshot;
  auto value = readJSONFile(path, stateFileLimit);
  if (!value) {
    // No snapshot means no sync has finished yet. The empty one returned makes every requirement
    // an install and gives no removals, as there is nothing recorded to remove.
    if (value.error().kind() == ErrorKind::notFound) return snapshot;
    return fail(Error::withCause(dependencySnapshotCorrupt, value.error()));
  }
  if (!value->is_object()) return fail(dependencySnapshotCorrupt);
  json::Reader r(*value);
  r.field("buildHash", snapshot.BuildHash);
  r.field("options", snapshot.Options);
  r.field("requirements", snapshot.Requirements);
  // A field of the wrong type is as untrustworthy as a broken file.
  if (auto st = r.status(); !st) return fail(Error::withCause(dependencySnapshotCorrupt, st.error()));
  // Its keys go to the uninstaller: they must pass what the build file's own lists pass.
  auto cleaned = cleanPipConfig(snapshot.Options, snapshot.Requirements);
  if (!cleaned) return fail(Error::withCause(dependencySnapshotCorrupt, cleaned.error()));
  snapshot.Options = std::move(cleaned->options);
  snapshot.Requirements = std::move(cleaned->requirements);
  return snapshot;
}

Result<dependencyPlanResult> dependencyPlan(const std::string& folder) {
  dependencyPlanResult out;
  auto build = readCleanedBuild(folder);
  if (!build) return fail(build.error());
  // Without a build file all lists stay unset and the snapshot is not even read, so a corrupt one
  // does no harm here.
  if (!*build) return out;
  auto& cleaned = (*build)->pip;
  std::string digest = crypto::sha256Hex((*build)->bytes);

  auto old = readDependencySnapshot(folder);
  if (!old) return fail(old.error());

  out.plan.Options = cleaned.options;
  out.plan.Requirements = cleaned.requirements;
  // Any edit of build.qv counts, even one outside the pip lists. Both lists below may then be
  // empty, and the sync only records the new hash.
  out.plan.Changed = digest != old->BuildHash;
  if (out.plan.Changed) {
    out.plan.Install = dependencyInstallList(*old, cleaned.options, cleaned.requirements);
    out.plan.Remove = dependencyRemoveList(*old, cleaned.options, cleaned.requirements);
  }
  // The new state to record, which the caller saves only after the work has succeeded. The moves
  // come last because the two lists above are worked out from the same vectors.
  out.snapshot.BuildHash = digest;
  out.snapshot.Options = std::move(cleaned.options);
  out.snapshot.Requirements = std::move(cleaned.requirements);
  return out;
}

std::vector<std::string> dependencyInstallList(const projectDependencySnapshot& old,
                                               const std::vector<std::string>& options,
                                               const std::vector<std::string>& requirements) {
  // An option such as an index applies to every requirement, so a change of options, like a first
  // sync, installs the whole list again.
  if (old.BuildHash.empty() || old.Options != options) return requirements;
  std::unordered_map<std::string, std::string> installed;
  for (const auto& requirement : old.Requirements)
    installed[requirementKey(requirement)] = std::string(trimSpace(requirement));
  std::vector<std::string> out;
  for (const auto& requirement : requirements) {
    // Compared by key, then by trimmed text. With "a==1" and "b==2" recorded, a new list of
    // "a==1", "b==3" and "c" gives "b==3" and "c".
    auto it = installed.find(requirementKey(requirement));
    if (it == installed.end() || it->second != trimSpace(requirement)) out.push_back(requirement);
  }
  return out;
}

// Options have no say in removals, so that parameter is unnamed. Going from "a==1" and "b==2" to
// "a==3" gives just "b": a changed version is an install, not a removal. The result holds keys,
// not requirement texts.
std::vector<std::string> dependencyRemoveList(const projectDependencySnapshot& old,
                                              const std::vector<std::string>&,
                                              const std::vector<std::string>& requirements) {
  std::set<std::string> staying;
  for (const auto& requirement : requirements) staying.insert(requirementKey(requirement));
  std::vector<std::string> out;
  for (const auto& requirement : old.Requirements) {
    std::string key = requirementKey(requirement);
    if (!key.empty() && !staying.count(key)) out.push_back(key);
  }
  return out;
}

// Splits the keys into those that can go and those something staying still needs. Say a, b and c
// are to go, x uses a, and a uses b: the first pass keeps a for x, the second keeps b for a, and
// only c is removable.
developerService::removalPlan classifyDependencyRemovals(const std::vector<std::string>& keys,
                                                         const dependencyConsumerTable& table) {
  developerService::removalPlan out;
  std::vector<std::string> candidates;
  std::set<std::string> isCandidate;
  for (const auto& name : keys) {
    std::string key = requirementKey(name);
    if (!key.empty() && isCandidate.insert(key).second) candidates.push_back(key);
  }
  auto usersOf = [&](const std::string& key) -> const std::vector<std::string>* {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
  };
  const auto& protectedTable = protectedProjectPackages();
  for (const auto& key : candidates) {
    if (auto p = protectedTable.find(key); p != protectedTable.end()) {
      // The label stands in for a user, which keeps the package whatever the table says and also
      // keeps, in the next pass, what it needs.
      out.stillNeeded[key] = {p->second};
      continue;
    }
    const auto* users = usersOf(key);
    if (!users) continue;
    for (const auto& user : *users)
      if (!isCandidate.count(requirementKey(user))) out.stillNeeded[key].push_back(user);
  }
  // A package kept for a staying user keeps what it needs in turn.
  for (bool changed = true; changed;) {
    // Repeats until a round adds nothing. Each further round needs at least one newly kept key, so
    // the number of candidates bounds the rounds. Packages that use only each other never enter
    // the kept set and go together.
    changed = false;
    for (const auto& key : candidates) {
      if (out.stillNeeded.count(key)) continue;
      const auto* users = usersOf(key);
      if (!users) continue;
      for (const auto& user : *users) {
        if (out.stillNeeded.count(requirementKey(user))) {
          out.stillNeeded[key].push_back(user);
          changed = true;
          break;
        }
      }
    }
  }
  // Walks the keys as they were given, so the uninstall follows the order of the request.
  for (const auto& name : keys) {
    std::string key = requirementKey(name);
    if (!key.empty() && !out.stillNeeded.count(key)) out.removable.push_back(key);
  }
  return out;
}

// Without a build file the set is empty and no package counts as directly required; a build file
// that can't be read is an error instead.
Result<std::set<std::string>> projectDirectRequirementKeys(const std::string& folder) {
  std::set<std::string> keys;
  auto build = readCleanedBuild(folder);
  if (!build) return fail(build.error());
  if (*build)
    for (const auto& requirement : (*build)->pip.requirements) keys.insert(requirementKey(requirement));
  return keys;
}

Result<projectDependencyPlan> projectDependencies(developerService& s, const std::string& project) {
  auto folder = s.projectPath(project);
  if (!folder) return fail(folder.error());
  struct stat st {};
  // lstat judges the path itself, so a symbolic link to a folder is refused as well.
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("工程不存在");
  // The same lock ensureProjectDependencies holds for its whole run, so the plan is never computed
  // halfway through a sync. Nothing is changed here.
  std::lock_guard lock(s.dependencyMu);
  auto planned = dependencyPlan(*folder);
  if (!planned) return fail(planned.error());
  return planned->plan;
}

// ---------------------------------------------------------------- the sync

Status developerService::ensureProjectDependencies(const std::string& name, const std::string& folder,
                                                   const std::string& interpreter) {
  // Held through removal, install and the writing of the snapshot, so simultaneous starts sync one
  // after the other, and the second plans against what the first recorded. Any failure returns
  // before the snapshot is written, and the next start plans the same work again.
  std::lock_guard lock(dependencyMu);
  auto planned = dependencyPlan(folder);
  if (!planned) return fail(planned.error());
  const projectDependencyPlan& plan = planned->plan;
  if (!plan.Changed) return ok();

  if (plan.Remove && !plan.Remove->empty()) {
    // appendProjectLog drops lines of a project that doesn't own the log, so ownership is claimed
    // before the first message.
    setLogOwner(name);
    if (fileExists(interpreter)) {
      // Old language server packages in the project's environment would count as users of what is
      // to be removed and keep it there. They are moved out before the users are looked up.
      if (auto tool = isolateLanguageServer(name, folder, interpreter); !tool) {
        appendProjectLog(name, "迁移 Python 语言服务失败: " + tool.error().message());
        return failWrap("迁移 Python 语言服务失败", tool.error());
      }
    }
    if (!dependencyRemovalResolver) return fail("检查待卸载依赖失败: 未设置依赖检查");
    // If this check fails nothing is uninstalled: without the list of users, a removal could break
    // a package that stays.
    auto removal = dependencyRemovalResolver(interpreter, *plan.Remove);
    if (!removal) {
      appendProjectLog(name, "工程依赖安全检查失败: " + removal.error().message());
      return failWrap("检查待卸载依赖失败", removal.error());
    }
    for (const auto& key : *plan.Remove) {
      auto kept = removal->stillNeeded.find(key);
      if (kept != removal->stillNeeded.end() && !kept->second.empty())
        appendProjectLog(name, "[pip] 保留 " + key + "：仍被 " + joined(kept->second, "、") + " 使用");
    }
    if (!removal->removable.empty()) {
      appendProjectLog(name, "检测到 build.qv 删除依赖，准备卸载: " + joined(removal->removable, ", "));
      if (!dependencyUninstaller) return fail("卸载工程依赖失败: 未设置依赖卸载");
      if (auto st = dependencyUninstaller(name, interpreter, removal->removable); !st) {
        appendProjectLog(name, "工程依赖卸载失败: " + st.error().message());
        return failWrap("卸载工程依赖失败", st.error());
      }
      appendProjectLog(name, "工程依赖卸载完成");
    }
  }

  if (plan.Install && !plan.Install->empty()) {
    setLogOwner(name);
    appendProjectLog(name, "检测到 build.qv 新增或变更依赖，准备安装: " + joined(*plan.Install, ", "));
    if (!dependencyInstaller) return fail("安装工程依赖失败: 未设置依赖安装");
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : planned->snapshot.Options) options.push_back(option);
    // The plan's install list only decides whether to install and what to log. The installer gets
    // the full requirement list, so the versions are resolved against all requirements and not
    // just the changed ones.
    if (auto st = dependencyInstaller(name, interpreter, options, planned->snapshot.Requirements); !st) {
      appendProjectLog(name, "工程依赖安装失败: " + st.error().message());
      return failWrap("安装工程依赖失败", st.error());
    }
    appendProjectLog(name, "工程依赖安装完成");
  }

  // Written last, as the mark of a finished sync. A package kept for another user is no longer in
  // it, so later syncs don't propose its removal again.
  return writeJSONFile(fs::path(folder) / dependencySnapshotPath, planned->snapshot.toJSON());
}

// ---------------------------------------------------------------- install and uninstall

EnvList dependencyUVEnvironment(const developerService& s, const std::string& timeout) {
  EnvList env = s.envs->uvEnvironment(false);
  // Keeps colour codes out of the log. An empty timeout sets no variable, so this function leaves
  // that setting alone.
  env.push_back("NO_COLOR=1");
  if (!timeout.empty()) env.push_back("UV_HTTP_TIMEOUT=" + timeout);
  return env;
}

Status installProjectDependencies(developerService& s, const std::string& project, const std::string& python,
                                  const std::vector<std::string>& options,
                                  const std::vector<std::string>& requirements) {
  auto translated = parseUVInstallOptions(options);
  if (!translated) return fail(translated.error());
  auto uv = s.envs->ensureUV({});
  if (!uv) return failWrap("准备依赖安装器失败", uv.error());
  auto folder = s.projectPath(project);
  if (!folder) return fail(folder.error());
  // Derived from the project's runtime context, so ending that also ends the install. It is made
  // once, outside step, so the limit covers all index attempts together.
  auto ctx = Context::withTimeout(s.projectRuntimeContext(project), dependencyInstallLimit);
  packageIndexSettings indexes = s.envs->indexes();

  // Carries out one attempt with one package index. It builds its arguments and environment
  // afresh, so nothing of an earlier attempt leaks into the next.
  auto step = [&](const packageIndexAttempt& attempt) -> Status {
    std::vector<std::string> args = {"--no-config", "pip", "install", "--strict", "--python", python};
    // An --index-url among the attempt's own options wins; the attempt's IndexURL is added only
    // when there is none, so uv never gets the option twice from here.
    bool attemptIndex = std::find(attempt.Options.begin(), attempt.Options.end(), "--index-url") !=
                        attempt.Options.end();
    if (!attempt.IndexURL.empty() && !attemptIndex) {
      args.push_back("--index-url");
      args.push_back(attempt.IndexURL);
    }
    args.insert(args.end(), attempt.Options.begin(), attempt.Options.end());
    // No requirement begins with "-" (the build file's rule), so none reads as an option.
    args.insert(args.end(), requirements.begin(), requirements.end());
    // Command lines can be read in the process list, so credentials in index addresses travel in
    // the environment instead. The result has separate forms for running and for display, and the
    // log line below must use the display one.
    auto moved = moveIndexCredentialsToEnvironment(args, uvIndexEnvironment());
    if (!moved) return fail(moved.error());

    dependencyCommand command;
    command.spawn.program = *uv;
    command.project = project;
    command.spawn.args = moved->arguments;
    command.spawn.dir = *folder;
    EnvList env = dependencyUVEnvironment(s, translated->timeout);
    env.insert(env.end(), moved->environment.begin(), moved->environment.end());
    command.spawn.env = std::move(env);
    command.ctx = ctx;
    // Built from args and not from the moved arguments, because only args still contains the
    // credentials that have to be hidden in uv's output.
    command.scrubber = credentialScrubber(args);
    s.appendProjectLog(project, "[pip] > uv " + joined(moved->display, " "));
    return runDependencyCommand(s, command);
  };
  auto sink = [&s, &project](const std::string& message) { s.appendProjectLog(project, "[pip] " + message); };
  if (auto st = installWithPackageIndexes(ctx, indexes.indexURL, indexes.extraIndex, sink, step,
                                          translated->arguments);
      !st)
    return st;

  // Asked only for the log. The install has already succeeded, so a failed run or unreadable
  // answer is no error: the affected lines then name the requirement without a version.
  std::vector<std::string> keys = {"-c", versionsProgram};
  for (const auto& requirement : requirements) keys.push_back(requirementKey(requirement));
  std::map<std::string, std::string> versions;
  if (auto r = runPythonProgram(s, python, keys, false); r && r->status.success())
    if (auto parsed = json::parse(trimSpace(r->out)); parsed && parsed->is_object())
      for (auto it = parsed->begin(); it != parsed->end(); ++it)
        if (it.value().is_string()) versions[it.key()] = it.value().get<std::string>();
  for (const auto& requirement : requirements) {
    // The program prints each name just as it was passed, so looking it up by the same key finds
    // it.
    std::string key = requirementKey(requirement);
    if (auto found = versions.find(key); found != versions.end())
      s.appendProjectLog(project, "[pip] 已确认安装: " + key + "==" + found->second);
    else
      s.appendProjectLog(project, "[pip] 已确认依赖: " + requirement);
  }
  return ok();
}

Status uninstallProjectDependencies(developerService& s, const std::string& project, const std::string& python,
                                    const std::vector<std::string>& keys) {
  auto uv = s.envs->ensureUV({});
  if (!uv) return failWrap("准备依赖管理器失败", uv.error());
  auto folder = s.projectPath(project);
  if (!folder) return fail(folder.error());
  // These arguments contain only the interpreter and package keys, no index address, so they are
  // logged as they stand.
  std::vector<std::string> args = {"pip", "uninstall", "--python", python};
  args.insert(args.end(), keys.begin(), keys.end());

  dependencyCommand command;
  command.spawn.program = *uv;
  command.project = project;
  command.spawn.args = args;
  command.spawn.dir = *folder;
  command.spawn.env = dependencyUVEnvironment(s, "");
  command.ctx = Context::withTimeout(s.projectRuntimeContext(project), dependencyUninstallLimit);
  s.appendProjectLog(project, "[pip] > uv " + joined(args, " "));
  if (auto st = runDependencyCommand(s, command); !st) {
    // A command ended by its context also comes back as a failure; asking the context tells a
    // timeout or cancellation from an error of uv itself.
    if (auto reason = command.ctx->err()) return failWrap("卸载超时或已取消", *reason);
    return st;
  }
  s.appendProjectLog(project, "[pip] 已卸载: " + joined(keys, ", "));
  return ok();
}

Result<developerService::removalPlan> resolveRemovableProjectDependencies(developerService& s,
                                                                          const std::string& python,
                                                                          const std::vector<std::string>& keys) {
  auto table = projectDependencyConsumers(s, python, keys);
  if (!table) return fail(table.error());
  return classifyDependencyRemovals(keys, *table);
}

void bindDependencyHooks(developerService& s) {
  // The hooks keep this plain pointer and are stored in the service they point to. The service
  // must stay at its address: in a copied or moved one the hooks would still call the old object.
  developerService* service = &s;
  s.dependencyInstaller = [service](const std::string& project, const std::string& python,
                                    const nlohmann::json& options, const std::vector<std::string>& requirements) {
    std::vector<std::string> list;
    if (options.is_array())
      for (const auto& option : options)
        if (option.is_string()) list.push_back(option.get<std::string>());
    return installProjectDependencies(*service, project, python, list, requirements);
  };
  s.dependencyUninstaller = [service](const std::string& project, const std::string& python,
                                      const std::vector<std::string>& keys) {
    return uninstallProjectDependencies(*service, project, python, keys);
  };
  s.dependencyRemovalResolver = [service](const std::string& python, const std::vector<std::string>& keys) {
    return resolveRemovableProjectDependencies(*service, python, keys);
  };
}

// ---------------------------------------------------------------- uv commands

namespace {

// Splits a line of more than the limit into pieces that end on a character boundary.
void emitLine(std::string_view line, const std::function<void(std::string_view)>& take) {
  // With a limit of 4, "abcdefghij" goes out as "abcd", "efgh" and "ij". At least one call is
  // made, so an empty line still reaches take. The views are valid only during the call.
  while (line.size() > dependencyLineLimit) {
    size_t cut = utf8CutBefore(line, dependencyLineLimit);
    take(line.substr(0, cut));
    line.remove_prefix(cut);
  }
  take(line);
}

}  // namespace

// Runs a command while a second thread copies its output to the project's log. The calling thread
// waits for the end of the process, gives the reader a limited time for the rest, joins it and
// only then builds the result. On failure the end of the output becomes part of the error.
Status runDependencyCommand(developerService& s, const dependencyCommand& command) {
  SpawnOptions o = command.spawn;
  // A question from the command then meets the end of input at once, where it would otherwise wait
  // for an answer nobody can give.
  o.stdIn = Redirect::null();
  o.stdOut = Redirect::pipe();
  o.stdErr = Redirect::toStdout();
  // A uv unpacked a moment ago may be refused for a short while (a child forked meanwhile
  // still holds it open for writing until its own exec).
  Result<Process> p = fail("uv not started");
  for (int attempt = 1;; ++attempt) {
    p = Process::start(o);
    // The cause is recognised by the system's text at the end of the message. Twenty attempts with
    // 50 ms between them make about 0.95 seconds at most; other errors end the loop at once, as
    // does a context that ends during the wait.
    if (p || !std::string_view(p.error().message()).ends_with(std::strerror(ETXTBSY)) || attempt >= 20) break;
    if (command.ctx->waitFor(std::chrono::milliseconds(50))) break;
  }
  if (!p) return fail(p.error());
  const int fd = p->stdoutFd();

  // Written by the reader alone until it is joined and read here only afterwards, so it needs no
  // lock.
  std::string tail;
  // Set once the command has ended: the reader goes on only until this moment.
  std::atomic<Clock::rep> drainUntil{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> drainCut{false};
  std::thread reader([&] {
    std::string pending;
    auto take = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The log gets the scrubbed line, while tail collects the raw one and is scrubbed as a whole
      // before it is put in an error.
      s.appendProjectLog(command.project, "[pip] " + command.scrubber.scrub(line));
      tail.append(line);
      tail.push_back('\n');
      // Cutting only at twice the limit saves moving the text for each line: with a limit of 1000
      // it grows past 2000 and falls back to its last 1000 bytes. The exact cut follows after the
      // join.
      if (tail.size() > 2 * dependencyTailLimit) tail.erase(0, tail.size() - dependencyTailLimit);
    };
    char buf[65536];
    for (;;) {
      auto until = Clock::time_point(Clock::duration(drainUntil.load()));
      auto now = Clock::now();
      if (now >= until) {
        drainCut = true;
        break;
      }
      // Wake now and then to see whether the drain has begun.
      auto wait = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
      pollfd pfd{fd, POLLIN, 0};
      // Rounded up, because a remainder below one millisecond would become 0 and make the loop
      // spin without waiting.
      int n = ::poll(&pfd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means that every holder of the pipe's writing end has closed it, which is the normal
      // end.
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      size_t start = 0;
      // Hands out each finished line and keeps the rest for the next read: "ab\ncd" logs "ab" and
      // leaves "cd" in pending.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        emitLine(std::string_view(pending).substr(start, nl - start), take);
      pending.erase(0, start);
      // A line without end longer than the limit goes out in pieces as it comes.
      if (pending.size() > dependencyLineLimit) {
        size_t cut = utf8CutBefore(pending, dependencyLineLimit);
        take(std::string_view(pending).substr(0, cut));
        pending.erase(0, cut);
      }
    }
    // Output may end without a newline, or the drain may cut it off mid-line; what has arrived by
    // then is still logged.
    if (!pending.empty()) emitLine(pending, take);
  });

  auto status = p->wait(command.ctx, OnContextEnd::killTree);
  // A background process started by the command can hold the pipe open after the command has
  // ended, and then the end of file never comes. This deadline, set between wait and join, is what
  // lets the join return in that case.
  drainUntil = (Clock::now() + command.drain).time_since_epoch().count();
  reader.join();
  // Whatever still holds the pipe was left behind by the command.
  if (drainCut || !status) p->terminateTree();
  // Only after the join, because the reader polls and reads this descriptor until it ends.
  p->closeStdout();

  if (!status) return fail(status.error());
  if (status->success()) return ok();
  if (tail.size() > dependencyTailLimit) tail.erase(0, tail.size() - dependencyTailLimit);
  // tail was cut at a byte position and may begin inside a character, so it is made valid UTF-8
  // before it enters a message.
  std::string trimmed(trimSpace(toValidUTF8(command.scrubber.scrub(tail))));
  Error err(status->text());
  if (trimmed.empty()) return fail(err);
  // The message joins the exit status and the output, and the bare status stays attached as the
  // cause.
  return fail(Error::withCause(err.message() + ": " + trimmed, err));
}

// ---------------------------------------------------------------- Python questions

Result<std::string> installedProjectPackageVersion(const developerService& s, const std::string& python,
                                                   const std::string& name) {
  std::string trimmedName(trimSpace(name));
  if (trimmedName.empty()) return fail("依赖名称为空");
  auto r = runPythonProgram(s, python, {"-c", versionProgram, trimmedName}, false);
  if (!r) return fail(r.error());
  if (!r->status.success()) return fail(r->status.text());
  std::string version(trimSpace(r->out));
  if (version.empty()) return fail("依赖版本为空");
  return version;
}

Result<dependencyConsumerTable> projectDependencyConsumers(const developerService& s, const std::string& python,
                                                           const std::vector<std::string>& names) {
  auto program = resources::find(consumerScript);
  if (!program) return fail(std::string("内置脚本缺失: ") + consumerScript, ErrorKind::notFound);
  // The names travel as one JSON argument. Errors are merged into the output, so when the script
  // fails its traceback becomes the error text below.
  auto r = runPythonProgram(s, python, {"-c", std::string(*program), json::write(stringList(distinctKeys(names)))},
                            true);
  if (!r) return fail(r.error());
  std::string out(trimSpace(toValidUTF8(r->out)));
  if (!r->status.success()) return fail(out.empty() ? r->status.text() : out);
  auto parsed = json::parse(out);
  if (!parsed) return failWrap("解析 Python 依赖关系失败", parsed.error());
  if (!parsed->is_object()) return failWrap("解析 Python 依赖关系失败", Error("不是 JSON 对象"));
  dependencyConsumerTable table;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // An answer of the wrong shape fails the whole question. Skipping the bad part would make a
    // package look unused, and it would then be uninstalled.
    if (!it.value().is_array()) return failWrap("解析 Python 依赖关系失败", Error("用户列表不是数组: " + it.key()));
    auto& users = table[it.key()];
    for (const auto& user : it.value()) {
      if (!user.is_string()) return failWrap("解析 Python 依赖关系失败", Error("用户名称不是文本: " + it.key()));
      users.push_back(user.get<std::string>());
    }
  }
  return table;
}

// ---------------------------------------------------------------- isolated tools

Status cleanupLegacyDevelopmentPackage(developerService& s, const std::string& project, const std::string& python,
                                       const std::set<std::string>& directKeys, const std::string& package) {
  // The service's own interpreter is left untouched. Both paths are compared without resolving
  // links, since a virtual environment's interpreter is usually a link to its base.
  if (!s.python.empty() && cleanAbsolute(s.python) == cleanAbsolute(python)) return ok();
  std::string key = requirementKey(package);
  // A tool package that build.qv itself asks for belongs to the project and stays.
  if (directKeys.count(key)) return ok();
  // A version question that fails for whatever reason counts as "not installed", and there is
  // nothing to clean up.
  if (!installedProjectPackageVersion(s, python, key)) return ok();
  auto table = projectDependencyConsumers(s, python, {key});
  if (!table) return fail(table.error());
  // A key absent from the table yields an empty list here, the same as a package without users.
  auto users = (*table)[key];
  if (users.empty()) {
    s.appendProjectLog(project, "[pip] 迁移旧开发工具包到 Studio 独立目录: " + key);
    if (!s.dependencyUninstaller) return fail("卸载工程依赖失败: 未设置依赖卸载");
    // Goes through the same hook as the sync, so the uninstall runs and logs in the same way.
    return s.dependencyUninstaller(project, python, {key});
  }
  s.appendProjectLog(project, "[pip] 保留旧开发工具包 " + key + "：仍被 " + joined(users, "、") + " 使用");
  return ok();
}

namespace {

// What differs between the tools: the kind to prepare, the line logged when the project's own copy
// has to serve, and the packages older setups left in the project's environment.
struct isolatedTool {
  const char* kind;
  const char* fallbackLine;
  std::vector<const char*> legacyPackages;
};

// Prepares a tool outside the project's environment, then clears its old packages from there. An
// empty string is a success: the separate tool could not be prepared, but the project's own copy
// works and is used.
Result<std::string> isolateTool(developerService& s, const std::string& project, const std::string& folder,
                                const std::string& python, const isolatedTool& tool,
                                const std::function<bool()>& ownCopyWorks) {
  auto ready = s.developmentTools->ensureTool(s.projectRuntimeContext(project), python, tool.kind, {});
  if (!ready) {
    if (ownCopyWorks()) {
      s.appendProjectLog(project, tool.fallbackLine);
      return std::string();
    }
    return fail(ready.error());
  }
  auto direct = projectDirectRequirementKeys(folder);
  if (!direct) return fail(direct.error());
  // Reached only once the separate tool is ready, so the old copy is never removed while it is the
  // one in use.
  for (const char* package : tool.legacyPackages)
    if (auto st = cleanupLegacyDevelopmentPackage(s, project, python, *direct, package); !st) return fail(st.error());
  return *ready;
}

}  // namespace

Result<std::string> developerService::isolateLanguageServer(const std::string& name, const std::string& folder,
                                                            const std::string& interpreter) {
  // The order of the packages matters: python-lsp-server depends on jedi, so jedi would be kept
  // for it if it came first.
  const isolatedTool tool{languageServerToolKind, "独立语言服务暂不可用，暂时使用工程环境中的旧语言服务",
                          {"python-lsp-server", "jedi"}};
  return isolateTool(*this, name, folder, interpreter, tool, [&] {
    // The empty folder makes this a test of the project's own environment.
    return pythonLanguageServerReady(interpreter, "", programEnviron(), developmentTools->pins());
  });
}

Result<std::string> developerService::isolateDebugTool(const std::string& name, const std::string& folder,
                                                       const std::string& interpreter) {
  const isolatedTool tool{debugToolKind, "独立调试工具暂不可用，暂时使用工程环境中的旧调试工具", {"debugpy"}};
  return isolateTool(*this, name, folder, interpreter, tool,
                     [&] { return static_cast<bool>(checkPythonDebugpy(interpreter, "", programEnviron())); });
}

bool pythonLanguageServerReady(const std::string& python, const std::string& folder, const EnvList& environ,
                               const developmentToolPins& pins) {
  SpawnOptions o;
  o.program = python;
  const bool isolated = !trimSpace(folder).empty();
  // With -S Python doesn't set up its site-packages, so a copy installed beside the interpreter
  // can't make a broken tool folder look ready.
  if (isolated) o.args = {"-S"};
  o.args.push_back("-c");
  o.args.push_back(languageServerProbe(pins));
  // With -c, Python also imports from the working directory, so it is set to a known place and not
  // left to wherever this program was started.
  o.dir = isolated ? folder : fs::path(python).parent_path().string();
  o.env = pythonToolEnv(environ, "", {isolated ? folder : std::string()});
  auto r = run(Context::withTimeout(Context::background(), dependencyProgramLimit), std::move(o), 64 * 1024);
  // A failed start, a timeout and a failing probe all read as "not ready"; the caller gets no
  // reason.
  return r && r->status.success();
}

}  // namespace qv
