// The Python storage folder: folder choice, uv unpacked from the program's archive, uv's
// environment, environment records, aliases, the pip shim and the terminal; then real
// environments made by the uv substitute from this machine's CPython builds, with the SDK
// stand-in from the package index stand-in on loopback, through the manager and the App.
#include "runtimes/python_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/resources.h"
#include "base/zip.h"
#include "shell/app.h"
#include "support/log_capture.h"
#include "support/package_index.h"
#include "support/program.h"
#include "support/runtime_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::Context;
using qv::EnvList;
using qv::pythonEnvironmentManager;
using qv::pythonEnvironmentOptions;
using qv::testing::eventually;
using qv::testing::LogCapture;
using qv::testing::PackageIndex;
using qv::testing::processAlive;
using qv::testing::processesWithArgument;
using qv::testing::ScopedEnv;
using qv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Clock = std::chrono::steady_clock;
using Progress = std::vector<std::pair<std::string, int>>;
using Ran = qv::testing::ShellRun;
using qv::testing::runProgram;

fs::path writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << body;
  }
  fs::permissions(path, fs::perms(0700));
  return path;
}

unsigned fileMode(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

std::optional<std::string> envValue(const EnvList& env, const std::string& name) {
  std::optional<std::string> out;
  for (const auto& e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) out = e.substr(name.size() + 1);
  return out;
}

// The command lines of the running processes other than this one, NULs as blanks.
std::map<pid_t, std::string> commandLines() {
  std::map<pid_t, std::string> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::string cmd = qv::testing::readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (!cmd.empty()) out[static_cast<pid_t>(pid)] = cmd;
  }
  ::closedir(dir);
  return out;
}

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto w = qv::ZipWriter::toMemory();
  EXPECT_TRUE(w);
  for (const auto& [name, data] : entries)
    EXPECT_TRUE(w->addBytes(name, data, qv::ZipEntryOptions::deflate().withMode(0755)));
  EXPECT_TRUE(w->close());
  return w->takeBytes();
}

// The uv entry of the archive this build embeds.
std::string embeddedUV() {
  auto archive = qv::resources::find(qv::uvArchiveResource);
  if (!archive) return {};
  auto zip = qv::ZipArchive::openMemory(std::string(*archive));
  if (!zip) return {};
  for (const auto& e : zip->entries())
    if (e.name == "uv") return zip->read(e, qv::uvEntryLimit).value_or("");
  return {};
}

pythonEnvironmentOptions withEnviron(EnvList env) {
  pythonEnvironmentOptions o;
  o.environ = [env] { return env; };
  return o;
}

std::vector<std::string> availableVersions() {
  std::vector<std::string> out;
  for (const auto& v : qv::supportedPythonVersions)
    if (!qv::testing::pyenvPython(v).empty()) out.push_back(v);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- storage folders

TEST(PythonStorage, ShortPathHashKeepsCaseAndSlashesAndCleansThePath) {
  const std::string hash = qv::shortPathHash("/srv/Data/python");
  ASSERT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash, qv::crypto::sha256Hex("/srv/Data/python").substr(0, 16));
  EXPECT_EQ(qv::shortPathHash("/srv//Data/./x/../python/"), hash);
  EXPECT_NE(qv::shortPathHash("/srv/data/python"), hash);
  EXPECT_NE(qv::shortPathHash("\\srv\\Data\\python"), hash);
  EXPECT_EQ(qv::shortPathHash("rel/dir"),
            qv::shortPathHash((fs::current_path() / "rel/dir").string()));
}

class StorageFolders : public ::testing::Test {
 protected:
  // A path of exactly n bytes below the temporary folder.
  std::string pathOfLength(size_t n, const std::string& name = "r") const {
    std::string base = (dir / name).string() + "/";
    EXPECT_LT(base.size(), n);
    return base + std::string(n - base.size(), 'x');
  }

  TempDir dir;
};

TEST_F(StorageFolders, LongRootsMoveToTheUserCacheUnlessTheyHoldEnvironments) {
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "c").string());
  const std::string at100 = pathOfLength(100);
  const std::string at101 = pathOfLength(101);
  const std::string moved = (dir / "c/Quorvix/python").string() + "/" + qv::shortPathHash(at101);

  EXPECT_EQ(qv::pythonEnvironmentStorageRoot(at100), at100);
  EXPECT_EQ(qv::pythonEnvironmentStorageRoot(at101), moved);
  // Both managers over one requested root land in the same place.
  EXPECT_EQ(pythonEnvironmentManager(at101).root(), moved);

  dir.write(at101.substr(dir.str().size() + 1) + "/environments/abc/environment.json", "{}");
  EXPECT_EQ(qv::pythonEnvironmentStorageRoot(at101), at101);

  // A user cache folder as long as the root gives no shorter candidate.
  const std::string other = pathOfLength(140, "o");
  ScopedEnv longCache("XDG_CACHE_HOME", pathOfLength(140 - 32, "c"));
  EXPECT_EQ(qv::pythonEnvironmentStorageRoot(other), other);
}

TEST_F(StorageFolders, CacheFolderIsTheShortestCandidate) {
  ScopedEnv tmp("TMPDIR", (dir / "t").string());
  fs::create_directories(dir / "t");
  const std::string root = pathOfLength(120);
  const std::string hash = qv::shortPathHash(root);
  const std::string shared = (dir / "t/quorvix-cache").string() + "/" + hash;

  EXPECT_EQ(qv::pythonPackageCacheDir((dir / "short").string()), (dir / "short/cache").string());
  {
    // The user cache wins over a longer shared candidate.
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "c").string());
    ScopedEnv longTmp("TMPDIR", pathOfLength(90, "t"));
    EXPECT_EQ(qv::pythonPackageCacheDir(root),
              (dir / "c/Quorvix/python-cache").string() + "/" + hash);
  }
  {
    ScopedEnv cache("XDG_CACHE_HOME", pathOfLength(110, "c"));
    EXPECT_EQ(qv::pythonPackageCacheDir(root), shared);
    EXPECT_EQ(fileMode(dir / "t/quorvix-cache"), 0700u);
    EXPECT_EQ(fileMode(shared), 0700u);
    EXPECT_EQ(pythonEnvironmentManager(root).cacheDir(), shared);
  }
  {
    // A tie keeps the earlier candidate: <root>/cache before the user cache.
    const std::string tieRoot = pathOfLength(150, "q");
    const std::string tieCache = pathOfLength(150 + 6 - 38, "c");
    ScopedEnv cache("XDG_CACHE_HOME", tieCache);
    ScopedEnv longTmp("TMPDIR", pathOfLength(150, "t"));
    ASSERT_EQ((fs::path(tieCache) / "Quorvix/python-cache").string().size() + 17,
              tieRoot.size() + 6);
    EXPECT_EQ(qv::pythonPackageCacheDir(tieRoot), tieRoot + "/cache");
  }
}

TEST_F(StorageFolders, ASharedCacheFolderThatIsNotOursIsPassedOver) {
  const std::string root = pathOfLength(120);
  const std::string hash = qv::shortPathHash(root);
  ScopedEnv cache("XDG_CACHE_HOME", pathOfLength(110, "c"));
  const std::string fallback = root + "/cache";

  struct Case {
    const char* what;
    std::function<void(const fs::path& shared)> prepare;
    bool needsRoot = false;  // chown to another user
  };
  const Case cases[] = {
      {"a symbolic link to a private folder elsewhere",
       [&](const fs::path& shared) {
         fs::create_directories(dir / "elsewhere" / hash);
         fs::permissions(dir / "elsewhere", fs::perms(0700));
         fs::permissions(dir / "elsewhere" / hash, fs::perms(0700));
         fs::create_directory_symlink(dir / "elsewhere", shared);
       }},
      {"a link in place of the hash folder",
       [&](const fs::path& shared) {
         fs::create_directories(shared);
         fs::permissions(shared, fs::perms(0700));
         fs::create_directories(dir / "planted");
         fs::permissions(dir / "planted", fs::perms(0700));
         fs::create_directory_symlink(dir / "planted", shared / hash);
       }},
      {"another user's folder",
       [&](const fs::path& shared) {
         fs::create_directories(shared / hash);
         fs::permissions(shared, fs::perms(0700));
         fs::permissions(shared / hash, fs::perms(0700));
         ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
       },
       true},
      {"another user's hash folder",
       [&](const fs::path& shared) {
         fs::create_directories(shared / hash);
         fs::permissions(shared, fs::perms(0700));
         fs::permissions(shared / hash, fs::perms(0700));
         ASSERT_EQ(::chown((shared / hash).c_str(), 4242, 4242), 0);
       },
       true},
      {"our folder open to others",
       [&](const fs::path& shared) {
         fs::create_directories(shared / hash);
         fs::permissions(shared, fs::perms(0777));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    fs::path tmp = dir / ("tmp" + std::to_string(n++));
    fs::create_directories(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    c.prepare(tmp / "quorvix-cache");
    EXPECT_EQ(qv::pythonPackageCacheDir(root), fallback);
    EXPECT_EQ(pythonEnvironmentManager(root).cacheDir(), fallback);
  }
}

TEST(PythonStorage, SetIndexesKeepsBlankPrimaryAndMirrorAndReplacesFallbacks) {
  pythonEnvironmentManager m("/nonexistent/qv-root");
  m.setIndexes(" http://a/simple ", {"http://b/simple", " http://c "}, " file:///mirror ");
  EXPECT_EQ(m.indexes(), (qv::packageIndexSettings{"http://a/simple",
                                                   {"http://b/simple", " http://c "},
                                                   "file:///mirror"}));
  m.setIndexes("  ", {}, "");
  EXPECT_EQ(m.indexes(), (qv::packageIndexSettings{"http://a/simple", {}, "file:///mirror"}));
}

// ---------------------------------------------------------------- uv

class UVUnpacking : public ::testing::Test {
 protected:
  std::string root() const { return (dir / "py").string(); }
  fs::path tools() const { return dir / "py/tools"; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& n : names(tools()))
      if (n != qv::uvLicenseFileName) out.push_back(n);
    return out;
  }
  TempDir dir;
};

TEST_F(UVUnpacking, AFreshStorageFolderGetsTheCheckedUVOnceAndItRuns) {
  const std::string expected = embeddedUV();
  ASSERT_FALSE(expected.empty()) << "the build embeds no " << qv::uvArchiveResource;
  pythonEnvironmentManager m(root());
  Progress progress;
  auto record = [&](const std::string& t, int p, const std::string&) { progress.emplace_back(t, p); };

  auto uv = m.ensureUV(record);
  ASSERT_TRUE(uv) << uv.error().message();
  EXPECT_EQ(*uv, (tools() / "uv").string());
  EXPECT_EQ(progress, (Progress{{"下载 Python 环境管理器", 8}}));
  EXPECT_EQ(qv::testing::readFile(*uv), expected);
  EXPECT_EQ(fileMode(*uv), 0700u);
  EXPECT_EQ(fileMode(tools()), 0700u);
  EXPECT_EQ(fileMode(tools() / qv::uvLicenseFileName), 0600u);
  EXPECT_THAT(qv::testing::readFile(tools() / qv::uvLicenseFileName), HasSubstr("MIT License"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"uv"});

  auto version = m.runUV(Context::background(), *uv, {"--version"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_THAT(*version, HasSubstr("uv "));

  // Present: no progress, no unpacking, but the licence is written again.
  fs::remove(tools() / qv::uvLicenseFileName);
  progress.clear();
  ASSERT_TRUE(m.ensureUV(record));
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fs::exists(tools() / qv::uvLicenseFileName));

  // Deleted: unpacked again, with its progress report.
  fs::remove(*uv);
  ASSERT_TRUE(m.ensureUV(record));
  EXPECT_EQ(progress, (Progress{{"下载 Python 环境管理器", 8}}));
  EXPECT_EQ(qv::testing::readFile(*uv), expected);
}

TEST_F(UVUnpacking, ABadArchiveIsRefusedAndLeavesNoUV) {
  const std::string uvBody = "#!/bin/sh\necho fake uv\n";
  const std::string overCap(qv::uvEntryLimit + 1, 'u');
  struct Case {
    const char* what;
    std::string archive;
    std::string digest;  // empty: the archive's own
    std::string error;   // expected error text (substring)
  };
  std::string good = zipOf({{"uv", uvBody}});
  const Case cases[] = {
      {"a changed digest", good, std::string(64, '0'), "内置 Python 环境管理器校验失败"},
      {"the archive changed after the build", good + "x", qv::crypto::sha256Hex(good),
       "内置 Python 环境管理器校验失败"},
      {"an archive over 64 MiB", std::string(qv::uvArchiveLimit + 1, 'z'), "",
       "内置 Python 环境管理器压缩包超过大小限制"},
      {"no uv entry", zipOf({{"uvx", uvBody}, {"UV", uvBody}, {"tools/uvw", uvBody}}), "",
       "Python 环境管理器压缩包中缺少 uv"},
      {"a uv entry over the copy cap", zipOf({{"uv", overCap}}), "", "exceeds the limit"},
      {"no ZIP at all", "not a zip archive", "", "Not a zip archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pythonEnvironmentOptions o;
    o.uvArchive = c.archive;
    o.uvArchiveDigest = c.digest.empty() ? qv::crypto::sha256Hex(c.archive) : c.digest;
    pythonEnvironmentManager m(root(), o);
    auto uv = m.ensureUV(nullptr);
    ASSERT_FALSE(uv);
    EXPECT_THAT(uv.error().message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(tools() / "uv"));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  }

  // The first entry whose base name is uv is the one taken. The temporary file of an unpack
  // that was killed ("uv-*.tmp") goes with the next one; other files stay.
  dir.write("py/tools/uv-4711.tmp", "half a uv");
  dir.write("py/tools/uv-notes.txt", "mine");
  pythonEnvironmentOptions o;
  o.uvArchive = zipOf({{"uvw", "w"}, {"bin/uv", uvBody}, {"uv", "second"}});
  o.uvArchiveDigest = qv::crypto::sha256Hex(*o.uvArchive);
  pythonEnvironmentManager m(root(), o);
  auto uv = m.ensureUV(nullptr);
  ASSERT_TRUE(uv) << uv.error().message();
  EXPECT_EQ(qv::testing::readFile(*uv), uvBody);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"uv", "uv-notes.txt"}));
}

class RunUV : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "py"); }
  std::string root() const { return (dir / "py").string(); }
  TempDir dir;
};

TEST_F(RunUV, UVGetsTheFixedEnvironmentAndNoInheritedUVVariable) {
  auto uv = writeScript(dir / "bin/uv", "#!/bin/sh\necho \"PWD=$(pwd)\"\nenv\n");
  EnvList program = {"PATH=/usr/bin:/bin",       "HOME=/root",
                     "uv_cache_dir=/inherited",  "Uv_Python_Preference=system",
                     "UV_INDEX_URL=http://inherited/simple", "UV=plain",
                     "PYTHONPATH=/elsewhere",    "KEEP_ME=1"};
  pythonEnvironmentManager m(root(), withEnviron(program));
  m.setIndexes("http://index/simple", {}, "file:///mirror");

  auto out = m.runUV(Context::background(), uv.string(), {"a b"}, {"UV_INDEX_URL=http://x/y"});
  ASSERT_TRUE(out) << out.error().message();
  EnvList lines;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(envValue(lines, "PWD"), root());
  EXPECT_THAT(*out, Not(HasSubstr("inherited")));
  EXPECT_EQ(envValue(lines, "uv_cache_dir"), std::nullopt);
  EXPECT_EQ(envValue(lines, "Uv_Python_Preference"), std::nullopt);
  EXPECT_EQ(envValue(lines, "PYTHONPATH"), std::nullopt);
  EXPECT_EQ(envValue(lines, "KEEP_ME"), "1");
  EXPECT_EQ(envValue(lines, "UV"), "plain");
  EXPECT_EQ(envValue(lines, "UV_CACHE_DIR"), m.cacheDir());
  EXPECT_EQ(envValue(lines, "UV_PYTHON_INSTALL_DIR"), root() + "/runtimes");
  EXPECT_EQ(envValue(lines, "UV_PYTHON_PREFERENCE"), "only-managed");
  EXPECT_EQ(envValue(lines, "UV_NO_PROGRESS"), "1");
  EXPECT_EQ(envValue(lines, "UV_PYTHON_INSTALL_MIRROR"), "file:///mirror");
  EXPECT_EQ(envValue(lines, "UV_INDEX_URL"), "http://x/y");

  EnvList env = m.uvEnvironment();
  ASSERT_GE(env.size(), 5u);
  EXPECT_EQ(EnvList(env.end() - 5, env.end()),
            (EnvList{"UV_CACHE_DIR=" + m.cacheDir(), "UV_PYTHON_INSTALL_DIR=" + root() + "/runtimes",
                     "UV_PYTHON_PREFERENCE=only-managed", "UV_NO_PROGRESS=1",
                     "UV_PYTHON_INSTALL_MIRROR=file:///mirror"}));
  // A blank mirror keeps the one set before.
  m.setIndexes("", {}, "  ");
  EXPECT_EQ(envValue(m.uvEnvironment(), "UV_PYTHON_INSTALL_MIRROR"), "file:///mirror");
}

TEST_F(RunUV, FailuresGiveTheOutputOrTheExitStatus) {
  struct Case {
    const char* script;
    std::string message;
  };
  const Case cases[] = {
      {"#!/bin/sh\nexit 3\n", "exit status 3"},
      {"#!/bin/sh\necho '  error: first' >&2\necho 'second  '\nexit 2\n", "error: first\nsecond"},
      {"#!/bin/sh\nkill -9 $$\n", "signal 9 (Killed)"},
      {"#!/bin/sh\necho 'error: http://user:pa55word@host/simple failed'\nexit 1\n",
       "error: http://host/simple failed"},
  };
  pythonEnvironmentManager m(root(), withEnviron({"PATH=/usr/bin:/bin"}));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto uv = writeScript(dir / ("uv" + std::to_string(n++)), c.script);
    std::string output;
    auto out = m.runUV(Context::background(), uv.string(), {}, {}, &output);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST_F(RunUV, CancellingKillsTheWholeTreeAndSaysSo) {
  const fs::path pids = dir / "pids";
  // The grandchild keeps the output pipe open: only a tree kill ends the wait.
  auto uv = writeScript(dir / "uv", "#!/bin/sh\nsleep 300 &\necho \"$$ $!\" > " + pids.string() +
                                        ".tmp\nmv " + pids.string() + ".tmp " + pids.string() +
                                        "\nwait\n");
  pythonEnvironmentManager m(root(), withEnviron({"PATH=/usr/bin:/bin"}));
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    fs::remove(pids);
    auto ctx = deadline ? Context::withTimeout(Context::background(), std::chrono::milliseconds(300))
                        : Context::withCancel(Context::background());
    std::thread canceller;
    if (!deadline)
      canceller = std::thread([&] {
        eventually([&] { return fs::exists(pids); }, std::chrono::seconds(20));
        ctx->cancel();
      });
    auto start = Clock::now();
    auto out = m.runUV(ctx, uv.string(), {});
    auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), deadline ? "操作超时或已取消: context deadline exceeded"
                                              : "操作超时或已取消: context canceled");
    EXPECT_TRUE(out.error().is(deadline ? qv::ErrorKind::deadlineExceeded : qv::ErrorKind::cancelled));
    EXPECT_LT(took, std::chrono::seconds(20));
    // A deadline may pass before the script got to write its pids.
    if (deadline && !fs::exists(pids)) continue;
    ASSERT_TRUE(fs::exists(pids));
    pid_t shell = 0, sleeper = 0;
    std::istringstream(qv::testing::readFile(pids)) >> shell >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([&] { return !processAlive(shell) && !processAlive(sleeper); },
                           std::chrono::seconds(10)));
  }
}

TEST_F(RunUV, AStartThatFindsUVBusyIsTriedAgain) {
  auto uv = writeScript(dir / "uv", "#!/bin/sh\necho ran\n");
  // An open write descriptor makes exec fail with "text file busy".
  int fd = ::open(uv.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pythonEnvironmentOptions once = withEnviron({"PATH=/usr/bin:/bin"});
  once.execBusyTries = 1;
  auto busy = pythonEnvironmentManager(root(), once).runUV(Context::background(), uv.string(), {});
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().message(), HasSubstr("Text file busy"));

  pythonEnvironmentOptions patient = withEnviron({"PATH=/usr/bin:/bin"});
  patient.execBusyTries = 400;
  patient.execBusyPause = std::chrono::milliseconds(50);
  pythonEnvironmentManager m(root(), patient);
  LogCapture log;
  std::thread releaser([&] {
    // Let go once the first try has been refused.
    eventually([&] { return log.text().find("is busy") != std::string::npos; },
               std::chrono::seconds(15));
    ::close(fd);
  });
  auto out = m.runUV(Context::background(), uv.string(), {});
  releaser.join();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "ran\n");
  EXPECT_THAT(log.text(), HasSubstr("is busy"));
}

// ---------------------------------------------------------------- records

class EnvironmentRecords : public ::testing::Test {
 protected:
  std::string root() const { return (dir / "py").string(); }
  fs::path folder(const std::string& id) const { return dir / "py/environments" / id; }
  std::string python(const std::string& id) const {
    return (folder(id) / "venv/bin/python3").string();
  }
  // An environment folder as creation leaves it, with a stand-in interpreter file.
  void make(const std::string& id, json record, bool interpreter = true) {
    if (interpreter) dir.write("py/environments/" + id + "/venv/bin/python3", "");
    else fs::create_directories(folder(id));
    ASSERT_TRUE(qv::writeJSONFile(folder(id) / "environment.json",
                                  qv::json::parse(record.dump()).value()));
  }
  json record(const std::string& id, const std::string& path = {}) {
    return json{{"id", id},
                {"alias", "Python 3.12"},
                {"pythonVersion", "3.12"},
                {"pythonPath", path.empty() ? python(id) : path},
                {"created", "2024-05-01T10:00:00+08:00"}};
  }
  TempDir dir;
};

TEST_F(EnvironmentRecords, IdsMustBe32HexDigits) {
  pythonEnvironmentManager m(root());
  const std::string good = "0123456789abcdef0123456789ABCDEF";
  auto path = m.environmentPath(good);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root() + "/environments/" + good);
  const std::vector<std::string> bad_ids = {std::string(31, 'a'), std::string(33, 'a'),
                                           "0123456789abcdef0123456789abcdeg",
                                           "../" + std::string(29, 'a'), ""};
  for (const auto& bad : bad_ids) {
    SCOPED_TRACE(bad);
    auto p = m.environmentPath(bad);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Python 环境编号无效");
    EXPECT_EQ(m.environmentForID(bad).error().message(), "Python 环境编号无效");
    EXPECT_EQ(m.setAlias(bad, "x").error().message(), "Python 环境编号无效");
  }
}

TEST_F(EnvironmentRecords, OnlyCompleteEnvironmentsAreListedAndFound) {
  pythonEnvironmentManager m(root());
  auto empty = m.list();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd'), e(32, 'e'), f(32, 'f');
  make(a, record(a));
  make(b, record(c));  // names another id
  make(c, record(c), false);  // no interpreter
  dir.write("py/environments/" + d + "/environment.json", "{not json");
  make(e, record(e, root() + "/environments//" + e + "/./venv/bin/python3"));
  make(f, record(f, root() + "/environments/" + f + "/venv/bin/python"));
  dir.write("py/environments/" + std::string(32, '1'), "a file, not a folder");

  auto listed = m.list();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& env : *listed) ids.push_back(env.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{a, e}));
  // As stored; the lookup gives the expected interpreter path.
  EXPECT_EQ((*listed)[1].PythonPath, root() + "/environments//" + e + "/./venv/bin/python3");
  EXPECT_EQ(m.environmentForID(e)->PythonPath, python(e));
  EXPECT_EQ(*m.environmentForID(a), (qv::pythonEnvironment{a, "Python 3.12", "3.12", python(a),
                                                            "2024-05-01T10:00:00+08:00"}));

  EXPECT_EQ(m.environmentForID(b).error().message(), "Python 环境文件不完整");
  EXPECT_EQ(m.environmentForID(c).error().message(), "Python 环境文件不完整");
  EXPECT_EQ(m.environmentForID(f).error().message(), "Python 环境文件不完整");
  EXPECT_EQ(m.environmentForID(d).error().message(), "Python 环境不存在或元数据损坏");
  EXPECT_EQ(m.environmentForID(std::string(32, '9')).error().message(),
            "Python 环境不存在或元数据损坏");
}

TEST_F(EnvironmentRecords, AliasesAreTrimmedCheckedAndSurviveARestart) {
  const std::string id(32, 'a');
  make(id, record(id));
  pythonEnvironmentManager m(root());
  std::string cjk40, cjk41;
  for (int i = 0; i < 40; ++i) cjk40 += "环";
  cjk41 = cjk40 + "境";
  struct Case {
    std::string alias;
    std::optional<std::string> stored;  // nothing: refused
  };
  const Case cases[] = {
      {cjk40, cjk40},
      {"  \u3000 我的环境 \t", "我的环境"},
      {cjk41, std::nullopt},
      {" \t\u3000 ", std::nullopt},
      {"", std::nullopt},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    auto r = m.setAlias(id, c.alias);
    if (!c.stored) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "环境别名不能为空且不能超过 40 个字符");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Alias, *c.stored);
    EXPECT_EQ(pythonEnvironmentManager(root()).environmentForID(id)->Alias, *c.stored);
  }
  // Compact, keys in order, one closing line feed.
  std::string text = qv::testing::readFile(folder(id) / "environment.json");
  EXPECT_EQ(text, "{\"id\":\"" + id + "\",\"alias\":\"" + std::string(40, 'x') +
                      "\",\"pythonVersion\":\"3.12\",\"pythonPath\":\"" + python(id) +
                      "\",\"created\":\"2024-05-01T10:00:00+08:00\"}\n");
  EXPECT_EQ(fileMode(folder(id) / "environment.json"), 0600u);
  EXPECT_EQ(names(folder(id)), (std::set<std::string>{"environment.json", "venv"}));

  const std::string other(32, 'b');
  make(other, record(std::string(32, 'c')));
  EXPECT_EQ(m.setAlias(other, "x").error().message(), "Python 环境不存在或元数据损坏");
  EXPECT_EQ(m.setAlias(std::string(32, 'd'), "x").error().message(), "Python 环境不存在或元数据损坏");
  const std::string broken(32, 'e');
  make(broken, record(broken), false);
  EXPECT_EQ(m.setAlias(broken, "x").error().message(), "Python 环境文件不完整");
}

TEST_F(EnvironmentRecords, UnsupportedVersionsAreRefusedBeforeUVIsTouched) {
  pythonEnvironmentManager m(root());
  for (const std::string v : {"3.9", "3.14", " 3.12", "3.12 ", "3.12.1", "3", ""}) {
    SCOPED_TRACE(v);
    Progress progress;
    auto env = m.createEnvironmentWithProgressContext(
        Context::background(), v, [&](const std::string& t, int p, const std::string&) { progress.emplace_back(t, p); },
        true);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().message(), "当前只支持 Python 3.10、3.11、3.12 和 3.13");
    EXPECT_TRUE(progress.empty());
    auto managed = m.ensureManagedPython(Context::background(), v, nullptr);
    ASSERT_FALSE(managed);
    EXPECT_EQ(managed.error().message(),
              "应用要求 Python " + v + "，当前只支持 Python 3.10、3.11、3.12 和 3.13");
  }
  EXPECT_FALSE(fs::exists(dir / "py"));
}

TEST_F(EnvironmentRecords, ThePipShimRunsUVsPipAndLeavesAForeignPipAlone) {
  // Quotes, blanks and "$" in the storage path must survive the shell.
  const std::string odd = (dir / "it's a $HOME `x`").string();
  const std::string id(32, 'a');
  const std::string py = odd + "/environments/" + id + "/venv/bin/python3";
  fs::create_directories(fs::path(py).parent_path());
  { std::ofstream(py) << ""; }
  pythonEnvironmentManager m(odd);

  ASSERT_TRUE(m.ensurePipShim(py));
  const fs::path bin = fs::path(py).parent_path();
  for (const char* name : {"pip", "pip3"}) {
    SCOPED_TRACE(name);
    std::string text = qv::testing::readFile(bin / name);
    EXPECT_EQ(text.substr(0, text.find('\n', 10) + 1), std::string("#!/bin/sh\n") + qv::pipShimMarker + "\n");
    EXPECT_EQ(fileMode(bin / name), 0700u);
    auto r = runProgram((bin / name).string(), {"--version"}, EnvList{"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("uv "));
  }

  // Our shim is written again; a pip of the environment's own is not touched.
  { std::ofstream(bin / "pip3") << "#!/bin/sh\n" << qv::pipShimMarker << "\nexec false\n"; }
  ASSERT_TRUE(m.ensurePipShim(py));
  EXPECT_EQ(qv::testing::readFile(bin / "pip3"), qv::testing::readFile(bin / "pip"));
  const std::string foreign = "#!/usr/bin/env python3\nfrom pip._internal.cli.main import main\n";
  { std::ofstream(bin / "pip") << foreign; }
  ASSERT_TRUE(m.ensurePipShim(py));
  EXPECT_EQ(qv::testing::readFile(bin / "pip"), foreign);

  // A shim that cannot be written: its folder is missing.
  auto st = m.ensurePipShim(odd + "/nowhere/bin/python3");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("创建 pip 失败: "));
}

TEST_F(EnvironmentRecords, TheTerminalCommandActivatesTheEnvironment) {
  const std::string id(32, 'a');
  make(id, record(id));
  EnvList program = {"Path=/usr/local/bin:/usr/bin", "HOME=/root", "UV_CACHE_DIR=/inherited",
                     "uv_index_url=http://inherited/simple", "VIRTUAL_ENV=/other/venv",
                     "LANG=C.UTF-8"};
  const std::string bin = (folder(id) / "venv/bin").string();
  const std::string venv = (folder(id) / "venv").string();
  {
    pythonEnvironmentManager m(root(), withEnviron(program));
    m.setIndexes("", {}, "file:///mirror");
    auto cmd = m.terminalCommand(id);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->program, "x-terminal-emulator");
    EXPECT_EQ(cmd->args, (std::vector<std::string>{"-T", "Quorvix Python Environment"}));
    EXPECT_EQ(cmd->dir, venv);
    const EnvList& env = *cmd->env;
    EXPECT_EQ(env.front(), "PATH=" + bin + ":/usr/local/bin:/usr/bin");
    EXPECT_EQ(envValue(env, "Path"), std::nullopt);
    EXPECT_EQ(envValue(env, "VIRTUAL_ENV"), venv);
    EXPECT_EQ(envValue(env, "UV_CACHE_DIR"), m.cacheDir());
    EXPECT_EQ(envValue(env, "uv_index_url"), std::nullopt);
    EXPECT_EQ(envValue(env, "UV_PYTHON_INSTALL_DIR"), root() + "/runtimes");
    EXPECT_EQ(envValue(env, "UV_PYTHON_PREFERENCE"), "only-managed");
    EXPECT_EQ(envValue(env, "UV_NO_PROGRESS"), "1");
    EXPECT_EQ(envValue(env, "UV_PYTHON_INSTALL_MIRROR"), std::nullopt);
    EXPECT_EQ(envValue(env, "LANG"), "C.UTF-8");
    // The inherited VIRTUAL_ENV and uv variables are gone, not shadowed.
    EXPECT_EQ(qv::collapseEnv(env).size(), env.size());
    EXPECT_TRUE(fs::exists(bin + "/pip"));
  }
  {
    program.push_back("TERMINAL=/opt/term/run");
    program.erase(program.begin());
    pythonEnvironmentManager m(root(), withEnviron(program));
    auto cmd = m.terminalCommand(id);
    ASSERT_TRUE(cmd) << cmd.error().message();
    EXPECT_EQ(cmd->program, "/opt/term/run");
    EXPECT_TRUE(cmd->args.empty());
    EXPECT_EQ(envValue(*cmd->env, "PATH"), bin);
  }
  pythonEnvironmentManager m(root());
  EXPECT_EQ(m.terminalCommand(std::string(32, 'b')).error().message(), "Python 环境不存在或元数据损坏");
}

// ---------------------------------------------------------------- real environments

// One storage folder for the suite, so the managed interpreters are installed once per
// version: the App's (<base>/user_data/python) and the managers the tests make over it. The
// environments are made by managers without development tools (the App's installs both; its
// creations are tested with the tool wheels in app_test); the App lists, renames and opens
// them.
class RealEnvironments : public ::testing::Test {
 protected:
  static inline TempDir* suite = nullptr;
  static inline PackageIndex* index = nullptr;
  static inline std::unique_ptr<qv::App> app;
  static inline std::vector<std::string> versions;
  static inline std::map<std::string, std::string> created;  // version -> environment id

  static std::string root() { return (suite->path() / "base/user_data/python").string(); }

  static void SetUpTestSuite() {
    versions = availableVersions();
    if (versions.empty()) return;
    suite = new TempDir();
    index = new PackageIndex();
    if (!index->started()) return;
    suite->write("base/python_env/bin/python3", "");
    suite->write("base/python_env/config.json",
                 json{{"index_url", index->simpleURL()},
                      {"fallback_index_urls", json::array()},
                      {"python_install_mirror", "file://" + suite->str() + "/no-mirror"}}
                     .dump());
    ScopedEnv home("QUORVIX_HOME", (suite->path() / "base").string());
    app = qv::NewApp();
  }

  static void TearDownTestSuite() {
    app.reset();
    delete index;
    index = nullptr;
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (versions.empty()) GTEST_SKIP() << "no pyenv CPython 3.10 to 3.13 on this machine";
    ASSERT_TRUE(index->started()) << index->error();
  }

  // A manager over the suite's storage folder; development tools must not be asked for.
  static pythonEnvironmentOptions noTools() {
    pythonEnvironmentOptions o;
    o.developmentTools = [](const qv::Ctx&, const std::string&, const std::string& kind,
                            const qv::packageIndexSink&) -> qv::Result<std::string> {
      ADD_FAILURE() << "development tool " << kind << " asked for";
      return qv::fail("no tools here");
    };
    return o;
  }

  // A manager over the suite's storage folder that creates environments without tools.
  static std::unique_ptr<pythonEnvironmentManager> creator() {
    auto m = std::make_unique<pythonEnvironmentManager>(root());
    m->setIndexes(index->simpleURL(), {}, "file://" + suite->str() + "/no-mirror");
    return m;
  }

  // An environment of the version, made now unless an earlier test of this run made one
  // (ctest runs each test in a process of its own).
  static std::string environmentFor(const std::string& version) {
    if (auto it = created.find(version); it != created.end()) return it->second;
    auto result = creator()->create(version);
    EXPECT_TRUE(result) << result.error().message();
    if (!result) return {};
    return created[version] = result->ID;
  }

  static std::set<std::string> environmentFolders() {
    return names(fs::path(root()) / "environments");
  }

  // Imports the SDK in the environment's interpreter.
  static void expectWorkingVenv(const qv::pythonEnvironment& env, const std::string& version) {
    Ran r = runProgram(env.PythonPath,
                       {"-I", "-c",
                        "import sys, quorvix; print('%d.%d' % sys.version_info[:2], "
                        "quorvix.__version__, sys.prefix, sys.base_prefix)"},
                       qv::cleanPythonEnv({"PATH=/usr/bin:/bin"}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream in(r.out);
    std::string v, sdk, prefix, base;
    in >> v >> sdk >> prefix >> base;
    EXPECT_EQ(v, version);
    EXPECT_EQ(sdk, "1.3.36");
    EXPECT_EQ(prefix, (fs::path(root()) / "environments" / env.ID / "venv").string());
    // On a managed interpreter, not on the machine's build it came from.
    EXPECT_EQ(base.rfind(root() + "/runtimes/", 0), 0u) << base;
    // uv seeds no pip into a venv.
    EXPECT_NE(runProgram(env.PythonPath, {"-I", "-c", "import pip"}).status, 0);
  }
};

TEST_F(RealEnvironments, AnEnvironmentForEveryVersionOfThisMachineIsListedByTheApp) {
  for (const auto& version : qv::supportedPythonVersions) {
    SCOPED_TRACE(version);
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
      std::printf("[   SKIP   ] Python %s: no pyenv build on this machine\n", version.c_str());
      continue;
    }
    bool unpack = !fs::exists(fs::path(root()) / "tools/uv");
    Progress progress;
    auto made = creator()->createWithProgress(version, [&](const std::string& t, int p, const std::string& d) {
      EXPECT_EQ(d, "") << t;
      progress.emplace_back(t, p);
    });
    ASSERT_TRUE(made) << made.error().message();
    const std::string id = made->ID;
    const std::string python = root() + "/environments/" + id + "/venv/bin/python3";
    const json expectedRecord = {{"id", id},
                                 {"alias", "Python " + version},
                                 {"pythonVersion", version},
                                 {"pythonPath", python},
                                 {"created", made->Created}};
    EXPECT_EQ(id.size(), 32u);
    EXPECT_THAT(made->Created,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                        "(Z|[+-][0-9]{2}:[0-9]{2})"));

    Progress expected = {{"准备 Python 环境管理器", 5}};
    if (unpack) expected.emplace_back("下载 Python 环境管理器", 8);
    expected.insert(expected.end(), {{"下载并安装 Python " + version, 20},
                                     {"创建独立虚拟环境", 55},
                                     {"安装 quorvix SDK", 72},
                                     {"Python 环境已就绪", 95}});
    // The stages in order; the SDK's index and the installer's lines come between at 72.
    Progress stages;
    for (const auto& report : progress) {
      if (std::find(expected.begin(), expected.end(), report) != expected.end()) {
        stages.push_back(report);
      } else {
        EXPECT_EQ(report.second, 72) << report.first;
      }
    }
    EXPECT_EQ(stages, expected);
    auto sdk = std::find(progress.begin(), progress.end(), std::pair<std::string, int>{"安装 quorvix SDK", 72});
    ASSERT_NE(sdk, progress.end());
    ASSERT_NE(std::next(sdk), progress.end());
    EXPECT_EQ(*std::next(sdk), std::make_pair("正在使用下载源（1/1）：" + index->simpleURL(), 72));

    auto env = app->pythonEnvironments().environmentForID(id);
    ASSERT_TRUE(env) << env.error().message();
    expectWorkingVenv(*env, version);
    created[version] = id;

    auto listed = app->call("GetPythonEnvironments", json::array());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                            [&](const json& e) { return e == expectedRecord; }))
        << listed->dump();
  }
  EXPECT_FALSE(created.empty());
  EXPECT_EQ(fileMode(fs::path(root()) / "environments"), 0700u);
}

TEST_F(RealEnvironments, RenameAndListSurviveARestartOfTheManager) {
  const std::string id = environmentFor(versions.front());
  ASSERT_FALSE(id.empty());
  auto renamed = app->call("SetPythonEnvironmentAlias", json::array({id, "  项目环境 A  "}));
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ((*renamed)["alias"], "项目环境 A");
  auto refused = app->call("SetPythonEnvironmentAlias", json::array({id, "   "}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "环境别名不能为空且不能超过 40 个字符");

  pythonEnvironmentManager restarted(root());
  auto list = restarted.list();
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, qv::pythonEnvironment> byID;
  for (const auto& e : *list) byID[e.ID] = e;
  for (const auto& [version, envID] : created) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(byID.count(envID));
    EXPECT_EQ(byID[envID].PythonVersion, version);
    EXPECT_EQ(byID[envID].Alias, envID == id ? "项目环境 A" : "Python " + version);
  }
  EXPECT_EQ(restarted.environmentForID(id)->Alias, "项目环境 A");
}

TEST_F(RealEnvironments, AVersionThatCannotBeHadFailsAndLeavesNothing) {
  const std::string version = versions.front();
  TempDir fresh;
  EnvList env = qv::currentEnviron();
  env.push_back("QUORVIX_UVSUB_HIDE_VERSIONS=" + version);
  pythonEnvironmentOptions o = noTools();
  o.environ = [env] { return env; };
  pythonEnvironmentManager m((fresh.path() / "py").string(), o);
  m.setIndexes(index->simpleURL(), {}, "file://" + fresh.str() + "/no-mirror");
  Progress progress;
  auto created = m.createEnvironmentWithProgressContext(
      Context::background(), version,
      [&](const std::string& t, int p, const std::string&) { progress.emplace_back(t, p); }, true);
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().message(),
              ::testing::StartsWith("安装 Python " + version +
                                    " 失败: error: No download found for request: cpython-" + version));
  EXPECT_EQ(progress.back(), (std::pair<std::string, int>{"下载并安装 Python " + version, 20}));
  EXPECT_TRUE(names(fresh.path() / "py/environments").empty());
  for (const auto& n : names(fresh.path() / "py/runtimes"))
    EXPECT_THAT(n, Not(HasSubstr("cpython-" + version)));
  auto list = m.list();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(RealEnvironments, CancellingAThrottledSDKInstallEndsPromptlyAndLeavesNothing) {
  PackageIndex slow(PackageIndex::Options{true, {}, false, "", 20});
  ASSERT_TRUE(slow.started()) << slow.error();
  pythonEnvironmentManager m(root(), noTools());
  m.setIndexes(slow.simpleURL(), {}, "");
  const std::set<std::string> before = environmentFolders();

  auto ctx = Context::withCancel(Context::background());
  std::atomic<bool> installing{false};
  qv::Result<qv::pythonEnvironment> result = qv::fail("not run");
  Clock::time_point cancelled;
  std::thread creator([&] {
    result = m.createRuntimeWithProgressContext(ctx, versions.front(),
                                                [&](const std::string& t, int, const std::string&) {
                                                  if (t == "安装 quorvix SDK") installing = true;
                                                });
  });
  // Cancel while the wheel trickles in.
  bool downloading = eventually(
      [&] { return installing && slow.requests("/files/quorvix-1.3.36-py3-none-any.whl") > 0; },
      std::chrono::seconds(120));
  cancelled = Clock::now();
  ctx->cancel();
  creator.join();
  auto took = Clock::now() - cancelled;
  ASSERT_TRUE(downloading) << "the SDK download never started";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "安装 quorvix SDK 失败: 依赖安装已取消或超时: context canceled");
  EXPECT_TRUE(result.error().is(qv::ErrorKind::cancelled));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(environmentFolders(), before);
  EXPECT_TRUE(eventually([&] { return processesWithArgument(root()).empty(); }, std::chrono::seconds(10)))
      << ::testing::PrintToString(processesWithArgument(root()));
}

TEST_F(RealEnvironments, FallbackToASecondIndexWithBasicAuthKeepsThePasswordPrivate) {
  const std::string user = "builder", password = "Zq7-s3cret-pa55word";
  PackageIndex missing(PackageIndex::Options{false, {}, true, "", 0});
  PackageIndex guarded(PackageIndex::Options{true, {}, false, user + ":" + password, 0});
  ASSERT_TRUE(missing.started()) << missing.error();
  ASSERT_TRUE(guarded.started()) << guarded.error();
  pythonEnvironmentManager m(root(), noTools());
  m.setIndexes(missing.simpleURL(), {guarded.simpleURL(user, password)}, "");

  // Every command line of the machine, read while the install runs.
  std::atomic<bool> stop{false};
  std::atomic<int> ours{0};
  std::mutex leakMu;
  std::vector<std::string> leaks;
  std::thread watcher([&] {
    while (!stop) {
      for (const auto& [pid, cmd] : commandLines()) {
        if (cmd.find(root()) != std::string::npos) ++ours;
        if (cmd.find(password) != std::string::npos) {
          std::lock_guard lock(leakMu);
          leaks.push_back(cmd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Progress progress;
  qv::Result<qv::pythonEnvironment> env = qv::fail("not run");
  {
    LogCapture log;
    env = m.createRuntimeWithProgressContext(
        Context::background(), versions.front(),
        [&](const std::string& t, int p, const std::string& d) { progress.emplace_back(d.empty() ? t : d, p); });
    stop = true;
    watcher.join();
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("python: uv --no-config pip install"));
    EXPECT_THAT(text, Not(HasSubstr(password)));
  }
  ASSERT_TRUE(env) << env.error().message();
  expectWorkingVenv(*env, versions.front());

  const std::string first = missing.simpleURL(), second = guarded.simpleURL();
  std::vector<std::string> at72;
  for (const auto& [text, percent] : progress) {
    EXPECT_THAT(text, Not(HasSubstr(password)));
    EXPECT_THAT(text, Not(HasSubstr(user + ":")));
    if (percent == 72) at72.push_back(text);
  }
  // The stage, the first index, the installer's lines, and the switch to the second index.
  ASSERT_GE(at72.size(), 3u) << ::testing::PrintToString(at72);
  EXPECT_EQ(at72[0], "安装 quorvix SDK");
  EXPECT_EQ(at72[1], "正在使用下载源（1/2）：" + first);
  auto switched = std::find_if(at72.begin(), at72.end(), [&](const std::string& t) {
    return t.rfind("当前下载源安装失败：" + first + "\n", 0) == 0;
  });
  ASSERT_NE(switched, at72.end()) << ::testing::PrintToString(at72);
  EXPECT_THAT(*switched, ::testing::EndsWith("\n正在切换备用下载源：" + second));

  EXPECT_GT(missing.requests("/simple/quorvix/"), 0);
  EXPECT_GT(guarded.requests("/simple/quorvix/", true), 0);
  EXPECT_GT(guarded.requests("/files/quorvix-1.3.36-py3-none-any.whl", true), 0);
  EXPECT_GT(ours.load(), 0) << "the watcher never saw an install process";
  EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
}

TEST_F(RealEnvironments, DevelopmentToolsAreInstalledAtCreationAndTheirFailureLeavesNothing) {
  struct Call {
    std::string interpreter, kind;
  };
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing debugger" : "both tools");
    std::vector<Call> calls;
    std::mutex callsMu;  // the two tools install side by side
    pythonEnvironmentOptions o;
    o.developmentTools = [&](const qv::Ctx& ctx, const std::string& interpreter,
                             const std::string& kind,
                             const qv::packageIndexSink& sink) -> qv::Result<std::string> {
      EXPECT_TRUE(ctx->deadline().has_value());
      {
        std::lock_guard lock(callsMu);
        calls.push_back({interpreter, kind});
      }
      sink("tool " + kind);
      if (failing && kind == "debugpy") return qv::fail("安装 Python 开发工具失败: boom");
      return "/tools/" + kind;
    };
    pythonEnvironmentManager m(root(), o);
    m.setIndexes(index->simpleURL(), {}, "");
    const std::set<std::string> before = environmentFolders();
    Progress progress;
    // A tool's own report is a message of its own at its stage's percentage.
    auto env = m.createWithProgress(versions.front(), [&](const std::string& t, int p, const std::string& d) {
      EXPECT_EQ(d, "") << t;
      progress.emplace_back(t, p);
    });
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(std::set<std::string>({calls[0].kind, calls[1].kind}), std::set<std::string>({"lsp", "debugpy"}));
    EXPECT_EQ(calls[0].interpreter, calls[1].interpreter);
    Progress tail(progress.end() - (failing ? 4 : 5), progress.end());
    Progress expected = {{"安装独立语法服务", 80}, {"tool lsp", 80}, {"安装独立调试工具", 88}, {"tool debugpy", 88}};
    if (!failing) expected.emplace_back("Python 环境已就绪", 95);
    EXPECT_EQ(tail, expected);
    if (failing) {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().message(), "安装 Python 开发工具失败: boom");
      EXPECT_EQ(environmentFolders(), before);
      EXPECT_FALSE(fs::exists(fs::path(calls[0].interpreter).parent_path()));
    } else {
      ASSERT_TRUE(env) << env.error().message();
      EXPECT_EQ(calls[0].interpreter, env->PythonPath);
    }
  }
}

TEST_F(RealEnvironments, TheTerminalOpensInTheActivatedEnvironmentWithThePipShim) {
  const std::string id = environmentFor(versions.front());
  ASSERT_FALSE(id.empty());
  auto env = app->pythonEnvironments().environmentForID(id);
  ASSERT_TRUE(env);
  const fs::path record = suite->path() / "terminal.txt";
  auto terminal = writeScript(suite->path() / "bin/record-terminal",
                              "#!/bin/sh\nout='" + record.string() + "'\n"
                              "{ echo \"CWD=$(pwd)\"; env; echo \"PIPV=$(pip --version 2>&1)\";"
                              " echo \"PIPAT=$(command -v pip)\"; echo \"ARGS=$#\"; } > \"$out.tmp\"\n"
                              "mv \"$out.tmp\" \"$out\"\n");
  ScopedEnv term("TERMINAL", terminal.string());
  ScopedEnv inherited1("UV_INDEX_URL", "http://inherited.invalid/simple");
  ScopedEnv inherited2("uv_cache_dir", "/inherited-cache");
  ScopedEnv inherited3("UV_PYTHON_INSTALL_MIRROR", "file:///inherited-mirror");

  auto opened = app->call("OpenPythonEnvironmentTerminal", json::array({id}));
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }, std::chrono::seconds(60)));

  EnvList lines;
  std::istringstream in(qv::testing::readFile(record));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string venv = root() + "/environments/" + id + "/venv";
  auto path = envValue(lines, "PATH");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->rfind(venv + "/bin:", 0), 0u) << *path;
  EXPECT_EQ(envValue(lines, "VIRTUAL_ENV"), venv);
  EXPECT_EQ(envValue(lines, "CWD"), venv);
  EXPECT_EQ(envValue(lines, "UV_CACHE_DIR"), app->pythonEnvironments().cacheDir());
  EXPECT_EQ(envValue(lines, "UV_INDEX_URL"), std::nullopt);
  EXPECT_EQ(envValue(lines, "uv_cache_dir"), std::nullopt);
  EXPECT_EQ(envValue(lines, "UV_PYTHON_INSTALL_MIRROR"), std::nullopt);
  EXPECT_THAT(qv::testing::readFile(record), Not(HasSubstr("inherited")));
  EXPECT_EQ(envValue(lines, "PIPAT"), venv + "/bin/pip");
  EXPECT_THAT(*envValue(lines, "PIPV"), HasSubstr("uv "));

  auto missing = app->call("OpenPythonEnvironmentTerminal", json::array({"nope"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Python 环境编号无效");
  // A terminal that is not there is named, with what to do, not as the launcher's own words.
  {
    const std::string named = (suite->path() / "no-such-terminal").string();
    ScopedEnv broken("TERMINAL", named);
    auto failed = app->call("OpenPythonEnvironmentTerminal", json::array({id}));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), ::testing::StartsWith("打开 Python 环境命令行失败: 未找到终端程序"));
    EXPECT_THAT(failed.error().message(), HasSubstr("环境变量 TERMINAL 指定的 " + named));
    EXPECT_THAT(failed.error().message(), Not(HasSubstr("executable file not found")));
  }
  {
    ScopedEnv unset("TERMINAL", std::nullopt);
    ScopedEnv bare("PATH", (suite->path() / "empty-path").string());
    auto failed = app->call("OpenPythonEnvironmentTerminal", json::array({id}));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(),
                HasSubstr("未找到终端程序（查找的是 x-terminal-emulator）"));
  }
}
