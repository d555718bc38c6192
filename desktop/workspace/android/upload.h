#pragma once
// Uploads of the Android-style API: one file to a virtual path, many files into a project
// folder, a ZIP archive unpacked into a virtual folder. Everything of a request is checked
// and read first under one content budget; only then are the files written.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "workspace/android/form.h"

namespace qv {

class developerService;
class ZipArchive;
struct ZipEntry;

inline constexpr std::uint64_t androidUploadBudget = 50ull << 20;
inline constexpr size_t androidUploadFileLimit = 2000;

inline constexpr const char* androidUploadTooLarge = "上传内容超过 50 MB";
inline constexpr const char* androidUploadBadPath = "上传文件路径无效";

// One file to write once the whole request has passed.
struct androidUploadFile {
  std::string target;
  std::string data;
};

// The part's bytes: missing, or more than limit (declared or read), is "上传内容超过 50 MB".
Result<std::string> readAndroidUpload(const androidFormFile* part, std::uint64_t limit);
// A clean relative path ("\" as "/"), else "上传文件路径无效".
Result<std::string> validAndroidUploadRelative(std::string_view text);
// Whether the text names a project itself ("sdcard/korvalune/model/<name>").
bool androidProjectImportTarget(std::string_view text);

// An entry's content when it stays within budget bytes (declared and inflated), else the
// tooLarge error; at most budget + 1 bytes are inflated. Other errors are damage.
Result<std::string> readZipEntryWithin(const ZipArchive& archive, const ZipEntry& entry, std::uint64_t budget,
                                       const std::string& tooLarge);

// The form's file part "data" to the virtual path.
Status uploadAndroidFile(const developerService& service, const androidForm& form, const std::string& path);
// The parts "files" (with the values "paths") into the project folder of "targetPath".
Status uploadAndroidFiles(const developerService& service, const androidForm& form);
// The ZIP archive of the part "data" unpacked below the virtual folder.
Status extractAndroidArchive(const developerService& service, const androidForm& form, const std::string& folder);

}  // namespace qv
