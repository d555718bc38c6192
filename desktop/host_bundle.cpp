// The appended bundle of an exported program: its trailer, its writer and host.json.
#include "host_bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

// Joins a program and its bundle into one executable file and finds the bundle again later. The
// file holds the program, the payload, then a trailer with the payload's length in 8 little-endian
// bytes followed by the magic, so the reader starts from the end. Writing goes to a temporary file
// that gets its final name only once complete. The manifest's encode and decode work on JSON text
// alone and touch no file.
struct fileCloser {
  int fd = -1;
  ~fileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies all of in (from its start) to the end of out.
Status appendFile(int in, int out, const std::string& what) {
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so repeated
    // calls append, and the buffer loop below can carry on where this one stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair of files, so they lead to the
    // fallback; others are real failures.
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

std::string numberedPath(const std::string& path, std::string_view extension, int n) {
  // The first try keeps the plain name. For "/out/app.run" with extension ".run", n = 2 gives
  // "/out/app-2.run"; a path without that ending gets "-2" at its very end.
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

std::string hostManifest::encode() const {
  json::Value v = json::Value::object();
  v["formatVersion"] = formatVersion;
  v["mode"] = mode;
  v["bundleId"] = bundleId;
  v["bundleVersion"] = bundleVersion;
  v["appId"] = appId;
  // The key is left out when there is no app, rather than written as null.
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
  // Field errors gather in the reader, so this one check must come before m is returned.
  if (auto st = r.status(); !st) return fail(st.error());
  return m;
}

Result<embeddedBundle> readEmbeddedBundle(const std::string& path) {
  fileCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(systemError("open " + path));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(systemError("stat " + path));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Too short to hold a trailer means a program without a bundle, which is an empty result and not
  // an error. The check also keeps the subtraction below from wrapping.
  if (size < hostTrailerSize) return embeddedBundle{};
  char trailer[hostTrailerSize];
  std::size_t got = 0;
  while (got < sizeof trailer) {
    // pread may return fewer bytes than asked, so both the buffer and the file offset advance by
    // got.
    ssize_t n = ::pread(f.fd, trailer + got, sizeof trailer - got, static_cast<off_t>(size - hostTrailerSize + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? systemError("read " + path) : Error("read " + path + ": file shrank"));
    got += static_cast<std::size_t>(n);
  }
  if (std::string_view(trailer + 8, 16) != hostBundleMagic) return embeddedBundle{};
  std::uint64_t raw = 0;
  // Goes from the highest byte down: E8 03 followed by six zeros gives 1000.
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(trailer[i]);
  auto length = static_cast<std::int64_t>(raw);
  // The magic matched, so a bad length is an error here. A length with its top bit set turns
  // negative and is refused too, and the bound keeps the offset below from wrapping.
  if (length <= 0 || static_cast<std::uint64_t>(length) > size - hostTrailerSize) return fail("内嵌应用包长度无效");
  // With a 24-byte trailer, a file of 6024 bytes and a length of 1000 put the bundle at offset
  // 5000.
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
  if (::fstat(zip.fd, &zst) != 0) return fail(systemError("stat " + payload));
  std::string folder = fs::path(output).parent_path().string();
  if (auto made = makeDirs(folder, 0755); !made) return fail(made.error());

  // A name of our own beside the output, so two exports never share a temporary file.
  std::string temp = output + ".building-XXXXXX";
  fileCloser out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return fail(systemError("create " + output + ".building"));
  bool keep = false;
  // Declared after temp and keep because it refers to both and must be destroyed before them. Each
  // early return below thus removes the temporary file.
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
  for (int i = 0; i < 8; ++i) trailer[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  trailer += hostBundleMagic;
  if (auto st = writeAll(out.fd, trailer, temp); !st) return fail(st.error());
  // mkostemp creates the file with mode 0600, so the right to execute has to be added.
  if (::fchmod(out.fd, 0755) != 0) return fail(systemError("chmod " + temp));
  // Synced before the rename, so the final name does not appear ahead of the data.
  if (::fsync(out.fd) != 0) return fail(systemError("sync " + temp));
  // Taken out of the closer first, so the descriptor is not closed twice, while an error from
  // close is still reported.
  int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return fail(systemError("close " + temp));

  for (int n = 1;; ++n) {
    std::string target = numberedPath(output, extension, n);
    // RENAME_NOREPLACE checks and renames in one step, so an existing file is not overwritten even
    // if it appears meanwhile; EEXIST moves on to the next number.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      // The temporary name is gone after the rename, so there is nothing left to unlink.
      keep = true;
      return target;
    }
    if (errno != EEXIST) return fail(systemError("rename " + temp + " " + target));
  }
}

}  // namespace qv
