// Project packages: export as a download or a file, import as a new project.
#include "workspace/android/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/zip.h"
#include "workspace/android/http.h"
#include "workspace/android/upload.h"
#include "workspace/android/virtual.h"
#include "workspace/developer.h"
#include "workspace/project_wheel.h"

namespace fs = std::filesystem;

namespace qv {

std::function<void(const std::string&)> androidImportBeforeRename;

namespace {

constexpr const char* packageTooLarge = "工程包超过 50 MB";
constexpr const char* packageTooMany = "工程文件过多";

Status makeFolder(const std::string& path) { return makeDirs(path, 0700); }

// Names of a folder in byte order.
Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(systemError("open " + dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it must
  // be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // Saved at once, since closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err) return fail(systemError("readdir " + dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The kernel tests for the target and moves in one step, so nothing that appears at the target
// between a caller's own check and the move is overwritten.
Status renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  return fail(systemError("rename " + from + " " + to));
}

// A package entry's name in clean relative form with "/"; its trailing "/" (a folder) is
// dropped. Empty on refusal.
std::string cleanEntryName(std::string name) {
  // "pkg\sub\a.py" becomes "pkg/sub/a.py" and "pkg/" becomes "pkg". The backslashes are turned
  // first, so that the tests below see every separator; a leading slash in either form is refused.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/') return "";
  if (name.back() == '/') name.pop_back();
  return cleanRelativeSegments(name) ? name : "";
}

// Fails when the path exists already, a link included, so an entry can't write through something
// unpacked before it.
Status writeNewFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open " + path));
  auto st = writeAll(fd, bytes, path);
  // A close error is reported only when the write went well; otherwise the write's own error is
  // kept.
  if (::close(fd) != 0 && st) return fail(systemError("close " + path));
  return st;
}

}  // namespace

// Packs the files in sorted order, depth first. The top-level build.qv is written from the
// effective configuration and not from the bytes on disk. The folder itself must be a real one:
// lstat shows a link as a link, and it is refused.
Result<std::string> buildAndroidProjectArchive(const developerService& service, const std::string& name) {
  auto folder = service.projectPath(name);
  if (!folder) return fail(folder.error());
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("工程不存在");
  auto config = effectiveProjectBuildConfig(service, name, *folder);
  if (!config) return fail(config.error());
  std::string buildFile = encodeProjectBuild(*config);

  // The entries compress in parallel while the walk reads on: a package is built while its
  // request waits. Only compressed bytes stay, so a project of large files that compress
  // well packs into a small archive without being held whole.
  DeflateArchiveBuilder archive(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  // Whether a file of the size still fits beside the archive bytes produced so far; the
  // exact count is waited for only when the quick bound says no.
  auto fits = [&](std::uint64_t size) -> Result<bool> {
    // Refusing a size above the limit first also keeps the sums below small. Say the bound stands
    // at 49 MB and a 3 MB file comes: the quick test fails, the exact count is waited for, and if
    // that is 20 MB the file still fits.
    if (size > androidPackageLimit) return false;
    if (archive.producedAtMost() + size <= androidPackageLimit) return true;
    auto produced = archive.produced();
    if (!produced) return fail(produced.error());
    return *produced + size <= androidPackageLimit;
  };
  size_t files = 0;
  // A std::function because the lambda calls itself for each subfolder. dir is the path on disk
  // and prefix the path inside the archive, empty at the top.
  std::function<Status(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                           const std::string& prefix) -> Status {
    auto names = sortedNames(dir);
    if (!names) return fail(names.error());
    for (const auto& n : *names) {
      std::string full = dir + "/" + n;
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      struct stat est {};
      if (::lstat(full.c_str(), &est) != 0) return fail(systemError("lstat " + full));
      if (S_ISDIR(est.st_mode)) {
        // The language server's cache holds this machine's paths and is no part of the
        // project: the workspace never lists it, and a package leaves it out like the binding.
        if (n == ".quorvix" || n == ".ropeproject") continue;
        if (auto sub = walk(full, rel); !sub) return sub;
        continue;
      }
      // Only the top-level one is replaced; a build.qv further down is packed like other files.
      // This branch comes before the link test and the count, so the disk entry is never read and
      // takes none of the file allowance. With no such entry on disk, none is added.
      if (prefix.empty() && n == "build.qv") {
        if (auto added = archive.add("build.qv", buildFile); !added) return added;
        continue;
      }
      if (S_ISLNK(est.st_mode)) return fail("工程包含符号链接，无法导出");
      // Folders don't count and get no entry of their own, so an empty folder is not in the
      // package. The 2000th file passes, the 2001st fails.
      if (++files > androidPackageFileLimit) return fail(packageTooMany);
      auto room = fits(static_cast<std::uint64_t>(est.st_size));
      if (!room) return fail(room.error());
      if (!*room) return fail(packageTooLarge);
      auto bytes = readFile(full, androidPackageLimit);
      if (!bytes) return fail(bytes.error());
      // The file may have grown since it was looked at.
      if (bytes->size() != static_cast<std::uint64_t>(est.st_size)) {
        room = fits(bytes->size());
        if (!room) return fail(room.error());
        if (!*room) return fail(packageTooLarge);
      }
      if (auto added = archive.add(rel, std::move(*bytes)); !added) return added;
    }
    return ok();
  };
  if (auto walked = walk(*folder, ""); !walked) return fail(walked.error());
  auto bytes = archive.finish();
  if (!bytes) return fail(bytes.error());
  // The walk's size tests cover neither build.qv nor the archive's own directory, so the finished
  // bytes are measured once more.
  if (bytes->size() > androidPackageLimit) return fail(packageTooLarge);
  return bytes;
}

Status exportAndroidProject(const developerService& service, Poco::Net::HTTPServerResponse& resp,
                            const std::string& name, const std::string& extension) {
  // The whole package is built before the response is touched, so a failure leaves the caller free
  // to send an error reply instead.
  auto bytes = buildAndroidProjectArchive(service, name);
  if (!bytes) return fail(bytes.error());
  resp.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
  resp.setContentType("application/octet-stream");
  resp.setContentLength64(static_cast<Poco::Int64>(bytes->size()));
  resp.set("Content-Disposition", attachmentDisposition("QuorvixApp" + extension, safeExportFilename(name) + extension));
  resp.sendBuffer(bytes->data(), bytes->size());
  return ok();
}

Result<appExportResult> exportAndroidProjectFile(const developerService& service, const std::string& name,
                                                 const std::string& extension) {
  auto bytes = buildAndroidProjectArchive(service, name);
  if (!bytes) return fail(bytes.error());
  auto folder = exportOutputDirectory(service.exportBaseDir);
  if (!folder) return fail(folder.error());
  // This only picks a name that is free now; the rename without replacement below catches a file
  // that takes the name meanwhile.
  std::string target = uniqueOutputPath(*folder + "/" + safeExportFilename(name) + extension);
  std::string temporary = target + ".tmp";
  // A left-over of an earlier crash goes first; the new one is made exclusively, never
  // through a link.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::wrap("写入 WQV 文件失败", systemError("open " + temporary)));
  // Each later step replaces the status only while it is still good, so the first error is the one
  // told, and close runs in every case. The sync comes before the rename, so the final name
  // doesn't appear before the data was flushed.
  Status written = writeAll(fd, *bytes, temporary);
  if (written && ::fsync(fd) != 0) written = fail(systemError("sync " + temporary));
  if (::close(fd) != 0 && written) written = fail(systemError("close " + temporary));
  if (!written) return fail(Error::wrap("写入 WQV 文件失败", written.error()));
  if (auto moved = renameNoReplace(temporary, target); !moved) {
    ::unlink(temporary.c_str());
    return fail(Error::wrap("完成 WQV 文件失败", moved.error()));
  }
  return appExportResult{target, static_cast<std::int64_t>(bytes->size()), "wqv"};
}

// Checks the name and the upload first, unpacks into a staging folder, and moves that to the
// project's place in one rename. Until then nothing is visible under the project's name.
Status importAndroidProject(const developerService& service, const androidForm& form) {
  std::string zip = form.query("zip");
  if (!zip.starts_with(androidModelRoot)) return fail("导入路径无效");
  std::string name = zip.substr(androidModelRoot.size());
  auto folder = service.projectPath(name);
  if (!folder) return fail(folder.error());
  struct stat st {};
  // lstat succeeds for a file or a dangling link too, so whatever holds the name blocks the
  // import. An error other than ENOENT leaves the question open and ends it as well.
  if (::lstat(folder->c_str(), &st) == 0) return fail("工程已存在");
  if (errno != ENOENT) return fail(systemError("lstat " + *folder));

  auto parts = form.files("data");
  if (parts.empty()) return fail("http: no such file");
  // Only the first part is used. Its size is known before the read, so an oversized upload is
  // refused without being loaded.
  if (parts[0]->size() > static_cast<std::int64_t>(androidPackageLimit)) return fail(packageTooLarge);
  auto bytes = parts[0]->read(androidPackageLimit);
  if (!bytes) return fail(packageTooLarge);
  auto archive = ZipArchive::openMemory(std::move(*bytes));
  if (!archive) return fail(archive.error());
  // This counts folder entries as well, unlike the export, which counts files.
  if (archive->entries().size() > androidPackageFileLimit) return fail(packageTooMany);

  FolderGuard staging;
  // A taken name is no error but a reason to draw another. Attempts 0 to 16 may go on to the next,
  // so the loop ends after 18 tries at most. The guard gets its path only once mkdir succeeded, so
  // a folder that was there before is never claimed.
  for (int attempt = 0;; ++attempt) {
    auto digits = crypto::randomHex(8);
    if (!digits) return fail(digits.error());
    std::uint64_t value = 0;
    std::from_chars(digits->data(), digits->data() + digits->size(), value, 16);
    // Kept under the service's root and not in a temporary folder, as a rename can't cross file
    // systems.
    std::string candidate = service.root + "/.quorvix-import-" + std::to_string(value);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      staging.path = candidate;
      break;
    }
    if (errno != EEXIST || attempt > 16) return fail(systemError("mkdir " + candidate));
  }

  const char* contentTooLarge = "工程内容超过 50 MB";
  std::uint64_t unpacked = 0;
  // A name may stand once as a file, or as a folder any number of times, never as both.
  std::set<std::string> fileNames, folderNames;
  for (const auto& entry : archive->entries()) {
    std::string rel = cleanEntryName(entry.name);
    if (rel.empty()) return fail("工程包包含无效路径");
    // Kind 0 means the entry carries no Unix type, which many ZIP writers leave out, so it is
    // accepted. With a type, only plain files and folders pass, not devices or pipes.
    std::uint32_t kind = entry.mode & S_IFMT;
    if (entry.isSymlink() || (kind != 0 && kind != S_IFREG && kind != S_IFDIR))
      return fail("工程包包含不支持的文件类型");
    // Each parent on the way is entered as a folder: "a/b/c.py" adds "a" and "a/b". If "a" came
    // earlier as a file, the entry is refused.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      std::string parent = rel.substr(0, slash);
      if (fileNames.count(parent)) return fail("工程包包含重复路径: " + parent);
      folderNames.insert(std::move(parent));
    }
    // After "a/b.py" a file "a" is refused, while a folder entry "a/" is fine and may come again.
    if (fileNames.count(rel) || (!entry.isDirectory && folderNames.count(rel)))
      return fail("工程包包含重复路径: " + rel);
    (entry.isDirectory ? folderNames : fileNames).insert(rel);
    std::string target = staging.path + "/" + rel;
    if (entry.isDirectory) {
      if (auto made = makeFolder(target); !made) return fail(made.error());
      continue;
    }
    // The single size is tested first so that a huge declared size can't wrap the sum and slip
    // under the limit.
    if (entry.size > androidPackageLimit || unpacked + entry.size > androidPackageLimit) return fail(contentTooLarge);
    // The declared size is only the archive's claim, so the read has its own bound, what is left
    // of the 50 MB. After 48 MB that is 2 MB. The running sum then takes the real length.
    auto content = readZipEntryWithin(*archive, entry, androidPackageLimit - unpacked, contentTooLarge);
    if (!content) return fail(content.error());
    unpacked += content->size();
    // An archive may list "a/b.py" with no entry for "a", so the parents are made here.
    if (auto made = makeFolder(fs::path(target).parent_path().string()); !made) return fail(made.error());
    if (auto written = writeNewFile(target, *content); !written) return fail(written.error());
  }
  bool entryFile = false;
  // One of the two is enough, but it must be a plain file at the top level; a package with
  // everything inside one outer folder is refused.
  for (const char* marker : {"main.py", "__init__.py"}) {
    struct stat mst {};
    if (::lstat((staging.path + "/" + marker).c_str(), &mst) == 0 && S_ISREG(mst.st_mode)) entryFile = true;
  }
  if (!entryFile) return fail("工程包缺少 main.py 或 __init__.py");
  if (androidImportBeforeRename) androidImportBeforeRename(*folder);
  // Never over a folder that appeared meanwhile (a creation job takes no files lock).
  if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, folder->c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return fail("工程已存在");
    return fail(systemError("rename " + staging.path + " " + *folder));
  }
  // The staging folder has its new name now, so the guard must let go of the old one.
  staging.path.clear();
  return ok();
}

}  // namespace qv
