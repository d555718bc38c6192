// Uploads: files, folders and archives, checked whole before anything is written.
#include "workspace/android/upload.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "base/zip.h"
#include "workspace/android/virtual.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;

namespace qv {

namespace {

constexpr const char* archiveTooLarge = "压缩包内容超过 50 MB";
constexpr const char* archiveBadPath = "压缩包包含无效路径";
constexpr const char* archiveFileAndFolder = "压缩包中有同名的文件和文件夹";

// Every segment no longer than a file name may be here, the whole shorter than a path.
Status fitsTheFileSystem(const std::string& relative) {
  // PATH_MAX counts the closing null byte, hence >= here; NAME_MAX does not, so a segment of
  // exactly NAME_MAX bytes passes below.
  if (relative.size() >= PATH_MAX) return fail(archiveBadPath);
  size_t start = 0;
  for (;;) {
    size_t end = relative.find('/', start);
    if ((end == std::string::npos ? relative.size() : end) - start > NAME_MAX) return fail(archiveBadPath);
    if (end == std::string::npos) return ok();
    start = end + 1;
  }
}

std::string slashed(std::string_view text) {
  std::string s(trimSpace(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Refuses anything but a regular file or nothing at the target.
Status regularOrAbsent(const std::string& target, const char* message) {
  // lstat does not follow links, so a symbolic link at the target is refused even when it leads to
  // a regular file.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(message);
    return ok();
  }
  // Other errors, such as a file standing where a folder is needed (ENOTDIR), stop the upload.
  if (errno == ENOENT) return ok();
  return fail(systemError("lstat " + target));
}

// Stops at the first failed write and takes back nothing already written, so callers finish their
// checks before they call it.
Status writeAllUploads(const std::vector<androidUploadFile>& files) {
  for (const auto& f : files)
    if (auto st = saveDeveloperFile(f.target, f.data); !st) return st;
  return ok();
}

// The folder part of a placeholder's path ("." for none).
std::string folderOf(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? "." : relative.substr(0, slash);
}

}  // namespace

// Unpacks one entry into memory, at most budget bytes. The declared size is tested first, as it
// also sizes the reserve; the loop then counts the bytes that really come, since the declared size
// may be smaller.
Result<std::string> readZipEntryWithin(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t budget,
                                       const std::string& tooLarge) {
  if (entry.size > budget) return fail(tooLarge);
  // One byte past the budget is asked for at most, so the reader's own limit never decides
  // and its errors are damage only.
  auto reader = archive.openEntry(entry, budget + 1);
  if (!reader) return fail(reader.error());
  std::string out;
  out.reserve(static_cast<size_t>(entry.size));
  char chunk[65536];
  for (;;) {
    // out does not exceed budget here, so want is at least 1. With a budget of 10 and 10 bytes
    // read, one more is asked for: nothing means the entry fits, a byte makes 11 and fails.
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof chunk, budget + 1 - out.size()));
    auto n = reader->read(chunk, want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
    if (out.size() > budget) return fail(tooLarge);
  }
  return out;
}

Result<std::string> readAndroidUpload(const androidFormFile* part, std::uint64_t limit) {
  // A null part fails with the same message as one over the limit.
  if (!part || part->size() < 0 || static_cast<std::uint64_t>(part->size()) > limit) return fail(androidUploadTooLarge);
  auto bytes = part->read(limit);
  if (!bytes) return fail(androidUploadTooLarge);
  return bytes;
}

// Gives back the path with blanks trimmed and backslashes turned, not the text as sent: "a\b.txt"
// becomes "a/b.txt". An empty path and one that starts or ends with "/" are refused.
Result<std::string> validAndroidUploadRelative(std::string_view text) {
  std::string s = slashed(text);
  if (s.empty() || s.front() == '/' || s.back() == '/' || !cleanRelativeSegments(s)) return fail(androidUploadBadPath);
  return s;
}

// Wants exactly one name after the model root, whatever slashes stand around it: "/a/" after the
// root is cut to "a" and passes, "/a/b" still holds a slash and fails, and the root alone has no
// name.
bool androidProjectImportTarget(std::string_view text) {
  std::string s = slashed(text);
  if (!s.starts_with(androidModelRoot)) return false;
  std::string rest = s.substr(androidModelRoot.size());
  size_t a = rest.find_first_not_of('/');
  if (a == std::string::npos) return false;
  rest = rest.substr(a, rest.find_last_not_of('/') - a + 1);
  return rest.find('/') == std::string::npos;
}

Status uploadAndroidFile(const developerService& service, const androidForm& form, const std::string& path) {
  auto resolved = androidVirtualPath(service, path);
  if (!resolved) return fail(resolved.error());
  // A dataset or model root is a folder, also before its first listing creates it.
  if (resolved->remainder.empty()) return fail("上传目标不是普通文件");
  if (auto st = regularOrAbsent(resolved->absolute, "上传目标不是普通文件"); !st) return st;
  auto parts = form.files("data");
  if (parts.size() != 1) return fail("请选择一个要上传的文件");
  auto bytes = readAndroidUpload(parts[0], androidUploadBudget);
  if (!bytes) return fail(bytes.error());
  return saveDeveloperFile(resolved->absolute, *bytes);
}

Status uploadAndroidFiles(const developerService& service, const androidForm& form) {
  std::string target(trimSpace(form.value("targetPath")));
  if (!target.empty() && target.back() == '/') target.pop_back();
  // A file name is added so that the folder can be resolved like a file's path; folderOf then
  // takes it off again: "a/.upload-placeholder" gives "a".
  auto placeholder = androidPath(service, target + "/.upload-placeholder");
  if (!placeholder) return fail(placeholder.error());
  std::string folder = folderOf(placeholder->relative);
  auto parts = form.files("files");
  if (parts.empty()) return fail("没有可上传的文件");
  if (parts.size() > androidUploadFileLimit) return fail("一次最多上传 2000 个文件");
  auto paths = form.bodyValues("paths");
  // One budget for the whole request: each file may use only what the earlier ones left.
  std::uint64_t budget = androidUploadBudget;
  std::vector<androidUploadFile> pending;
  for (size_t i = 0; i < parts.size(); ++i) {
    // paths go with files by position; a missing or empty one falls back to the last element of
    // the sent name.
    std::string name = i < paths.size() && !paths[i].empty() ? paths[i] : parts[i]->fileName();
    auto relative = validAndroidUploadRelative(name);
    if (!relative) return fail(relative.error());
    auto abs = service.filePath(placeholder->project, folder == "." ? *relative : folder + "/" + *relative);
    if (!abs) return fail(abs.error());
    if (auto st = regularOrAbsent(*abs, "上传目标不是普通文件"); !st) return st;
    auto bytes = readAndroidUpload(parts[i], budget);
    if (!bytes) return fail(bytes.error());
    budget -= bytes->size();
    pending.push_back({*abs, std::move(*bytes)});
  }
  return writeAllUploads(pending);
}

Status extractAndroidArchive(const developerService& service, const androidForm& form, const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && base.back() == '/') base.pop_back();
  auto placeholder = androidVirtualPath(service, base + "/.upload-placeholder");
  if (!placeholder) return fail(placeholder.error());
  std::string below = placeholder->remainder;
  size_t slash = below.rfind('/');
  // Takes the placeholder off again: "x/.upload-placeholder" leaves "x", and the placeholder alone
  // leaves an empty string, which stands for the root itself.
  below = slash == std::string::npos ? "" : below.substr(0, slash);
  auto parts = form.files("data");
  if (parts.size() != 1) return fail("请选择一个要导入的压缩包");
  auto bytes = readAndroidUpload(parts[0], androidUploadBudget);
  if (!bytes) return fail(bytes.error());
  auto archive = ZipArchive::openMemory(std::move(*bytes));
  if (!archive) return fail("上传文件不是有效的 ZIP 压缩包");
  if (archive->entries().size() > androidUploadFileLimit) return fail("压缩包文件过多");
  // A fresh budget for the unpacked bytes; the archive's own size was held to the same figure
  // above.
  std::uint64_t budget = androidUploadBudget;
  std::vector<androidUploadFile> pending;
  std::set<std::string> files, folders;
  for (const auto& entry : archive->entries()) {
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // Folder entries end in "/", which the path check below would refuse.
    if (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) continue;
    auto relative = validAndroidUploadRelative(name);
    if (!relative) return fail(archiveBadPath);
    name = *relative;
    // A kind of 0 means the mode carries no file type; such an entry passes, and isDirectory
    // decides how it is treated.
    std::uint32_t kind = entry.mode & S_IFMT;
    if (entry.isSymlink() || (kind != 0 && kind != S_IFREG && kind != S_IFDIR))
      return fail("压缩包包含不支持的文件类型");
    if (auto st = fitsTheFileSystem(name); !st) return st;
    // Notes each folder the name implies: "a/b/c.txt" adds "a" and "a/b", for the clash test after
    // the loop.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folders.insert(name.substr(0, slash));
    if (entry.isDirectory) {
      // Folders are only noted for that test: one without files leads to no write.
      folders.insert(name);
      continue;
    }
    files.insert(name);
    // Each file is resolved by its full virtual path, not just by the folder they share.
    std::string virtualPath = placeholder->root + "/" + (below.empty() ? name : below + "/" + name);
    auto resolved = androidVirtualPath(service, virtualPath);
    if (!resolved) return fail(resolved.error());
    if (auto st = regularOrAbsent(resolved->absolute, "压缩包目标不是普通文件"); !st) return st;
    auto content = readZipEntryWithin(*archive, entry, budget, archiveTooLarge);
    if (!content) return fail(content.error());
    if (resolved->absolute.size() >= PATH_MAX) return fail(archiveBadPath);
    budget -= content->size();
    pending.push_back({resolved->absolute, std::move(*content)});
  }
  // A name that is a file and a folder at once would fail half-way through the writing.
  for (const auto& f : files)
    if (folders.count(f)) return fail(archiveFileAndFolder);
  // The contents have waited in pending until here, so a bad entry late in the archive stops the
  // import before its first write.
  return writeAllUploads(pending);
}

}  // namespace qv
