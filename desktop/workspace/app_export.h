#pragma once
// The single-file program export, and the files exports write into the base folder's
// "exports" folder: the folder, a file name safe on every system the file may travel to,
// and a free name beside taken ones.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "workspace/app_export_progress.h"

namespace qv {

// A finished export: the written file, its size and how it was made.
struct appExportResult {
  std::string path;
  std::int64_t size = 0;
  std::string mode;
  nlohmann::ordered_json toJSON() const;
};

// <base>/exports, created (0755) when missing.
Result<std::string> exportOutputDirectory(const std::string& base);
// The name without the characters other systems forbid in file names; never empty.
std::string safeExportFilename(std::string_view name);
// The path itself when nothing exists there, else the first free "<stem>-N<extension>".
std::string uniqueOutputPath(const std::string& path);

class developerService;
class androidForm;
struct projectBuildConfig;
struct AppInfo;

// The records the table keeps; past it, the oldest finished one goes.
inline constexpr std::size_t appExportRecordLimit = 32;

// The program file an export copies; tests point it elsewhere. None: the running program.
extern std::function<Result<std::string>()> exportProgramPathHook;

// Runs an export of the form's fields to the end, recording progress under its jobId.
Result<appExportResult> exportApplicationEXE(developerService& service, const androidForm& form);
Result<appExportProgress> appExportStatus(developerService& service, std::string_view job);
Result<std::string> openExportOutputDirectory(developerService& service);
void setAppExportProgress(developerService& service, std::string_view job, const std::string& stage, int percent,
                          const std::string& detail);
void finishAppExport(developerService& service, std::string_view job, const std::string& path, const Error* error);

// The runtime folder copied for an export: folders 0755, files with their modes, links that
// resolve inside the runtime as the files they name, other links left out. Index addresses
// of its config.json lose their user information.
Status copyExportRuntime(const std::string& source, const std::string& target);
// Every file below source into a ZIP at path (Deflate level 1, Store for compressed
// formats), with progress(done, total) in bytes after each file.
Status zipExportTree(const std::string& source, const std::string& path,
                     const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);
bool alreadyCompressedExtension(std::string_view extension);
// "data:image/x-icon;base64,..." of res/img/logo.ico, or empty without one.
Result<std::string> projectLogoDataURL(const std::string& projectDir);

struct offlineExport {
  std::string bundleId;
  nlohmann::ordered_json app;  // the AppInfo record
  std::string appId;
};
// Places the wheel below <payload>/user_data/modules and makes the app record for it.
Result<offlineExport> prepareOfflineExport(const androidForm& form, const std::string& payload,
                                           const std::string& projectDir, const std::string& wheel,
                                           const projectBuildConfig& config);

// The export routes of the Android-style API: model/exportexe (lock, the project-file lock,
// is released while it runs), exportstatus, exportdefaults and openexportfolder. Nothing
// for any other path.
std::optional<Result<nlohmann::ordered_json>> androidExportRoute(developerService& service, const std::string& path,
                                                                 const androidForm& form,
                                                                 std::unique_lock<std::mutex>& lock);

}  // namespace qv
