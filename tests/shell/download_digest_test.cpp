// The wheel's MD5 is computed on a thread of its own while the body arrives: a body of many
// hash pieces, served in uneven pieces, must give exactly the digest of its bytes in order.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "shell/store_apps.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qv::testing::LoopbackHttp;
using qv::testing::TempDir;

namespace {

// Random bytes, so a piece hashed twice, dropped or out of order changes the digest.
std::string randomBody(size_t n) {
  auto bytes = qv::crypto::randomBytes(n);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string(n, 'x');
}

// Uneven pieces that straddle every hash piece boundary in a different place.
std::vector<std::string> unevenPieces(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = 0, size = 100 * 1024 + 7; at < body.size(); at += size, size = size * 3 / 2 % (700 * 1024) + 1)
    out.push_back(body.substr(at, size));
  return out;
}

}  // namespace

TEST(DownloadDigest, ManyPiecesHashInOrder) {
  // Well past the pieces the hashing thread keeps in flight, with a partial last one.
  const std::string body = randomBody(5 * 1024 * 1024 + 3);
  const std::string md5 = qv::crypto::md5Hex(body);
  struct Case {
    std::string name;
    size_t flipped;  // index of a byte served wrong; npos for none
  };
  const std::vector<Case> cases = {
      {"intact", std::string::npos},
      {"first byte", 0},
      {"at a hash piece boundary", 256 * 1024},
      {"in the partial last piece", body.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    LoopbackHttp server;
    std::string served = body;
    if (c.flipped != std::string::npos) served[c.flipped] = static_cast<char>(served[c.flipped] ^ 0x5a);
    server.on("/w/app.whl", server.paced(unevenPieces(served), std::chrono::milliseconds(0),
                                         static_cast<int64_t>(served.size())));
    qv::AppInfo record;
    record.id = 1001;
    record.filePath = server.url("/w/app.whl");
    record.fileMd5 = md5;
    int64_t lastDownloaded = 0;
    qv::appDownloader downloader(data.str(), [&](const qv::json::Value& e) { lastDownloaded = e["downloaded"].get<int64_t>(); });

    auto path = downloader.downloadAppWithContext(qv::Context::background(), record);
    EXPECT_EQ(lastDownloaded, static_cast<int64_t>(served.size()));
    if (c.flipped == std::string::npos) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(qv::testing::readFile(*path), body);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), "文件校验失败: 期望 " + md5 + "，实际 " + qv::crypto::md5Hex(served));
      EXPECT_FALSE(fs::exists(data / "modules" / "1001" / md5 / "app.whl.download"));
    }
  }
}
