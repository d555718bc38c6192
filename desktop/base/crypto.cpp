/*
 * Computes MD5 and SHA-256 digests, draws random bytes, and converts to hex and to and from
 * base64, with OpenSSL doing the work. Both the one-shot and the file digests run through Hasher,
 * which owns one EVP context from construction to destruction. Failures split in two: a digest
 * call that fails aborts the process, while file reading, the random source and malformed base64
 * come back as Result errors. Base64 text is checked in full before OpenSSL sees it, so a decoding
 * failure after that aborts too.
 */
#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/files.h"

namespace qv::crypto {
namespace {

// MD5 and SHA-256 of the default provider cannot fail short of a broken installation or
// exhausted memory; nothing sensible can go on from there.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// Every kind but md5 ends up as SHA-256, so a new Digest value needs its own branch here.
const EVP_MD* algorithm(Digest kind) { return kind == Digest::md5 ? EVP_md5() : EVP_sha256(); }

std::string digestHex(Digest kind, std::string_view bytes) {
  Hasher h(kind);
  h.update(bytes);
  return h.hexDigest();
}

Result<std::string> fileDigestHex(Digest kind, const std::filesystem::path& path) {
  Hasher h(kind);
  // The callback never fails, so an error here can only come from opening or reading the file; the
  // partial digest is then dropped.
  Status st = readFileChunks(path, [&h](std::string_view chunk) -> Status {
    h.update(chunk);
    return ok();
  });
  if (!st) return fail(st.error());
  return h.hexDigest();
}

// "=" is left out on purpose: base64Decode judges it by its position.
bool isBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

// Whole quartets per call keep EVP's int lengths small.
constexpr size_t kQuartetsPerCall = 1 << 20;

}  // namespace

std::string md5Hex(std::string_view bytes) { return digestHex(Digest::md5, bytes); }
std::string sha256Hex(std::string_view bytes) { return digestHex(Digest::sha256, bytes); }

Result<std::string> md5FileHex(const std::filesystem::path& path) {
  return fileDigestHex(Digest::md5, path);
}
Result<std::string> sha256FileHex(const std::filesystem::path& path) {
  return fileDigestHex(Digest::sha256, path);
}

Hasher::Hasher(Digest kind) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, algorithm(kind), nullptr) != 1) broken("digest init");
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

// The moved-from Hasher is left with a null context: it may be destroyed or assigned to, but not
// fed or read.
Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  // Without this check a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) broken("digest update");
}

std::string Hasher::hexDigest() const { return hexEncode(digest()); }

std::string Hasher::digest() const {
  // Finish a copy so the running digest can take more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, md, &len) != 1)
    broken("digest final");
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a request above INT_MAX is drawn in several pieces. For n
    // = 0 the loop never runs and the result is empty.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return fail(std::string("random source failed: ") + text);
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  auto bytes = randomBytes(n);
  if (!bytes) return fail(bytes.error());
  return hexEncode(*bytes);
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that the shift gives an index from 0 to 15: 0xAF becomes
  // "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  size_t total = (bytes.size() + 2) / 3 * 4;
  std::string out(total + 1, '\0');  // EVP ends each block with a NUL
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // A multiple of three, so only the last block can be padded and no "=" lands in the middle of
  // the text.
  constexpr size_t step = 3 * kQuartetsPerCall;
  for (size_t at = 0; at < bytes.size(); at += step) {
    size_t n = std::min(step, bytes.size() - at);
    // The returned length leaves out the NUL, so the next block overwrites it; the last NUL sits
    // in the extra byte that the resize cuts off.
    dst += EVP_EncodeBlock(dst, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                           static_cast<int>(n));
  }
  out.resize(total);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  size_t size = text.size();
  if (size % 4 != 0) return fail("base64: invalid input length " + std::to_string(size));
  size_t padding = 0;
  // EVP_DecodeBlock skips white space around its input, so strictness has to come from this loop.
  // Empty text passes and decodes to nothing.
  for (size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (isBase64Letter(c)) continue;
    // "=" only closes the last quartet: "xx==" or "xxx=".
    bool padOk = c == '=' && i + 2 >= size && (i + 1 == size || text[i + 1] == '=');
    if (!padOk) return fail("base64: invalid input at byte " + std::to_string(i));
    ++padding;
  }

  std::string out(size / 4 * 3, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  auto decode = [&](std::string_view quartets) {
    int len = EVP_DecodeBlock(dst, reinterpret_cast<const unsigned char*>(quartets.data()),
                              static_cast<int>(quartets.size()));
    if (len < 0) broken("base64 decode");  // the input was checked above
    dst += len;
  };
  // The padded quartet goes in with zero bits ("A") for "=" and its extra bytes come off
  // afterwards, so EVP never has to interpret padding.
  size_t body = padding ? size - 4 : size;
  constexpr size_t step = 4 * kQuartetsPerCall;
  for (size_t at = 0; at < body; at += step) decode(text.substr(at, std::min(step, body - at)));
  if (padding) {
    // For "QQ==" the quartet becomes "QQAA", which decodes to 0x41 0x00 0x00; cutting the two
    // padding bytes leaves "A".
    std::string last(text.substr(body));
    std::replace(last.begin(), last.end(), '=', 'A');
    decode(last);
    out.resize(out.size() - padding);
  }
  return out;
}

}  // namespace qv::crypto
