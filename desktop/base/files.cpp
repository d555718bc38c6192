#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace qv {
namespace {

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

std::string folderOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write " + name));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// The one atomic replace behind saveDeveloperFile and writeJSONFile.
Status replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                   const char* prefix, bool sync) {
  std::string dir = folderOf(path);
  if (auto st = makeDirs(dir, 0700); !st) return st;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = dir + "/" + prefix + randomDigits();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(systemError("open " + tmp));
  }
  if (fd < 0) return fail(systemError("open " + tmp, EEXIST));

  Status st = writeAll(fd, bytes, tmp);
  if (st && sync && ::fsync(fd) != 0) st = fail(systemError("sync " + tmp));
  if (::close(fd) != 0 && st) st = fail(systemError("close " + tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = fail(systemError("rename " + tmp + " " + path.string()));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Status saveDeveloperFile(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode) {
  return replaceFile(path, bytes, mode, ".quorvix-save-", true);
}

Result<std::string> readFile(const std::filesystem::path& path, std::optional<size_t> limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open " + path.string()));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t hint = static_cast<size_t>(st.st_size);
    data.reserve(limit ? std::min(hint, *limit) + 1 : hint);
  }
  char buf[65536];
  for (;;) {
    // With a limit, one byte past it is enough to know the file is too long.
    size_t want = sizeof buf;
    if (limit && *limit - data.size() < want) want = *limit - data.size() + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = systemError("read " + path.string());
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (limit && data.size() > *limit) {
      ::close(fd);
      return fail("read " + path.string() + ": file is larger than " + std::to_string(*limit) +
                  " bytes");
    }
  }
  ::close(fd);
  return data;
}

Result<json::Value> readJSONFile(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return json::parse(*text);
}

Status readJSONFile(const std::filesystem::path& path,
                    const std::function<void(json::Reader&)>& bind) {
  auto value = readJSONFile(path);
  if (!value) return fail(value.error());
  json::Reader r(*value);
  bind(r);
  return r.status();
}

Status writeJSONFile(const std::filesystem::path& path, const json::Value& value) {
  // State files are not flushed before the rename: a crash may lose the newest state,
  // but a reader never sees half a file.
  return replaceFile(path, json::write(value, json::Layout::compactNewline()), 0600,
                     ".quorvix-json-", false);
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

}  // namespace qv
