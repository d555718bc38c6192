// Leftovers of killed exports and first starts, and the locks that tell them from live ones.
#include "common/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"

namespace fs = std::filesystem;

namespace qv {

Result<bool> lockFreshNode(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return fail(systemError("lock " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat " + path));
  return st.st_nlink > 0;
}

Result<exportWorkFolder> exportWorkFolder::create(const std::string& tempDir) {
  for (;;) {
    std::string path = tempDir + "/" + exportWorkPrefix + "XXXXXX";
    if (!::mkdtemp(path.data())) return fail(systemError("mkdtemp " + path));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // swept before it was locked
    if (fd < 0) return fail(systemError("open " + path));
    auto fresh = lockFreshNode(fd, path);
    if (fresh && *fresh) return exportWorkFolder(std::move(path), fd);
    ::close(fd);
    if (!fresh) {
      std::error_code ec;
      fs::remove_all(path, ec);
      return fail(fresh.error());
    }
  }
}

exportWorkFolder::exportWorkFolder(exportWorkFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

exportWorkFolder::~exportWorkFolder() {
  // Removed before the lock goes, so a sweep never sees it half gone and unlocked.
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool endsWithRandomSuffix(const std::string& name, size_t at) {
  // mkdtemp's and mkostemp's six letters and digits.
  if (name.size() != at + 6) return false;
  for (size_t i = at; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// A folder or file of this user's, not a link.
bool ours(const std::string& path, bool folder, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != ::geteuid()) return false;
  return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Takes lockPath's lock without waiting; -1 while a live process holds it. With same, the
// lock's node must still be that one.
int tryLock(const std::string& lockPath, int flags, const struct stat* same) {
  int fd = ::open(lockPath.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 ||
      (same && (st.st_dev != same->st_dev || st.st_ino != same->st_ino))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void removeLogged(const std::string& path, const char* what, std::vector<std::string>& removed) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    log::warn("startup: could not remove " + std::string(what) + " " + path + ": " + ec.message());
    return;
  }
  log::info("startup: removed " + std::string(what) + " " + path);
  removed.push_back(path);
}

}  // namespace

std::vector<std::string> sweepLeftovers(const leftoverPlaces& places) {
  std::vector<std::string> removed;
  const std::string prefix = exportWorkPrefix;
  if (!places.tempDir.empty())
    for (const auto& name : entries(places.tempDir)) {
      if (!name.starts_with(prefix) || !endsWithRandomSuffix(name, prefix.size())) continue;
      std::string path = places.tempDir + "/" + name;
      struct stat st {};
      if (!ours(path, true, st)) continue;
      int fd = tryLock(path, O_RDONLY | O_DIRECTORY, &st);
      if (fd < 0) continue;
      removeLogged(path, "the work folder of an interrupted export", removed);
      ::close(fd);
    }
  if (!places.exportsDir.empty())
    for (const auto& name : entries(places.exportsDir)) {
      size_t at = name.rfind(buildingInfix);
      if (at == std::string::npos || at == 0 ||
          !isTemporaryDigits(std::string_view(name).substr(at + std::string_view(buildingInfix).size())))
        continue;
      std::string path = places.exportsDir + "/" + name;
      struct stat st {};
      // A finished program is made executable before it takes its name, and an exported app
      // may well be named like this: only a file that never got that far is a leftover.
      if (!ours(path, false, st) || (st.st_mode & 0111) != 0) continue;
      int fd = tryLock(path, O_RDONLY, &st);
      if (fd < 0) continue;
      removeLogged(path, "the unfinished file of an interrupted export", removed);
      ::close(fd);
    }
  if (!places.bundlesRoot.empty())
    for (const auto& bundle : entries(places.bundlesRoot)) {
      std::string folder = places.bundlesRoot + "/" + bundle;
      struct stat st {};
      if (!ours(folder, true, st)) continue;
      const std::string suffix = extractingSuffix;
      for (const auto& name : entries(folder)) {
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
        std::string path = folder + "/" + name;
        std::string version = path.substr(0, path.size() - suffix.size());
        struct stat part {}, lock {};
        // The lock file is made before any unpacking: without one the folder is not ours. A
        // folder with a lock of its own is a bundle whose version happens to end so.
        struct stat own {};
        if (!ours(path, true, part) || !ours(version + ".lock", false, lock) || ::lstat((path + ".lock").c_str(), &own) == 0)
          continue;
        int fd = tryLock(version + ".lock", O_RDONLY, &lock);
        if (fd < 0) continue;
        if (ours(path, true, part)) removeLogged(path, "the half-unpacked bundle of an interrupted first start", removed);
        ::close(fd);
      }
    }
  return removed;
}

}  // namespace qv
