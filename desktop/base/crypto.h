#pragma once
// Digests, random bytes and base64 over OpenSSL. Digests are lowercase hexadecimal.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qv::crypto {

enum class Digest { md5, sha256 };

std::string md5Hex(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// The digest of a file's content, read in pieces; open and read errors as they come.
Result<std::string> md5FileHex(const std::filesystem::path& path);
Result<std::string> sha256FileHex(const std::filesystem::path& path);

// A digest fed piece by piece, e.g. while a download arrives.
class Hasher {
 public:
  explicit Hasher(Digest kind);
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; feeding may go on afterwards.
  std::string hexDigest() const;
  // The same digest as raw bytes.
  std::string digest() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// n bytes from the cryptographic random source.
Result<std::string> randomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
Result<std::string> randomHex(size_t n);

std::string hexEncode(std::string_view bytes);

// Standard alphabet with "=" padding (RFC 4648). Decoding accepts only that form: no
// white space, no missing padding.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace qv::crypto
