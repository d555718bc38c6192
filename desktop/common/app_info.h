#pragma once
// The store app record, as the store client returns it and as the page passes it back.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qv {

struct AppInfo {
  int64_t id = 0;            // "id": its decimal text names the app everywhere else
  std::string name;          // "name"
  int64_t uid = 0;           // "uid"
  std::string desc;          // "desc"
  std::string filePath;      // "filePath": address of the wheel
  std::string fileMd5;       // "fileMd5": 32 hex digits, any letter case; empty refuses a download
  std::string logo;          // "logo"
  int64_t type = 0;          // "type"
  int64_t formatVer = 0;     // "format_ver"
  std::string auth;          // "auth"
  std::string pythonVersion;   // "pythonVersion", left out when empty
  std::string requiresPython;  // "requiresPython", left out when empty

  // The decimal text of id.
  std::string idText() const { return std::to_string(id); }

  // Binds the record's keys from the reader's object; keys missing, null or of the wrong
  // type leave their field as it was (the reader keeps the first mismatch).
  void read(json::Reader& r);
  // Every key in record order, the two optional ones only when not empty.
  json::Value toJSON() const;

  bool operator==(const AppInfo&) const = default;
};

// What one record may hold: a store's description runs to a few kilobytes, its other
// texts are names, digests and addresses. The record is cached, written to the state file
// at every search and sent to the page: a bloated one is refused, not carried.
inline constexpr size_t appInfoDescLimit = 64 << 10;
inline constexpr size_t appInfoTextLimit = 8 << 10;
inline constexpr size_t appInfoRecordLimit = 128 << 10;

// The record an export writes into its bundle carries the project's icon itself, as a data
// address: an icon file of up to exportLogoLimit bytes, in Base64.
inline constexpr std::string_view iconDataURLPrefix = "data:image/x-icon;base64,";
inline constexpr size_t exportLogoLimit = 2097152;
inline constexpr size_t exportLogoTextLimit = iconDataURLPrefix.size() + (exportLogoLimit + 2) / 3 * 4;

// Where a record comes from: the store (and the page passing a store record back), or the
// bundle of this exported program, whose logo is bounded by the export's icon limit and
// counts apart from the record's other texts.
enum class appInfoSource { store, bundle };

// "应用信息过大: <key> 超过 <n> 字节" for the first text over its limit, or the record as a
// whole ("记录") over its own.
Status checkAppInfoSize(const AppInfo& record, appInfoSource source = appInfoSource::store);

// A record read from one JSON value: the first mismatch is the error, with every other
// field still bound into out.
Status readAppInfo(const json::Value& value, AppInfo& out);

}  // namespace qv
