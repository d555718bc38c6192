/*
 * Answers the platform questions on Linux from environment variables, /proc and the directory
 * tree. The folder lookups read the environment anew on each call and keep nothing, so a changed
 * variable takes effect at once. Most of them go through xdgDir, which falls back to a folder
 * below $HOME and fails with notFound when that is unset too. The Python helpers build paths by
 * layout alone, except findSitePackagesDir, which reads the disk.
 */
#include "platform/platform.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qv::platform {

namespace fs = std::filesystem;

const char pythonPathSeparator = ':';
const std::string_view executableSuffix = "";

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string trimBlanks(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // Both positions are inclusive, hence the + 1: for " ab " first is 1 and last is 2, giving
  // length 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The XDG base-directory rule: the variable when it holds an absolute path (relative values
// are invalid and ignored), otherwise the folder below $HOME.
Result<std::string> xdgDir(const char* variable, const char* underHome) {
  std::string v = env(variable);
  if (!v.empty() && v.front() == '/') return v;
  std::string home = env("HOME");
  if (home.empty())
    return fail(std::string("neither $") + variable + " nor $HOME is set", ErrorKind::notFound);
  return (fs::path(home) / underHome).string();
}

}  // namespace

Result<std::string> programPath() {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(systemError("readlink /proc/self/exe"));
    // readlink cuts a long path without an error and adds no terminator, so a result that fills
    // the buffer counts as cut. A path of exactly 512 bytes therefore takes a second round with
    // 1024.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    // Truncated: the link may be longer than the buffer.
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> userCacheDir() { return xdgDir("XDG_CACHE_HOME", ".cache"); }

Result<std::string> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> localAppDataDir() {
  // A value made of blanks alone counts as unset.
  std::string v = trimBlanks(env("LOCALAPPDATA"));
  if (!v.empty()) return v;
  return userConfigDir();
}

Result<std::string> appBundlesRootDir() {
  std::string v = trimBlanks(env("LOCALAPPDATA"));
  if (!v.empty()) return v;
  return xdgDir("XDG_DATA_HOME", ".local/share");
}

std::string tempDir() {
  std::string v = env("TMPDIR");
  return v.empty() ? std::string("/tmp") : v;
}

std::string pythonExecutable(const std::string& runtimeDir) {
  return (fs::path(runtimeDir) / "bin" / "python3").string();
}

std::string scriptsDir(const std::string& runtimeDir) {
  return (fs::path(runtimeDir) / "bin").string();
}

std::string sitePackagesDir(const std::string& runtimeDir, std::string_view version) {
  auto dot = version.find('.');
  if (dot != std::string_view::npos) {
    // "3.11.4" has its second dot at 4 and is cut to "3.11"; "3.11" has none and stays whole.
    auto second = version.find('.', dot + 1);
    if (second != std::string_view::npos) version = version.substr(0, second);
  }
  return (fs::path(runtimeDir) / "lib" / ("python" + std::string(version)) / "site-packages")
      .string();
}

Result<std::string> findSitePackagesDir(const std::string& runtimeDir) {
  const fs::path lib = fs::path(runtimeDir) / "lib";
  std::error_code ec;
  fs::directory_iterator it(lib, ec), end;
  if (ec) return fail(systemError("read " + lib.string(), ec.value()));

  // "python3.<minor>" with an optional build suffix such as "t" (free-threaded builds).
  int bestMinor = -1;
  std::string bestName, best;
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(systemError("read " + lib.string(), ec.value()));
    const std::string name = it->path().filename().string();
    const std::string_view prefix = "python3.";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t i = prefix.size();
    int minor = 0;
    // The bound stops a long digit run from overflowing: minor can reach 9999 at most.
    // "python3.13t" yields 13.
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && minor < 1000)
      minor = minor * 10 + (name[i++] - '0');
    if (i == prefix.size()) continue;
    const fs::path candidate = it->path() / "site-packages";
    std::error_code statEc;
    if (!fs::is_directory(candidate, statEc)) continue;
    // Minors compare as numbers, so 3.10 beats 3.9. On a tie the smaller name wins, "python3.13"
    // over "python3.13t", whatever order the directory lists them in.
    if (minor > bestMinor || (minor == bestMinor && name < bestName)) {
      bestMinor = minor;
      bestName = name;
      best = candidate.string();
    }
  }
  if (best.empty())
    return fail("no python3.*/site-packages in " + lib.string(), ErrorKind::notFound);
  return best;
}

}  // namespace qv::platform
