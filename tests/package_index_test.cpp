// The package index stand-in: the simple API pip reads, and the modes tests switch it to.
#include "support/package_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/http_client.h"
#include "support/temp_dir.h"

namespace {

using qv::Context;
using qv::HttpRequest;
using qv::testing::PackageIndex;

const std::string kWheel = "quorvix-1.3.36-py3-none-any.whl";

// HTTP statuses such as 404 and 401 come back as ordinary responses, which most checks below rely
// on. A failed transfer is recorded with a non-fatal EXPECT and yields an empty response, so the
// caller runs on to its own checks instead of reading an error as a value. The body limit of 16 <<
// 20 is 16 MiB.
qv::HttpResponse get(const std::string& url, const qv::HttpHeaders& headers = {}) {
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(60));
  auto req = HttpRequest::get(url);
  req.headers = headers;
  auto r = qv::HttpClient().fetch(ctx, req, 16 << 20);
  EXPECT_TRUE(r) << url << ": " << (r ? "" : r.error().message());
  return r ? *r : qv::HttpResponse{};
}

std::string basic(const std::string& userPassword) {
  return "Basic " + qv::crypto::base64Encode(userPassword);
}

TEST(PackageIndex, ServesTheSdkWheelWithItsDigest) {
  PackageIndex index;
  ASSERT_TRUE(index.started()) << index.error();
  // rfind with position 0 can match only at the very start, so a result of 0 is a prefix test.
  EXPECT_EQ(index.url().rfind("http://127.0.0.1:", 0), 0u);

  auto list = get(index.simpleURL() + "/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("href=\"/simple/quorvix/\""), std::string::npos) << list.body;

  auto page = get(index.simpleURL() + "/quorvix/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.header("Content-Type").value_or("").find("text/html"), std::string::npos);
  auto wheel = get(index.url() + "/files/" + kWheel);
  ASSERT_EQ(wheel.status, 200);
  // A wheel is a zip archive, and those begin with the letters PK.
  EXPECT_EQ(wheel.body.rfind("PK", 0), 0u);
  // The digest is computed here from the downloaded bytes, so the link's fragment has to describe
  // the file really served.
  EXPECT_NE(page.body.find("/files/" + kWheel + "#sha256=" + qv::crypto::sha256Hex(wheel.body)),
            std::string::npos)
      << page.body;

  // Names are normalised as pip expects; unknown projects and paths are 404.
  auto odd = get(index.simpleURL() + "/Quorvix");
  EXPECT_EQ(odd.status, 200);
  // The client followed the redirect, so this one get() produced two requests: one for
  // /simple/Quorvix and one for /simple/quorvix/.
  EXPECT_EQ(odd.url, index.simpleURL() + "/quorvix/") << "redirected to the normalised name";
  EXPECT_EQ(get(index.simpleURL() + "/nothing-here/").status, 404);
  EXPECT_EQ(get(index.url() + "/files/other-1.0-py3-none-any.whl").status, 404);

  auto stats = index.stats();
  // Two requests: the direct page fetch and the target of the redirect from /simple/Quorvix.
  EXPECT_EQ(stats["requests"]["/simple/quorvix/"], 2) << stats.dump();
  EXPECT_EQ(stats["requests"]["/simple/Quorvix"], 1) << stats.dump();
  EXPECT_EQ(stats["requests"]["/files/" + kWheel], 1) << stats.dump();
  EXPECT_FALSE(stats["requests"].contains("/_stats")) << stats.dump();
}

TEST(PackageIndex, ServesWheelFoldersAddedWhileRunning) {
  qv::testing::TempDir dir;
  // The underscore in the file name becomes a hyphen in the project's URL, /simple/extra-pkg/.
  dir.write("extra_pkg-2.0-py3-none-any.whl", "not really a zip");
  PackageIndex::Options opts;
  opts.sdk = false;
  PackageIndex index(opts);
  ASSERT_TRUE(index.started()) << index.error();
  EXPECT_EQ(get(index.simpleURL() + "/extra-pkg/").status, 404);
  ASSERT_TRUE(index.control({{"wheels", {dir.str()}}}));
  auto page = get(index.simpleURL() + "/extra-pkg/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("extra_pkg-2.0-py3-none-any.whl"), std::string::npos) << page.body;
  EXPECT_EQ(get(index.url() + "/files/extra_pkg-2.0-py3-none-any.whl").body, "not really a zip");
  // With opts.sdk off the SDK project stays unknown, even after another folder was added.
  EXPECT_EQ(get(index.simpleURL() + "/quorvix/").status, 404);
}

TEST(PackageIndex, ModesSwitchAtRunTime) {
  PackageIndex::Options opts;
  opts.notFound = true;
  PackageIndex index(opts);
  ASSERT_TRUE(index.started()) << index.error();
  EXPECT_EQ(get(index.simpleURL() + "/quorvix/").status, 404);
  EXPECT_EQ(get(index.url() + "/files/" + kWheel).status, 404);
  // A request answered with 404 is still counted.
  EXPECT_EQ(index.requests("/simple/quorvix/"), 1);

  // The password contains a colon on purpose: Basic credentials split at the first one, so "u:p:w"
  // means user u with password p:w.
  ASSERT_TRUE(index.control({{"mode", "ok"}, {"auth", {{"user", "u"}, {"password", "p:w"}}}}));
  auto denied = get(index.simpleURL() + "/quorvix/");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header("WWW-Authenticate").value_or(""), "Basic realm=\"quorvix-index\"");
  EXPECT_EQ(get(index.simpleURL() + "/quorvix/", {{"Authorization", basic("u:wrong")}}).status, 401);
  EXPECT_EQ(get(index.simpleURL() + "/quorvix/", {{"Authorization", basic("u:p:w")}}).status, 200);
  // This path has been asked for four times by now, answered 404, 401, 401 and 200; with the flag
  // set, the count covers just the one whose credentials were accepted.
  EXPECT_EQ(index.requests("/simple/quorvix/", true), 1);
  EXPECT_EQ(index.stats()["denied"], 2);

  // A null auth lifts the password check, and the reset makes the next count 1 instead of 5.
  ASSERT_TRUE(index.control({{"auth", nullptr}, {"reset_stats", true}}));
  EXPECT_EQ(get(index.simpleURL() + "/quorvix/").status, 200);
  EXPECT_EQ(index.requests("/simple/quorvix/"), 1);
  EXPECT_EQ(index.stats()["denied"], 0);

  // Bad changes are refused and change nothing.
  EXPECT_FALSE(index.control({{"mode", "sometimes"}}));
  EXPECT_FALSE(index.control({{"throttle", -1}}));
  EXPECT_FALSE(index.control({{"auth", {{"user", ""}, {"password", "x"}}}}));
  EXPECT_EQ(index.stats()["mode"], "ok");
}

TEST(PackageIndex, ThrottleHoldsDownloadsToTheRate) {
  PackageIndex index;
  ASSERT_TRUE(index.started()) << index.error();
  // Fetched before the throttle is set: it gives the size to derive the rate from and the bytes to
  // compare the slow download with.
  const std::string whole = get(index.url() + "/files/" + kWheel).body;
  ASSERT_GT(whole.size(), 3000u);
  // A wheel of 9,000 bytes gives 3,000 bytes a second. The size check above keeps the rate at
  // 1,000 or more, so the division cannot end in zero.
  const long rate = static_cast<long>(whole.size()) / 3;  // about three seconds for the file
  ASSERT_TRUE(index.control({{"throttle", rate}}));
  auto start = std::chrono::steady_clock::now();
  auto slow = get(index.url() + "/files/" + kWheel);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(slow.body, whole);
  // Each piece leaves only once the bytes before it are due at the rate: the last one
  // after two seconds at least.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

}  // namespace
