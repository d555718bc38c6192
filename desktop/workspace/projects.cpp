// Projects below the service's root: names, paths inside them, the list, deletion, the file
// list and the creation jobs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/local_time.h"
#include "base/resources.h"
#include "base/strings.h"
#include "common/app_info.h"
#include "common/project_build.h"
#include "common/python_child.h"
#include "workspace/developer.h"
#include "workspace/project_template.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace qv {

// Manages projects as folders directly below one root, with the file system as the only list of
// them: a folder counts when its name passes the name rule and it holds a marker file. Names
// become paths through projectPath, and paths inside a project through filePath, which refuses
// links. Creation runs on a detached thread: the start call enters a first status in a shared
// table, the thread updates it under the table's lock, and callers poll it by id.
// createProjectWithProgress fills a new folder from the template, one creation at a time.
ordered_json developerProject::toJSON() const {
  ordered_json j{{"name", name}, {"updated", updated}};
  if (!icon.empty()) j["icon"] = icon;
  return j;
}

ordered_json developerFile::toJSON() const { return ordered_json{{"path", path}, {"isDir", isDir}}; }

ordered_json projectCreationStatus::toJSON() const {
  ordered_json j{{"id", id}, {"name", name}, {"stage", stage}, {"percent", percent}, {"done", done}};
  // Both optional keys are left out when empty, so their presence alone tells of a failure or of a
  // new environment.
  if (!error.empty()) j["error"] = error;
  if (!environmentId.empty()) j["environmentId"] = environmentId;
  return j;
}

namespace {

constexpr const char* nameRuleMessage = "工程名称只能包含文字、数字、连字符或下划线，最长 64 字";
constexpr const char* badPathMessage = "文件路径无效";
constexpr const char* missingProjectMessage = "工程不存在";

// A real folder, not a link to one.
bool realFolder(const std::string& path) {
  // lstat reports on the link itself, where stat would report on its target.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens name below the folder descriptor without following a link; -1 on failure.
int openNoLink(int dirFd, const char* name, int flags) {
  // O_NOFOLLOW covers only the last component of a path, so callers pass one name at a time and go
  // down folder by folder.
  return ::openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC);
}

// res/img/logo.ico as a data URL when it is a non-empty regular file reached without a
// link and no larger than an export takes; a FIFO or device there is never opened for
// reading, a larger file not read: every listing reads every project's icon.
std::string projectIcon(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return "";
  for (const char* step : {"res", "img"}) {
    // The parent descriptor is closed whether or not this step succeeds, so just one folder is
    // open between steps.
    int next = openNoLink(dir, step, O_RDONLY | O_DIRECTORY);
    ::close(dir);
    if (next < 0) return "";
    dir = next;
  }
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; the fstat below then turns it away
  // unread.
  int fd = openNoLink(dir, "logo.ico", O_RDONLY | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return "";
  std::string bytes;
  struct stat st {};
  // The check is made on the open descriptor, so the file examined is the file read, even if the
  // path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= exportLogoLimit) {
    char buf[65536];
    ssize_t n;
    // The size is tested again while reading, since the file may grow after fstat; the loop stops
    // at most one buffer past the limit.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() <= exportLogoLimit)
      bytes.append(buf, static_cast<size_t>(n));
    if (n < 0 || bytes.size() > exportLogoLimit) bytes.clear();  // unreadable, or grown meanwhile
  }
  ::close(fd);
  if (bytes.empty()) return "";
  return std::string(iconDataURLPrefix) + crypto::base64Encode(bytes);
}

}  // namespace

bool validProjectName(std::string_view name) {
  // The length is counted here: a bounded repeat of a Unicode class exhausts RE2's DFA budget.
  static const RE2 rule(R"(^[\p{L}\p{N}_-]+$)");
  // Validity comes first because the count below relies on well-formed lead bytes.
  if (name.empty() || !isValidUTF8(name)) return false;
  size_t codePoints = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "工程1" is 7 bytes but 3 code
  // points, and the limit applies to the latter.
  for (unsigned char c : name)
    if ((c & 0xC0) != 0x80) ++codePoints;
  // The rule admits neither "." nor "/", so a valid name is a single path component and can't be
  // "..".
  return codePoints <= 64 && RE2::FullMatch(re2::StringPiece(name.data(), name.size()), rule);
}

bool isProjectDirectory(const std::string& folder) {
  // One marker is enough, and it must be a regular file; a link by that name doesn't count.
  for (const char* marker : {"build.qv", "__init__.py", "main.py"}) {
    struct stat st {};
    if (::lstat((fs::path(folder) / marker).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

Result<std::string> developerService::projectPath(const std::string& name) const {
  // Checks the name only. The folder need not exist, which creation depends on.
  if (!validProjectName(name)) return fail(nameRuleMessage);
  return (fs::path(root) / name).string();
}

Result<std::string> developerService::filePath(const std::string& projectName, const std::string& relativePath) const {
  auto folder = projectPath(projectName);
  if (!folder) return folder;
  if (!realFolder(*folder)) return fail(missingProjectMessage);
  // An embedded NUL would cut the path short in the system calls, which would then act on another
  // name than the one checked.
  if (relativePath.empty() || relativePath.find('\0') != std::string::npos || relativePath.front() == '/')
    return fail(badPathMessage);
  // "\" splits as "/" does, so forms written for another system stay refused; but a name
  // that holds "\" (Linux allows it, and a program's own open("out\\x.txt") makes one) is
  // that entry where it exists, so it can be reached, and deleted, like any other.
  std::vector<std::string> segments;
  std::string reached = *folder;
  auto add = [&](std::string seg) {
    // Empty segments are refused too, so "a//b" and "a/" fail instead of being tidied.
    if (seg.empty() || seg == "." || seg == ".." || seg.find(':') != std::string::npos) return false;
    // Kept in step with the segments so that the next part is looked up in the folder reached so
    // far.
    reached += "/" + seg;
    segments.push_back(std::move(seg));
    return true;
  };
  size_t start = 0;
  for (;;) {
    size_t end = relativePath.find('/', start);
    std::string part = relativePath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    struct stat whole {};
    // For "out\x.txt", an existing entry of exactly that name is one segment; without it the part
    // splits into "out" and "x.txt". The parts still pass the same checks either way.
    if (part.find('\\') != std::string::npos && ::lstat((reached + "/" + part).c_str(), &whole) == 0) {
      if (!add(part)) return fail(badPathMessage);
    } else {
      for (size_t from = 0;;) {
        size_t cut = part.find('\\', from);
        if (!add(part.substr(from, cut == std::string::npos ? std::string::npos : cut - from))) return fail(badPathMessage);
        if (cut == std::string::npos) break;
        from = cut + 1;
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string path = *folder;
  // Every prefix is examined, since a link in the middle would lead out of the project as well as
  // one at the end. Components that don't exist pass, so the path of a file yet to be created can
  // be returned.
  for (const auto& seg : segments) {
    path += "/";
    path += seg;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("不允许访问符号链接");
  }
  return path;
}

Result<std::vector<developerProject>> developerService::projects() const {
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return fail(systemError("读取工程目录失败", ec.value()));
  std::vector<developerProject> out;
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(systemError("读取工程目录失败", ec.value()));
    std::string name = it->path().filename().string();
    std::string folder = it->path().string();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Other folders below the root are left out silently, not reported as errors.
    if (!validProjectName(name) || !isProjectDirectory(folder)) continue;
    developerProject p;
    p.name = name;
    p.updated = rfc3339At(st.st_mtim.tv_sec);
    // This is the folder's own modification time, which moves when an entry directly inside it is
    // added, removed or renamed, not when a file's content is edited.
    p.updatedNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    p.icon = projectIcon(folder);
    out.push_back(std::move(p));
  }
  // By the time itself: the text's zone offset may differ between rows.
  std::stable_sort(out.begin(), out.end(),
                   [](const developerProject& a, const developerProject& b) { return a.updatedNanos > b.updatedNanos; });
  return out;
}

Status developerService::deleteProject(const std::string& name) {
  auto folder = projectPath(name);
  if (!folder) return fail(folder.error());
  {
    // The running project, not the log owner: language-server and dependency work move the
    // owner while a run goes on.
    std::lock_guard lock(mu);
    // Only this test runs under the lock; it is released before the language server is stopped and
    // the files are removed.
    if (cmd && runProject == name) return fail("请先停止工程");
  }
  // Stopped before the removal so that it doesn't go on working in a folder that is disappearing.
  stopLanguageServer(name);
  std::error_code ec;
  // Removing a folder that isn't there is no error, so deleting an absent project succeeds.
  fs::remove_all(*folder, ec);
  if (ec) return fail(Error::wrap("删除工程失败", systemError("remove", ec.value())));
  struct stat st {};
  if (::lstat(folder->c_str(), &st) == 0)
    return fail("删除工程失败：工程目录仍然存在，请关闭占用该目录的程序后重试");
  // errno comes from the lstat above. Only ENOENT proves the folder gone; with another error its
  // state is unknown.
  if (errno != ENOENT) return fail(Error::wrap("确认工程删除状态失败", systemError("lstat")));
  return ok();
}

Result<std::vector<developerFile>> developerService::files(const std::string& projectName) const {
  auto folder = projectPath(projectName);
  if (!folder) return fail(folder.error());
  if (!realFolder(*folder)) return fail(missingProjectMessage);
  std::vector<developerFile> out;
  // Depth first, each folder's names in byte order, a folder before its contents.
  std::function<Status(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                           const std::string& prefix) -> Status {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(systemError("读取工程文件失败: " + dir));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before the loop and saved before closedir can change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr) return fail(systemError("读取工程文件失败: " + dir, readErr));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string full = dir + "/" + n;
      struct stat st {};
      // An entry that vanished after it was read is skipped like a link, so a running program's
      // temporary files don't fail the listing.
      if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      bool isDir = S_ISDIR(st.st_mode);
      // Hidden at any depth, but only as folders: a file with one of these names is listed.
      if (isDir && (n == ".quorvix" || n == ".ropeproject")) continue;
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      out.push_back({rel, isDir});
      // Folders count towards the limit too, and going over it fails the whole list instead of
      // cutting it short.
      if (out.size() > projectFileLimit) return fail("工程文件过多");
      if (isDir) {
        if (auto st2 = walk(full, rel); !st2) return st2;
      }
    }
    return ok();
  };
  if (auto st = walk(*folder, ""); !st) return fail(st.error());
  return out;
}

Result<projectCreationStatus> developerService::startProjectCreation(const std::string& name,
                                                                     const std::string& pythonVersion,
                                                                     const std::string& environmentId) {
  auto folder = projectPath(name);
  if (!folder) return fail(folder.error());
  struct stat st {};
  // These checks give the caller an immediate answer. createProjectWithProgress repeats them,
  // because the folder may appear before the job gets that far.
  if (::lstat(folder->c_str(), &st) == 0) return fail("工程已存在");
  if (errno != ENOENT) return fail(systemError(*folder));
  std::string version = pythonVersion;
  if (!environmentId.empty()) {
    // With an environment given, the Python version is passed on unchecked, as the environment
    // decides it.
    if (auto env = envs->environmentForID(environmentId); !env) return fail(env.error());
  } else {
    if (version.empty()) version = "3.13";
    if (version != "3.10" && version != "3.11" && version != "3.12" && version != "3.13")
      return fail("当前只支持 Python 3.10、3.11、3.12 和 3.13");
  }
  auto id = crypto::randomHex(16);
  if (!id) return fail(id.error());
  projectCreationStatus first{*id, name, "正在启动", 1, false, "", ""};
  {
    // Entered before the thread starts and before the id is returned, so a poll straight after
    // this call finds the job.
    std::unique_lock lock(creations->mu);
    creations->jobs[*id] = first;
  }
  // The job owns the service and the table while it runs, so neither can go first.
  std::thread([self = shared_from_this(), table = creations, jobId = *id, name, version, environmentId] {
    // Each change is made under the exclusive lock in one go, so a reader doesn't see a new stage
    // beside an old percentage.
    auto update = [&](const std::function<void(projectCreationStatus&)>& change) {
      std::unique_lock lock(table->mu);
      change(table->jobs[jobId]);
    };
    Status result = self->options_.createProject
                        ? self->options_.createProject(*self, name, version, environmentId,
                                                       [&](const std::string& stage, int percent, const std::string&) {
                                                         update([&](projectCreationStatus& s) {
                                                           s.stage = stage;
                                                           s.percent = std::clamp(percent, 0, 100);
                                                         });
                                                       })
                        : fail("工程创建不可用");
    update([&](projectCreationStatus& s) {
      // Set together with the outcome, so a status that reads done already carries its final stage
      // and error.
      s.done = true;
      if (result) {
        s.stage = "工程创建完成";
        s.percent = 100;
      } else {
        // The percentage stays where the work stopped.
        s.stage = "创建失败";
        s.error = result.error().message();
      }
    });
  }).detach();
  return first;
}

Result<projectCreationStatus> developerService::startEnvironmentCreation(const std::string& pythonVersion) {
  const std::string version = pythonVersion.empty() ? "3.13" : pythonVersion;
  if (std::find(supportedPythonVersions.begin(), supportedPythonVersions.end(), version) == supportedPythonVersions.end())
    return fail("当前只支持 Python 3.10、3.11、3.12 和 3.13");
  auto id = crypto::randomHex(16);
  if (!id) return fail(id.error());
  // The name stays empty, as an environment job belongs to no project.
  projectCreationStatus first{*id, "", "正在启动", 1, false, "", ""};
  {
    std::unique_lock lock(environmentCreations->mu);
    environmentCreations->jobs[*id] = first;
  }
  std::thread([self = shared_from_this(), table = environmentCreations, jobId = *id, version] {
    auto update = [&](const std::function<void(projectCreationStatus&)>& change) {
      std::unique_lock lock(table->mu);
      change(table->jobs[jobId]);
    };
    // Capturing by reference is fine for update, which outlives this call; the outer lambda holds
    // its own copies of everything it uses.
    auto made = self->envs->createWithProgress(version, [&](const std::string& stage, int percent, const std::string&) {
      update([&](projectCreationStatus& s) {
        s.stage = stage;
        s.percent = std::clamp(percent, 0, 100);
      });
    });
    update([&](projectCreationStatus& s) {
      s.done = true;
      if (made) {
        s.stage = "环境创建完成";
        s.percent = 100;
        // The one place where a job's environmentId is filled in; the caller can pass it on to
        // startProjectCreation.
        s.environmentId = made->ID;
      } else {
        s.stage = "创建失败";
        s.error = made.error().message();
      }
    });
  }).detach();
  return first;
}

Result<projectCreationStatus> developerService::environmentCreationStatus(const std::string& id) const {
  // A shared lock lets pollers read side by side and waits only for an update; the status is
  // returned as a copy.
  std::shared_lock lock(environmentCreations->mu);
  auto it = environmentCreations->jobs.find(id);
  if (it == environmentCreations->jobs.end()) return fail("环境创建任务不存在或已过期");
  return it->second;
}

Result<projectCreationStatus> developerService::creationStatus(const std::string& id) const {
  std::shared_lock lock(creations->mu);
  auto it = creations->jobs.find(id);
  if (it == creations->jobs.end()) return fail("工程创建任务不存在或已过期");
  return it->second;
}

// ---------------------------------------------------------------- creation from the template

namespace {

// Creates or truncates one file of the new project (0600), never through a link.
Status writeProjectFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path));
  Status st = writeAll(fd, bytes, path);
  // A close error is reported only if the write succeeded, so the first error is the one that
  // reaches the caller.
  if (::close(fd) != 0 && st) st = fail(systemError("close " + path));
  return st;
}

}  // namespace

Status developerService::createProjectWithProgress(const std::string& name, const std::string& pythonVersion,
                                                   const std::string& environmentId,
                                                   const pythonProgress& progress) {
  auto folderPath = projectPath(name);
  if (!folderPath) return fail(folderPath.error());
  const std::string folder = *folderPath;
  // Held to the end, through the making of an environment too, so a second creation of the same
  // name sees the finished folder and is refused.
  std::lock_guard lock(createMu);

  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return fail(projectExistsMessage);
  if (errno != ENOENT) return fail(systemError("lstat " + folder));

  std::string id = environmentId;
  if (!id.empty()) {
    if (auto env = envs->environmentForID(id); !env) return fail(env.error());
  } else {
    std::string version = pythonVersion.empty() ? projectDefaultPythonVersion : pythonVersion;
    // Stands as the result when neither factory is set.
    Result<pythonEnvironment> made = fail("Python 环境创建不可用");
    if (progress && environmentProgressFactory) {
      made = environmentProgressFactory(version, progress);
    } else if (environmentFactory) {
      made = environmentFactory(version);
      // The plain factory reports no steps, so the bar jumps to 95 here, just below the 97 of the
      // file stage.
      if (made && progress) progress(environmentReadyMessage, 95, {});
    }
    if (!made) return fail(made.error());
    id = made->ID;
  }
  // Both routes meet here: a given environment and a new one are looked up by id, and the Python
  // version in build.qv comes from this record.
  auto env = envs->environmentForID(id);
  if (!env) return fail(env.error());

  if (auto made = makeDirs(root, 0700); !made) return made;
  // mkdir creates or fails in one step, so a folder made by another process since the lstat is
  // caught here and isn't filled or removed as ours.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return fail(projectExistsMessage);
    return fail(systemError("mkdir " + folder));
  }
  if (progress) progress(writingProjectFilesMessage, 97, {});

  // From here on a failure takes the half-made folder with it.
  auto filled = [&]() -> Status {
    for (const char* sub : {"res/ui", "res/img"})
      if (auto made = makeDirs(folder + "/" + sub, 0700); !made) return made;
    json::Value bound = json::Value::object();
    // Binds the project to its environment by id; the files list leaves the .quorvix folder out.
    bound["environmentId"] = env->ID;
    if (auto written = writeJSONFile(folder + "/.quorvix/environment.json", bound); !written) return written;
    std::string build = encodeProjectBuild(projectTemplateBuild(name, env->PythonVersion));
    auto icon = resources::find(projectIconResource);
    if (!icon) return fail("工程图标不可用");
    if (auto w = writeProjectFile(folder + "/" + projectTemplateEntry, projectTemplateInit); !w) return w;
    if (auto w = writeProjectFile(folder + "/build.qv", build); !w) return w;
    return writeProjectFile(folder + "/res/img/logo.ico", *icon);
  }();
  if (!filled) {
    std::error_code ec;
    // A cleanup error is ignored in favour of the one that caused it. Only the folder is undone;
    // an environment made above remains.
    fs::remove_all(folder, ec);
    return filled;
  }
  if (progress) progress(projectCreatedMessage, 100, {});
  return ok();
}

}  // namespace qv
