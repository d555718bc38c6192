/*
 * Checks how the program finds its folders and reads its launcher settings, using real files in
 * temporary trees. The functions depend on process-wide state, namely the working folder,
 * environment variables and the umask, so tests change these through scoped objects that restore
 * them even when an assertion returns early. Base folder and runtime are looked up by the files
 * they contain, the user data folder is created or moved as a side effect of asking for it, and
 * the settings fall back to defaults key by key.
 */
#include "common/paths.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;

namespace {

// Works in another folder for one scope.
class ScopedCwd {
 public:
  // The old folder is read in the initializer, before the change; in the other order it would be
  // lost.
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The interpreter file is what makes a folder count as a base, so a stub is enough.
fs::path makeBase(const TempDir& t, const std::string& rel) {
  fs::path base = t / rel;
  t.write(rel + "/python_env/bin/python3", "#!/bin/sh\n");
  return base;
}

}  // namespace

// The starting folder counts as one of the eight. From base/1/…/7 the walk sees 7, 6, 5, 4, 3, 2,
// 1 and then base as the eighth; from base/1/…/8 it stops at 1, one short of base.
TEST(FindBaseDir, WalksAtMostEightFoldersPerRoot) {
  TempDir t;
  fs::path base = makeBase(t, "base");
  // Unset, so a value on the developer's machine cannot supply a base and hide the limit.
  ScopedEnv home("QUORVIX_HOME", std::nullopt);
  fs::path seven = base / "1/2/3/4/5/6/7";
  fs::path eight = seven / "8";
  fs::create_directories(eight);
  {
    ScopedCwd cwd(seven);
    auto found = qv::findBaseDir();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, base.string());
  }
  {
    ScopedCwd cwd(eight);
    auto found = qv::findBaseDir();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), "未找到 Quorvix 根目录；请设置 QUORVIX_HOME");
  }
}

TEST(FindBaseDir, HomeWithoutRuntimeFallsBackToWorkingFolder) {
  TempDir t;
  fs::path base = makeBase(t, "base");
  fs::create_directories(t / "empty-home");
  // Names an existing folder without python_env, with blanks around it; the search must go on to
  // the working folder instead of failing.
  ScopedEnv home("QUORVIX_HOME", "  " + (t / "empty-home").string() + " ");
  // The working folder's parent holds the runtime.
  fs::create_directories(base / "projects");
  ScopedCwd cwd(base / "projects");
  auto found = qv::findBaseDir();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, base.string());

  // Points one level too deep, at the runtime itself, and the answer is still the folder above it.
  ScopedEnv home2("QUORVIX_HOME", (base / "python_env").string());
  EXPECT_EQ(*qv::findBaseDir(), base.string());  // its parent
}

// A candidate must have both parts. Finding none is reported as an empty string, not as an error.
TEST(FindServiceRuntime, NeedsInterpreterAndStoreClient) {
  TempDir t;
  fs::path base = t.path();
  // The first candidate has an SDK without the store client; the second is complete.
  t.write("python_env/bin/python3", "");
  // An interpreter and part of the SDK, but no windows/store folder, so this candidate is passed
  // over.
  t.write("python_env/lib/python3.11/site-packages/quorvix/windows/ui/web_window.py", "");
  EXPECT_EQ(qv::findServiceRuntime(base.string()), "");
  t.write("dist/QuorvixStudio/python_env/bin/python3", "");
  // A different Python version folder from the first candidate's: 3.11 there, 3.12 here, so the
  // version must not be fixed in the lookup. An empty store folder is sufficient.
  fs::create_directories(base / "dist/QuorvixStudio/python_env/lib/python3.12/site-packages/quorvix/windows/store");
  EXPECT_EQ(qv::findServiceRuntime(base.string()), (base / "dist/QuorvixStudio/python_env").string());
  EXPECT_EQ(qv::findServiceRuntime(""), "");
}

// Walks through the choices in order: user_data in the base, then QuorvixStudio in the per-user
// folder after moving QuorvixStore's data there, and last QuorvixStore's folder where it stands.
TEST(UserDataDir, BaseFolderFirstThenPerUserFolderWithMove) {
  TempDir t;
  fs::path base = t / "base";
  fs::create_directories(base);
  EXPECT_EQ(*qv::userDataDir(base.string()), (base / "user_data").string());

  // A file where user_data must be: the per-user folder takes over, moving the earlier one.
  fs::path blocked = t / "blocked";
  // A plain file under the name user_data means no folder can be made there.
  t.write("blocked/user_data", "not a folder");
  fs::path local = t / "local";
  t.write("local/QuorvixStore/user_data/store_state.json", "{}");
  ScopedEnv env("LOCALAPPDATA", local.string());
  auto dir = qv::userDataDir(blocked.string());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, (local / "QuorvixStudio/user_data").string());
  // The state file must arrive and the old folder must be gone: a move, not a copy.
  EXPECT_TRUE(fs::exists(local / "QuorvixStudio/user_data/store_state.json"));
  EXPECT_FALSE(fs::exists(local / "QuorvixStore/user_data"));

  // The move fails (a file holds the new name): the earlier folder is used in place.
  fs::path local2 = t / "local2";
  t.write("local2/QuorvixStore/user_data/x", "");
  t.write("local2/QuorvixStudio/user_data", "a file where the new folder must be");
  ScopedEnv env2("LOCALAPPDATA", local2.string());
  // An empty base skips the first choice. The file in the way stops the move, and using the old
  // folder keeps the user's data reachable.
  EXPECT_EQ(*qv::userDataDir(""), (local2 / "QuorvixStore/user_data").string());
}

TEST(UserDataDir, FoldersAreMadeOwnerWritableOnlyWhateverTheUmask) {
  TempDir t;
  // With this umask a folder made with mode 0777 comes out as 0775, writable by the group. The
  // expected 0755 therefore shows that the mode is chosen by the function and not left to the
  // umask.
  mode_t old = ::umask(002);
  // Puts the umask back when the test ends, including when an ASSERT returns early; otherwise
  // later tests in the process would run with 002.
  struct Restore {
    mode_t m;
    ~Restore() { ::umask(m); }
  } restore{old};
  auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::perms want = fs::perms(0755);

  // The base's own folder, parents included.
  fs::path base = t / "new/base";
  ASSERT_TRUE(qv::userDataDir(base.string()));
  EXPECT_EQ(modeOf(base / "user_data"), want);
  EXPECT_EQ(modeOf(base), want);

  // The per-user folder, fresh, and the parent made for a move of the earlier folder.
  t.write("blocked/user_data", "not a folder");
  // "fresh" has no earlier data, so user_data is created; "moved" has some, so only its new parent
  // is created.
  for (std::string local : {"fresh", "moved"}) {
    SCOPED_TRACE(local);
    if (local == "moved") t.write(local + "/QuorvixStore/user_data/x", "");
    ScopedEnv env("LOCALAPPDATA", (t / local).string());
    auto dir = qv::userDataDir((t / "blocked").string());
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, (t / local / "QuorvixStudio/user_data").string());
    EXPECT_EQ(modeOf(t / local / "QuorvixStudio"), want);
    // A moved folder was made by the test's own write and keeps its mode, so it says nothing about
    // the function.
    if (local == "fresh") {
      EXPECT_EQ(modeOf(*dir), want);
    }
  }
}

// Each unusable value costs its own key and no more: the other keys of the file still apply, and a
// file that does not parse gives the defaults throughout.
TEST(ReadLauncherConfig, BrokenAndPartialFilesKeepDefaults) {
  const auto defaults = qv::defaultLauncherConfig();
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    std::function<void(const qv::launcherConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt,
       [&](const qv::launcherConfig& c) {
         // Compared with the defaults for the addresses, but with the literal 30 for the timeout,
         // so a change of that default is noticed here.
         EXPECT_EQ(c.indexURL, defaults.indexURL);
         EXPECT_EQ(c.fallbackIndexURLs, defaults.fallbackIndexURLs);
         EXPECT_EQ(c.timeout, 30);
       }},
      {"not JSON", "{app_id: 1",
       [&](const qv::launcherConfig& c) {
         EXPECT_EQ(c.appId, "");
         EXPECT_EQ(c.indexURL, defaults.indexURL);
       }},
      {"timeout zero", R"({"timeout": 0, "app_id": "1001"})",
       [&](const qv::launcherConfig& c) {
         // Zero is no usable timeout and gives 30, while app_id from the same file is taken.
         EXPECT_EQ(c.timeout, 30);
         EXPECT_EQ(c.appId, "1001");
       }},
      {"timeout negative", R"({"timeout": -5})", [&](const qv::launcherConfig& c) { EXPECT_EQ(c.timeout, 30); }},
      {"timeout as text, other keys apply", R"({"timeout": "60", "INDEX_URL": "http://127.0.0.1:1/simple"})",
       [&](const qv::launcherConfig& c) {
         // The text "60" is not converted to a number. INDEX_URL in capitals still sets the
         // address, so keys match without regard to case.
         EXPECT_EQ(c.timeout, 30);
         EXPECT_EQ(c.indexURL, "http://127.0.0.1:1/simple");
       }},
      {"empty text replaces, null keeps, list null empties",
       R"({"index_url": "", "python_install_mirror": null, "fallback_index_urls": null, "timeout": 90})",
       [&](const qv::launcherConfig& c) {
         // Three outcomes for "nothing": empty text is a value and replaces the default, null
         // leaves a text key at its default, and null for a list empties it.
         EXPECT_EQ(c.indexURL, "");
         EXPECT_EQ(c.pythonInstallMirror, defaults.pythonInstallMirror);
         EXPECT_TRUE(c.fallbackIndexURLs.empty());
         EXPECT_EQ(c.timeout, 90);
       }},
      {"list replaces whole default", R"({"fallback_index_urls": ["http://a/simple"], "extra": true})",
       [&](const qv::launcherConfig& c) {
         // The one given address stands alone; it is not added to the default list. The unknown
         // key "extra" does no harm.
         EXPECT_EQ(c.fallbackIndexURLs, std::vector<std::string>{"http://a/simple"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    // Without a file not even python_env is made, so the missing-file case covers a missing folder
    // too.
    if (c.file) t.write("python_env/config.json", *c.file);
    c.check(qv::readLauncherConfig((t / "python_env").string()));
  }
}

TEST(ReadLauncherConfig, NoRuntimeFolderReadsWorkingFolder) {
  TempDir t;
  t.write("config.json", R"({"app_id": "77"})");
  ScopedCwd cwd(t.path());
  // An empty runtime folder means config.json is looked up directly in the working folder, with no
  // python_env in between.
  EXPECT_EQ(qv::readLauncherConfig("").appId, "77");
}
