#pragma once
// An exported program: this program's bytes, a payload ZIP and a 24-byte trailer (the
// payload's length, signed 64-bit little-endian, then the magic). The payload holds
// host.json, the runtime folder python_env/ and, offline, the app's wheel below
// user_data/modules/.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "common/app_info.h"

namespace qv {

inline constexpr std::string_view hostBundleMagic = "QUORVIX-HOST-V1!";
inline constexpr std::size_t hostTrailerSize = 24;

// host.json.
struct hostManifest {
  std::int64_t formatVersion = 0;  // "formatVersion": 1
  std::string mode;                // "mode": "online" or "offline"
  std::string bundleId;            // "bundleId"
  std::string bundleVersion;       // "bundleVersion"
  std::string appId;               // "appId": decimal store app id
  std::optional<AppInfo> app;      // "app": the offline record

  // Two-space indentation, no final newline.
  std::string encode() const;
  static Result<hostManifest> decode(std::string_view bytes);
};

struct embeddedBundle {
  bool present = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Where the payload of a file lies; not present (and no error) for a file without trailer.
Result<embeddedBundle> readEmbeddedBundle(const std::string& path);

// Writes program + payload + trailer to output, mode 0755. The bytes go to a fresh
// temporary file beside it first, locked while it is written; the final rename never
// replaces a file: when output is taken, "-2", "-3" ... follow the name before extension
// (which may be empty). Returns the path written; on failure nothing is left.
Result<std::string> appendBundle(const std::string& program, const std::string& payload, const std::string& output,
                                 std::string_view extension);

// The first of the names appendBundle tries in turn (output, then "-2", "-3" ... between the
// name and its extension) where nothing exists now.
std::string freeOutputPath(const std::string& output, std::string_view extension);

class ZipArchive;
struct ZipEntry;

// The first entry whose name, with "\\" read as "/", is exactly name.
const ZipEntry* findZipEntry(const ZipArchive& archive, std::string_view name);

// Writes every entry below dest (made 0755): names are taken with "\\" as "/" and cleaned;
// empty, absolute, upward, drive-form or NUL-holding names and links are refused, as is
// anything that would land outside dest. Files are 0700 where the entry stored
// owner-execute, else 0600. A refusal may leave earlier files: the caller removes dest.
Status extractHostZip(const ZipArchive& archive, const std::string& dest);
// Called after each file extractHostZip writes, with the path written; tests stop a first
// start midway with it. None by default.
extern std::function<void(const std::string& written)> hostExtractEntryHook;

struct embeddedHost {
  hostManifest manifest;
  std::string folder;  // the unpacked bundle, the program's base folder from now on
  bool unpacked = false;  // this start unpacked it
};

// The host check of start-up on the program file: none without a bundle; otherwise the
// payload unpacked once per bundle version (under a lock, so simultaneous first starts
// unpack it once) and QUORVIX_HOME set to its folder.
Result<std::optional<embeddedHost>> prepareEmbeddedHost(const std::string& program);

}  // namespace qv
