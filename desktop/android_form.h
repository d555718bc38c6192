#pragma once
// The request form of the Android-style API: query values, body values and file parts.
// Multipart bodies keep at most a memory budget in memory (text values included); a file
// part that does not fit goes to an anonymous temporary file that disappears on close, even
// after a crash.
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

inline constexpr size_t androidFormMemoryLimit = 8 << 20;

// One file part. Either held in memory or in a temporary file.
class androidFormFile {
 public:
  androidFormFile() = default;
  androidFormFile(androidFormFile&& other) noexcept;
  androidFormFile& operator=(androidFormFile&& other) noexcept;
  androidFormFile(const androidFormFile&) = delete;
  androidFormFile& operator=(const androidFormFile&) = delete;
  ~androidFormFile();

  const std::string& field() const { return field_; }
  // The name the browser sent, as sent.
  const std::string& sentName() const { return sentName_; }
  // Its last element: cut at the last "/" or "\".
  std::string fileName() const;
  std::int64_t size() const { return size_; }
  bool spilled() const { return fd_ >= 0; }

  // The whole content; more than limit bytes is an error.
  Result<std::string> read(std::uint64_t limit) const;

 private:
  friend class androidFormParser;
  std::string field_, sentName_;
  std::int64_t size_ = 0;
  std::string memory_;
  int fd_ = -1;
};

class androidForm {
 public:
  // Q: the first query value, empty when absent.
  std::string query(std::string_view name) const;
  // F: the body's first value, else the query's.
  std::string value(std::string_view name) const;
  // Every body value of the name, in order.
  std::vector<std::string> bodyValues(std::string_view name) const;
  bool hasBodyValue(std::string_view name) const;
  // The file parts of the name, in order.
  std::vector<const androidFormFile*> files(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> queryValues;
  std::vector<std::pair<std::string, std::string>> bodyFields;
  std::vector<androidFormFile> fileParts;
};

// Decodes "a=1&b=%20" (plus as blank) into pairs; a bad escape is an error.
Result<std::vector<std::pair<std::string, std::string>>> parseURLEncoded(std::string_view text);

// The multipart body of the content type. bodyLimit counts every byte read; spoolFolder
// holds the temporary files.
Result<androidForm> parseMultipartForm(std::istream& body, std::string_view contentType, std::uint64_t bodyLimit,
                                       const std::string& spoolFolder,
                                       std::uint64_t memoryLimit = androidFormMemoryLimit);

// Reads at most limit bytes of the body; more is an error.
Result<std::string> readBodyLimited(std::istream& body, std::uint64_t limit);

}  // namespace qv
