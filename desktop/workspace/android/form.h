#pragma once
// The request form of the Android-style API: query values, body values and file parts.
// Multipart bodies keep at most a memory budget in memory (text values, names and the parts'
// records included) and at most a number of parts; file parts that do not fit go to one
// anonymous temporary file that disappears on close, even after a crash.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv {

// What a multipart form keeps in memory: values, names, file names, small files and the
// records of its parts.
inline constexpr size_t androidFormMemoryLimit = 8 << 20;
// Parts of one form: the multi-file upload's 2,000 files with as many paths, and room for
// the few other fields a form of this API holds. Each part costs a record however empty.
inline constexpr size_t androidFormPartLimit = 4100;

// The temporary file a form's larger file parts share, one after another.
struct androidFormSpool {
  int fd = -1;
  std::uint64_t end = 0;
  ~androidFormSpool();
};

// One file part. Either held in memory or in the form's temporary file.
class androidFormFile {
 public:
  const std::string& field() const { return field_; }
  // The name the browser sent, as sent.
  const std::string& sentName() const { return sentName_; }
  // Its last element: cut at the last "/" or "\".
  std::string fileName() const;
  std::int64_t size() const { return size_; }
  bool spilled() const { return spool_ != nullptr; }

  // The whole content; more than limit bytes is an error.
  Result<std::string> read(std::uint64_t limit) const;

 private:
  friend class androidFormParser;
  std::string field_, sentName_;
  std::int64_t size_ = 0;
  std::string memory_;
  std::shared_ptr<const androidFormSpool> spool_;
  std::uint64_t offset_ = 0;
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
// The same for a URL's query, where a pair with a bad escape is left out: its name reads as
// absent, as a query parameter that cannot be read does.
std::vector<std::pair<std::string, std::string>> parseURLQuery(std::string_view text);

// The multipart body of the content type. bodyLimit counts every byte read; spoolFolder
// holds the temporary files.
Result<androidForm> parseMultipartForm(std::istream& body, std::string_view contentType, std::uint64_t bodyLimit,
                                       const std::string& spoolFolder,
                                       std::uint64_t memoryLimit = androidFormMemoryLimit);

// Reads at most limit bytes of the body; more is an error.
Result<std::string> readBodyLimited(std::istream& body, std::uint64_t limit);

}  // namespace qv
