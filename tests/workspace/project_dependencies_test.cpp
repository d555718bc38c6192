// The dependency sync: plans and removal rules on their own, the sync's steps over recording
// hooks, and real syncs (uv substitute, real pip, real venvs) against the package index
// stand-in serving fixture wheels. Also the uv command runner and the two debug checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "common/project_build.h"
#include "support/developer_world.h"
#include "support/package_index.h"
#include "support/program.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/tool_wheels.h"
#include "support/wait.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"
#include "workspace/routes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::developerService;
using qv::testing::TempDir;

using Strings = std::vector<std::string>;

bool hasLine(const Strings& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

bool anyLineHas(const Strings& log, const std::string& text) {
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string dump(const Strings& log) {
  std::string out;
  for (const auto& l : log) out += "  | " + l + "\n";
  return out;
}

std::string buildFile(const Strings& install, const Strings& options = {}) {
  qv::json::Value pip;
  pip["options"] = options;
  pip["install"] = install;
  qv::json::Value j;
  j["name"] = "demo";
  j["pip"] = pip;
  return qv::json::write(j, qv::json::Layout::indented(4, true));
}

// ---------------------------------------------------------------- the lists and the rules

TEST(DependencyLists, InstallAndRemoveListsFollowTheOldSnapshot) {
  struct Case {
    const char* name;
    qv::projectDependencySnapshot old;
    Strings options, requirements, install, remove;
  };
  const std::vector<Case> cases = {
      {"first sync", {}, {}, {"a", "b"}, {"a", "b"}, {}},
      {"changed version", {"h", {}, {"a==1.0", "b"}}, {}, {"a==2.0", "b"}, {"a==2.0"}, {}},
      {"changed marker", {"h", {}, {"a; python_version<'4'"}}, {}, {"a"}, {"a"}, {}},
      {"same text, other spelling of the key", {"h", {}, {"Zope.Interface"}}, {}, {"zope-interface"},
       {"zope-interface"}, {}},
      {"added option", {"h", {}, {"a", "b"}}, {"--upgrade"}, {"a", "b"}, {"a", "b"}, {}},
      {"dropped and renamed", {"h", {}, {"a", "B_x", "c>=1"}}, {}, {"a"}, {}, {"b-x", "c"}},
      {"formatting only", {"h", {"--upgrade"}, {"a"}}, {"--upgrade"}, {"a"}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::dependencyInstallList(c.old, c.options, c.requirements), c.install) << c.name;
    EXPECT_EQ(qv::dependencyRemoveList(c.old, c.options, c.requirements), c.remove) << c.name;
  }
}

TEST(DependencyRemovals, KeepsWhatStayingPackagesAndProtectedOnesNeed) {
  using Table = qv::dependencyConsumerTable;
  struct Case {
    const char* name;
    Strings keys;
    Table users;
    Strings removable;
    std::map<std::string, Strings> kept;
  };
  const std::vector<Case> cases = {
      {"used by a staying package", {"b"}, {{"b", {"D"}}}, {}, {{"b", {"D"}}}},
      {"user leaves too", {"b", "c"}, {{"b", {}}, {"c", {"b"}}}, {"b", "c"}, {}},
      {"kept chain", {"b", "c"}, {{"b", {"D"}}, {"c", {"B"}}}, {}, {{"b", {"D"}}, {"c", {"B"}}}},
      {"shared by a staying user", {"b", "c"}, {{"b", {}}, {"c", {"b", "D"}}}, {"b"}, {{"c", {"D"}}}},
      {"protected", {"pip", "Setuptools", "uv", "quorvix"}, {}, {},
       {{"pip", {"Python 包管理工具"}},
        {"setuptools", {"Python 基础工具链"}},
        {"uv", {"Python 环境管理工具"}},
        {"quorvix", {"Quorvix SDK"}}}},
      {"blank keys ignored", {"", "a"}, {}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    auto plan = qv::classifyDependencyRemovals(c.keys, c.users);
    EXPECT_EQ(plan.removable, c.removable) << c.name;
    EXPECT_EQ(plan.stillNeeded, c.kept) << c.name;
  }
}

// ---------------------------------------------------------------- plans and snapshots

class DependencyPlan : public ::testing::Test {
 protected:
  std::string folder() const { return dir.str(); }
  void snapshot(const std::string& content) const { dir.write(".quorvix/dependencies.json", content); }
  TempDir dir;
};

TEST_F(DependencyPlan, WithoutBuildFileNothingChangesAndTheListsAreNull) {
  auto planned = qv::dependencyPlan(folder());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(qv::json::write(planned->plan.toJSON()),
            R"({"changed":false,"options":null,"requirements":null,"install":null,"remove":null})");
  EXPECT_TRUE(planned->snapshot.BuildHash.empty());
}

TEST_F(DependencyPlan, FirstPlanInstallsEverythingAndDigestsTheFileBytes) {
  const std::string bytes = buildFile({" a ", "b>=1"}, {"--upgrade"});
  dir.write("build.qv", bytes);
  auto planned = qv::dependencyPlan(folder());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_TRUE(planned->plan.Changed);
  EXPECT_EQ(*planned->plan.Install, (Strings{"a", "b>=1"}));
  EXPECT_EQ(*planned->plan.Remove, Strings{});
  EXPECT_EQ(planned->snapshot.BuildHash, qv::crypto::sha256Hex(bytes));
  EXPECT_EQ(qv::json::write(planned->snapshot.toJSON()),
            R"({"buildHash":")" + qv::crypto::sha256Hex(bytes) +
                R"(","options":["--upgrade"],"requirements":["a","b\u003e=1"]})");
  EXPECT_FALSE(fs::exists(dir / ".quorvix")) << "a plan writes nothing";
}

TEST_F(DependencyPlan, HostileOrBrokenSnapshotsAreCorrupt) {
  dir.write("build.qv", buildFile({"a"}));
  const Strings snapshots = {
      R"({"buildHash":"x","options":[],"requirements":["-r/etc/passwd"]})",
      R"({"buildHash":"x","options":[],"requirements":["--python=/x"]})",
      R"({"buildHash":"x","options":[],"requirements":["a\nb"]})",
      R"({"buildHash":"x","options":[],"requirements":"a"})",
      R"({"buildHash":7})",
      R"([1,2])",
      "{not json",
  };
  for (const auto& content : snapshots) {
    snapshot(content);
    auto planned = qv::dependencyPlan(folder());
    ASSERT_FALSE(planned) << content;
    EXPECT_EQ(planned.error().message().rfind(qv::dependencySnapshotCorrupt, 0), 0u)
        << content << ": " << planned.error().message();
  }
  snapshot(R"({"buildHash":"x","options":[],"requirements":["a==1"," b "]})");
  auto planned = qv::dependencyPlan(folder());
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(*planned->plan.Install, Strings{"a"});
  EXPECT_EQ(*planned->plan.Remove, Strings{"b"});
}

TEST_F(DependencyPlan, ABadBuildFileIsReportedAsItIs) {
  dir.write("build.qv", buildFile({"-r/etc/passwd"}));
  auto planned = qv::dependencyPlan(folder());
  ASSERT_FALSE(planned);
  EXPECT_NE(planned.error().message().find("build.qv 中的 pip 依赖格式无效"), std::string::npos)
      << planned.error().message();
}

// The build file comes from uploads and the AI link: the sync reads no more of it than the
// other readers of the file do.
TEST_F(DependencyPlan, ABuildFileIsReadOnlyUpToTheBuildFileLimit) {
  const std::string bytes = buildFile({"a"});
  struct {
    size_t size;
    bool taken;
  } cases[] = {{qv::buildFileLimit, true}, {qv::buildFileLimit + 1, false}};
  for (const auto& c : cases) {
    dir.write("build.qv", bytes + std::string(c.size - bytes.size(), ' '));
    auto planned = qv::dependencyPlan(folder());
    EXPECT_EQ(static_cast<bool>(planned), c.taken) << c.size;
    if (planned) EXPECT_EQ(*planned->plan.Install, Strings{"a"});
    else EXPECT_NE(planned.error().message().find("larger than 4194304 bytes"), std::string::npos)
        << planned.error().message();
  }
}

// ---------------------------------------------------------------- the sync over recording hooks

class SyncSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    service = qv::newDeveloperService((dir / "projects").string(), "");
    folder = (dir / "projects/demo").string();
    fs::create_directories(folder);
    service->onLog = [this](const std::string&, std::span<const std::string> lines) {
      std::lock_guard lock(mu);
      log.insert(log.end(), lines.begin(), lines.end());
    };
    service->dependencyInstaller = [this](const std::string& project, const std::string& python,
                                          const nlohmann::json& options, const Strings& requirements) -> qv::Status {
      std::lock_guard lock(mu);
      installs.push_back(requirements);
      EXPECT_EQ(project, "demo");
      EXPECT_EQ(python, interpreter);
      lastOptions = options;
      if (!installFailure.empty()) return qv::fail(installFailure);
      return qv::ok();
    };
    service->dependencyUninstaller = [this](const std::string&, const std::string&, const Strings& keys) {
      std::lock_guard lock(mu);
      uninstalls.push_back(keys);
      return qv::Status();
    };
    service->dependencyRemovalResolver = [this](const std::string&, const Strings& keys) {
      std::lock_guard lock(mu);
      resolved.push_back(keys);
      return qv::Result<developerService::removalPlan>(qv::classifyDependencyRemovals(keys, users));
    };
  }

  qv::Status sync() { return service->ensureProjectDependencies("demo", folder, interpreter); }
  void build(const Strings& install, const Strings& options = {}) {
    dir.write("projects/demo/build.qv", buildFile(install, options));
  }
  std::string snapshotText() const { return qv::testing::readFile(fs::path(folder) / ".quorvix/dependencies.json"); }
  Strings takeLog() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }

  TempDir dir;
  std::shared_ptr<developerService> service;
  std::string folder;
  std::string interpreter = "/nonexistent/bin/python3";
  std::mutex mu;
  Strings log;
  std::vector<Strings> installs, uninstalls, resolved;
  nlohmann::json lastOptions;
  std::string installFailure;
  qv::dependencyConsumerTable users;
};

TEST_F(SyncSteps, FirstSyncInstallsAndWritesACompactSnapshotThenNothingHappens) {
  build({"a", "b"}, {"--upgrade"});
  ASSERT_TRUE(sync());
  ASSERT_EQ(installs, (std::vector<Strings>{{"a", "b"}}));
  EXPECT_EQ(lastOptions, nlohmann::json::array({"--upgrade"}));
  EXPECT_EQ(takeLog(), (Strings{"检测到 build.qv 新增或变更依赖，准备安装: a, b", "工程依赖安装完成"}));
  const std::string bytes = qv::testing::readFile(fs::path(folder) / "build.qv");
  EXPECT_EQ(snapshotText(), R"({"buildHash":")" + qv::crypto::sha256Hex(bytes) +
                                R"(","options":["--upgrade"],"requirements":["a","b"]})" + "\n");
  EXPECT_EQ(service->status().project, "demo");

  ASSERT_TRUE(sync());
  EXPECT_EQ(installs.size(), 1u);
  EXPECT_TRUE(resolved.empty());
  EXPECT_TRUE(takeLog().empty());

  // A new version of a lists a alone, but the installer gets every requirement.
  build({"a==2.0", "b"}, {"--upgrade"});
  ASSERT_TRUE(sync());
  EXPECT_EQ(installs.back(), (Strings{"a==2.0", "b"}));
  EXPECT_EQ(takeLog().front(), "检测到 build.qv 新增或变更依赖，准备安装: a==2.0");
  EXPECT_TRUE(uninstalls.empty());
}

TEST_F(SyncSteps, RemovalsKeepWhatOthersUseAndRemoveTheRest) {
  build({"a", "b", "c", "pip"});
  ASSERT_TRUE(sync());
  takeLog();
  users = {{"b", {"D"}}, {"c", {}}};
  build({"a"});
  ASSERT_TRUE(sync());
  EXPECT_EQ(resolved, (std::vector<Strings>{{"b", "c", "pip"}}));
  EXPECT_EQ(uninstalls, (std::vector<Strings>{{"c"}}));
  EXPECT_EQ(takeLog(), (Strings{"[pip] 保留 b：仍被 D 使用", "[pip] 保留 pip：仍被 Python 包管理工具 使用",
                                "检测到 build.qv 删除依赖，准备卸载: c", "工程依赖卸载完成"}));
  EXPECT_NE(snapshotText().find(R"("requirements":["a"])"), std::string::npos) << snapshotText();
  EXPECT_EQ(installs.size(), 1u) << "nothing new to install";
}

TEST_F(SyncSteps, AFailedInstallKeepsTheOldSnapshotSoTheNextSyncTriesAgain) {
  build({"a"});
  ASSERT_TRUE(sync());
  const std::string before = snapshotText();
  build({"a", "b"});
  installFailure = "boom";
  auto st = sync();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "安装工程依赖失败: boom");
  EXPECT_TRUE(hasLine(takeLog(), "工程依赖安装失败: boom"));
  EXPECT_EQ(snapshotText(), before);
  installFailure.clear();
  ASSERT_TRUE(sync());
  EXPECT_EQ(installs.back(), (Strings{"a", "b"}));
}

TEST_F(SyncSteps, ACorruptSnapshotStartsNothing) {
  build({"a"});
  dir.write("projects/demo/.quorvix/dependencies.json",
            R"({"buildHash":"x","options":[],"requirements":["--python=/x"]})");
  auto st = sync();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind(qv::dependencySnapshotCorrupt, 0), 0u) << st.error().message();
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(resolved.empty());
  EXPECT_TRUE(uninstalls.empty());
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(SyncSteps, TheSyncLeavesARunningProjectsLogAndOwnerAlone) {
  qv::SpawnOptions o;
  o.program = "sleep";
  o.args = {"60"};
  auto p = qv::Process::start(o);
  ASSERT_TRUE(p) << p.error().message();
  auto running = std::make_shared<qv::Process>(std::move(*p));
  {
    std::lock_guard lock(service->mu);
    service->cmd = running;
    service->runProject = "other";
    service->project = "other";
  }
  build({"a"});
  ASSERT_TRUE(sync());
  EXPECT_EQ(service->status().project, "other");
  // Its lines are not the running project's.
  EXPECT_TRUE(service->status().log.empty()) << dump(service->status().log);
  EXPECT_TRUE(takeLog().empty());
  {
    std::lock_guard lock(service->mu);
    service->cmd.reset();
  }
  running->terminateTree();
  (void)running->wait(qv::Context::background());
  build({"b"});
  ASSERT_TRUE(sync());
  EXPECT_EQ(service->status().project, "demo");
  const Strings lines{"检测到 build.qv 删除依赖，准备卸载: a", "工程依赖卸载完成",
                      "检测到 build.qv 新增或变更依赖，准备安装: b", "工程依赖安装完成"};
  EXPECT_EQ(takeLog(), lines);
  EXPECT_EQ(service->status().log, lines);
}

TEST_F(SyncSteps, TheProjectPlanNeedsARealProjectFolder) {
  auto missing = qv::projectDependencies(*service, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "工程不存在");
  fs::create_symlink(folder, dir / "projects/linked");
  auto linked = qv::projectDependencies(*service, "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "工程不存在");
  build({"a"});
  auto plan = qv::projectDependencies(*service, "demo");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Changed);
  EXPECT_EQ(*plan->Install, Strings{"a"});
}

TEST(DependencyEnvironment, DropsInheritedUVSettingsAndTheMirrorAndAddsTheTimeout) {
  TempDir dir;
  qv::developerServiceOptions o;
  o.environ = [] {
    return qv::EnvList{"PATH=/usr/bin:/bin", "UV_INDEX_URL=http://127.0.0.1:9/simple", "uv_cache_dir=/elsewhere",
                       "HOME=/root"};
  };
  auto service = qv::newDeveloperService((dir / "projects").string(), "", o);
  service->envs->setIndexes("", {}, "https://mirror.invalid/cpython");
  auto has = [](const qv::EnvList& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (const std::string timeout : {"", "120"}) {
    qv::EnvList env = qv::dependencyUVEnvironment(*service, timeout);
    for (const auto& entry : env) {
      EXPECT_NE(entry.rfind("UV_INDEX_URL=", 0), 0u) << entry;
      EXPECT_NE(entry.rfind("uv_cache_dir=", 0), 0u) << entry;
      EXPECT_NE(entry.rfind("UV_PYTHON_INSTALL_MIRROR=", 0), 0u) << entry;
    }
    EXPECT_TRUE(has(env, "UV_CACHE_DIR=" + service->envs->cacheDir()));
    EXPECT_TRUE(has(env, "UV_PYTHON_INSTALL_DIR=" + service->envs->pythonDir()));
    EXPECT_TRUE(has(env, "UV_PYTHON_PREFERENCE=only-managed"));
    EXPECT_TRUE(has(env, "UV_NO_PROGRESS=1"));
    EXPECT_TRUE(has(env, "NO_COLOR=1"));
    EXPECT_TRUE(has(env, "HOME=/root"));
    EXPECT_EQ(has(env, "UV_HTTP_TIMEOUT=120"), timeout == "120");
  }
  // Creating environments still gets the mirror.
  EXPECT_TRUE(has(service->envs->uvEnvironment(), "UV_PYTHON_INSTALL_MIRROR=https://mirror.invalid/cpython"));
}

// ---------------------------------------------------------------- uv commands

class DependencyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    service = qv::newDeveloperService((dir / "projects").string(), "");
    service->onLog = [this](const std::string&, std::span<const std::string> lines) {
      std::lock_guard lock(mu);
      log.insert(log.end(), lines.begin(), lines.end());
    };
  }
  qv::dependencyCommand shell(const std::string& script) const {
    qv::dependencyCommand c;
    c.spawn.program = "/bin/sh";
    c.spawn.args = {"-c", script};
    c.drain = 300ms;
    return c;
  }
  Strings lines() {
    std::lock_guard lock(mu);
    return log;
  }
  TempDir dir;
  std::shared_ptr<developerService> service;
  std::mutex mu;
  Strings log;
};

TEST_F(DependencyCommand, LogsEveryLineAndFailsWithTheTail) {
  auto ok = qv::runDependencyCommand(*service, shell("echo one; printf 'two\\r\\n'; echo; printf 'last'"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(lines(), (Strings{"[pip] one", "[pip] two", "[pip] ", "[pip] last"}));

  auto bad = qv::runDependencyCommand(*service, shell("echo first; echo 'no such thing' >&2; exit 3"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 3: first\nno such thing");
  auto quiet = qv::runDependencyCommand(*service, shell("exit 4"));
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "exit status 4");
}

TEST_F(DependencyCommand, TheErrorTailIsBoundedAndLongLinesArrivesInPieces) {
  // 200,000 numbered lines, then one line of 2.5 MiB: the tail ends with the last bytes.
  auto r = qv::runDependencyCommand(
      *service, shell("i=0; seq 1 200000; head -c 2621440 /dev/zero | tr '\\0' x; echo; exit 1"));
  ASSERT_FALSE(r);
  const std::string& text = r.error().message();
  EXPECT_LE(text.size(), qv::dependencyTailLimit + 32);
  EXPECT_EQ(text.rfind("exit status 1: ", 0), 0u);
  EXPECT_EQ(text.back(), 'x');
  Strings got = lines();
  ASSERT_GE(got.size(), 200003u);
  EXPECT_EQ(got[199999], "[pip] 200000");
  size_t pieces = 0, xs = 0;
  for (const auto& l : got)
    if (l.rfind("[pip] x", 0) == 0) {
      ++pieces;
      EXPECT_LE(l.size() - 6, qv::dependencyLineLimit);
      xs += l.size() - 6;
    }
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(xs, 2621440u);
}

TEST_F(DependencyCommand, AChildLeftHoldingTheOutputDoesNotKeepTheCommandRunning) {
  const std::string marker = "3141.59" + std::to_string(::getpid() % 1000);
  auto started = std::chrono::steady_clock::now();
  auto r = qv::runDependencyCommand(*service, shell("echo started; sleep " + marker + " & exit 0"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(hasLine(lines(), "[pip] started"));
  EXPECT_TRUE(qv::testing::eventually([&] { return qv::testing::processesWithArgument(marker).empty(); }, 10s))
      << "the left-over child still runs";
}

TEST_F(DependencyCommand, CancellingKillsTheWholeTree) {
  const std::string marker = "2718.28" + std::to_string(::getpid() % 1000);
  auto c = shell("sleep " + marker + " & echo waiting; wait");
  c.ctx = qv::Context::withCancel(qv::Context::background());
  std::thread canceller([&] {
    qv::testing::eventually([&] { return hasLine(lines(), "[pip] waiting"); }, 60s);
    c.ctx->cancel();
  });
  auto r = qv::runDependencyCommand(*service, c);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qv::ErrorKind::cancelled)) << r.error().message();
  EXPECT_TRUE(qv::testing::processesWithArgument(marker).empty());
}

TEST_F(DependencyCommand, CredentialsInTheOutputAreScrubbed) {
  auto c = shell("echo 'GET http://alice:s3cretPassw0rdX@127.0.0.1/simple'; echo 's3cretPassw0rdX'; exit 1");
  c.scrubber = qv::credentialScrubber({"http://alice:s3cretPassw0rdX@127.0.0.1/simple"});
  auto r = qv::runDependencyCommand(*service, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cretPassw0rdX"), std::string::npos) << r.error().message();
  EXPECT_FALSE(anyLineHas(lines(), "s3cretPassw0rdX")) << dump(lines());
}

// ---------------------------------------------------------------- debug checks

TEST(DebugChecks, ThePortCheckNamesATakenPortAndPassesAFreeOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  auto taken = qv::canListenDebugPort(port);
  ::close(fd);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "调试端口 " + std::to_string(port) + " 已被占用，请关闭占用该端口的程序后重试");
  EXPECT_TRUE(qv::canListenDebugPort(port));
}

// ---------------------------------------------------------------- real syncs

// Fixture wheels: dep_a 1.0 and 2.0, dep_b (needs dep_c), dep_c, dep_d (needs dep_b), a
// stand-in debugpy with a user of its own, and a large one for throttled downloads.
class RealSync : public ::testing::Test {
 protected:
  static inline TempDir* wheels = nullptr;
  static inline qv::testing::PackageIndex* index = nullptr;
  static inline qv::testing::DeveloperWorld* world = nullptr;
  // The language server and debugger as well: a sync that removes packages first moves the
  // language server out of the project environment.
  static inline qv::testing::ToolWheelIndex* tools = nullptr;

  static void SetUpTestSuite() {
    wheels = new TempDir();
    using qv::testing::WheelSpec;
    const std::string dir = wheels->str();
    auto module = [](const std::string& name, const std::string& version) {
      return std::map<std::string, std::string>{{name + "/__init__.py", "__version__ = '" + version + "'\n"}};
    };
    qv::testing::writeWheel(dir, WheelSpec{"dep_a", "1.0", module("dep_a", "1.0")});
    qv::testing::writeWheel(dir, WheelSpec{"dep_a", "2.0", module("dep_a", "2.0")});
    qv::testing::writeWheel(dir, WheelSpec{"dep_b", "1.0", module("dep_b", "1.0"), {"dep_c"}});
    qv::testing::writeWheel(dir, WheelSpec{"dep_c", "1.0", module("dep_c", "1.0")});
    qv::testing::writeWheel(dir, WheelSpec{"Dep_D", "1.0", module("dep_d", "1.0"), {"dep-b>=1.0"}, {}, "dep_d"});
    qv::testing::writeWheel(dir, WheelSpec{"debugpy", "0.0.1", module("debugpy", "0.0.1")});
    qv::testing::writeWheel(dir, WheelSpec{"dep_debug_user", "1.0", module("dep_debug_user", "1.0"), {"debugpy"}});
    // Incompressible, so a throttled download takes long enough to be cancelled midway.
    WheelSpec big{"dep_big", "1.0",
                  {{"dep_big/__init__.py", ""}, {"dep_big/noise.bin", qv::testing::incompressibleBytes(400000)}}};
    big.stored = true;
    qv::testing::writeWheel(dir, big);
    qv::testing::PackageIndex::Options o;
    o.wheelDirs = {dir};
    index = new qv::testing::PackageIndex(o);
    tools = new qv::testing::ToolWheelIndex(true);
    qv::developerServiceOptions options;
    if (tools->skipReason().empty()) {
      tools->index().control({{"wheels", nlohmann::json::array({dir})}});
      options.tools.pins = tools->pins();
    }
    world = new qv::testing::DeveloperWorld(options);
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
    delete tools;
    tools = nullptr;
    delete index;
    index = nullptr;
    delete wheels;
    wheels = nullptr;
  }

  void SetUp() override {
    if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
    ASSERT_TRUE(index->started()) << index->error();
    service().envs->setIndexes(index->simpleURL(), {}, "");
    auto env = service().envs->create("3.11");
    ASSERT_TRUE(env) << env.error().message();
    python = env->PythonPath;
    service().onLog = [this](const std::string& owner, std::span<const std::string> lines) {
      std::lock_guard lock(mu);
      for (const auto& line : lines) {
        log.push_back(line);
        owners.push_back(owner);
        if (onLine) onLine(line);
      }
    };
  }
  void TearDown() override {
    service().onLog = nullptr;
    qv::bindDependencyHooks(service());
    service().setProjectRuntimeContext(project, nullptr);
  }

  static developerService& service() { return world->service(); }
  std::string folder() const { return (fs::path(world->projectsRoot()) / project).string(); }
  void build(const Strings& install) { world->makeProject(project, buildFile(install)); }
  qv::Status sync() { return service().ensureProjectDependencies(project, folder(), python); }
  Strings takeLog() {
    std::lock_guard lock(mu);
    return std::exchange(log, {});
  }
  // name -> version of what the environment has, asked of the interpreter directly.
  std::map<std::string, std::string> installed(const Strings& names) const {
    std::vector<std::string> args = {"-I", "-c",
                                     "import sys, importlib.metadata as m\n"
                                     "for n in sys.argv[1:]:\n"
                                     "    try: print(n, m.version(n))\n"
                                     "    except m.PackageNotFoundError: pass\n"};
    args.insert(args.end(), names.begin(), names.end());
    auto ran = qv::testing::runProgram(python, args);
    EXPECT_EQ(ran.status, 0) << ran.out;
    std::map<std::string, std::string> out;
    std::istringstream lines(ran.out);
    for (std::string name, version; lines >> name >> version;) out[name] = version;
    return out;
  }

  static inline int made = 0;
  std::string project = "demo" + std::to_string(++made);
  std::string python;
  std::mutex mu;
  Strings log;
  Strings owners;  // the log owner onLog was given, one for each line of log
  std::function<void(const std::string&)> onLine;
};

TEST_F(RealSync, ASyncBesideAnotherProjectsRunStaysOutOfItsLog) {
  const std::string runner = project + "_runner";
  world->makeProject(runner, "{}");
  const std::string flag = (fs::path(world->projectsRoot()) / (runner + ".go")).string();
  world->dir().write("projects/" + runner + "/main.py",
                     "import os, time\nprint('runner up', flush=True)\ndeadline = time.time() + 120\n"
                     "while not os.path.exists(" + qv::json::write(qv::json::Value(flag)) +
                         ") and time.time() < deadline:\n    time.sleep(0.05)\nprint('runner done')\n");
  const std::string defaultPython = service().python;
  service().python = python;
  struct Restore {
    std::string python;
    ~Restore() { service().python = python; }
  } restore{defaultPython};
  auto started = service().runEntry(runner, false, false);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(qv::testing::eventually([&] { return hasLine(service().status().log, "runner up"); }, 60s))
      << dump(service().status().log);

  // A real install of another project, its installer's output and all, while the run goes on.
  build({"dep_a==1.0"});
  auto st = sync();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(installed({"dep_a"}), (std::map<std::string, std::string>{{"dep_a", "1.0"}}));
  auto during = service().status();
  EXPECT_TRUE(during.running);
  EXPECT_EQ(during.project, runner);

  world->dir().write("projects/" + runner + ".go", "");
  ASSERT_TRUE(qv::testing::eventually([&] { return !service().status().running; }, 60s));
  auto after = service().status();
  EXPECT_EQ(after.log, (Strings{"运行 " + runner + "/main.py", "runner up", "runner done", "运行结束"})) << dump(after.log);
  std::lock_guard lock(mu);
  EXPECT_EQ(log, (Strings{"runner up", "runner done", "运行结束"})) << dump(log);
  EXPECT_EQ(owners, Strings(log.size(), runner));
}

TEST_F(RealSync, InstallsOnceSkipsUnchangedAndReinstallsAChangedVersion) {
  std::atomic<int> hookCalls{0};
  auto installer = service().dependencyInstaller;
  std::vector<Strings> installs;
  service().dependencyInstaller = [&](const std::string& p, const std::string& py, const nlohmann::json& o,
                                      const Strings& r) {
    ++hookCalls;
    installs.push_back(r);
    return installer(p, py, o, r);
  };
  auto resolver = service().dependencyRemovalResolver;
  service().dependencyRemovalResolver = [&](const std::string& py, const Strings& k) {
    ++hookCalls;
    return resolver(py, k);
  };

  build({"dep_a==1.0", "dep_b"});
  auto st = sync();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(takeLog());
  auto have = installed({"dep_a", "dep_b", "dep_c"});
  EXPECT_EQ(have, (std::map<std::string, std::string>{{"dep_a", "1.0"}, {"dep_b", "1.0"}, {"dep_c", "1.0"}}));
  Strings first = takeLog();
  EXPECT_TRUE(hasLine(first, "检测到 build.qv 新增或变更依赖，准备安装: dep_a==1.0, dep_b")) << dump(first);
  EXPECT_TRUE(hasLine(first, "[pip] 已确认安装: dep-a==1.0")) << dump(first);
  EXPECT_TRUE(hasLine(first, "[pip] 已确认安装: dep-b==1.0")) << dump(first);
  EXPECT_EQ(first.back(), "工程依赖安装完成");
  EXPECT_TRUE(anyLineHas(first, "[pip] > uv --no-config pip install --strict --python " + python + " --index-url " +
                                    index->simpleURL() + " dep_a==1.0 dep_b"))
      << dump(first);
  const std::string snapshot = qv::testing::readFile(fs::path(folder()) / ".quorvix/dependencies.json");
  EXPECT_NE(snapshot.find(R"("requirements":["dep_a==1.0","dep_b"]})" "\n"), std::string::npos) << snapshot;

  // Unchanged: no hook, no question to the index, no line.
  const auto before = index->stats()["requests"];
  ASSERT_TRUE(sync());
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(index->stats()["requests"], before);
  EXPECT_TRUE(takeLog().empty());

  build({"dep_a==2.0", "dep_b"});
  st = sync();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(takeLog());
  EXPECT_EQ(installs.back(), (Strings{"dep_a==2.0", "dep_b"}));
  EXPECT_EQ(installed({"dep_a"}).at("dep_a"), "2.0");
  EXPECT_TRUE(hasLine(takeLog(), "检测到 build.qv 新增或变更依赖，准备安装: dep_a==2.0"));
}

TEST_F(RealSync, TheTemplateRequirementsSyncFromTheIndex) {
  if (!tools->skipReason().empty()) GTEST_SKIP() << tools->skipReason();
  service().envs->setIndexes(tools->index().simpleURL(), {}, "");
  build({"quorvix", "pymysql"});
  auto st = sync();
  Strings lines = takeLog();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(lines);
  EXPECT_TRUE(hasLine(lines, "[pip] 已确认安装: quorvix==1.3.36")) << dump(lines);
  EXPECT_TRUE(anyLineHas(lines, "[pip] 已确认安装: pymysql==")) << dump(lines);
  auto ran = qv::testing::runProgram(python, {"-I", "-c", "import pymysql, quorvix; print(pymysql.__name__)"});
  EXPECT_EQ(ran.status, 0) << ran.out;
}

TEST_F(RealSync, RemovalsKeepPackagesStillInUseAndRemoveTheRest) {
  if (!tools->skipReason().empty()) GTEST_SKIP() << tools->skipReason();
  service().envs->setIndexes(tools->index().simpleURL(), {}, "");
  build({"dep_b", "Dep_D"});
  auto st = sync();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(takeLog());
  takeLog();

  // dep_d stays and needs dep_b: nothing goes.
  build({"Dep_D"});
  st = sync();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(takeLog());
  Strings kept = takeLog();
  EXPECT_TRUE(hasLine(kept, "[pip] 保留 dep-b：仍被 Dep_D 使用")) << dump(kept);
  EXPECT_FALSE(anyLineHas(kept, "准备卸载")) << dump(kept);
  EXPECT_EQ(installed({"dep_b", "dep_c", "dep_d"}).size(), 3u);

  // Without dep_d, dep_b and dep_c (only dep_b's) both go; pip stays protected.
  world->dir().write("projects/" + project + "/.quorvix/dependencies.json",
                     R"({"buildHash":"old","options":[],"requirements":["dep_b","dep_c","pip"]})");
  st = service().dependencyUninstaller(project, python, {"dep-d"});
  ASSERT_TRUE(st) << st.error().message();
  build({});
  st = sync();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(takeLog());
  Strings removed = takeLog();
  EXPECT_TRUE(hasLine(removed, "[pip] 保留 pip：仍被 Python 包管理工具 使用")) << dump(removed);
  EXPECT_TRUE(hasLine(removed, "检测到 build.qv 删除依赖，准备卸载: dep-b, dep-c")) << dump(removed);
  EXPECT_TRUE(hasLine(removed, "[pip] > uv pip uninstall --python " + python + " dep-b dep-c")) << dump(removed);
  EXPECT_TRUE(hasLine(removed, "[pip] 已卸载: dep-b, dep-c")) << dump(removed);
  EXPECT_TRUE(installed({"dep_b", "dep_c", "dep_d"}).empty());
}

TEST_F(RealSync, ASecondIndexTakesOverWithoutTheSecretReachingLogsOrCommandLines) {
  qv::testing::PackageIndex::Options down;
  down.sdk = false;
  down.notFound = true;
  qv::testing::PackageIndex primary(down);
  qv::testing::PackageIndex::Options locked;
  locked.wheelDirs = {wheels->str()};
  locked.auth = "alice:Secr3tIndexPassw0rd";
  qv::testing::PackageIndex fallback(locked);
  ASSERT_TRUE(primary.started() && fallback.started());
  service().envs->setIndexes(primary.simpleURL(), {fallback.simpleURL("alice", "Secr3tIndexPassw0rd")}, "");

  std::atomic<bool> leaked{false};
  onLine = [&](const std::string&) {
    if (!qv::testing::processesWithArgument("Secr3tIndexPassw0rd").empty()) leaked = true;
  };
  build({"dep_c"});
  auto st = sync();
  Strings lines = takeLog();
  ASSERT_TRUE(st) << st.error().message() << "\n" << dump(lines);
  EXPECT_TRUE(anyLineHas(lines, "正在切换备用下载源")) << dump(lines);
  EXPECT_GE(fallback.requests("/simple/dep-c/", true), 1);
  EXPECT_FALSE(anyLineHas(lines, "Secr3tIndexPassw0rd")) << dump(lines);
  EXPECT_FALSE(leaked) << "the password stood on a command line";
  EXPECT_EQ(installed({"dep_c"}).at("dep_c"), "1.0");
}

TEST_F(RealSync, CancellingADownloadStopsEverythingAndKeepsTheSnapshot) {
  build({"dep_c"});
  ASSERT_TRUE(sync());
  const std::string before = qv::testing::readFile(fs::path(folder()) / ".quorvix/dependencies.json");
  ASSERT_TRUE(index->control({{"throttle", 20000}}));
  auto ctx = qv::Context::withCancel(qv::Context::background());
  service().setProjectRuntimeContext(project, ctx);
  build({"dep_c", "dep_big"});
  std::thread canceller([&] {
    qv::testing::eventually([&] { return index->requests("/files/dep_big-1.0-py3-none-any.whl") > 0; }, 120s);
    ctx->cancel();
  });
  auto st = sync();
  canceller.join();
  index->control({{"throttle", 0}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("安装工程依赖失败: 依赖安装已取消或超时: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(qv::testing::processesWithArgument(python).empty());
  EXPECT_EQ(qv::testing::readFile(fs::path(folder()) / ".quorvix/dependencies.json"), before);
  EXPECT_TRUE(installed({"dep_big"}).empty());
}

TEST_F(RealSync, AnOldDebuggerCopyGoesOnlyWhenNothingNeedsIt) {
  build({"debugpy"});
  ASSERT_TRUE(sync());
  ASSERT_EQ(installed({"debugpy"}).size(), 1u);
  takeLog();

  // Listed by the project itself: it stays.
  ASSERT_TRUE(qv::cleanupLegacyDevelopmentPackage(service(), project, python, {"debugpy"}, "debugpy"));
  EXPECT_EQ(installed({"debugpy"}).size(), 1u);
  // The service runtime's interpreter is never changed.
  const std::string own = service().python;
  service().python = python;
  ASSERT_TRUE(qv::cleanupLegacyDevelopmentPackage(service(), project, python, {}, "debugpy"));
  service().python = own;
  EXPECT_EQ(installed({"debugpy"}).size(), 1u);
  // Used by another package: kept, and said so.
  build({"debugpy", "dep_debug_user"});
  ASSERT_TRUE(sync());
  takeLog();
  ASSERT_TRUE(qv::cleanupLegacyDevelopmentPackage(service(), project, python, {}, "debugpy"));
  EXPECT_TRUE(hasLine(takeLog(), "[pip] 保留旧开发工具包 debugpy：仍被 dep_debug_user 使用"));
  EXPECT_EQ(installed({"debugpy"}).size(), 1u);
  ASSERT_TRUE(service().dependencyUninstaller(project, python, {"dep-debug-user"}));
  takeLog();
  // Nothing needs it: it goes.
  ASSERT_TRUE(qv::cleanupLegacyDevelopmentPackage(service(), project, python, {}, "debugpy"));
  EXPECT_TRUE(hasLine(takeLog(), "[pip] 迁移旧开发工具包到 Studio 独立目录: debugpy"));
  EXPECT_TRUE(installed({"debugpy"}).empty());
}

TEST_F(RealSync, TheDebugCheckFindsAnIsolatedFolderFirstAndReportsTheImportError) {
  auto missing = qv::checkPythonDebugpy(python, "", qv::currentEnviron());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("Python 调试组件 debugpy 不可用: ", 0), 0u) << missing.error().message();
  EXPECT_NE(missing.error().message().find("No module named 'debugpy'"), std::string::npos);
  TempDir tool;
  tool.write("debugpy/__init__.py", "");
  auto found = qv::checkPythonDebugpy(python, tool.str(), qv::currentEnviron());
  EXPECT_TRUE(found) << found.error().message();

  // The isolated debugger cannot be installed from this index, and the project has no copy.
  auto isolated = service().isolateDebugTool(project, folder(), python);
  EXPECT_FALSE(isolated);
  // With a copy of its own the project goes on with it.
  build({"debugpy"});
  ASSERT_TRUE(sync());
  takeLog();
  auto fallback = service().isolateDebugTool(project, folder(), python);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(*fallback, "");
  EXPECT_TRUE(hasLine(takeLog(), "独立调试工具暂不可用，暂时使用工程环境中的旧调试工具"));
  EXPECT_EQ(installed({"debugpy"}).size(), 1u);
}

}  // namespace
