/*
 * Checks how an app record turns into a wheel file in the cache: first the path derived from the
 * record's URL and digest, then the download itself against loopback HTTP and HTTPS servers. A
 * download test registers a route, builds a record that points at it, calls the downloader, and
 * then looks at the returned path or error text, the progress events and the files under modules.
 * The data folder, server and event list live for one test, so a second call within it meets the
 * cache filled by the first. Several tests also count requests to show whether the network was
 * used.
 */
#include "shell/store_apps.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <Poco/Net/HTTPServerResponse.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/hostile_input.h"
#include "support/loopback_http.h"
#include "support/runtime_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using qv::testing::LoopbackHttp;
using qv::testing::TempDir;

namespace {

// The default id 1001 comes back as the first folder below modules and, as a string, in the
// progress events.
qv::AppInfo record(const std::string& url, const std::string& md5, int64_t id = 1001) {
  qv::AppInfo r;
  r.id = id;
  r.name = "demo";
  r.filePath = url;
  r.fileMd5 = md5;
  return r;
}

struct Events {
  std::mutex mu;
  std::vector<qv::json::Value> seen;
  qv::appDownloader::ProgressSink sink() {
    // The sink captures this, so the Events object must stay in place and outlive a downloader
    // that holds its sink. The lock covers the appends; the tests read seen without it, once the
    // download call has returned.
    return [this](const qv::json::Value& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    };
  }
};

class Download : public ::testing::Test {
 protected:
  TempDir data;
  LoopbackHttp server;
  Events events;
  // Declared after data and events because its initializer uses both; members are built in
  // declaration order and destroyed in reverse.
  qv::appDownloader downloader{data.str(), events.sink()};
  // 300 * 1024 + 11 = 307211 bytes, deliberately no multiple of the piece sizes below, so the last
  // piece is a short one.
  const std::string body = std::string(300 * 1024, 'w') + "wheel-bytes";
  const std::string md5 = qv::crypto::md5Hex(body);

  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a modules folder that does not exist yields an empty list instead of an
    // exception. Folders are skipped, so an empty digest folder does not count as a leftover.
    for (auto& e : fs::recursive_directory_iterator(data / "modules", ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST(WheelPath, HostileNamesRefusedAndQueriesDropped) {
  const std::string refused = "应用下载地址不是 wheel 文件";
  struct Case {
    std::string url;
    std::string expected;  // relative to modules/, or the failure text
  };
  // The expected path is id, digest as written, then the last segment of the decoded URL path. The
  // .whl ending is matched without regard to case and kept as it was. Names that decode to a
  // backslash, a NUL or a colon are refused even though they end in .whl.
  const std::vector<Case> cases = {
      {"http://s/files/My_App-1.0-py3-none-any.WHL?sig=abc&x=1", "1001/ABC-def/My_App-1.0-py3-none-any.WHL"},
      {"https://s/a/b/app.whl", "1001/ABC-def/app.whl"},
      {"http://s/a/%E5%BA%94%E7%94%A8.whl", "1001/ABC-def/应用.whl"},
      {"http://s/x/..%2F..%2F..%2Fevil.whl", "1001/ABC-def/evil.whl"},  // decoded, then split: stays inside
      {"http://s/x/..%5C..%5Cevil.whl", refused},
      {"http://s/x/evil%00.whl", refused},
      {"http://s/x/c%3A.whl", refused},
      {"http://s/x/app.zip", refused},
      {"http://s/", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = record(c.url, "ABC-def");
    auto path = qv::wheelPath("/data", r);
    // The failure text doubles as the marker for a refusal, so one column of the table serves both
    // outcomes.
    if (c.expected == refused) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().message(), refused);
    } else {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, "/data/modules/" + c.expected);
    }
  }
}

TEST_F(Download, WithLengthReportsRisingProgressThenComesFromCache) {
  std::vector<std::string> pieces;
  // 307211 bytes make five pieces: four of 65536 and one of 45067.
  for (size_t i = 0; i < body.size(); i += 64 * 1024) pieces.push_back(body.substr(i, 64 * 1024));
  server.on("/w/app.whl", server.paced(pieces, std::chrono::milliseconds(0), static_cast<int64_t>(body.size())));
  // Upper-case digest in the record matches the computed lower-case one.
  auto r = record(server.url("/w/app.whl"), qv::crypto::md5Hex(body));
  std::transform(r.fileMd5.begin(), r.fileMd5.end(), r.fileMd5.begin(), ::toupper);
  auto path = downloader.downloadAppWithContext(qv::Context::background(), r);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(qv::testing::readFile(*path), body);
  EXPECT_EQ(fs::path(*path).parent_path().filename().string(), r.fileMd5);  // the record's text as written

  ASSERT_FALSE(events.seen.empty());
  // Starting from 0 with a strict comparison means that an event reporting no bytes, or the same
  // count twice, fails the test.
  int64_t last = 0;
  for (const auto& e : events.seen) {
    EXPECT_EQ(e["id"], "1001");
    EXPECT_EQ(e["total"], static_cast<int64_t>(body.size()));
    EXPECT_GT(e["downloaded"].get<int64_t>(), last);
    last = e["downloaded"].get<int64_t>();
    // Integer division rounds down: a count of 65536 gives 6553600 / 307211 = 21. The value 100
    // therefore needs the full count.
    EXPECT_EQ(e["percent"], last * 100 / static_cast<int64_t>(body.size()));
  }
  EXPECT_EQ(events.seen.back()["percent"], 100);

  // The second call must return the same path with no further request and no further event, so a
  // cache hit is silent to the progress listener.
  size_t before = events.seen.size();
  auto again = downloader.downloadAppWithContext(qv::Context::background(), r);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(server.count("/w/app.whl"), 1);
  EXPECT_EQ(events.seen.size(), before);
  // The final name alone remains, so a temporary file left beside it would be noticed.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"app.whl"});
}

TEST_F(Download, ChunkedHasUnknownTotal) {
  // A length of -1 stands for no announced size. The events then carry total -1 and percent 0
  // right to the end, and the downloaded count is what shows progress.
  server.on("/w/app.whl", server.paced({body.substr(0, 1000), body.substr(1000)}, std::chrono::milliseconds(0), -1));
  auto path = downloader.downloadAppWithContext(qv::Context::background(), record(server.url("/w/app.whl"), md5));
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_FALSE(events.seen.empty());
  for (const auto& e : events.seen) {
    EXPECT_EQ(e["total"], -1);
    EXPECT_EQ(e["percent"], 0);
  }
  EXPECT_EQ(events.seen.back()["downloaded"], static_cast<int64_t>(body.size()));
}

TEST_F(Download, FailuresLeaveNoFile) {
  server.on("/w/wrong.whl", LoopbackHttp::text(200, "not the wheel"));
  server.on("/w/missing.whl", LoopbackHttp::text(404, "no"));
  server.on("/w/tofile.whl", LoopbackHttp::redirect("file:///etc/passwd"));
  server.on("/w/toftp.whl", LoopbackHttp::redirect("ftp://127.0.0.1/app.whl"));
  struct Case {
    std::string path;
    std::string message;
  };
  // An empty message means that the failure is required but its text is not compared. The digest
  // error names the expected value first, then the one computed from the bytes received.
  const std::vector<Case> cases = {
      {"/w/wrong.whl", "文件校验失败: 期望 " + md5 + "，实际 " + qv::crypto::md5Hex("not the wheel")},
      {"/w/missing.whl", "下载失败: HTTP 404"},
      {"/w/tofile.whl", ""},
      {"/w/toftp.whl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = downloader.downloadAppWithContext(qv::Context::background(), record(server.url(c.path), md5));
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Checked inside the loop, so a leftover is traced to the case that made it.
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(Download, EmptyDigestFailsBeforeAnyRequest) {
  server.on("/w/app.whl", LoopbackHttp::text(200, body));
  auto r = downloader.downloadAppWithContext(qv::Context::background(), record(server.url("/w/app.whl"), ""));
  ASSERT_FALSE(r);
  // No request and no modules folder: the record is rejected before either the network or the disk
  // is touched.
  EXPECT_EQ(server.total(), 0);
  EXPECT_FALSE(fs::exists(data / "modules"));
}

TEST_F(Download, ConcurrentDownloadsOfOneRecordMakeOneRequest) {
  // The 50 ms pacing keeps the first download open long enough for the second call to overlap it.
  // Should the second start late, it finds the cached file, and the count is still one.
  server.on("/w/app.whl", server.paced({body.substr(0, 100), body.substr(100)}, std::chrono::milliseconds(50),
                                       static_cast<int64_t>(body.size())));
  auto r = record(server.url("/w/app.whl"), md5);
  auto a = std::async(std::launch::async, [&] { return downloader.downloadAppWithContext(qv::Context::background(), r); });
  auto b = std::async(std::launch::async, [&] { return downloader.downloadAppWithContext(qv::Context::background(), r); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(server.count("/w/app.whl"), 1);
  EXPECT_EQ(qv::testing::readFile(*ra), body);
}

TEST_F(Download, CancelledSlowDownloadLeavesNoPartialFile) {
  // Sends 4096 bytes while announcing 307211, so the download cannot complete and has to end
  // through the cancel.
  server.on("/w/app.whl", server.stall(body.substr(0, 4096), static_cast<int64_t>(body.size())));
  auto ctx = qv::Context::withCancel(qv::Context::background());
  // The sink is fixed at construction, so this test needs its own downloader. Cancelling from the
  // sink guarantees that some progress was reported before the cancel.
  qv::appDownloader watched(data.str(), [&](const qv::json::Value&) { ctx->cancel(); });
  auto r = watched.downloadAppWithContext(ctx, record(server.url("/w/app.whl"), md5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "部署已取消");
  EXPECT_TRUE(leftovers().empty());
}


// Servers that answer with something no wheel is: each is refused with its text before
// the disk or the memory fills, and nothing is left in the cache.
TEST_F(Download, HostileServersAreRefused) {
  TempDir certs;
  auto cert = qv::testing::makeTestCertificate(certs.path());
  ASSERT_TRUE(cert);
  // OpenSSL takes its default CA file from this variable, so the client accepts the test
  // certificate. It is set before the first HTTPS request.
  qv::testing::ScopedEnv ca("SSL_CERT_FILE", cert->certificateFile);
  LoopbackHttp tls(LoopbackHttp::Tls{cert->certificateFile, cert->privateKeyFile});
  ASSERT_TRUE(tls.started());

  server.on("/w/endless.whl", server.endless());
  // One byte is sent but 3 GiB announced, so the refusal must rest on the announced length. The
  // cast keeps the shift from overflowing a 32-bit int.
  server.on("/w/huge.whl", server.stall("x", int64_t(3) << 30));
  server.on("/w/plain.whl", LoopbackHttp::text(200, body));
  tls.on("/w/down.whl", LoopbackHttp::redirect(server.url("/w/plain.whl")));
  tls.on("/w/up.whl", LoopbackHttp::redirect(tls.url("/w/final.whl")));
  tls.on("/w/final.whl", LoopbackHttp::text(200, body));

  qv::appDownloader::Options small;
  // 4 << 20 is 4194304 bytes, the 4 MiB named in the expected error.
  small.maxBytes = 4 << 20;
  qv::appDownloader capped(data.str(), events.sink(), small);

  struct Case {
    const char* name;
    qv::appDownloader& with;
    std::string url;
    std::string message;  // empty: succeeds
  };
  const Case cases[] = {
      {"a body without an end", capped, server.url("/w/endless.whl"), "下载失败: 应用包超过 4 MiB 上限"},
      {"an announced length past 2 GiB", downloader, server.url("/w/huge.whl"), "下载失败: 应用包超过 2 GiB 上限"},
      {"https redirected to http", downloader, tls.url("/w/down.whl"),
       "GET " + tls.url("/w/down.whl") + ": refused a redirect from https to http"},
      {"https redirected to https", downloader, tls.url("/w/up.whl"), ""},
  };
  long before = qv::testing::residentKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both downloaders share one data folder, so it is emptied before each case and leftovers()
    // reports that case alone.
    fs::remove_all(data / "modules");
    auto r = c.with.downloadAppWithContext(qv::Context::background(), record(c.url, md5));
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(leftovers().empty());
  }
  // The plain hop was never asked; the capped body was not held in memory.
  EXPECT_EQ(server.count("/w/plain.whl"), 0);
  EXPECT_EQ(server.count("/w/huge.whl"), 1);
  // Both sides are in KiB, so the budget asked for is 64 MiB.
  EXPECT_LT(qv::testing::residentKiB() - before, static_cast<long>(qv::testing::memoryBudget(64 * 1024)));
}

TEST_F(Download, ProgressIsPacedAndEndsWithTheLastCount) {
  std::vector<std::string> pieces;
  // 1024-byte pieces give 301 sends, at 1 ms pacing.
  for (size_t i = 0; i < body.size(); i += 1024) pieces.push_back(body.substr(i, 1024));
  server.on("/w/app.whl", server.paced(pieces, std::chrono::milliseconds(1), static_cast<int64_t>(body.size())));
  auto started = std::chrono::steady_clock::now();
  auto path = downloader.downloadAppWithContext(qv::Context::background(), record(server.url("/w/app.whl"), md5));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_FALSE(events.seen.empty());
  // One per 100 ms at most, the first and the last besides.
  EXPECT_LE(events.seen.size(), static_cast<size_t>(took / std::chrono::milliseconds(100)) + 2);
  // 301 / 4 = 75, so an event for each piece would fail here whatever the time taken. The bound
  // above follows the clock: 450 ms allows 4 + 2 = 6 events.
  EXPECT_LT(events.seen.size(), pieces.size() / 4);
  EXPECT_EQ(events.seen.back()["downloaded"], static_cast<int64_t>(body.size()));
  EXPECT_EQ(events.seen.back()["percent"], 100);
}
