#pragma once
// The Android-style HTTP API of the workspace pages under /api/model/, /api/file/ and
// /api/tool/: one handler checks the token, the method and the body, takes the project-files
// lock and dispatches on the exact path; every answer but a file is a small JSON envelope.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "workspace/android/virtual.h"

namespace qv {

class developerService;

inline constexpr std::uint64_t androidFormBodyLimit = 4ull << 20;
inline constexpr std::uint64_t androidUploadBodyLimit = 51ull << 20;
inline constexpr std::uint64_t androidExportBodyLimit = 5ull << 30;
inline constexpr std::uint64_t androidSendLimit = 50ull << 20;
inline constexpr size_t androidSaveLimit = 2 << 20;
inline constexpr size_t androidTreeLimit = 2000;

// One node of a project tree.
struct androidNode {
  std::string name;
  std::string path;
  bool isFile = false;
  std::vector<androidNode> childs;
  nlohmann::ordered_json toJSON() const;
};

// {"code":1,"data":...} or {"code":0,"msg":...}, status 200.
void androidReply(Poco::Net::HTTPServerResponse& resp, const json::Value& data, const Error* error = nullptr);

// The handler of the three prefixes (the route table mounts it).
void androidAPI(developerService& service, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

Result<androidNode> androidTree(const developerService& service, const std::string& project);
// The editor settings: the three known keys, defaults where the file has none.
json::Value androidEditorConfig(const developerService& service);
// A signed decimal 64-bit integer; the error text names the text.
Result<std::int64_t> androidIntParam(std::string_view text);
// The object with the keys of every object in it sorted by bytes.
json::Value sortedKeys(const json::Value& value);

}  // namespace qv
