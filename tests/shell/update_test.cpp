// The update: the record judged, the installer's address, the download with its checks over
// HTTPS on loopback, and the installation through the App with the launcher hook.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <Poco/Net/HTTPServerResponse.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/progress_throttle.h"
#include "platform/update_installer.h"
#include "shell/app.h"
#include "shell/update.h"
#include "support/loopback_http.h"
#include "support/runtime_support.h"
#include "support/scoped_env.h"
#include "support/store_standin.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::LoopbackHttp;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

namespace {

// Stores the low n bytes of v at offset at, lowest byte first, the order a little-endian ELF file
// uses: put(b, 18, 62, 2) writes 0x3e, then 0x00. It overwrites in place and never grows the
// string, so b must already reach at + n.
void put(std::string& b, size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The header fields a case may bend. The defaults describe a 64-bit (class 2) x86-64 (machine 62)
// executable (type 2) without a section table, so a designated initialiser such as {.cls = 1}
// spoils one property and leaves the rest valid.
struct ElfShape {
  int cls = 2;
  int machine = 62;
  int type = 2;
  std::uint64_t shoff = 0;
  int shnum = 0;
};

// A small ELF image: the header, one program header and some bytes after it.
std::string elfImage(ElfShape s = {}) {
  // 64 bytes of header, one 56-byte program header and 136 bytes of filler make 256. The section
  // cases count on this size: two 64-byte entries at 120 end at 248, inside the image, while a
  // table at 4000 starts beyond its end.
  std::string b(64 + 56 + 136, '\0');
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  b.replace(0, 4, "\x7f" "ELF");
  // The bytes after the magic are the class, the byte order (1, little-endian) and the ELF
  // version.
  b[4] = static_cast<char>(s.cls);
  b[5] = 1;
  b[6] = 1;
  put(b, 16, s.type, 2);
  put(b, 18, s.machine, 2);
  put(b, 20, 1, 4);
  put(b, 32, 64, 8);  // program headers right after the header
  // Offset 40 says where the section table starts and offset 60 how many entries it has. The two
  // belong together: with a count of zero there is no table to place.
  put(b, 40, s.shoff, 8);
  // The sizes in the header must agree with the layout built above: a 64-byte header, program
  // header entries of 56 bytes, one of them, and section entries of 64 bytes.
  put(b, 52, 64, 2);
  put(b, 54, 56, 2);
  put(b, 56, 1, 2);
  put(b, 58, 64, 2);
  put(b, 60, s.shnum, 2);
  put(b, 62, 0, 2);
  return b;
}

// The cast to unsigned char matters because std::toupper is undefined for a negative char value.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Names of the unfinished downloads lying directly in dir. A folder that does not exist counts as
// empty instead of making the iterator throw, so a test can poll before the download has created
// it.
std::vector<std::string> partFiles(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// ------------------------------------------------------------------ the record

TEST(UpdateStatus, JudgesTheRecordAgainstTheOwnCode) {
  struct Case {
    const char* what;
    std::string own;
    std::optional<qv::updateRecord> record;
    std::string error;  // empty: an answer
    std::string version;
    bool available = false;
    bool forced = false;
  };
  // Builds a record whose defaults suit a plain optional update, so that a row states just the
  // code, and the name or the mandatory flag where they matter.
  auto rec = [](std::int64_t v, std::string name = "2.0.34", std::int64_t update = 0) {
    qv::updateRecord r;
    r.v = v;
    r.name = std::move(name);
    r.update = update;
    r.desc = "notes";
    return r;
  };
  // The own code is compared with the record's as a number: 2034 against 2033 is available, 2033
  // and 2000 are not, yet those still give an answer with the record's name. A bad code on either
  // side is an error instead, with a message that tells which side it was.
  const Case cases[] = {
      {"same version", "2033", rec(2033), "", "2.0.34", false},
      {"newer", "2033", rec(2034), "", "2.0.34", true},
      {"name trimmed", "2033", rec(2034, "  2.0.34\n"), "", "2.0.34", true},
      {"empty name shows the code", "2033", rec(2034, " "), "", "2034", true},
      {"mandatory", "2033", rec(2034, "2.0.34", 1), "", "2.0.34", true, true},
      {"older is no update", "2033", rec(2000), "", "2.0.34", false},
      {"zero", "2033", rec(0), "升级服务器未返回有效版本号", ""},
      {"negative", "2033", rec(-5), "升级服务器未返回有效版本号", ""},
      {"no record", "2033", std::nullopt, "升级服务器未返回有效版本号", ""},
      {"own code not a number", "20x3", rec(2034), "本地版本号无效", ""},
      {"own code empty", "", rec(2034), "本地版本号无效", ""},
      {"own code zero", "0", rec(2034), "本地版本号无效", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = qv::updateStatus(c.own, c.record);
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->version, c.version);
    // The record's code is reported even when it is not newer. Reading c.record here is fine
    // because each row without a record expects an error and has left the loop above.
    EXPECT_EQ(info->versionCode, c.record->v);
    EXPECT_EQ(info->description, "notes");
    EXPECT_EQ(info->available, c.available);
    EXPECT_EQ(info->forced, c.forced);
  }
}

TEST(UpdateStatus, ReadsTheRecordAndRefusesMistypedFields) {
  // The upper-case NAME must still fill name, and the unknown key extra must not make the reading
  // fail. A null leaves the field at its default, for the string sha256 as for the number update.
  auto data = qv::json::parse(
      R"({"NAME":"2.0.34","v":2034,"update":null,"file_64":"https://h/a.run","sha256":null,"extra":1})");
  ASSERT_TRUE(data);
  auto r = qv::readUpdateRecord(*data);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "2.0.34");
  EXPECT_EQ(r->v, 2034);
  EXPECT_EQ(r->update, 0);  // null: left alone
  EXPECT_EQ(r->file_64, "https://h/a.run");
  EXPECT_EQ(r->sha256, "");

  // A string for the flag, digits in quotes for the code, and an array where an object belongs.
  // Nothing is converted: "2034" is refused although it looks like a number. Only the start of the
  // message is compared, as the rest differs by type and field.
  for (const char* text : {R"({"v":2034,"update":"yes"})", R"({"v":"2034"})", R"([2034])"}) {
    SCOPED_TRACE(text);
    auto mistyped = qv::readUpdateRecord(*qv::json::parse(text));
    ASSERT_FALSE(mistyped);
    EXPECT_THAT(mistyped.error().message(), ::testing::StartsWith("json: cannot unmarshal "));
  }
}

TEST(UpdateAddress, TakesAnHttpsLinuxInstallerOnly) {
  struct Case {
    std::string file64, file;
    std::string want;  // empty: refused
  };
  // file_64 wins when both are given, and file steps in when file_64 is empty or blank. The ending
  // is looked for in the path alone and without regard to case: A.RUN?sig=1 passes, while
  // download?name=a.run fails because its .run stands in the query.
  const Case cases[] = {
      {"https://cdn.example/QuorvixStudio.run", "https://other/x.run", "https://cdn.example/QuorvixStudio.run"},
      {"  \t", "https://cdn.example/a.run", "https://cdn.example/a.run"},
      {"", "https://cdn.example/A.RUN?sig=1", "https://cdn.example/A.RUN?sig=1"},
      {"https://cdn.example/a.run ", "", ""},  // used as given: the name ends in a blank
      {"http://cdn.example/a.run", "", ""},
      {"https:///a.run", "", ""},
      {"https://cdn.example/QuorvixStudio.exe", "", ""},
      {"https://cdn.example/a.run/", "", ""},
      {"https://cdn.example/download?name=a.run", "", ""},
      {"ftp://cdn.example/a.run", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file64 + " | " + c.file);
    qv::updateRecord r;
    r.file_64 = c.file64;
    r.file = c.file;
    auto url = qv::updateDownloadURL(r);
    if (c.want.empty()) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message(), "升级服务器未提供 HTTPS Linux 安装包");
    } else {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(UpdateInstallerCheck, AcceptsOnlyAnX86_64Elf64Executable) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string bytes;
    bool good;
  };
  // Each refused image is wrong in one respect, so a dropped check shows up as its own failing
  // row. Both executable types pass, 2 and the position-independent 3, while type 1, an object
  // file, does not.
  const Case cases[] = {
      {"executable", elfImage(), true},
      {"position-independent", elfImage({.type = 3}), true},
      {"sections inside", elfImage({.shoff = 120, .shnum = 2}), true},
      {"magic alone", "\x7f" "ELF", false},
      {"junk", std::string(300, 'x'), false},
      {"32-bit", elfImage({.cls = 1}), false},
      {"aarch64", elfImage({.machine = 183}), false},
      {"relocatable object", elfImage({.type = 1}), false},
      {"section table outside", elfImage({.shoff = 4000, .shnum = 3}), false},
      {"shell script", "#!/bin/sh\necho installing\n" + std::string(100, ' '), false},
      {"html page", "<!doctype html><html><body>Not here</body></html>" + std::string(100, ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = dir.write("f", c.bytes);
    // The check works on an open descriptor, not on a path, and the descriptor stays the caller's
    // to close.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto st = qv::platform::checkInstallerFile(fd);
    ::close(fd);
    EXPECT_EQ(bool(st), c.good) << (st ? "" : st.error().message());
    // An image wrongly accepted has already failed the expectation above. The second half of the
    // condition keeps the test from asking a success for its error.
    if (!c.good && !st) {
      EXPECT_EQ(st.error().message(), "下载内容不是有效的 Linux 可执行文件");
    }
  }
}

// ------------------------------------------------------------------ the download

class UpdateDownload : public ::testing::Test {
 protected:
  // One certificate serves two ends: the HTTPS server presents it, and SSL_CERT_FILE makes the
  // client accept it. Without the variable the handshake would fail before any rule of the
  // download was reached. The folder of target is deliberately not created, since a test checks
  // that a refused download does not make it.
  void SetUp() override {
    cert = qv::testing::makeTestCertificate(dir.path());
    ASSERT_TRUE(cert);
    https.emplace(LoopbackHttp::Tls{cert->certificateFile, cert->privateKeyFile});
    ASSERT_TRUE(https->started());
    ASSERT_TRUE(plain.started());
    ca.emplace("SSL_CERT_FILE", cert->certificateFile);
    target = dir.path() / "data/updates" / qv::platform::installerFileName(2034);
  }

  // Runs one download into target and appends its reports to progress, which a test with several
  // cases must clear itself. A small limit lets a test cross the size bound with an image of 256
  // bytes.
  qv::Status download(const std::string& url, const std::string& sha, std::int64_t limit = qv::updateSizeLimit) {
    qv::HttpOptions options;
    options.userAgent = qv::updateUserAgent;
    options.timeout = 60s;
    return qv::downloadUpdate(
        qv::Context::background(), qv::HttpClient(options), url, target, sha,
        [this](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); }, limit);
  }

  // Members are destroyed in reverse order, so the folder declared first outlives the servers that
  // were given files in it.
  TempDir dir;
  std::optional<qv::testing::TestCertificate> cert;
  // Optional because the server needs the certificate's files, which exist only once SetUp has
  // made them.
  std::optional<LoopbackHttp> https;
  LoopbackHttp plain;
  std::optional<ScopedEnv> ca;
  fs::path target;
  // Pairs of bytes received and announced total, in the order they were reported.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(UpdateDownload, KeepsAVerifiedInstaller) {
  // 256 bytes of ELF and 204800 of filler, 205056 in all, which the split below sends as pieces of
  // 70000 and 135056 bytes.
  std::string image = elfImage() + std::string(200 * 1024, 'z');
  const auto total = static_cast<std::int64_t>(image.size());
  std::string digest = qv::crypto::sha256Hex(image);
  std::vector<std::string> pieces{image.substr(0, 70000), image.substr(70000)};
  struct Case {
    const char* what;
    LoopbackHttp::Handler handler;
    std::string digest;
    std::int64_t total;
  };
  // The last argument of paced is the announced length, and -1 means none. Without one the reports
  // must carry -1 as the total, while the digest still decides whether the file is kept.
  const Case cases[] = {
      {"with a length", https->paced(pieces, 0ms, total), digest, total},
      {"chunked", https->paced(pieces, 0ms, -1), digest, -1},
      {"upper-case digest", https->paced(pieces, 0ms, total), upper(digest), total},
      {"after an https redirect", LoopbackHttp::redirect("/files/final.run"), digest, total},
  };
  // The target of the redirect is registered once, ahead of the loop. Only /i.run changes its
  // handler from case to case.
  https->on("/files/final.run", https->paced(pieces, 0ms, total));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    progress.clear();
    https->on("/i.run", c.handler);
    auto st = download(https->url("/i.run"), c.digest);
    ASSERT_TRUE(st) << st.error().message();
    // The target is not removed between cases, so the first case creates the installer and the
    // later ones replace an existing one.
    EXPECT_EQ(qv::testing::readFile(target), image);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type bits but keeps set-id and sticky, so the mode must be exactly
    // 0700: the owner can run the installer and nobody else can read or replace it. The folder is
    // held to the same mode.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(target.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_FALSE(progress.empty());
    // The last report must be the full size, with the announced length beside it, or -1 for the
    // chunked case.
    EXPECT_EQ(progress.back(), std::make_pair(total, c.total));
    // Strictly growing counts mean that the end is not reported twice, even when the last piece
    // has just been reported.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
    EXPECT_THAT(partFiles(target.parent_path()), ::testing::IsEmpty());
    EXPECT_EQ(https->last("/i.run")->header("User-Agent"), "QuorvixStudio/2.0.33");
  }
}

TEST_F(UpdateDownload, ReportsAtThePagesPaceAndAlwaysTheEnd) {
  // 256 bytes and 4 MiB give 4194560 bytes: 257 fast pieces, the last one of 256 bytes, or four
  // slow ones of 1048641 bytes at most. The + 1 in the slow size rounds up, so that a remainder
  // can't make a fifth piece.
  std::string image = elfImage() + std::string(4 * 1024 * 1024, 'p');
  const auto total = static_cast<std::int64_t>(image.size());
  std::vector<std::string> fast, slow;
  for (size_t at = 0; at < image.size(); at += 16 * 1024) fast.push_back(image.substr(at, 16 * 1024));
  for (size_t at = 0; at < image.size(); at += image.size() / 4 + 1) slow.push_back(image.substr(at, image.size() / 4 + 1));
  struct Case {
    const char* what;
    LoopbackHttp::Handler handler;
    size_t atLeast;  // reports a slow body must still give
  };
  const Case cases[] = {
      {"a fast body in small pieces", https->paced(fast, 0ms, total), 1},
      {"pieces 250 ms apart", https->paced(slow, 250ms, total), 3},  // the first, one between, the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::chrono::steady_clock::time_point> when;
    std::vector<std::int64_t> counts;
    https->on("/i.run", c.handler);
    // This test calls downloadUpdate itself because it needs the moment of each report, which the
    // fixture's callback does not record.
    qv::HttpOptions options;
    options.timeout = 60s;
    // Taken before the request starts, so the elapsed time covers every moment at which a report
    // could have come.
    auto t0 = std::chrono::steady_clock::now();
    auto st = qv::downloadUpdate(
        qv::Context::background(), qv::HttpClient(options), https->url("/i.run"), target,
        qv::crypto::sha256Hex(image),
        [&](std::int64_t d, std::int64_t) {
          when.push_back(std::chrono::steady_clock::now());
          counts.push_back(d);
        });
    auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_GE(counts.size(), c.atLeast);
    EXPECT_EQ(counts.back(), total);
    // Every report but the last comes about the interval after the one before it (the
    // margin is for the moment between the pace's clock and the test's).
    for (size_t i = 1; i + 1 < when.size(); ++i) EXPECT_GE(when[i] - when[i - 1], qv::kProgressInterval * 3 / 4);
    // At most one report for each full interval that passed, and two more for the first report and
    // the end. A body that takes less than one interval may therefore report twice, however many
    // pieces it came in.
    EXPECT_LE(counts.size(), size_t(elapsed / qv::kProgressInterval) + 2);
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]);
  }
}

TEST_F(UpdateDownload, RefusesAndLeavesTheEarlierInstaller) {
  const std::string earlier = "earlier installer";
  std::string image = elfImage();
  std::string digest = qv::crypto::sha256Hex(image);
  // Announces the true length of the body, so that a case fails for its content and not for being
  // incomplete.
  auto servedWith = [&](std::string body) { return https->paced({body}, 0ms, std::int64_t(body.size())); };
  // Pairs a body with its own correct digest. The refusal then has to come from the check of the
  // executable, since the length and the digest both match.
  auto served = [&](std::string body) {
    return std::make_pair(servedWith(body), qv::crypto::sha256Hex(body));
  };
  // The plain addresses would answer properly if they were asked. A refusal is then the client's
  // own decision and not the result of a dead link.
  plain.on("/plain.run", plain.paced({image}, 0ms, std::int64_t(image.size())));
  plain.on("/back", LoopbackHttp::redirect(https->url("/final.run")));
  https->on("/final.run", servedWith(image));

  struct Case {
    const char* what;
    LoopbackHttp::Handler handler;
    std::string digest;
    std::string error;
    std::int64_t limit = qv::updateSizeLimit;
  };
  std::vector<Case> cases;
  // 100 bytes arrive out of 256 announced.
  cases.push_back({"short body", https->paced({image.substr(0, 100)}, 0ms, std::int64_t(image.size())), digest,
                   "升级包下载不完整"});
  // The announcement is one byte over the limit and the body never gets near it, so the refusal
  // has to come from the length header.
  cases.push_back({"announced over the limit", https->stall("x", qv::updateSizeLimit + 1), digest,
                   "升级包超过 1 GB 限制"});
  // The 256-byte image is over a limit of 200 and says so in its length. The message is fixed text
  // and speaks of 1 GB whatever limit was passed.
  cases.push_back({"announced over a small limit", servedWith(image), digest, "升级包超过 1 GB 限制", 200});
  // With no length announced, only counting the bytes as they arrive can notice that 200 has been
  // passed.
  cases.push_back({"counted over a small limit", https->paced({image}, 0ms, -1), digest, "升级包超过 1 GB 限制",
                   200});
  // A well-formed digest of 64 hex digits that does not match. A malformed one is refused earlier
  // and with another message, as NoDigestMeansNoRequest shows.
  cases.push_back({"wrong digest", servedWith(image), std::string(64, 'a'), "升级包 SHA-256 校验失败"});
  {
    auto [h, d] = served("\x7f" "ELF");
    cases.push_back({"magic alone", h, d, "下载内容不是有效的 Linux 可执行文件"});
  }
  {
    auto [h, d] = served(std::string(4096, '\x01'));
    cases.push_back({"junk", h, d, "下载内容不是有效的 Linux 可执行文件"});
  }
  {
    auto [h, d] = served(elfImage({.cls = 1}));
    cases.push_back({"32-bit", h, d, "下载内容不是有效的 Linux 可执行文件"});
  }
  {
    auto [h, d] = served(elfImage({.machine = 183}));
    cases.push_back({"aarch64", h, d, "下载内容不是有效的 Linux 可执行文件"});
  }
  {
    auto [h, d] = served("#!/bin/sh\nrm -rf /opt/quorvix\n" + std::string(100, '#'));
    cases.push_back({"shell script", h, d, "下载内容不是有效的 Linux 可执行文件"});
  }
  {
    auto [h, d] = served("<html><body>captive portal</body></html>" + std::string(100, ' '));
    cases.push_back({"html page", h, d, "下载内容不是有效的 Linux 可执行文件"});
  }
  // A redirect from HTTPS to plain HTTP is not followed, so its own status ends up in the message.
  // The second case would return to HTTPS after the plain hop and is still stopped at the first
  // step.
  cases.push_back({"https to http", LoopbackHttp::redirect(plain.url("/plain.run")), digest,
                   "下载升级包失败: HTTP 302"});
  cases.push_back({"https to http to https", LoopbackHttp::redirect(plain.url("/back"), 301), digest,
                   "下载升级包失败: HTTP 301"});
  cases.push_back({"not found", LoopbackHttp::text(404, "gone"), digest, "下载升级包失败: HTTP 404"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The earlier installer is written afresh for each case, and the inner block closes the stream
    // so its bytes are on disk before the download starts.
    fs::create_directories(target.parent_path());
    { std::ofstream(target, std::ios::binary) << earlier; }
    https->on("/i.run", c.handler);
    auto st = download(https->url("/i.run"), c.digest, c.limit);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // A refusal must leave the old file byte for byte and no part beside it, whichever step
    // refused.
    EXPECT_EQ(qv::testing::readFile(target), earlier);
    EXPECT_THAT(partFiles(target.parent_path()), ::testing::IsEmpty());
  }
  EXPECT_EQ(plain.total(), 0);  // the plain hops were never asked
  // This address is reachable only by way of the plain /back, so any request here would mean that
  // the downgrade had been followed.
  EXPECT_EQ(https->count("/final.run"), 0);
}

TEST_F(UpdateDownload, LeavesNoPartBehind) {
  const fs::path updates = target.parent_path();
  std::string image = elfImage();
  // The server gives 100 of the 256 announced bytes and then holds the connection, which keeps the
  // download in the middle of its body.
  https->on("/i.run", https->stall(image.substr(0, 100), std::int64_t(image.size())));
  // The end of the program while a download hangs: the part goes at once.
  auto ctx = qv::Context::withCancel(qv::Context::background());
  // The download blocks until it ends, so it runs on a thread of its own while the test looks at
  // the folder.
  auto held = std::async(std::launch::async, [&] {
    qv::HttpOptions options;
    options.timeout = 60s;
    return qv::downloadUpdate(ctx, qv::HttpClient(options), https->url("/i.run"), target,
                              qv::crypto::sha256Hex(image), nullptr);
  });
  // The part must be there before the end is called, or the empty folder checked afterwards would
  // prove nothing.
  ASSERT_TRUE(qv::testing::eventually([&] { return partFiles(updates).size() == 1; }, 30s));
  // The folder is checked before the context is cancelled, so this call has to remove the part
  // itself and not leave it to the download's own clean-up.
  qv::endUpdateDownloads();
  EXPECT_THAT(partFiles(updates), ::testing::IsEmpty());
  ctx->cancel();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  // The cancelled download must report a failure and must not have put anything in the installer's
  // place.
  EXPECT_FALSE(held.get());
  EXPECT_FALSE(fs::exists(target));

  // At start: ours that nobody holds go; one a running download holds, and anything else,
  // stays.
  auto left = dir.write("data/updates/update-0123456789abcdef.part", "killed halfway");
  // The name has the same form as the one before it, update- with 16 hex digits and .part, so the
  // lock is all that tells the two apart.
  auto held2 = dir.write("data/updates/update-fedcba9876543210.part", "another studio's");
  // Near misses: the right start with another ending, the right ending with another start, and a
  // finished installer.
  const std::vector<fs::path> kept{dir.write("data/updates/update-notes.txt", "x"),
                                   dir.write("data/updates/other.part", "x"),
                                   dir.write("data/updates/QuorvixStudio-2034-installer.run", "x")};
  // flock belongs to the open file description, so this lock also stands against a descriptor that
  // the same process opens anew. A read-only descriptor is enough to take it exclusively.
  int lock = ::open(held2.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  qv::removeLeftUpdateParts((dir.path() / "data").string());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held2));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  ::close(lock);
  // Closing the descriptor gave up the lock, and the same call now removes the file it spared a
  // moment ago.
  qv::removeLeftUpdateParts((dir.path() / "data").string());
  EXPECT_FALSE(fs::exists(held2));
}

TEST_F(UpdateDownload, NoDigestMeansNoRequest) {
  https->on("/i.run", https->paced({elfImage()}, 0ms, -1));
  // No digest, one that is too short, and one of the right length whose last character is not a
  // hex digit.
  for (const std::string& sha : std::vector<std::string>{"", "abc", std::string(63, 'a') + "g"}) {
    auto st = download(https->url("/i.run"), sha);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "升级服务器未提供安装包 SHA-256 校验值");
  }
  // The address was ready to answer, so zero requests show that the digest is judged before
  // anything is fetched. The updates folder is not created either.
  EXPECT_EQ(https->total(), 0);
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

// ------------------------------------------------------------------ through the App

class UpdateThroughApp : public ::testing::Test {
 protected:
  // The runtime and the store are made once and shared by the suite. Both variables are set before
  // any App exists, because SetUp creates a new App for each test. The runtime has to lie under
  // the folder that QUORVIX_HOME names.
  static void SetUpTestSuite() {
    dir = new TempDir();
    auto runtime = qv::testing::makeServiceRuntime((dir->path() / "base/python_env").string());
    ASSERT_TRUE(runtime) << runtime.error().message();
    store = new qv::testing::StoreStandIn();
    ASSERT_EQ(store->error(), "");
    storeURL.emplace("QUORVIX_STORE_URL", store->url());
    home.emplace("QUORVIX_HOME", (dir->path() / "base").string());
  }
  // The folder goes last, after the variable that points into it has been put back.
  static void TearDownTestSuite() {
    delete store;
    storeURL.reset();
    home.reset();
    delete dir;
  }
  // The store and the base folder outlive a single test, so the user data and the store's records
  // are put back first. The certificate variable is set before the App is made.
  void SetUp() override {
    fs::remove_all(dir->path() / "base/user_data");
    ASSERT_TRUE(store->control(R"({"reset": true})"));
    cert = qv::testing::makeTestCertificate(dir->path());
    ASSERT_TRUE(cert);
    https.emplace(LoopbackHttp::Tls{cert->certificateFile, cert->privateKeyFile});
    ca.emplace("SSL_CERT_FILE", cert->certificateFile);
    app = qv::NewApp();
  }
  // The hook is global to the process and the tests' lambdas refer to their locals, so it is taken
  // out before anything else can call it.
  void TearDown() override {
    qv::platform::setInstallerLauncherHook(nullptr);
    if (app) app->shutdown(nullptr);  // a failed SetUp may have made none
  }

  // ASSERT_TRUE in a helper returns only from the helper. When publishing fails the test is marked
  // as failed but runs on.
  void publish(const nlohmann::json& record) {
    ASSERT_TRUE(store->control(nlohmann::json{{"update", record}}.dump()));
  }
  // The digest comes from the image passed in, so it must be the same bytes the test serves.
  // Whether the update counts as new depends on v alone: 2033 is the running version, 2034 is
  // newer.
  nlohmann::json record(std::int64_t v, const std::string& image) {
    return {{"name", "2.0.34"}, {"v", v}, {"update", 0}, {"file", ""},
            {"file_64", https->url("/QuorvixStudio.run")}, {"desc", "fixes"},
            {"sha256", qv::crypto::sha256Hex(image)}};
  }

  static TempDir* dir;
  static qv::testing::StoreStandIn* store;
  // Optional so that TearDownTestSuite can put the variables back at a set point instead of at
  // static destruction.
  static inline std::optional<ScopedEnv> storeURL, home;
  std::optional<qv::testing::TestCertificate> cert;
  std::optional<LoopbackHttp> https;
  std::optional<ScopedEnv> ca;
  std::unique_ptr<qv::App> app;
};

TempDir* UpdateThroughApp::dir = nullptr;
qv::testing::StoreStandIn* UpdateThroughApp::store = nullptr;

TEST_F(UpdateThroughApp, CheckUpdateReadsTheStoreRecord) {
  struct Case {
    const char* what;
    nlohmann::json record;
    std::string error;
    std::string version;
    bool available = false, forced = false;
  };
  // The same rules as in the UpdateStatus cases, this time from the store's JSON through to the
  // JSON result of a call by name. The records carry no address and no digest: a check succeeds
  // without them, and only an installation needs them.
  const Case cases[] = {
      {"same", {{"name", "2.0.33"}, {"v", 2033}}, "", "2.0.33", false},
      {"newer", {{"name", "2.0.34"}, {"v", 2034}, {"desc", "fixes"}}, "", "2.0.34", true},
      {"empty name", {{"name", ""}, {"v", 2034}}, "", "2034", true},
      {"mandatory", {{"name", "2.0.34"}, {"v", 2034}, {"update", 1}}, "", "2.0.34", true, true},
      {"zero", {{"name", "x"}, {"v", 0}}, "升级服务器未返回有效版本号", ""},
      {"null", nullptr, "升级服务器未返回有效版本号", ""},
      // The reader's own words, as for a store app's record.
      {"mistyped", {{"name", "2.0.34"}, {"v", "2034"}},
       "检查更新失败: json: cannot unmarshal string into field v of type int64", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.record);
    auto result = app->call("CheckUpdate", nlohmann::json::array());
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)["version"], c.version);
    EXPECT_EQ((*result)["available"], c.available);
    EXPECT_EQ((*result)["forced"], c.forced);
  }

  // A store that cannot be asked.
  ASSERT_TRUE(store->control(R"({"wrongBody": true})"));
  // The store now answers with something other than JSON, and the failure gets the same prefix as
  // a mistyped field. The mode stays on after this test until the reset in the next SetUp.
  auto broken = app->CheckUpdate();
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("检查更新失败: "));
}

TEST_F(UpdateThroughApp, InstallStartsTheVerifiedFileAndQuits) {
  std::string image = elfImage();
  https->on("/QuorvixStudio.run", https->paced({image}, 0ms, -1));
  publish(record(2034, image));

  struct Launch {
    std::string path;
    std::string bytes;
    unsigned mode = 0;
  };
  std::mutex mu;
  std::vector<Launch> launches;
  // One answer for each launch in turn: the first is refused as a dismissed prompt would be, the
  // second goes through.
  std::vector<qv::Status> script{qv::fail("已取消管理员权限授权"), qv::ok()};
  // Takes the place of the real launcher. It reads the bytes and the mode at the moment of the
  // launch, which shows that the file was already complete and executable then. After the first
  // push_back the size is 1, which selects script[0].
  qv::platform::setInstallerLauncherHook([&](const std::string& path) -> qv::Status {
    std::lock_guard lock(mu);
    struct stat st {};
    ::stat(path.c_str(), &st);
    launches.push_back({path, qv::testing::readFile(path), st.st_mode & 07777u});
    return script[launches.size() - 1];
  });
  std::atomic<int> quits{0};
  struct QuitCounter : qv::testing::RecordingWindow {
    std::atomic<int>* n;
    void quit() override { ++*n; }
  };
  auto counting = std::make_shared<QuitCounter>();
  // The window counts into the test's own variable, so the pointer has to be set before the App
  // receives the window.
  counting->n = &quits;
  app->startup(counting);

  // A dismissed prompt keeps the installer and lets the user try again.
  auto first = app->call("InstallUpdate", nlohmann::json::array());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "启动安装程序失败: 已取消管理员权限授权");
  auto second = app->call("InstallUpdate", nlohmann::json::array());
  ASSERT_TRUE(second) << second.error().message();

  ASSERT_EQ(launches.size(), 2u);
  // The file name carries the version code of the record, here 2034.
  fs::path expected = fs::path(app->dataDir()) / "updates/QuorvixStudio-2034-installer.run";
  for (const auto& l : launches) {
    EXPECT_EQ(l.path, expected.string());
    EXPECT_EQ(l.bytes, image);
    EXPECT_EQ(l.mode, 0700u);
  }
  auto events = counting->events("update:progress");
  ASSERT_FALSE(events.empty());
  // The image was served without a length, so the last event gives all 256 bytes and a total of
  // -1.
  EXPECT_EQ(events.back().arg["downloaded"], image.size());
  EXPECT_EQ(events.back().arg["total"], -1);
  // Quitting comes a moment later, on its own.
  EXPECT_EQ(quits.load(), 0);
  // Waits up to five seconds, in steps of 10 ms, and goes on as soon as the quit has come.
  for (int i = 0; i < 500 && quits.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  // One quit for two attempts: the one that was dismissed must not end the program.
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(UpdateThroughApp, RefusesWhenNothingIsNewOrOneRuns) {
  std::string image = elfImage();
  https->on("/QuorvixStudio.run", https->paced({image}, 0ms, -1));
  // The installer is served and the record is complete, so the equal code is the only reason left
  // to refuse, and no request may be made.
  publish(record(2033, image));
  auto current = app->InstallUpdate();
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(), "当前已经是最新版本");
  EXPECT_EQ(https->total(), 0);

  publish(record(2034, image));
  // entered tells the test that the first installation has reached the launcher, and release keeps
  // it there. The future is shared because the hook is stored as a copyable function and a plain
  // std::future can't be copied.
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future().share();
  qv::platform::setInstallerLauncherHook([&, releasedFuture](const std::string&) -> qv::Status {
    entered.set_value();
    releasedFuture.wait();
    return qv::ok();
  });
  auto held = std::async(std::launch::async, [&] { return app->InstallUpdate(); });
  // Without this wait the second call could arrive first and become the running installation
  // itself.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  auto refused = app->InstallUpdate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "升级正在进行中");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not queued behind the held one
  // The held installation returns only after this, so asking for its result earlier would hang the
  // test.
  release.set_value();
  auto done = held.get();
  EXPECT_TRUE(done) << done.error().message();
}

TEST_F(UpdateThroughApp, TheStudiosEndTakesTheDownloadAlong) {
  std::string image = elfImage();
  // The body stops after 100 of 256 bytes, so the installation is still downloading when the App
  // is shut down.
  https->on("/QuorvixStudio.run", https->stall(image.substr(0, 100), std::int64_t(image.size())));
  publish(record(2034, image));
  const fs::path updates = fs::path(app->dataDir()) / "updates";
  auto held = std::async(std::launch::async, [&] { return app->InstallUpdate(); });
  ASSERT_TRUE(qv::testing::eventually([&] { return partFiles(updates).size() == 1; }, 60s));
  auto t0 = std::chrono::steady_clock::now();
  // TearDown calls shutdown once more on the same App, so a second call has to be harmless.
  app->shutdown(nullptr);
  // The part has to be gone when shutdown returns, whether or not the installing thread has
  // finished by then.
  EXPECT_THAT(partFiles(updates), ::testing::IsEmpty());
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // cancelled, not left to the 30-minute limit
  auto st = held.get();
  EXPECT_FALSE(st);
  // Checked again after the installation has returned, so that nothing it did on its way out left
  // an installer or a new part.
  EXPECT_FALSE(fs::exists(updates / "QuorvixStudio-2034-installer.run"));
  EXPECT_THAT(partFiles(updates), ::testing::IsEmpty());
}
