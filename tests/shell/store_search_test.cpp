// SearchApp as a user reaches it: the App, its real bridge child, the SDK stand-in and the
// store stand-in on loopback.
#include <filesystem>
#include <optional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "shell/app.h"
#include "support/hostile_input.h"
#include "support/runtime_support.h"
#include "support/scoped_env.h"
#include "support/store_standin.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qv::testing::ScopedEnv;
using qv::testing::StoreStandIn;
using qv::testing::TempDir;

namespace {

class StoreSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    auto runtime = qv::testing::makeServiceRuntime((dir->path() / "base/python_env").string());
    ASSERT_TRUE(runtime) << runtime.error().message();
    store = new StoreStandIn();
    ASSERT_EQ(store->error(), "");
    // The variables are set here, before SetUp makes the first App, and need the store's URL and
    // the folder to exist first.
    storeURL.emplace("QUORVIX_STORE_URL", store->url());
    home.emplace("QUORVIX_HOME", (dir->path() / "base").string());
  }
  static void TearDownTestSuite() {
    delete store;
    delete dir;
    // Reset by hand because these statics would otherwise hold the changed environment until the
    // process exits.
    storeURL.reset();
    home.reset();
  }
  void SetUp() override {
    // Removes the saved search cache before NewApp can read it. The runtime sits beside it in
    // python_env and is kept.
    fs::remove_all(dir->path() / "base/user_data");
    // Undoes the records or faults that an earlier test set in the shared store.
    ASSERT_TRUE(store->control(R"({"reset": true})"));
    app = qv::NewApp();
  }
  // A failed SetUp may have made no App.
  void TearDown() override {
    if (app) app->shutdown(nullptr);
  }

  static TempDir* dir;
  static StoreStandIn* store;
  // Optional, so that construction can wait until the paths and the URL are known.
  static inline std::optional<ScopedEnv> storeURL, home;
  std::unique_ptr<qv::App> app;
};

TempDir* StoreSearch::dir = nullptr;
StoreStandIn* StoreSearch::store = nullptr;

}  // namespace

TEST_F(StoreSearch, FindsTheDemoAppAndCachesIt) {
  ASSERT_TRUE(app->GetInitConfig().serviceReady);
  // The blanks around the id are part of the test: the search must ignore them.
  auto record = app->SearchApp(" 1001 ");
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->id, 1001);
  EXPECT_THAT(record->filePath, ::testing::StartsWith(store->url() + "/wheels/"));
  EXPECT_EQ(record->fileMd5.size(), 32u);
  auto cache = app->GetSearchCache();
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].id, 1001);

  // The whole road to a checked wheel in the cache.
  auto wheel = app->DownloadApp(*record);
  ASSERT_TRUE(wheel) << wheel.error().message();
  // The file is hashed again from disk, independently of the downloader's own check.
  EXPECT_EQ(*qv::crypto::md5FileHex(*wheel), record->fileMd5);

  auto unknown = app->SearchApp("4242");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未找到应用 4242");
}

TEST_F(StoreSearch, CacheKeepsTheTwelveNewestAndARepeatMovesFirst) {
  // Builds a JSON object that maps each id from 2001 to 2013 to a list of one record.
  std::string apps = "{";
  for (int i = 1; i <= 13; ++i)
    apps += (i > 1 ? "," : "") + std::string("\"") + std::to_string(2000 + i) + "\": [{\"id\": " +
            std::to_string(2000 + i) + ", \"name\": \"app " + std::to_string(i) + "\", \"fileMd5\": \"\"}]";
  apps += "}";
  ASSERT_TRUE(store->control(R"({"apps": )" + apps + "}"));
  for (int i = 1; i <= 13; ++i) ASSERT_TRUE(app->SearchApp(std::to_string(2000 + i)));
  auto cache = app->GetSearchCache();
  ASSERT_EQ(cache.size(), 12u);
  // Newest first: the thirteenth search pushes out 2001, leaving 2013 at the front and 2002 at the
  // back.
  EXPECT_EQ(cache.front().id, 2013);
  EXPECT_EQ(cache.back().id, 2002);

  ASSERT_TRUE(app->SearchApp("2005"));
  cache = app->GetSearchCache();
  ASSERT_EQ(cache.size(), 12u);
  EXPECT_EQ(cache.front().id, 2005);
  // A repeat moves the entry instead of adding a second one, so the size stays at 12 and nothing
  // else is pushed out.
  EXPECT_EQ(std::count_if(cache.begin(), cache.end(), [](auto& c) { return c.id == 2005; }), 1);

  // The cache survives a restart of the studio.
  app = qv::NewApp();
  // The test never calls shutdown on the first App, so the saved cache must not depend on that
  // call.
  EXPECT_EQ(app->GetSearchCache().front().id, 2005);
}

TEST_F(StoreSearch, StoreFailuresAreWrapped) {
  ASSERT_TRUE(store->control(R"({"wrongBody": true})"));
  auto r = app->SearchApp("1001");
  ASSERT_FALSE(r);
  // The prefix alone is compared, since the rest of the text depends on the underlying error.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("查询应用失败: "));
  EXPECT_TRUE(app->GetSearchCache().empty());
}


// A store that answers with bloated records: refused with a clear text, not cached, and
// the memory they would take is not kept.
TEST_F(StoreSearch, BloatedRecordsAreRefusedAndNotKept) {
  auto bloated = [](int id, size_t descBytes) {
    return "\"" + std::to_string(id) + "\": [{\"id\": " + std::to_string(id) + ", \"name\": \"big\", \"desc\": \"" +
           std::string(descBytes, 'd') + "\", \"fileMd5\": \"\"}]";
  };
  // The two sizes meet different limits. 20 << 20 is 20971520 bytes, over the 8388608 allowed for
  // a whole answer; 100 << 10 is 102400, which passes that limit but exceeds the 65536 allowed for
  // desc.
  ASSERT_TRUE(store->control(R"({"apps": {)" + bloated(3001, 20 << 20) + "," + bloated(3002, 100 << 10) + "}}"));
  // Measured after the large control body was built and sent, so that buffer is not counted as
  // growth.
  long before = qv::testing::residentKiB();
  for (int i = 0; i < 3; ++i) {
    auto r = app->SearchApp("3001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "查询应用失败: 读取商店服务失败: 应答超过 8388608 字节");
  }
  auto r = app->SearchApp("3002");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "查询应用失败: 应用信息过大: desc 超过 65536 字节");
  EXPECT_TRUE(app->GetSearchCache().empty());
  // SetUp removed user_data, so a file here could only come from this test's refused searches.
  EXPECT_FALSE(fs::exists(dir->path() / "base/user_data/store_state.json"));
  EXPECT_LT(qv::testing::residentKiB() - before, static_cast<long>(qv::testing::memoryBudget(64 * 1024)));

  // The bridge goes on answering.
  ASSERT_TRUE(store->control(R"({"reset": true})"));
  // Uses the same App, so a bridge that broke on the oversized answers would show up here.
  auto ok = app->SearchApp("1001");
  ASSERT_TRUE(ok) << ok.error().message();
}
