// The appended bundle of an exported program: its trailer, its writer and host.json.
#include "workspace/host_bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/strings.h"
#include "base/zip.h"
#include "common/leftovers.h"
#include "common/python_child.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace qv {

std::function<void(const std::string&)> hostExtractEntryHook;

namespace {

// Closes its descriptor on every way out of a scope; -1 means it holds none. Code that needs
// close's own result takes the descriptor out with std::exchange first, so it isn't closed twice.
// A copy would close the same descriptor again.
struct fileCloser {
  int fd = -1;
  ~fileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies all of in (from its start) to the end of out.
Status appendFile(int in, int out, const std::string& what) {
  for (;;) {
    // With null offsets the kernel reads and writes at both descriptors' own positions and moves
    // them on, so the buffered loop below continues where this one stopped, even after part of the
    // file is copied.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return fail(systemError("copy " + what));
    break;
  }
  // Across file systems where the kernel will not copy: through a buffer.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read " + what));
    if (n == 0) return ok();
    if (auto st = writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)), what); !st) return st;
  }
}


}  // namespace

namespace {

// For "/a/App.run", extension ".run" and n = 3 the result is "/a/App-3.run". An n below 2 gives
// the path unchanged, and a path without the extension gets the number at its very end.
std::string numberedPath(const std::string& path, std::string_view extension, int n) {
  if (n < 2) return path;
  std::string stem = path;
  std::string ext;
  if (!extension.empty() && path.ends_with(extension)) {
    stem = path.substr(0, path.size() - extension.size());
    ext = extension;
  }
  return stem + "-" + std::to_string(n) + ext;
}

}  // namespace

// Reserves nothing: another process can take the name before it is used, and appendBundle settles
// that with its own rename. lstat doesn't follow links, so a dangling symbolic link also counts as
// taken.
std::string freeOutputPath(const std::string& output, std::string_view extension) {
  for (int n = 1;; ++n) {
    std::string candidate = numberedPath(output, extension, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
}

std::string hostManifest::encode() const {
  json::Value v = json::Value::object();
  v["formatVersion"] = formatVersion;
  v["mode"] = mode;
  v["bundleId"] = bundleId;
  v["bundleVersion"] = bundleVersion;
  v["appId"] = appId;
  // Without a record the key is left out, not written as null; decode then leaves app empty.
  if (app) v["app"] = app->toJSON();
  return json::write(v, json::Layout::indented(2));
}

Result<hostManifest> hostManifest::decode(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail("host.json is not an object");
  hostManifest m;
  json::Reader r(*value);
  r.field("formatVersion", m.formatVersion);
  r.field("mode", m.mode);
  r.field("bundleId", m.bundleId);
  r.field("bundleVersion", m.bundleVersion);
  r.field("appId", m.appId);
  r.object("app", [&m](json::Reader& sub) {
    m.app.emplace();
    m.app->read(sub);
  });
  if (auto st = r.status(); !st) return fail(st.error());
  if (m.app)
    if (auto st = checkAppInfoSize(*m.app, appInfoSource::bundle); !st) return fail(st.error());
  return m;
}

Result<embeddedBundle> readEmbeddedBundle(const std::string& path) {
  fileCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(systemError("open " + path));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(systemError("stat " + path));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Too short to hold a trailer, so it is a plain program and no error. The check also keeps the
  // subtractions from size below from wrapping around.
  if (size < hostTrailerSize) return embeddedBundle{};
  char trailer[hostTrailerSize];
  std::size_t got = 0;
  while (got < sizeof trailer) {
    // pread may return fewer bytes than asked, so each turn asks for the rest at its absolute
    // position. Zero bytes means the file became shorter after fstat.
    ssize_t n = ::pread(f.fd, trailer + got, sizeof trailer - got, static_cast<off_t>(size - hostTrailerSize + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? systemError("read " + path) : Error("read " + path + ": file shrank"));
    got += static_cast<std::size_t>(n);
  }
  if (std::string_view(trailer + 8, 16) != hostBundleMagic) return embeddedBundle{};
  std::uint64_t raw = 0;
  // The length is stored lowest byte first, so it is built from byte 7 down to byte 0: 2C 01
  // followed by six zeros gives 0x012C, or 300. The unsigned cast stops bytes from 0x80 up from
  // extending their sign.
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(trailer[i]);
  auto length = static_cast<std::int64_t>(raw);
  // From here the magic has matched, so a bad length is an error and no longer "no bundle". The
  // signed form also refuses lengths with the top bit set.
  if (length <= 0 || static_cast<std::uint64_t>(length) > size - hostTrailerSize) return fail("内嵌应用包长度无效");
  // The payload ends where the trailer begins: in a file of 1000 bytes with a length of 300 it
  // starts at 1000 - 300 - 24 = 676.
  return embeddedBundle{true, size - static_cast<std::uint64_t>(length) - hostTrailerSize,
                        static_cast<std::uint64_t>(length)};
}

Result<std::string> appendBundle(const std::string& program, const std::string& payload, const std::string& output,
                                 std::string_view extension) {
  fileCloser in{::open(program.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail(systemError("open " + program));
  fileCloser zip{::open(payload.c_str(), O_RDONLY | O_CLOEXEC)};
  if (zip.fd < 0) return fail(systemError("open " + payload));
  struct stat zst {};
  // The trailer records the size taken here, not the bytes copied later, so the payload file must
  // not change until this call returns.
  if (::fstat(zip.fd, &zst) != 0) return fail(systemError("stat " + payload));
  std::string folder = fs::path(output).parent_path().string();
  if (auto made = makeDirs(folder, 0755); !made) return fail(made.error());

  // A name of our own beside the output, so two exports never share a temporary file.
  // Locked while it is written, so a later start removes it only once its writer is gone.
  std::string temp;
  fileCloser out;
  for (int attempt = 0;; ++attempt) {
    // The random digits of every temporary of ours: the start-up sweep takes only that form.
    temp = output + buildingInfix + randomDigits();
    out.fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0 && errno == EEXIST && attempt < 10000) continue;
    if (out.fd < 0) return fail(systemError("create " + output + ".building"));
    // When the answer is false, the descriptor is closed and another name is tried, without
    // unlinking this one. An error removes the file.
    auto fresh = lockFreshNode(out.fd, temp);
    if (!fresh) {
      ::unlink(temp.c_str());
      return fail(fresh.error());
    }
    if (*fresh) break;
    ::close(std::exchange(out.fd, -1));
  }
  bool keep = false;
  // Holds references, so it sees keep as it is at the end. Being declared after out, it is
  // destroyed first: on a failure before the close below, the file is unlinked while its
  // descriptor is still open.
  struct remover {
    const std::string& path;
    const bool& keep;
    ~remover() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temp, keep};

  if (auto st = appendFile(in.fd, out.fd, program); !st) return fail(st.error());
  if (auto st = appendFile(zip.fd, out.fd, payload); !st) return fail(st.error());
  std::string trailer(8, '\0');
  auto length = static_cast<std::uint64_t>(zst.st_size);
  // Lowest byte first, the order readEmbeddedBundle expects: 300 is written as 2C 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  trailer += hostBundleMagic;
  if (auto st = writeAll(out.fd, trailer, temp); !st) return fail(st.error());
  // Set explicitly because the umask doesn't apply to fchmod, and only now, so a half-written
  // program never becomes executable.
  if (::fchmod(out.fd, 0755) != 0) return fail(systemError("chmod " + temp));
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete program. Closing before the rename matters too: Linux refuses to execute a file
  // that is still open for writing.
  if (::fsync(out.fd) != 0) return fail(systemError("sync " + temp));
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return fail(systemError("close " + temp));

  for (int n = 1;; ++n) {
    std::string target = numberedPath(output, extension, n);
    // RENAME_NOREPLACE tests and takes the name in one step, so two exports racing for it can't
    // overwrite each other; the loser gets EEXIST and tries the next number.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      keep = true;
      return target;
    }
    if (errno != EEXIST) return fail(systemError("rename " + temp + " " + target));
  }
}

// Null when nothing matches. The pointer leads into the archive's own entries, so the archive must
// outlive its use.
const ZipEntry* findZipEntry(const ZipArchive& archive, std::string_view name) {
  for (const auto& e : archive.entries()) {
    std::string n = e.name;
    std::replace(n.begin(), n.end(), '\\', '/');
    if (n == name) return &e;
  }
  return nullptr;
}

namespace {

// The entry's name as a clean relative path, or empty when it is not one.
std::string cleanHostName(const std::string& stored) {
  // System calls stop at a NUL, so such a name would be checked as one path and created as
  // another.
  if (stored.find('\0') != std::string::npos) return "";
  std::string n = stored;
  std::replace(n.begin(), n.end(), '\\', '/');
  if (n.empty() || n.front() == '/') return "";
  if (n.size() >= 2 && n[1] == ':') return "";  // a drive ("C:...")
  // Resolves inner steps before judging: "a/../b" becomes "b" and passes, while "a/../../b"
  // becomes "../b" and is refused below.
  std::string clean = fs::path(n).lexically_normal().generic_string();
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../")) return "";
  return clean;
}

Status extractFile(const ZipArchive& archive, const ZipEntry& entry, const std::string& target) {
  if (auto made = makeDirs(fs::path(target).parent_path(), 0755); !made) return made;
  mode_t mode = (entry.mode & S_IXUSR) ? 0700 : 0600;
  fileCloser out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode)};
  if (out.fd < 0) return fail(systemError("open " + target));
  // The mode given to open counts only for a new file and is cut by the umask. This also sets it
  // when a repeated entry truncates a file written earlier.
  if (::fchmod(out.fd, mode) != 0) return fail(systemError("chmod " + target));
  auto reader = archive.openEntry(entry, entry.size);
  if (!reader) return fail(reader.error());
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto n = reader->read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto st = writeAll(out.fd, std::string_view(buffer.data(), *n), target); !st) return st;
  }
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return fail(systemError("close " + target));
  return ok();
}

}  // namespace

Status extractHostZip(const ZipArchive& archive, const std::string& dest) {
  if (auto made = makeDirs(dest, 0755); !made) return made;
  std::error_code ec;
  fs::path root = fs::absolute(dest, ec).lexically_normal();
  if (ec) return fail(systemError("resolve " + dest, ec.value()));
  for (const auto& e : archive.entries()) {
    std::string clean = cleanHostName(e.name);
    if (clean.empty()) return fail("应用包包含非法路径: " + e.name);
    fs::path target = (root / clean).lexically_normal();
    auto rel = target.lexically_relative(root);
    // A second, independent test on the joined path: a first component of ".." means the target
    // lies above root.
    if (rel.empty() || *rel.begin() == "..") return fail("应用包路径越界: " + e.name);
    if (e.isSymlink()) return fail("应用包不允许符号链接: " + e.name);
    if (e.isDirectory) {
      if (auto made = makeDirs(target, 0755); !made) return made;
      continue;
    }
    if (auto st = extractFile(archive, e, target.string()); !st) return st;
    if (hostExtractEntryHook) hostExtractEntryHook(target.string());
  }
  return ok();
}

Result<std::optional<embeddedHost>> prepareEmbeddedHost(const std::string& program) {
  using none = std::optional<embeddedHost>;
  auto bundle = readEmbeddedBundle(program);
  if (!bundle) return fail(bundle.error());
  if (!bundle->present) return none();
  auto archive = ZipArchive::openFileRange(program, bundle->offset, bundle->length);
  if (!archive) return failWrap("读取内嵌应用包失败", archive.error());
  const ZipEntry* entry = findZipEntry(*archive, "host.json");
  if (!entry) return fail("内嵌应用包缺少 host.json");
  auto bytes = readZipFile(*archive, *entry);
  if (!bytes) return fail(bytes.error());
  auto manifest = hostManifest::decode(*bytes);
  if (!manifest) return failWrap("内嵌应用配置无效", manifest.error());
  std::string appId(trimSpace(manifest->appId));
  // Refused before anything is unpacked. The trimmed id serves only this test; the returned
  // manifest keeps appId as it was stored.
  if (manifest->formatVersion != 1 || (manifest->mode != "online" && manifest->mode != "offline") || appId.empty())
    return fail("内嵌应用配置不受支持");
  auto root = platform::appBundlesRootDir();
  if (!root) return fail(root.error());
  const std::string bundlePath = "/QuorvixApps/" + safeID(manifest->bundleId);
  std::string parent = *root + bundlePath;
  std::string folder = parent + "/" + safeID(manifest->bundleVersion);
  // The marker is written last, so its presence means that the whole folder was unpacked.
  std::string marker = folder + "/.bundle-ready";
  // Bundles were unpacked below the configuration folder before; one unpacked there is used
  // where it is, so the app keeps its data. One not (fully) unpacked there is made anew here.
  if (auto earlier = platform::localAppDataDir(); earlier && *earlier != *root && !fileExists(marker)) {
    const std::string before = *earlier + bundlePath + "/" + safeID(manifest->bundleVersion);
    if (fileExists(before + "/.bundle-ready")) {
      parent = *earlier + bundlePath;
      folder = before;
      marker = before + "/.bundle-ready";
    }
  }

  bool unpacked = false;
  if (!fileExists(marker)) {
    if (auto made = makeDirs(parent, 0755); !made) return fail(made.error());
    // Another first start of the same file may be unpacking: wait for it, then look again.
    fileCloser lock{::open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0) return fail(systemError("open " + folder + ".lock"));
    // The lock file lies beside the folder because the folder itself is replaced below. The lock
    // goes when the descriptor closes, at the end of this block or with the process, so a crashed
    // start doesn't block later ones.
    while (::flock(lock.fd, LOCK_EX) != 0)
      if (errno != EINTR) return fail(systemError("lock " + folder + ".lock"));
    if (!fileExists(marker)) {
      std::string temp = folder + ".extracting";
      std::error_code ec;
      fs::remove_all(temp, ec);
      auto unpack = [&]() -> Status {
        // Everything, the marker included, is made in the temporary folder, so the rename below
        // brings a complete bundle into place in one step.
        if (auto st = extractHostZip(*archive, temp); !st) return st;
        AtomicWrite how;
        how.mode = 0600;
        return writeFileAtomically(temp + "/.bundle-ready", manifest->bundleVersion, how);
      };
      if (auto st = unpack(); !st) {
        fs::remove_all(temp, ec);
        return fail(st.error());
      }
      // rename can't replace a folder that has content, so the old one must go first.
      fs::remove_all(folder, ec);  // a stale folder without marker
      if (::rename(temp.c_str(), folder.c_str()) != 0) {
        Error e = systemError("rename " + temp + " " + folder);
        fs::remove_all(temp, ec);
        return fail(e);
      }
      unpacked = true;
    }
  }
  // Child processes inherit this value. setenv isn't safe against threads reading the environment
  // meanwhile, so the call belongs before other threads start.
  if (::setenv("QUORVIX_HOME", folder.c_str(), 1) != 0) return fail(systemError("setenv QUORVIX_HOME"));
  return none(embeddedHost{*std::move(manifest), folder, unpacked});
}

}  // namespace qv
