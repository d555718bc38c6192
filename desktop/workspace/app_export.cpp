// The single-file program export, and names and folders of exported files.
#include "workspace/app_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "base/zip.h"
#include "common/app_info.h"
#include "common/leftovers.h"
#include "common/python_child.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "runtimes/package_indexes.h"
#include "workspace/android/form.h"
#include "workspace/developer.h"
#include "workspace/host_bundle.h"
#include "workspace/project_wheel.h"

namespace fs = std::filesystem;

namespace qv {

// Builds a single-file program from the running one by appending a zipped payload.
// exportApplicationEXE wraps runExport, which checks the project, fills a payload folder with the
// Python runtime, the host manifest and, in offline mode, the project's wheel, then zips it and
// appends it to the program. Along the way it reports to a table of jobs in the service, guarded
// by exportMu, which appExportStatus reads. androidExportRoute releases the caller's lock while an
// export runs, so that other requests can go on meanwhile.
std::function<Result<std::string>()> exportProgramPathHook;

namespace {

// The placeholder host of an offline app's wheel address: never contacted.
constexpr const char* offlineWheelHost = "https://offline.quorvix.invalid/";

// Whether target lies in root (both lexically clean and absolute).
bool inside(const fs::path& root, const fs::path& target) {
  // Compares whole path components: under "/r", "/r/bin/x" gives "bin/x" and passes, while "/r2/x"
  // gives "../r2/x" and does not. An empty result means no relative path exists.
  auto rel = target.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

Status copyModeFile(const std::string& from, const std::string& to, mode_t mode) {
  if (auto st = copyFile(from, to); !st) return st;
  // An explicit chmod is not narrowed by the process umask; the mask drops the file type bits that
  // st_mode also carries.
  if (::chmod(to.c_str(), mode & 07777) != 0) return fail(systemError("chmod " + to));
  return ok();
}

// The launcher configuration of the copy, without the user information of its addresses.
Status scrubLauncherConfig(const std::string& path) {
  auto value = readJSONFile(path, stateFileLimit);
  if (!value) return ok();  // missing or unreadable: the studio reads defaults from it too
  if (!value->is_object()) return ok();
  bool changed = false;
  auto clean = [&changed](json::Value& v) {
    if (!v.is_string()) return;
    auto split = splitURLCredentials(v.get<std::string>());
    // An address without user information leaves the changed flag alone, so a file with nothing to
    // remove is not rewritten.
    if (!split.present) return;
    v = split.url;
    changed = true;
  };
  for (const char* key : {"index_url", "python_install_mirror"})
    if (auto it = value->find(key); it != value->end()) clean(*it);
  if (auto it = value->find("fallback_index_urls"); it != value->end() && it->is_array())
    for (auto& v : *it) clean(v);
  if (!changed) return ok();
  struct stat st {};
  // The rewritten file keeps the mode it had after copying; 0644 serves only when stat fails.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  AtomicWrite how;
  how.mode = mode;
  how.exactMode = true;
  return writeFileAtomically(path, json::write(*value, json::Layout::indented(2)), how);
}

std::string megabytes(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

}  // namespace

// Empty detail, error and path are left out, so a path appears only after success and an error
// only after failure. The finished counter stays internal.
nlohmann::ordered_json appExportProgress::toJSON() const {
  nlohmann::ordered_json j{{"id", id}, {"stage", stage}, {"percent", percent}};
  if (!detail.empty()) j["detail"] = detail;
  j["done"] = done;
  if (!error.empty()) j["error"] = error;
  if (!path.empty()) j["path"] = path;
  return j;
}

// The mode here is the kind of export, "online" or "offline", not a file permission.
nlohmann::ordered_json appExportResult::toJSON() const {
  return nlohmann::ordered_json{{"path", path}, {"size", size}, {"mode", mode}};
}

Result<std::string> exportOutputDirectory(const std::string& base) {
  // A blank base would otherwise turn into "/exports" at the root of the file system.
  if (trimSpace(base).empty()) return fail("无法确定 QuorvixStudio 安装目录");
  std::string folder = base + "/exports";
  if (auto made = makeDirs(folder, 0755); !made) return failWrap("无法在安装目录创建 exports 文件夹", made.error());
  return folder;
}

std::string safeExportFilename(std::string_view name) {
  std::string out;
  for (char c : trimSpace(name)) {
    // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
    // and count as control characters.
    bool forbidden = static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    out.push_back(forbidden ? '-' : c);
  }
  // Dots and spaces go from both ends after the replacement: ".My/App." becomes ".My-App." and
  // then "My-App". A name with nothing else left gets the fallback.
  size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "QuorvixApp";
  return out.substr(first, out.find_last_not_of(" .") - first + 1);
}

std::string uniqueOutputPath(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/file" has no extension, "/a.b/file.zip"
  // has ".zip".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  return freeOutputPath(path, std::string_view(path).substr(dot));
}

// ---------------------------------------------------------------- progress table

void setAppExportProgress(developerService& service, std::string_view job, const std::string& stage, int percent,
                          const std::string& detail) {
  std::string id(trimSpace(job));
  // A blank job id means nobody follows the export, so nothing is recorded. The id is trimmed the
  // same way in all three functions of the table, so that their keys agree.
  if (id.empty()) return;
  // Each step replaces the whole record, so the detail of an earlier stage does not linger. The
  // final 0 marks a job that has not finished.
  appExportProgress record{id, stage, std::clamp(percent, 0, 100), detail, false, "", "", 0};
  std::unique_lock lock(service.exportMu);
  service.exports[id] = std::move(record);
}

void finishAppExport(developerService& service, std::string_view job, const std::string& path, const Error* error) {
  std::string id(trimSpace(job));
  if (id.empty()) return;
  appExportProgress record{id, "导出完成", 100, "", true, "", path, 0};
  if (error) record = appExportProgress{id, "导出失败", 0, "", true, error->message(), "", 0};
  std::unique_lock lock(service.exportMu);
  // Finished records are numbered in order of completion, one above the highest present: after 3
  // and 7 comes 8. Taking the number and storing the record under one lock keeps two jobs from
  // sharing it.
  std::uint64_t last = 0;
  for (const auto& [_, r] : service.exports) last = std::max(last, r.finished);
  record.finished = last + 1;
  service.exports[id] = std::move(record);
  // Past the limit the oldest finished record goes; a running job's record always stays.
  while (service.exports.size() > appExportRecordLimit) {
    auto oldest = service.exports.end();
    // The record just finished is passed over as well, so whoever polls this job can still read
    // its outcome.
    for (auto it = service.exports.begin(); it != service.exports.end(); ++it)
      if (it->first != id && it->second.done && (oldest == service.exports.end() || it->second.finished < oldest->second.finished))
        oldest = it;
    // All other records belong to running jobs; the table then stays above the limit, and without
    // this exit the loop would not end.
    if (oldest == service.exports.end()) break;
    service.exports.erase(oldest);
  }
}

Result<appExportProgress> appExportStatus(developerService& service, std::string_view job) {
  std::string id(trimSpace(job));
  if (id.empty()) return fail("缺少导出任务 ID");
  std::shared_lock lock(service.exportMu);
  auto it = service.exports.find(id);
  if (it == service.exports.end()) return fail("导出任务不存在");
  // The caller gets a copy made under the lock, which later progress does not alter.
  return it->second;
}

Result<std::string> openExportOutputDirectory(developerService& service) {
  auto folder = exportOutputDirectory(service.exportBaseDir);
  if (!folder) return folder;
  if (auto st = openWithDesktop(*folder); !st) return failWrap("打开导出文件夹失败", st.error());
  return folder;
}

// ---------------------------------------------------------------- payload

Status copyExportRuntime(const std::string& source, const std::string& target) {
  std::error_code ec;
  // Link targets are compared in canonical form, so the root must be canonical too; otherwise a
  // runtime reached through a link would seem to contain none of its own files.
  const fs::path root = fs::weakly_canonical(source, ec);
  if (ec) return fail(systemError("resolve " + source, ec.value()));
  if (auto made = makeDirs(target, 0755); !made) return made;
  auto walked = walkTree(source, [&](const std::string& rel, const std::string& src,
                                     const struct stat& st) -> Result<bool> {
    std::string dst = target + "/" + rel;
    if (S_ISDIR(st.st_mode)) {
      if (auto made = makeDirs(dst, 0755); !made) return fail(made.error());
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      // The interpreter of a runtime is often a link to its versioned name: the copy must
      // carry what it names, as long as that lies inside the runtime.
      std::error_code lec;
      fs::path resolved = fs::canonical(src, lec);
      struct stat real {};
      // A link that dangles, leads outside the runtime or names a directory is left out without
      // failing the export.
      if (lec || !inside(root, resolved) || ::stat(src.c_str(), &real) != 0 || !S_ISREG(real.st_mode)) return false;
      // The mode comes from the target, since the link's own mode says nothing about whether the
      // file is executable.
      if (auto copied = copyModeFile(src, dst, real.st_mode); !copied) return fail(copied.error());
      return false;
    }
    // Sockets, FIFOs and devices fall through and are not copied.
    if (S_ISREG(st.st_mode))
      if (auto copied = copyModeFile(src, dst, st.st_mode); !copied) return fail(copied.error());
    return false;
  });
  if (!walked) return walked;
  // Only the copy is rewritten; the configuration of the source runtime keeps its addresses.
  return scrubLauncherConfig(target + "/config.json");
}

bool alreadyCompressedExtension(std::string_view extension) {
  std::string ext;
  // Folds ASCII letters only, so ".PNG" matches ".png". The extension is expected with its dot.
  for (char c : extension) ext.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  for (const char* known : {".7z", ".gz", ".xz", ".bz2", ".gif", ".ico", ".jpg", ".jpeg", ".mp3", ".mp4", ".pdf",
                            ".png", ".rar", ".whl", ".zip"})
    if (ext == known) return true;
  return false;
}

Status zipExportTree(const std::string& source, const std::string& path,
                     const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  struct file {
    std::string name, full;
    struct stat st;
  };
  std::vector<file> files;
  // The tree is listed completely before anything is written, because the progress callback needs
  // the total from the first entry on. Only regular files are listed, so empty folders do not
  // reach the archive.
  std::uint64_t total = 0;
  auto walked = walkTree(source, [&](const std::string& rel, const std::string& full,
                                     const struct stat& st) -> Result<bool> {
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
      files.push_back(file{rel, full, st});
    }
    return true;
  });
  if (!walked) return walked;
  auto writer = ZipWriter::toFile(path);
  if (!writer) return fail(writer.error());
  std::uint64_t done = 0;
  writer->onEntryWritten([&](const std::string&, std::uint64_t bytes) {
    done += bytes;
    if (progress) progress(done, total);
  });
  for (const auto& f : files) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string last = f.name.substr(f.name.rfind('/') + 1);
    size_t dot = last.rfind('.');
    // Only the last component counts, so "lib.zip/readme" is deflated. Compressed formats are
    // stored, as deflating them again costs time for little gain.
    bool stored = dot != std::string::npos && alreadyCompressedExtension(std::string_view(last).substr(dot));
    auto options = (stored ? ZipEntryOptions::store() : ZipEntryOptions::deflate(1))
                       .withMode(f.st.st_mode & 07777)
                       .withModified(f.st.st_mtime);
    if (auto st = writer->addFile(f.name, f.full, options); !st) return st;
  }
  // The status of close is the result, so an error in finishing the archive is not lost.
  return writer->close();
}

Result<std::string> projectLogoDataURL(const std::string& projectDir) {
  // One byte above the limit is allowed here, so that an icon of exactly the limit can be told
  // from a larger one.
  auto bytes = readFile(projectDir + "/res/img/logo.ico", exportLogoLimit + 1);
  if (!bytes) {
    // A project without an icon is normal: the empty text becomes the app's logo.
    if (bytes.error().is(ErrorKind::notFound)) return std::string();
    // readFile's limit error: the file is larger than the limit.
    struct stat st {};
    if (::stat((projectDir + "/res/img/logo.ico").c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > exportLogoLimit)
      return fail("应用图标不能超过 2 MB");
    return fail(bytes.error());
  }
  if (bytes->size() > exportLogoLimit) return fail("应用图标不能超过 2 MB");
  return std::string(iconDataURLPrefix) + crypto::base64Encode(*bytes);
}

Result<offlineExport> prepareOfflineExport(const androidForm& form, const std::string& payload,
                                           const std::string& projectDir, const std::string& wheel,
                                           const projectBuildConfig& config) {
  // The title is the first non-blank of the form's title, the configured name and the project
  // folder's name.
  std::string title(trimSpace(form.value("title")));
  if (title.empty()) title = std::string(trimSpace(config.Name));
  if (title.empty()) title = fs::path(projectDir).filename().string();
  auto md5 = crypto::md5FileHex(wheel);
  if (!md5) return fail(md5.error());
  // The module itself is not needed here; reading it makes a wheel without a readable entry fail
  // before it is placed in the payload.
  if (auto module = readWheelModule(wheel); !module) return failWrap("读取 wheel 入口失败", module.error());
  // The same wheel under the same title, whatever its letter case, gives the same digest and so
  // the same bundle id; a changed wheel gives another.
  std::string digest = crypto::md5Hex(lowerUTF8(title) + ":" + *md5);  // 32 hex digits
  std::uint64_t id = 0;
  // Twelve hex digits are 48 bits, at most 281474976710655, so the later cast to a signed 64-bit
  // id cannot turn negative.
  std::from_chars(digest.data(), digest.data() + 12, id, 16);
  // Zero is replaced by the current time in seconds, so the record carries a nonzero id.
  if (id == 0) id = static_cast<std::uint64_t>(std::time(nullptr));
  std::string idText = std::to_string(id);
  std::string wheelName = fs::path(wheel).filename().string();
  std::string placed = payload + "/user_data/modules/" + safeID(idText) + "/" + safeID(*md5) + "/" + wheelName;
  if (auto st = copyFile(wheel, placed); !st) return fail(st.error());
  auto logo = projectLogoDataURL(projectDir);
  if (!logo) return fail(logo.error());
  std::string author(trimSpace(form.value("author")));
  AppInfo app;
  app.id = static_cast<std::int64_t>(id);
  app.name = title;
  app.uid = 0;
  app.desc = std::string(trimSpace(form.value("description")));
  app.filePath = std::string(offlineWheelHost) + wheelName;
  app.fileMd5 = *md5;
  app.logo = *logo;
  app.type = 0;
  app.formatVer = 1;
  app.auth = author.empty() ? "Quorvix 应用" : author;
  app.pythonVersion = config.Python.Version;
  app.requiresPython = config.Python.Requires;
  // The exported program must take its own record back: refused here, not at its start.
  if (auto st = checkAppInfoSize(app, appInfoSource::bundle); !st) return fail(st.error());
  // The bundle id takes 16 digits straight from the digest and does not depend on the replacement
  // of a zero id.
  return offlineExport{"offline-" + digest.substr(0, 16), app.toJSON(), idText};
}

// ---------------------------------------------------------------- the export

namespace {

Result<appExportResult> runExport(developerService& service, const androidForm& form, const std::string& job,
                                  std::string& output) {
  auto progress = [&](const std::string& stage, int percent, const std::string& detail) {
    setAppExportProgress(service, job, stage, percent, detail);
  };
  auto folder = service.projectPath(std::string(trimSpace(form.value("project"))));
  if (!folder) return fail(folder.error());
  std::string project = std::string(trimSpace(form.value("project")));
  struct stat st {};
  // lstat is used, so a project folder that is itself a link is refused.
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !isProjectDirectory(*folder))
    return fail("工程不存在或缺少 build.qv/入口文件");
  if (!dirExists(service.exportRuntimeDir) || !fileExists(platform::pythonExecutable(service.exportRuntimeDir)))
    return fail("Studio Python 运行环境不存在，无法导出");
  // When set, the hook supplies the program to build from in place of the running one.
  auto program = exportProgramPathHook ? exportProgramPathHook() : platform::programPath();
  if (!program) return fail(program.error());
  auto carried = readEmbeddedBundle(*program);
  if (!carried) return fail(carried.error());
  // The bundle is appended to this program, so one that already carries a bundle cannot serve as
  // the base.
  if (carried->present) return fail("专用应用宿主不能再次导出应用");

  auto work = exportWorkFolder::create(platform::tempDir());
  if (!work) return fail(work.error());
  const std::string temp = work->path();
  std::string payload = temp + "/payload";

  progress("复制独立 Python 环境", 8, "准备离线运行所需的精简 Python 环境");
  if (auto copied = copyExportRuntime(service.exportRuntimeDir, payload + "/python_env"); !copied)
    return failWrap("复制 Python 运行环境失败", copied.error());
  // The window module lives beside the program; the exported one loads it from its bundle.
  std::string module = (fs::path(*program).parent_path() / "quorvix-gtk.so").string();
  // The window module is optional: without it beside the program the export goes on.
  if (fileExists(module))
    if (auto copied = copyModeFile(module, payload + "/quorvix-gtk.so", 0755); !copied) return fail(copied.error());

  std::string mode(trimSpace(form.value("mode")));
  std::transform(mode.begin(), mode.end(), mode.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  hostManifest manifest;
  manifest.formatVersion = 1;
  manifest.mode = mode;
  std::string outputName;
  if (mode == "online") {
    progress("写入线上应用配置", 48, "绑定线上应用 ID");
    std::string appId(trimSpace(form.value("appId")));
    if (appId.empty()) return fail("请输入线上应用 ID");
    std::int64_t parsed = 0;
    const char* begin = appId.data();
    // from_chars accepts no plus sign, so one is skipped by hand. "+-5" would then parse as -5,
    // which the last condition below refuses; "12a" fails because parsing stops before the end.
    if (*begin == '+') ++begin;
    auto r = std::from_chars(begin, appId.data() + appId.size(), parsed);
    if (r.ec != std::errc() || r.ptr != appId.data() + appId.size() || (begin != appId.data() && *begin == '-'))
      return fail("线上应用 ID 必须是数字");
    // The text goes on as typed, a leading plus included; the parsed number serves only as the
    // check.
    manifest.appId = appId;
    manifest.bundleId = "online-" + safeID(appId);
    manifest.bundleVersion = localTimeText("%Y%m%d%H%M%S");
    outputName = std::string(trimSpace(form.value("outputName")));
    if (outputName.empty()) outputName = "Quorvix-" + appId;
  } else if (mode == "offline") {
    progress("构建当前工程 wheel", 20, "正在封装工程代码与 res 资源");
    auto wheel = buildProjectWheel(service, project, *folder, temp);
    if (!wheel) return fail(wheel.error());
    progress("封装工程 wheel", 56, "依赖将在应用首次运行时动态安装");
    auto offline = prepareOfflineExport(form, payload, *folder, wheel->path, wheel->config);
    if (!offline) return fail(offline.error());
    manifest.appId = offline->appId;
    manifest.bundleId = offline->bundleId;
    json::Reader r(offline->app);
    manifest.app.emplace();
    manifest.app->read(r);
    std::string version(trimSpace(form.value("version")));
    if (version.empty()) version = normalizeWheelVersion(wheel->config.Version);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The time makes repeated exports of an unchanged wheel differ in version while their bundle
    // id stays the same, as in "1.0-" followed by the nanoseconds.
    manifest.bundleVersion = version + "-" + std::to_string(nanos);
    outputName = manifest.app->name;
  } else {
    return fail("不支持的导出类型");
  }

  progress("整理离线应用文件", 78, "移除依赖下载与构建缓存");
  std::error_code ec;
  // remove_all reports no error for a folder that does not exist, so only a real failure to delete
  // stops the export.
  fs::remove_all(payload + "/user_data/python", ec);
  if (ec) return fail(systemError("remove " + payload + "/user_data/python", ec.value()));
  // The manifest must be in place before the payload is zipped, or the archive would lack it.
  if (auto st2 = writeFileAtomically(payload + "/host.json", manifest.encode(), AtomicWrite{}); !st2)
    return fail(st2.error());

  progress("压缩应用数据", 80, "正在使用快速压缩生成应用载荷");
  auto zipped = zipExportTree(payload, temp + "/payload.zip", [&](std::uint64_t done, std::uint64_t total) {
    // Zipping covers 80 to 94 percent: 50 of 100 bytes give 80 + 700 / 100 = 87. An empty total
    // stays at 80 and avoids a division by zero.
    int percent = total == 0 ? 80 : 80 + static_cast<int>(done * 14 / total);
    progress("压缩应用数据", percent, "已处理 " + megabytes(done) + " MB / " + megabytes(total) + " MB");
  });
  if (!zipped) return failWrap("压缩应用数据失败", zipped.error());

  auto exports = exportOutputDirectory(service.exportBaseDir);
  if (!exports) return fail(exports.error());
  std::string suffix(platform::executableSuffix);
  std::string wanted = *exports + "/" + safeExportFilename(outputName) + suffix;
  // The name the final rename will take unless another export takes it first.
  progress("生成单文件 EXE", 95, "正在写入 " + freeOutputPath(wanted, suffix));
  // The path returned may differ from the wanted one when that name is taken, so the size and the
  // reply below use the returned path.
  auto written = appendBundle(*program, temp + "/payload.zip", wanted, suffix);
  if (!written) return failWrap("生成 EXE 失败", written.error());
  output = *written;
  struct stat out {};
  if (::stat(output.c_str(), &out) != 0) return fail(systemError("stat " + output));
  return appExportResult{output, static_cast<std::int64_t>(out.st_size), mode};
}

}  // namespace

Result<appExportResult> exportApplicationEXE(developerService& service, const androidForm& form) {
  std::string job(trimSpace(form.value("jobId")));
  setAppExportProgress(service, job, "检查工程配置", 2, "读取当前工程与运行环境");
  std::string output;
  auto result = runExport(service, form, job, output);
  // runExport returns early in many places; finishing the record here, outside it, marks the job
  // done on all those returns.
  finishAppExport(service, job, result ? result->path : "", result ? nullptr : &result.error());
  return result;
}

std::optional<Result<nlohmann::ordered_json>> androidExportRoute(developerService& service, const std::string& path,
                                                                 const androidForm& form,
                                                                 std::unique_lock<std::mutex>& lock) {
  using reply = Result<nlohmann::ordered_json>;
  if (path == "/api/model/exportexe") {
    // The lock arrives held and is given back held, as the caller expects; in between, the export
    // may take long.
    lock.unlock();
    auto r = exportApplicationEXE(service, form);
    lock.lock();
    return r ? reply(r->toJSON()) : reply(fail(r.error()));
  }
  if (path == "/api/model/exportstatus") {
    auto r = appExportStatus(service, form.query("id"));
    return r ? reply(r->toJSON()) : reply(fail(r.error()));
  }
  if (path == "/api/model/exportdefaults") return projectExportDefaults(service, form.query("name"));
  if (path == "/api/model/openexportfolder") {
    auto r = openExportOutputDirectory(service);
    return r ? reply(nlohmann::ordered_json(*r)) : reply(fail(r.error()));
  }
  // No value means the path is none of the export routes, which differs from a route that failed.
  return std::nullopt;
}

}  // namespace qv
