#include "base/files.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace qv {
// Decimal digits for a temporary name; getrandom only fails on kernels we do not run on,
// and O_EXCL guards the name anyway.
std::string randomDigits() {
  static std::atomic<uint32_t> counter{0};
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    r = static_cast<uint32_t>(now) ^ (static_cast<uint32_t>(getpid()) << 16) ^ ++counter;
  }
  return std::to_string(r);
}

bool isTemporaryDigits(std::string_view text) {
  // A 32-bit number in decimal, as randomDigits writes it: no sign, no leading zero.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= 0xFFFFFFFFu;
}

namespace {

std::string folderOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

// Temporary files of saves that were killed: they may hold what was being saved (the
// settings hold index credentials). One that no living save holds locked is left over.
// With exactDigits only "<prefix><what randomDigits writes>" is ours: a user's own
// ".quorvix-save-notes" beside a save is not.
void removeStaleTemporaries(const std::string& dir, const std::string& prefix, std::string_view suffix = {},
                            bool exactDigits = true) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix || name.size() <= prefix.size() + suffix.size() ||
        !name.ends_with(suffix))
      continue;
    if (exactDigits && !isTemporaryDigits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))
      continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(d);
}

// The temporary file of an atomic write, open for writing, or -1 with errno set; tmp names
// it either way, for the error.
int openTemporary(const std::filesystem::path& path, const std::string& dir,
                  const AtomicWrite& how, std::string& tmp) {
  if (!how.fixedSuffix.empty()) {
    tmp = path.string() + how.fixedSuffix;
    // A left-over from a crash may carry another mode: start from a new file. Whatever
    // keeps the unlink from working (a folder there) makes the open fail and say why.
    ::unlink(tmp.c_str());
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, how.mode);
  }
  removeStaleTemporaries(dir, how.tempPrefix);
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = dir + "/" + how.tempPrefix + randomDigits();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.mode);
    if (fd < 0) {
      if (errno != EEXIST) return fd;
      continue;
    }
    // Locked while it is ours, so a sweep of another save passes it by. A sweep that took
    // it between the open and the lock has unlinked it: start again with a new name.
    struct stat info {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &info) != 0 || info.st_nlink == 0) {
      ::close(fd);
      fd = -1;
    }
  }
  return fd;
}

}  // namespace

Status writeAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write " + what));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicWrite& how) {
  std::string dir = folderOf(path);
  if (auto st = makeDirs(dir, how.folderMode); !st) return st;

  std::string tmp;
  int fd = openTemporary(path, dir, how, tmp);
  if (fd < 0) {
    int code = errno;
    return fail(systemError("open " + tmp, code));
  }

  Status st = ok();
  if (how.exactMode && ::fchmod(fd, how.mode) != 0) st = fail(systemError("chmod " + tmp));
  if (st) st = writeAll(fd, bytes, tmp);
  if (st && how.syncFile && ::fsync(fd) != 0) st = fail(systemError("sync " + tmp));
  // Renamed while still open, so its lock keeps other saves' sweeps away until it has its
  // final name.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = fail(systemError("rename " + tmp + " " + path.string()));
  if (!st) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return fail(systemError("close " + path.string()));
  if (how.syncFolder) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return ok();
}

constexpr const char* kSavePrefix = ".quorvix-save-";

void removeStaleSaves(const std::filesystem::path& folder) { removeStaleTemporaries(folder.string(), kSavePrefix); }

void removeUnlockedFiles(const std::filesystem::path& folder, const std::string& prefix, std::string_view suffix) {
  removeStaleTemporaries(folder.string(), prefix, suffix, false);
}

Status saveDeveloperFile(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  how.tempPrefix = kSavePrefix;
  return writeFileAtomically(path, bytes, how);
}

namespace {

Status readOpened(int fd, const std::filesystem::path& path,
                  const std::function<Status(std::string_view chunk)>& take) {
  char buf[65536];
  Status st = ok();
  while (st) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(systemError("read " + path.string()));
    } else if (n == 0) {
      break;
    } else {
      st = take(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  ::close(fd);
  return st;
}

}  // namespace

Status readFileChunks(const std::filesystem::path& path,
                      const std::function<Status(std::string_view chunk)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path.string()));
  return readOpened(fd, path, take);
}

namespace {

// Without blocking: a FIFO put in a file's place must not hang the reader on its open. A
// device, FIFO or folder has no "whole file" (a link to /dev/zero never ends).
Result<int> openRegularFile(const std::filesystem::path& path, int extraFlags, struct stat& info) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extraFlags);
  if (fd < 0) return fail(systemError("open " + path.string()));
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return fail(systemError("stat " + path.string(), code));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("read " + path.string() + ": not a regular file");
  }
  return fd;
}

}  // namespace

Status readOwnFileChunks(const std::filesystem::path& path,
                         const std::function<Status(std::string_view chunk)>& take) {
  struct stat info {};
  auto fd = openRegularFile(path, O_NOFOLLOW, info);
  if (!fd) return fail(fd.error());
  return readOpened(*fd, path, take);
}

Result<std::string> readFile(const std::filesystem::path& path, std::optional<size_t> limit) {
  struct stat info {};
  auto opened = openRegularFile(path, 0, info);
  if (!opened) return fail(opened.error());
  int fd = *opened;
  std::string data;
  // Only a hint for the buffer: the reading below decides what the file holds.
  if (info.st_size > 0) {
    size_t hint = static_cast<size_t>(info.st_size);
    data.reserve(limit ? std::min(hint, *limit) + 1 : hint);
  }
  Status st = readOpened(fd, path, [&](std::string_view chunk) -> Status {
    if (limit && chunk.size() > *limit - data.size())
      return fail("read " + path.string() + ": file is larger than " + std::to_string(*limit) +
                  " bytes");
    data.append(chunk);
    return ok();
  });
  if (!st) return fail(st.error());
  return data;
}

Result<json::Value> readJSONFile(const std::filesystem::path& path, std::optional<size_t> limit) {
  auto text = readFile(path, limit);
  if (!text) return fail(text.error());
  return json::parse(*text);
}

Status readJSONFile(const std::filesystem::path& path,
                    const std::function<void(json::Reader&)>& bind, std::optional<size_t> limit) {
  auto value = readJSONFile(path, limit);
  if (!value) return fail(value.error());
  json::Reader r(*value);
  bind(r);
  return r.status();
}

Status writeJSONFile(const std::filesystem::path& path, const json::Value& value) {
  // Flushed before the rename, so a crash never leaves an empty file in place of the old one.
  AtomicWrite how;
  how.tempPrefix = ".quorvix-json-";
  return writeFileAtomically(path, json::write(value, json::Layout::compactNewline()), how);
}

bool fileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status makeDirs(const std::filesystem::path& path, mode_t mode) {
  std::string p = path.string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ok();

  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(systemError("mkdir " + p, ENOTDIR));
  }

  if (auto slash = p.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(p.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made it meanwhile.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(systemError("mkdir " + p, code));
  }
  return ok();
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return fail(systemError("remove " + path, ec.value()));
  return ok();
}

FolderGuard::~FolderGuard() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<std::vector<std::string>> sortedDirectoryNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return fail(systemError("read " + dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

Status walkBelow(const std::string& dir, const std::string& prefix, const treeVisitor& visit) {
  auto names = sortedDirectoryNames(dir);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    std::string full = dir + "/" + n, rel = prefix + n;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return fail(systemError("lstat " + full));
    auto enter = visit(rel, full, st);
    if (!enter) return fail(enter.error());
    if (S_ISDIR(st.st_mode) && *enter)
      if (auto sub = walkBelow(full, rel + "/", visit); !sub) return sub;
  }
  return ok();
}

}  // namespace

Status walkTree(const std::string& root, const treeVisitor& visit) { return walkBelow(root, "", visit); }

}  // namespace qv
