/*
 * Works out where the program's folders are and reads the launcher settings. The functions share
 * no state: the folder found by findBaseDir can serve as base for findServiceRuntime and
 * userDataDir, and a runtime folder is what readLauncherConfig takes. The two searches only look,
 * while userDataDir may create folders or rename an earlier one.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qv {
namespace {

std::string trimBlanks(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Unset and blank come out alike, so a QUORVIX_HOME of spaces adds no root.
std::string envTrimmed(const char* name) {
  const char* v = ::getenv(name);
  return v ? trimBlanks(v) : std::string();
}

}  // namespace

launcherConfig defaultLauncherConfig() {
  launcherConfig c;
  c.indexURL = "https://pypi.org/simple";
  c.fallbackIndexURLs = {"https://pypi.tuna.tsinghua.edu.cn/simple",
                         "https://mirrors.aliyun.com/pypi/simple"};
  c.pythonInstallMirror = "https://github.com/astral-sh/python-build-standalone/releases/download";
  c.timeout = 30;
  return c;
}

// Roots are tried in order, each climbed to its end before the next, so a match above QUORVIX_HOME
// beats one in the working folder itself.
Result<std::string> findBaseDir() {
  std::vector<std::string> roots;
  if (auto home = envTrimmed("QUORVIX_HOME"); !home.empty()) roots.push_back(home);
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) roots.push_back(cwd.string());
  if (auto program = platform::programPath()) roots.push_back(fs::path(*program).parent_path().string());

  std::vector<std::string> seen;
  for (const auto& root : roots) {
    fs::path current(root);
    // The starting folder counts as one of the eight, which leaves seven parents.
    for (int i = 0; i < 8; ++i) {
      std::error_code aec;
      fs::path abs = fs::absolute(current, aec).lexically_normal();
      if (!aec) {
        std::string key = abs.string();
        // "/a/b/" and "/a/b" must give one key, or the same folder would be probed twice; "/"
        // keeps its slash.
        if (key.size() > 1 && key.back() == '/') key.pop_back();
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
          seen.push_back(key);
          if (fileExists(platform::pythonExecutable((fs::path(key) / "python_env").string())))
            return key;
        }
      }
      // The parent of "/" is "/" itself, which ends the climb early.
      fs::path parent = abs.parent_path();
      if (aec || parent == abs) break;
      current = parent;
    }
  }
  return fail("未找到 Quorvix 根目录；请设置 QUORVIX_HOME");
}

std::string findServiceRuntime(const std::string& base) {
  if (base.empty()) return {};
  for (const char* rel : {"python_env", "dist/QuorvixStudio/python_env", "dist/Quorvix Store/python_env"}) {
    std::string runtime = (fs::path(base) / rel).string();
    if (!fileExists(platform::pythonExecutable(runtime))) continue;
    auto site = platform::findSitePackagesDir(runtime);
    // An interpreter alone is not enough: a runtime lacking the store client is passed over for
    // the next candidate.
    if (site && dirExists((fs::path(*site) / sdkStoreClientPackage).string())) return runtime;
  }
  return {};
}

// Tries a real file, since permission bits do not show a read-only mount. The folder is created if
// missing, and stays even when the answer is false.
bool canWriteDir(const std::string& folder) {
  if (!makeDirs(folder, 0755) || !dirExists(folder)) return false;
  std::string tmpl = (fs::path(folder) / ".write-test-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

Result<std::string> userDataDir(const std::string& base) {
  if (!base.empty()) {
    std::string local = (fs::path(base) / "user_data").string();
    if (canWriteDir(local)) return local;
  }
  std::string root;
  if (auto local = platform::localAppDataDir()) root = trimBlanks(*local);
  if (root.empty()) return fail("cannot locate a writable user data directory");

  fs::path current = fs::path(root) / "QuorvixStudio" / "user_data";
  fs::path earlier = fs::path(root) / "QuorvixStore" / "user_data";
  // The earlier folder moves only while the current one does not exist; once both are there, the
  // current one is used and the earlier one is left alone.
  if (!dirExists(current.string()) && dirExists(earlier.string())) {
    if (makeDirs(current.parent_path(), 0755) && dirExists(current.parent_path().string())) {
      // When the move fails, the earlier folder stays in use, so the user's data remains
      // reachable.
      if (::rename(earlier.c_str(), current.c_str()) != 0) return earlier.string();
    }
  }
  if (auto st = makeDirs(current.string(), 0755); !st) return fail(st.error());
  return current.string();
}

launcherConfig readLauncherConfig(const std::string& runtimeDir) {
  launcherConfig c = defaultLauncherConfig();
  std::string path = runtimeDir.empty() ? std::string("config.json")
                                        : (fs::path(runtimeDir) / "config.json").string();
  auto text = readFile(path);
  if (!text) return c;
  auto doc = json::parse(*text);
  if (!doc) return c;
  // The reader's status is not asked for: a key of the wrong type keeps its default while the
  // other keys still apply.
  json::Reader r(*doc);
  r.field("app_id", c.appId);
  r.field("index_url", c.indexURL);
  r.field("fallback_index_urls", c.fallbackIndexURLs);  // null empties the list
  r.field("python_install_mirror", c.pythonInstallMirror);
  r.field("timeout", c.timeout);
  r.field("ai_service_host", c.aiServiceHost);
  // Zero and negative timeouts become 30; there is no upper bound.
  if (c.timeout < 1) c.timeout = 30;
  return c;
}

}  // namespace qv
