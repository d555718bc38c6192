// New projects: the template's files, its build configuration, and the creation that gives
// the folder an environment and binds it.
#include "project_template.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "base/resources.h"
#include "base/strings.h"
#include "developer.h"

namespace fs = std::filesystem;

namespace qv {

std::string pythonRequirement(std::string_view version) {
  std::string_view text = trimSpace(version);
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.substr(0, dot) != "3") return {};
  std::string_view minor = text.substr(dot + 1);
  if (minor.find('.') != std::string_view::npos) return {};
  bool negative = false;
  if (!minor.empty() && (minor.front() == '+' || minor.front() == '-')) {
    negative = minor.front() == '-';
    minor.remove_prefix(1);
  }
  if (minor.empty() || minor.front() == '+' || minor.front() == '-') return {};
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(minor.data(), minor.data() + minor.size(), n);
  if (ec != std::errc() || end != minor.data() + minor.size()) return {};
  if (negative) n = -n;
  // The next minor version must be a number too.
  if (n == std::numeric_limits<std::int64_t>::max()) return {};
  return ">=3." + std::to_string(n) + ",<3." + std::to_string(n + 1);
}

projectBuildConfig projectTemplateBuild(const std::string& name, const std::string& pythonVersion) {
  projectBuildConfig c;
  c.Name = name;
  c.Version = "1.0.0";
  c.Entry = projectTemplateEntry;
  c.Parameters = {"-m",        "PyInstaller",   "--onefile", "--clean",   "--noconsole", "--icon",
                  "res/img/logo.ico", "--collect-all", "quorvix",   "--add-data", "res:res"};
  c.Python.Version = pythonVersion;
  c.Python.Requires = pythonRequirement(pythonVersion);
  c.Pip.Options = {"--timeout", "1000"};
  c.Pip.Install = {"quorvix", "pymysql"};
  return c;
}

namespace {

// Creates or truncates one file of the new project (0600), never through a link.
Status writeProjectFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path));
  Status st = writeAll(fd, bytes, path);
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
  std::lock_guard lock(createMu);

  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return fail(projectExistsMessage);
  if (errno != ENOENT) return fail(systemError("lstat " + folder));

  std::string id = environmentId;
  if (!id.empty()) {
    if (auto env = envs->environmentForID(id); !env) return fail(env.error());
  } else {
    std::string version = pythonVersion.empty() ? projectDefaultPythonVersion : pythonVersion;
    Result<pythonEnvironment> made = fail("Python 环境创建不可用");
    if (progress && environmentProgressFactory) {
      made = environmentProgressFactory(version, progress);
    } else if (environmentFactory) {
      made = environmentFactory(version);
      if (made && progress) progress(environmentReadyMessage, 95, {});
    }
    if (!made) return fail(made.error());
    id = made->ID;
  }
  auto env = envs->environmentForID(id);
  if (!env) return fail(env.error());

  if (auto made = makeDirs(root, 0700); !made) return made;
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
    fs::remove_all(folder, ec);
    return filled;
  }
  if (progress) progress(projectCreatedMessage, 100, {});
  return ok();
}

}  // namespace qv
