/*
 * Checks the digest, random, hex and Base64 helpers against fixed answers and against each other.
 * The table of known vectors is the shared reference: one-shot digests, file digests and the
 * incremental Hasher are compared with its entries, and some tests pick entries by index, so its
 * order matters. Random output has no fixed answer, so its size, alphabet and inequality are
 * checked instead. Base64 is tried on known pairs, then on round trips, and last on text that the
 * decoder has to refuse.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using qv::crypto::Digest;
using qv::crypto::Hasher;

struct Vector {
  std::string input;
  const char* md5;
  const char* sha256;
};

// Published test vectors (RFC 1321, FIPS 180-2).
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digests, KnownVectorsOfBytesAndFiles) {
  qv::testing::TempDir tmp;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(qv::crypto::md5Hex(v.input), v.md5);
    EXPECT_EQ(qv::crypto::sha256Hex(v.input), v.sha256);
    // The million-byte file spans many read buffers.
    auto path = tmp.write("input.bin", v.input);
    auto md5 = qv::crypto::md5FileHex(path);
    auto sha = qv::crypto::sha256FileHex(path);
    ASSERT_TRUE(md5 && sha);
    EXPECT_EQ(*md5, v.md5);
    EXPECT_EQ(*sha, v.sha256);
  }
}

TEST(Digests, FileErrors) {
  qv::testing::TempDir tmp;
  auto missing = qv::crypto::sha256FileHex(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(qv::ErrorKind::notFound));
  EXPECT_FALSE(qv::crypto::md5FileHex(tmp.path()));  // a folder cannot be read
}

TEST(Hasher, PiecesGiveTheWholeDigestAndFeedingGoesOnAfterADigest) {
  Hasher sha(Digest::sha256);
  Hasher md5(Digest::md5);
  // Asked before any update, so the digest is that of empty input; the updates below then show
  // that taking it did not close the hasher.
  EXPECT_EQ(sha.hexDigest(), kVectors[0].sha256);
  for (const char* piece : {"a", "", "bc"}) {
    sha.update(piece);
    md5.update(piece);
  }
  EXPECT_EQ(sha.hexDigest(), kVectors[1].sha256);
  EXPECT_EQ(md5.hexDigest(), kVectors[1].md5);
  EXPECT_EQ(sha.hexDigest(), kVectors[1].sha256);  // asking twice changes nothing

  const std::string& rest = kVectors[2].input;
  // The moved hasher has already taken "abc" and given digests, so matching a fresh one fed the
  // same bytes shows that the move carries the running state.
  Hasher moved = std::move(sha);
  Hasher fresh(Digest::sha256);
  fresh.update("abc");
  fresh.update(rest);
  moved.update(rest);
  EXPECT_EQ(moved.hexDigest(), fresh.hexDigest());
  EXPECT_EQ(moved.hexDigest(), qv::crypto::sha256Hex("abc" + rest));
}

TEST(Random, BytesAndHex) {
  auto none = qv::crypto::randomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bytes = qv::crypto::randomBytes(4096);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 4096u);
  EXPECT_NE(*bytes, std::string(4096, '\0'));

  auto a = qv::crypto::randomHex(16);
  auto b = qv::crypto::randomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(Hex, Encode) {
  // The length is given because the text starts with a zero byte, which would end a plain C string
  // at once.
  EXPECT_EQ(qv::crypto::hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Base64, KnownForms) {
  // RFC 4648 section 10, plus bytes that use "+" and "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(qv::crypto::base64Encode(raw), text);
    auto back = qv::crypto::base64Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    EXPECT_EQ(*back, raw) << text;
  }
}

TEST(Base64, RoundTripOfEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 256, 255 and 254 leave remainders 1, 0 and 2 when divided by 3, so the encodings end
  // in two, no and one padding characters.
  for (size_t len : {all.size(), all.size() - 1, all.size() - 2}) {
    std::string raw = all.substr(0, len);
    auto back = qv::crypto::base64Decode(qv::crypto::base64Encode(raw));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
  }
}

TEST(Base64, InvalidInputIsAnError) {
  for (const char* text : {"Zg", "Zg=", "Z===", "====", "Zm9v!A==", "Zg==Zg==", "Zm=v", " Zg==",
                           "Zg==\n", "Zm9-", "Zm9_"}) {
    auto got = qv::crypto::base64Decode(text);
    ASSERT_FALSE(got) << "accepted " << text;
    // With position 0, rfind can match only at the start, so this asks for a prefix.
    EXPECT_EQ(got.error().message().rfind("base64: ", 0), 0u);
  }
}

}  // namespace
