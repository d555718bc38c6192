#pragma once
// YOLO image datasets below <data>/yolo: the dataset folders, their class names (tag.txt)
// and per-picture box files, the scripts that list windows, capture pictures and run a
// detection model in a project's interpreter, and dataset archives out and in.
// Nothing here takes a lock; the Android-style API runs these under the files lock.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace qv {

class developerService;
class androidForm;
class ZipWriter;

inline constexpr const char* yoloBadDatasetName = "标注集名称只能包含文字、数字、连字符或下划线，最长 64 字";
inline constexpr const char* yoloBadImageName = "图片名称无效";
inline constexpr const char* yoloBadLabelData = "标注数据无效";
inline constexpr const char* yoloBadClass = "标注类别无效";
inline constexpr const char* yoloBadCoordinates = "标注坐标无效";
inline constexpr const char* yoloBadSize = "标注尺寸无效";
inline constexpr const char* yoloBadLabelIndex = "标注序号无效";
inline constexpr const char* yoloBadTagIndex = "标签序号无效";
inline constexpr const char* yoloTagsShort = "标签列表（tag.txt）缺失或少于标注使用的类别，未清理任何标签";

// The most entries a dataset's images/ or labels/ folder is listed with.
inline constexpr size_t yoloListingLimit = 200000;
// In a dataset folder: a class re-numbering under way (see rewriteYoloTags).
inline constexpr const char* yoloRenumberJournal = ".quorvix-renumber";
// A journal holding a link is never completed; the link's path follows.
inline constexpr const char* yoloRenumberLink = "标注类别重新编号的记录包含符号链接，未做任何改动：";
// In yolo/labels: the folder an import tidies into, and the record of its swap, followed by
// the dataset's name.
inline constexpr const char* yoloImportPrefix = ".quorvix-yolo-import-";
inline constexpr const char* yoloSwapRecordPrefix = ".quorvix-yolo-swap-";

// The longest line a label file may hold.
inline constexpr size_t yoloLabelLineLimit = 64 * 1024;
// The longest class name a box may bring, in code points.
inline constexpr size_t yoloClassNameLimit = 128;

// One box: class index, centre and size as fractions of the picture.
struct yoloLabel {
  std::int64_t pos = 0;
  double x = 0, y = 0, w = 0, h = 0;
  nlohmann::ordered_json toJSON() const;
  bool operator==(const yoloLabel&) const = default;
};

// A box to add, as the labelling page sends it.
struct yoloLabelInput {
  std::string module;  // dataset
  std::string name;    // class name
  std::string image;   // picture
  double x = 0, y = 0, w = 0, h = 0;
};

// An index and a name of the block form of a tag file.
struct indexedName {
  std::int64_t index = 0;
  std::string name;
};

// What a label file read gave: the boxes before any error, and the error.
struct yoloLabelFile {
  std::vector<yoloLabel> labels;
  std::optional<Error> error;
};

// ---------------------------------------------------------------- datasets, tags, labels

std::string yoloRoot(const developerService& service);
// The dataset's folder below yolo/labels (trimmed name, project name rule, no link).
Result<std::string> yoloDatasetPath(const developerService& service, std::string_view name);
// yoloDatasetPath, with what a cut-short import or re-numbering left of the dataset put right
// first: every operation on a dataset opens it so.
Result<std::string> yoloOpenDataset(const developerService& service, std::string_view name);
// The same for every dataset (at start, and before the datasets are listed); failures are
// logged and leave what is there.
void recoverYoloDatasets(const developerService& service);
// Completes a re-numbering of the dataset whose commit record is on disk, or drops one cut
// short before it.
Status settleYoloRenumbering(const std::string& datasetFolder);
// Puts right an import swap of the dataset cut short: the old folder back when the new one had
// not arrived, the old one removed when it had; never the last copy.
Status settleYoloImport(const std::string& labelsFolder, const std::string& dataset);
bool validYoloFilename(std::string_view name);
// labels/<stem>.txt of the picture in the dataset folder.
Result<std::string> yoloLabelPath(const std::string& datasetFolder, std::string_view image);

// The class names of a tag file's text (every form the tag file has been written in).
std::vector<std::string> parseYoloTags(std::string_view text);
// "nc: N" CR LF "names: [...]".
std::string encodeYoloTags(const std::vector<std::string>& names);
// A missing tag.txt means no names.
Result<std::vector<std::string>> readYoloTags(const std::string& datasetFolder);
Status writeYoloTags(const std::string& datasetFolder, const std::vector<std::string>& names);

// The boxes of a label file's text; the error of a line over the limit.
yoloLabelFile parseYoloLabels(std::string_view text);
// "%d %.10g %.10g %.10g %.10g" lines joined by CR LF, whatever the process locale.
std::string encodeYoloLabels(const std::vector<yoloLabel>& labels);
// A missing file means no boxes.
yoloLabelFile readYoloLabelFile(const std::string& path);
// No boxes removes the file.
Status writeYoloLabelFile(const std::string& path, const std::vector<yoloLabel>& labels);

Result<json::Value> yoloStatus(const developerService& service);
// The datasets: [{name, lastModified}] of the folders below yolo/labels, newest first.
Result<json::Value> yoloDatasets(const developerService& service);
// {images, labels}: the names of the files directly in the two folders, links passed over, in
// the directory listing's order; a link in a folder's place is refused.
Result<json::Value> yoloDatasetFiles(const developerService& service, std::string_view dataset);
Result<std::vector<std::string>> yoloTags(const developerService& service, std::string_view dataset);
Result<std::vector<yoloLabel>> yoloImageLabels(const developerService& service, std::string_view dataset,
                                               std::string_view image);
Status yoloAddLabel(const developerService& service, std::string_view text);
Status yoloDeleteLabel(const developerService& service, std::string_view dataset, std::string_view image,
                       std::int64_t index);
// Passes every box of the dataset's label files through map (nothing: the box is dropped).
// All files are read and their new forms written into a journal first; a read or write error
// there changes nothing. A commit record then makes the switch one step: once it is on disk the
// switch is completed, here or at the next opening of the dataset.
Status rewriteYoloTags(const std::string& datasetFolder,
                       const std::function<std::optional<std::int64_t>(std::int64_t)>& map,
                       const std::vector<std::string>& newTags);
Status yoloDeleteTag(const developerService& service, std::string_view dataset, std::int64_t index);
// The removed names.
Result<std::vector<std::string>> yoloCleanTags(const developerService& service, std::string_view dataset);

// ---------------------------------------------------------------- scripts

inline constexpr const char* yoloOpenFromProject = "请从当前工程打开标注工具";
inline constexpr const char* yoloNoResult = "Python 未返回有效结果";
inline constexpr const char* yoloCaptureOutside = "截图只能保存到标注集图片目录";
inline constexpr const char* yoloModelMissing = "模型或图片文件不存在";
inline constexpr const char* yoloResultMarker = "QUORVIX_YOLO_RESULT=";

// How long each script may run before its tree is killed.
inline constexpr std::chrono::seconds yoloWindowsLimit{60};
inline constexpr std::chrono::seconds yoloCaptureLimit{60};
inline constexpr std::chrono::seconds yoloDetectLimit{120};
// The part of a script's output kept in memory (its end), and of it in an error text.
inline constexpr size_t yoloOutputLimit = 16 << 20;
inline constexpr size_t yoloErrorTail = 3000;

// The deadlines, widened or narrowed by tests.
struct yoloScriptLimits {
  std::chrono::milliseconds windows = yoloWindowsLimit;
  std::chrono::milliseconds capture = yoloCaptureLimit;
  std::chrono::milliseconds detect = yoloDetectLimit;
};
yoloScriptLimits& yoloLimits();

// The combined output of the script run in the project's interpreter.
Result<std::string> runYoloPython(const developerService& service, std::string_view project,
                                  const std::string& script, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit);
// The text after the marker of the last result line.
Result<std::string> yoloPythonResult(std::string_view output);
Result<json::Value> yoloWindows(const developerService& service, std::string_view project);
Result<json::Value> yoloCapture(const developerService& service, std::string_view project,
                                std::string_view path, std::int64_t hwnd);
Result<json::Value> yoloDetect(const developerService& service, std::string_view project, std::string_view param,
                               std::string_view bin, std::string_view yaml, std::string_view image);

// ---------------------------------------------------------------- export and import

inline constexpr const char* yoloDatasetMissing = "标注集不存在";
inline constexpr const char* yoloUnsupportedFile = "标注集包含不支持的文件";
inline constexpr const char* yoloImportMissing = "导入的标注集不存在";
inline constexpr const char* yoloImportLink = "标注集包含符号链接";
// Followed by the folder's name: an earlier import's old copy that nothing shows to be spare.
inline constexpr const char* yoloOldCopyLeft = "上次导入留下的旧副本仍在，请先处理：";

// data.yaml of the training archive.
std::string yoloDataYAML(const std::vector<std::string>& names);
// A generated entry: Deflate, mode 0600, the given time.
Status addZipBytes(ZipWriter& archive, const std::string& name, std::string bytes, std::time_t modified);
// A regular file (never a link), with its own time and permission bits.
Status addZipFile(ZipWriter& archive, const std::string& name, const std::string& source);
// Writes the archive over the file at path; on failure the file is as it was.
Status writeYoloExportArchive(const developerService& service, const std::string& path, std::string_view dataset,
                              bool training);
// The archive as a download; on success the response has been sent.
Status serveYoloExport(const developerService& service, Poco::Net::HTTPServerResponse& resp,
                       std::string_view dataset, bool training);
// The archive in the export folder; its path.
Result<std::string> exportYoloToOutput(const developerService& service, std::string_view dataset, bool training);
Status openExportedYoloFile(const std::string& path);
// Tidies what was unpacked into the dataset folder into images/, labels/ and tag.txt.
Status normalizeYoloImport(const developerService& service, std::string_view dataset);
// The name, else "<stem>_N<extension>", free in the folder; a lookup error stops.
Result<std::string> uniqueYoloFilename(const std::string& folder, const std::string& name);
Status copyYoloFile(const std::string& source, const std::string& target);

// ---------------------------------------------------------------- routes

// The "/api/tool/yolo/..." routes of the Android-style API; lock holds the files lock and is
// released around the long ones.
void yoloAPI(developerService& service, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp,
             const std::string& path, const androidForm& form, std::unique_lock<std::mutex>& lock);

}  // namespace qv
