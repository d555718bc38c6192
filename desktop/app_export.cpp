// Names and folders of exported files.
#include "app_export.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace qv {

nlohmann::ordered_json appExportResult::toJSON() const {
  return nlohmann::ordered_json{{"path", path}, {"size", size}, {"mode", mode}};
}

Result<std::string> exportOutputDirectory(const std::string& base) {
  // A blank base would otherwise lead to an exports folder at the root of the file system.
  if (trimSpace(base).empty()) return fail("无法确定 QuorvixStudio 安装目录");
  std::string folder = base + "/exports";
  if (auto made = makeDirs(folder, 0755); !made) return failWrap("无法在安装目录创建 exports 文件夹", made.error());
  return folder;
}

std::string safeExportFilename(std::string_view name) {
  std::string out;
  for (char c : trimSpace(name)) {
    // The cast matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and count as
    // control characters.
    bool forbidden = static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    out.push_back(forbidden ? '-' : c);
  }
  // Spaces and dots go from both ends only after the replacing: "..my/app?." becomes "..my-app-."
  // and then "my-app-".
  size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "QuorvixApp";
  return out.substr(first, out.find_last_not_of(" .") - first + 1);
}

std::string uniqueOutputPath(const std::string& path) {
  auto taken = [](const std::string& p) {
    struct stat st {};
    // lstat does not follow links, so a symlink whose target is gone still counts as taken.
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  };
  if (!taken(path)) return path;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot in a folder name is no extension: /a.b/file leads to /a.b/file-2, and /a/x.tar.gz to
  // /a/x.tar-2.gz.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
  std::string stem = path.substr(0, dot), ext = path.substr(dot);
  for (int n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + ext;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace qv
