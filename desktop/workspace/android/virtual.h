#pragma once
// Virtual paths of the Android-style workspace API: "sdcard/korvalune/..." names a file of a
// project, of the datasets or of the detection models, and nothing else of the machine.
// Stateless; callers hold the service's project-files lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qv {

class developerService;

inline constexpr std::string_view androidModelRoot = "sdcard/korvalune/model/";
inline constexpr std::string_view androidLabelRoot = "sdcard/korvalune/label";
inline constexpr std::string_view androidYoloModelRoot = "sdcard/korvalune/temp/yolo_model";
inline constexpr size_t androidListingLimit = 5000;

inline constexpr const char* androidOutsideProjects = "文件路径不属于工程目录";
inline constexpr const char* androidBadPath = "文件路径无效";
inline constexpr const char* androidOutsideRoots = "文件路径不属于可访问目录";
inline constexpr const char* androidLinkRefused = "不允许访问符号链接";
inline constexpr const char* androidTooManyEntries = "目录文件过多";

// A path of the project tree.
struct androidProjectFile {
  std::string project;
  std::string relative;  // project-relative, "/" separators
  std::string absolute;
};

// A resolved virtual path: its root ("sdcard/korvalune/model/<project>" or a tool root), the
// part below it (empty for a tool root itself) and the file of the machine.
struct androidResolved {
  std::string root;
  std::string remainder;
  std::string absolute;
};

// One record of a listing.
struct androidFileNode {
  std::string name;
  std::int64_t lastModified = 0;  // ms since the epoch
  std::string lastModifiedFormat;
  std::int64_t length = 0;
  std::string lengthFormat;
  std::string path;
  bool isFile = false;
  std::vector<androidFileNode> childs;
  nlohmann::ordered_json toJSON() const;
};

// Surrounding white space gone, "\" as "/", no leading or trailing "/".
std::string normalizeAndroidVirtualPath(std::string_view text);

// The project rule alone.
Result<androidProjectFile> androidPath(const developerService& service, std::string_view text);

// Any of the three roots.
Result<androidResolved> androidVirtualPath(const developerService& service, std::string_view text);

// folder joined with a clean relative path that meets no link on the way; empty relative
// gives the folder.
Result<std::string> safeVirtualChild(const std::string& folder, std::string_view relative);

// "512 B", "1.5 KB" ... "5.0 TB".
std::string formatAndroidFileSize(std::int64_t bytes);

// The folder of the datasets and of the detection models (below the folder above the
// projects root).
std::string androidLabelFolder(const developerService& service);
std::string androidYoloModelFolder(const developerService& service);

// The record tree of a virtual path.
Result<androidFileNode> androidDirectory(const developerService& service, std::string_view virtualPath);

// Orders names by their lower-cased form, ties by bytes (so "A" and "a" keep one order).
bool androidNameLess(const std::string& a, const std::string& b);

// Whether the text is clean relative form: non-empty "/"-separated segments, none ".",
// ".." or holding ":" or NUL.
bool cleanRelativeSegments(std::string_view text);

}  // namespace qv
