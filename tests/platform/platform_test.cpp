#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::platform;

namespace {

const char* const kFolderVariables[] = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                                        "LOCALAPPDATA", "TMPDIR"};

// Clears the folder variables for each case and puts the original values back afterwards.
class FolderEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kFolderVariables) saved_.emplace_back(name, std::nullopt);
  }

 private:
  std::list<qv::testing::ScopedEnv> saved_;
};

struct FolderCase {
  const char* label;
  std::map<std::string, std::string> env;  // variables set for the case; the rest are unset
  std::function<qv::Result<std::string>()> query;
  std::optional<std::string> want;  // nothing: the folder cannot be determined
};

qv::Result<std::string> temp() { return tempDir(); }

}  // namespace

TEST_F(FolderEnv, VariablePrecedence) {
  const std::vector<FolderCase> cases = {
      {"cache from XDG_CACHE_HOME", {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}},
       userCacheDir, "/x/cache"},
      {"cache below HOME", {{"HOME", "/h"}}, userCacheDir, "/h/.cache"},
      {"cache: empty XDG ignored", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, userCacheDir,
       "/h/.cache"},
      {"cache: relative XDG ignored", {{"XDG_CACHE_HOME", "rel/cache"}, {"HOME", "/h"}},
       userCacheDir, "/h/.cache"},
      {"cache: XDG without HOME", {{"XDG_CACHE_HOME", "/x/cache"}}, userCacheDir, "/x/cache"},
      {"cache: nothing known", {}, userCacheDir, std::nullopt},
      {"cache ignores config and LOCALAPPDATA",
       {{"XDG_CONFIG_HOME", "/x/conf"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, userCacheDir,
       "/h/.cache"},

      {"config from XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/h"}},
       userConfigDir, "/x/conf"},
      {"config below HOME, cache variable ignored",
       {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}}, userConfigDir, "/h/.config"},
      {"config: relative XDG ignored", {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/h"}},
       userConfigDir, "/h/.config"},
      {"config: nothing known", {{"XDG_CACHE_HOME", "/x/cache"}}, userConfigDir, std::nullopt},

      {"LOCALAPPDATA wins, blanks trimmed",
       {{"LOCALAPPDATA", " \t/l/app \n"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/h"}},
       localAppDataDir, "/l/app"},
      {"blank LOCALAPPDATA falls back to config",
       {{"LOCALAPPDATA", "   "}, {"XDG_CONFIG_HOME", "/x/conf"}}, localAppDataDir, "/x/conf"},
      {"no LOCALAPPDATA: config below HOME, not cache",
       {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}}, localAppDataDir, "/h/.config"},
      {"LOCALAPPDATA without HOME", {{"LOCALAPPDATA", "/l"}}, localAppDataDir, "/l"},
      {"no LOCALAPPDATA, nothing known", {}, localAppDataDir, std::nullopt},

      {"temp from TMPDIR", {{"TMPDIR", "/t/x"}}, temp, "/t/x"},
      {"temp default", {}, temp, "/tmp"},
      {"temp: empty TMPDIR", {{"TMPDIR", ""}}, temp, "/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* name : kFolderVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    auto got = c.query();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().is(qv::ErrorKind::notFound)) << got.error().message();
      EXPECT_FALSE(got.error().message().empty());
    }
  }
}

TEST(ProgramPath, IsThisTestProgram) {
  auto path = programPath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(*path, fs::path(QV_BINARY_DIR) / "platform_test", ec))
      << *path << " " << ec.message();
}

TEST(RuntimeLayout, NamesTheFilesOfARuntime) {
  struct Case {
    std::string runtime, python, scripts;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/rt", "/opt/rt/bin/python3", "/opt/rt/bin"},
           {"/opt/rt/", "/opt/rt/bin/python3", "/opt/rt/bin"},
           {"rel/venv", "rel/venv/bin/python3", "rel/venv/bin"},
       }) {
    SCOPED_TRACE(c.runtime);
    EXPECT_EQ(pythonExecutable(c.runtime), c.python);
    EXPECT_EQ(scriptsDir(c.runtime), c.scripts);
  }
  EXPECT_EQ(sitePackagesDir("/opt/rt", "3.11"), "/opt/rt/lib/python3.11/site-packages");
  EXPECT_EQ(sitePackagesDir("/opt/rt", "3.10.14"), "/opt/rt/lib/python3.10/site-packages");
  EXPECT_EQ(pythonPathSeparator, ':');
  EXPECT_EQ(executableSuffix, "");
}

TEST(RuntimeLayout, FindsSitePackagesOfTheHighestVersion) {
  qv::testing::TempDir dir;
  fs::create_directories(dir / "lib/python3.9/site-packages");
  fs::create_directories(dir / "lib/python3.10/site-packages");  // above 3.9 although it sorts first
  fs::create_directories(dir / "lib/python3.12");                // no site-packages
  dir.write("lib/python3.13/site-packages", "a file, not a folder");
  fs::create_directories(dir / "lib/python3.x/site-packages");
  fs::create_directories(dir / "lib/python2.7/site-packages");
  auto got = findSitePackagesDir(dir.str());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, sitePackagesDir(dir.str(), "3.10"));
}

TEST(RuntimeLayout, NoSitePackagesIsNotFound) {
  qv::testing::TempDir dir;
  auto missingLib = findSitePackagesDir(dir.str());
  ASSERT_FALSE(missingLib.has_value());
  EXPECT_TRUE(missingLib.error().is(qv::ErrorKind::notFound)) << missingLib.error().message();

  fs::create_directories(dir / "lib/python3.11");
  fs::create_directories(dir / "lib/python2.7/site-packages");
  auto none = findSitePackagesDir(dir.str());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(qv::ErrorKind::notFound)) << none.error().message();
}

// The layout must match what a real interpreter uses for itself.
TEST(RuntimeLayout, MatchesARealRuntime) {
  std::string python = qv::testing::pyenvPython("3.12");
  if (python.empty()) GTEST_SKIP() << "no CPython 3.12 on this machine";
  const std::string runtime = fs::path(python).parent_path().parent_path().string();
  EXPECT_TRUE(fs::is_regular_file(pythonExecutable(runtime))) << pythonExecutable(runtime);
  EXPECT_TRUE(fs::is_directory(scriptsDir(runtime)));
  auto found = findSitePackagesDir(runtime);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, sitePackagesDir(runtime, "3.12"));
  EXPECT_TRUE(fs::is_directory(*found));
}
