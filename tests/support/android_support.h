#pragma once
// What the Android-style API tests share: archives made by Python's zipfile, multipart
// bodies, and snapshots of a folder tree.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workspace/android/form.h"

namespace qv::testing {

// One entry for makeZip. Exactly one of data or zeros is used for files.
struct ZipSpec {
  std::string name;           // may hold "\0": patched into the stored bytes afterwards
  std::string data;
  std::uint64_t zeros = 0;    // that many zero bytes, written in chunks (a bomb)
  std::uint32_t mode = 0;     // Unix st_mode in the external attributes, 0: zipfile's default
  bool dir = false;
  std::uint64_t declared = 0;  // nonzero: the header claims this size (a lie)
};

// The archive's bytes, written by /usr/bin/python3's zipfile with Deflate.
std::string makeZip(const std::vector<ZipSpec>& entries);

// The archive with a comment that ends in forged end records pointing near 2^64: the zip64
// locator's record offset, or (with a zip64 record in the comment too) the central
// directory's offset. The archive's own end record stays in front of them, whole.
enum class ForgedZip64 { locatorOffset, directoryOffset };
std::string withForgedZip64End(std::string archive, ForgedZip64 which);

// What zipfile sees: per entry name, date_time, compress_type, external mode and the data
// for small entries; "bad" is testzip's answer.
nlohmann::json inspectZip(const std::string& bytes);

// A multipart/form-data body; fields are (name, value) and files (field, file name, bytes).
struct MultipartBody {
  std::string boundary = "----qvTestBoundary7MA4YWxkTrZu0gW";
  std::string body;
  void field(const std::string& name, const std::string& value);
  void file(const std::string& field, const std::string& fileName, const std::string& bytes);
  std::string finish();  // the whole body, closing delimiter included
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};

// The body parsed as the API does, with query pairs added (spooled to the system's temp).
androidForm parseForm(MultipartBody& body, std::vector<std::pair<std::string, std::string>> query = {});

// Every entry below root: relative path to kind and content ("d", "f:<bytes>", "l:<target>").
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace qv::testing
