// The AI project's runtime: runtime contexts, the environment preparation step by step, and
// the project tasks of the link with real environments, real runs and a throttled index.
#include "workspace/ai_runtime.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "ai/connection.h"
#include "base/files.h"
#include "support/ai_paired_link.h"
#include "support/developer_world.h"
#include "support/package_index.h"
#include "support/program.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "workspace/android/compat.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"
#include "workspace/routes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Event = qv::testing::PairedLink::Event;

// ---------------------------------------------------------------- contexts and SDK source

TEST(RuntimeContexts, RegistrationsNestAndEachRestoreUndoesItsOwn) {
  qv::testing::TempDir dir;
  auto dev = newDeveloperService((dir / "projects").string(), "");
  const std::string p = "demo";
  // With nothing registered the project gets a context that is not done and has no deadline. Later
  // tests rely on this: a missing deadline tells them that no task's context is in force.
  auto background = dev->projectRuntimeContext(p);
  EXPECT_FALSE(background->done());
  EXPECT_FALSE(background->deadline());

  auto outer = Context::withCancel(Context::background());
  auto inner = Context::withCancel(Context::background());
  auto restoreOuter = dev->setProjectRuntimeContext(p, outer);
  EXPECT_EQ(dev->projectRuntimeContext(p), outer);
  auto restoreInner = dev->setProjectRuntimeContext(p, inner);
  EXPECT_EQ(dev->projectRuntimeContext(p), inner);
  // Registrations are kept per project name, so another project does not see this one.
  EXPECT_NE(dev->projectRuntimeContext("other"), inner);
  restoreInner();
  EXPECT_EQ(dev->projectRuntimeContext(p), outer);
  restoreOuter();
  EXPECT_NE(dev->projectRuntimeContext(p), outer);
  // Restoring the last registration removes the project's entry as well, so the table does not
  // grow with each project that was ever used.
  EXPECT_TRUE(dev->runtimeContexts.empty());

  // Ended out of order (a task's outer registration going while a run start inside it still
  // holds its own): the later one stays in force, and nothing is left behind.
  restoreOuter = dev->setProjectRuntimeContext(p, outer);
  restoreInner = dev->setProjectRuntimeContext(p, inner);
  restoreOuter();
  EXPECT_EQ(dev->projectRuntimeContext(p), inner);
  restoreInner();
  EXPECT_FALSE(dev->projectRuntimeContext(p)->deadline());
  EXPECT_NE(dev->projectRuntimeContext(p), outer);
  EXPECT_TRUE(dev->runtimeContexts.empty());

  // Names of the form "ai_" plus exactly 32 lowercase hex digits get no SDK source folder.
  // Uppercase digits, 31 digits or a plain name fall back to the configured one.
  dev->sdkSource = "/sdk";
  EXPECT_EQ(dev->projectSDKSource("ai_0123456789abcdef0123456789abcdef"), "");
  EXPECT_EQ(dev->projectSDKSource("ai_0123456789ABCDEF0123456789abcdef"), "/sdk");
  EXPECT_EQ(dev->projectSDKSource("ai_0123456789abcdef0123456789abcde"), "/sdk");
  EXPECT_EQ(dev->projectSDKSource("demo"), "/sdk");
}

// ---------------------------------------------------------------- the preparation's steps

// A developer service whose runtime factory records what it is asked for and makes a
// stand-in environment on the system's interpreter.
class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the real creation, so these tests need neither a download nor an index. It notes
    // each version asked for and reports one step at 40 percent between the preparation's own
    // steps.
    dev->runtimeEnvironmentFactory = [this](const Ctx& ctx, const std::string& version,
                                            const pythonProgress& progress) -> Result<pythonEnvironment> {
      asked.push_back(version);
      progress("创建虚拟环境", 40, "");
      if (factoryError) return fail(*factoryError);
      // The creation still succeeds after cancelling, so the preparation itself has to notice the
      // ended context before it binds the new environment.
      if (cancelInFactory) ctx->cancel();
      // The id is 31 times "a" plus the number of the request, so the first environment ends in
      // "1", the second in "2", and a replaced binding is easy to tell from the old one.
      return fakeEnvironment(std::string(31, 'a') + std::to_string(asked.size()), version);
    };
  }
  pythonEnvironment fakeEnvironment(const std::string& id, const std::string& version) {
    const auto folder = dir / "python" / "environments" / id;
    fs::create_directories(folder / "venv" / "bin");
    std::error_code ec;
    fs::create_symlink("/usr/bin/python3", folder / "venv" / "bin" / "python3", ec);
    pythonEnvironment env{id, "AI", version, (folder / "venv" / "bin" / "python3").string(), "2026-01-01T00:00:00Z"};
    // The folder must look like a finished environment, because a binding counts just as long as
    // its environment can still be found.
    EXPECT_TRUE(writeJSONFile(folder / "environment.json", env.toJSON()));
    return env;
  }
  Status prepare(const Ctx& ctx = Context::background()) {
    // Cleared so that steps describes the latest call alone; asked keeps growing over the whole
    // test.
    steps.clear();
    return dev->ensureAIRuntime(ctx, project, [this](const std::string& text, int percent, const std::string&) {
      steps.push_back(std::to_string(percent) + " " + text);
    });
  }
  fs::path folder() const { return dir / "projects" / project; }
  // Reads the environment id from the project's own folder. It is empty when nothing is bound, and
  // it still names the old environment after that environment's folder has been deleted.
  std::string bound() const {
    auto v = readJSONFile(folder() / ".quorvix/environment.json");
    return v ? v->value("environmentId", "") : "";
  }

  qv::testing::TempDir dir;
  // Declared after dir because its initializer uses dir. It is also destroyed first, while the
  // folders still exist.
  std::shared_ptr<developerService> dev = newDeveloperService((dir / "projects").string(), "");
  const std::string project = "ai_0123456789abcdef0123456789abcdef";
  std::vector<std::string> asked;
  std::vector<std::string> steps;
  std::optional<std::string> factoryError;
  bool cancelInFactory = false;
};

TEST_F(Preparation, BuildFileFaultsStopBeforeAnythingIsMade) {
  // The project folder exists but holds no build.qv. The error keeps its notFound kind under the
  // added message, so callers can still tell a missing file from an unreadable one.
  fs::create_directories(folder());
  auto missing = prepare();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("读取 Windows build.qv 失败: "));
  EXPECT_TRUE(missing.error().is(ErrorKind::notFound));

  struct Case {
    std::string build;
    std::string want;
  };
  // An unsupported version, one with a patch number and one with a prefix all end in the same
  // message, so just a bare supported "major.minor" passes.
  const std::vector<Case> cases = {
      {R"({"python":{"version":"3.9"}})", aiRuntimeBadVersion},
      {R"({"python":{"version":"3.13.1"}})", aiRuntimeBadVersion},
      {R"({"python":{"version":"python3.12"}})", aiRuntimeBadVersion},
  };
  for (const auto& c : cases) {
    dir.write("projects/" + project + "/build.qv", c.build);
    auto st = prepare();
    EXPECT_EQ(st ? "<ok>" : st.error().message(), c.want) << c.build;
  }
  // Broken JSON is refused too, but the wording is left open.
  dir.write("projects/" + project + "/build.qv", "{\"python\": [1,");
  EXPECT_FALSE(prepare());
  // Together these show that the faults are found first: no environment was asked for and no
  // .quorvix folder was made.
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(fs::exists(folder() / ".quorvix"));

  dir.write("projects/" + project + "/build.qv", "{}");
  // A context that ended before the call stops the preparation ahead of the factory, even though
  // build.qv is valid this time.
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  auto st = prepare(ended);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(prepare(Context::background()) ? "" : "failed", "");
  EXPECT_THAT(asked, ElementsAre("3.13")) << "no version means 3.13";
}

TEST_F(Preparation, ABindingOfTheRightVersionIsKeptAndAnyOtherReplaced) {
  // The spaces around the version are trimmed, so the factory is asked for "3.11".
  dir.write("projects/" + project + "/build.qv", R"({"python":{"version":"  3.11 "}})");
  ASSERT_TRUE(prepare());
  EXPECT_THAT(asked, ElementsAre("3.11"));
  EXPECT_THAT(steps, ElementsAre("5 为当前工程创建 Python 3.11 环境并安装 SDK", "40 创建虚拟环境",
                                 "96 检查并安装 build.qv 工程依赖", "100 工程环境已就绪"));
  const std::string first = bound();
  EXPECT_EQ(first, asked.size() == 1 ? std::string(31, 'a') + "1" : "");
  ASSERT_TRUE(fs::exists(folder() / dependencySnapshotPath));
  // Kept to show that the second preparation does not rewrite the record of installed
  // dependencies.
  const std::string snapshot = qv::testing::readFile(folder() / dependencySnapshotPath);
  EXPECT_EQ(dev->status().project, project) << "the preparation's lines belong to the project";

  // Bound and present: nothing is made, the snapshot stays.
  ASSERT_TRUE(prepare());
  EXPECT_EQ(asked.size(), 1u);
  // The steps at 5 and 40 are missing because no environment is created; the dependency check runs
  // either way.
  EXPECT_THAT(steps, ElementsAre("96 检查并安装 build.qv 工程依赖", "100 工程环境已就绪"));
  EXPECT_EQ(qv::testing::readFile(folder() / dependencySnapshotPath), snapshot);

  // Another version, then a binding whose environment is gone: a new one each time, and the
  // old snapshot goes so every dependency is installed again.
  struct Case {
    std::function<void()> change;
    std::string version;
  };
  // The cases build on each other. The first moves the project to 3.12 and gets the second
  // environment; the next deletes that one and gets a third of the same version, which makes the
  // three requests counted at the end.
  const std::vector<Case> cases = {
      {[&] { dir.write("projects/" + project + "/build.qv", R"({"python":{"version":"3.12"}})"); }, "3.12"},
      {[&] { fs::remove_all(dir / "python" / "environments" / bound()); }, "3.12"},
  };
  for (const auto& c : cases) {
    c.change();
    // Read after the change, as the binding outlives both an edited build.qv and a deleted
    // environment folder.
    const std::string before = bound();
    // A recognisable snapshot is planted, so one that survived the new environment would be seen.
    ASSERT_TRUE(qv::saveDeveloperFile(folder() / dependencySnapshotPath, "{\"stale\":true}\n"));
    ASSERT_TRUE(prepare());
    EXPECT_EQ(asked.back(), c.version);
    EXPECT_NE(bound(), before);
    EXPECT_NE(qv::testing::readFile(folder() / dependencySnapshotPath), "{\"stale\":true}\n");
  }
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(Preparation, AFailedOrCancelledCreationKeepsTheOldBinding) {
  dir.write("projects/" + project + "/build.qv", R"({"python":{"version":"3.11"}})");
  ASSERT_TRUE(prepare());
  const std::string first = bound();
  dir.write("projects/" + project + "/build.qv", R"({"python":{"version":"3.10"}})");
  // The creation now fails after its progress step. The unchanged binding shows that the new id is
  // written after a successful creation, not before it.
  factoryError = "下载失败";
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "下载失败");
  EXPECT_EQ(bound(), first);

  factoryError.reset();
  // Here an environment is made and returned, yet the context has ended, so it must not replace
  // the 3.11 binding.
  cancelInFactory = true;
  auto ctx = Context::withCancel(Context::background());
  auto cancelled = prepare(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(ErrorKind::cancelled));
  EXPECT_EQ(bound(), first);
  // The registration of the preparation's context is undone on the failing paths as well.
  EXPECT_TRUE(dev->runtimeContexts.empty());
}

// ---------------------------------------------------------------- tasks with real environments

constexpr const char* sdkWheel = "/files/quorvix-1.3.36-py3-none-any.whl";

// A world of its own (its own package cache, so the SDK is downloaded at its first
// environment), served by an index with one dependency, and a link paired over it.
struct TaskWorld {
  explicit TaskWorld(aiConnectionOptions options = {}, developerServiceOptions service = {}) {
    // A tiny package whose V can be printed, so a test can prove that it was installed and can be
    // imported.
    qv::testing::writeWheel(wheels.str(), qv::testing::WheelSpec{"ai_dep", "1.0", {{"ai_dep/__init__.py", "V = '1.0'\n"}}});
    qv::testing::PackageIndex::Options o;
    // The wheel is written before the index is made over its folder.
    o.wheelDirs = {wheels.str()};
    index = std::make_unique<qv::testing::PackageIndex>(o);
    world = std::make_unique<qv::testing::DeveloperWorld>(std::move(service));
    // Without a running index the service keeps its own settings. Tests call unusable() before
    // anything else, so they end there and do not go on to real package servers.
    if (index->started())
      world->service().envs->setIndexes(index->simpleURL(), {}, "file://" + wheels.str() + "/no-mirror");
    link = std::make_unique<qv::testing::PairedLink>(peerDir.path(), world->shared(), std::move(options));
  }
  ~TaskWorld() {
    // A running project is stopped while the link is still there to report it. The link then goes
    // before the world it was built over.
    if (world && world->service().status().running) (void)world->service().stop();
    link.reset();
  }
  std::string unusable() const {
    // Returns the first reason found, in the order in which the parts were built, or an empty
    // string when the world can be used.
    if (!index->started()) return index->error();
    if (auto why = world->unusable(); !why.empty()) return why;
    return link->error();
  }
  developerService& dev() { return world->service(); }
  std::string name() const { return link->localName(); }
  fs::path folder() const { return fs::path(world->projectsRoot()) / name(); }
  void build(const std::string& content) { world->dir().write("projects/" + name() + "/build.qv", content); }
  std::string bound() const {
    auto v = readJSONFile(folder() / ".quorvix/environment.json");
    return v ? v->value("environmentId", "") : "";
  }
  // On success the answer is an object with the task's id and state; the tests check is_object()
  // where a refusal would spoil later steps.
  Event start(const std::string& method) { return qv::testing::PairedLink::result(link->request(method)); }
  // Processes still working in the world's folders (uv, pip, interpreters).
  std::vector<std::string> workers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      // Process folders in /proc have purely numeric names; the other entries are skipped.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = qv::testing::readFile(e.path() / "cmdline");
      // The arguments in cmdline are separated by NUL bytes, and spaces make them readable in a
      // failure message.
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      // A process counts when its command line names the world's folder, so unrelated processes on
      // the machine do not disturb the check.
      if (cmd.find(world->dir().str()) != std::string::npos) out.push_back(pid + ": " + cmd);
    }
    return out;
  }

  // The two folders come first, so they are destroyed last, after the index, the world and the
  // link that use them.
  qv::testing::TempDir wheels;
  qv::testing::TempDir peerDir;
  std::unique_ptr<qv::testing::PackageIndex> index;
  std::unique_ptr<qv::testing::DeveloperWorld> world;
  std::unique_ptr<qv::testing::PairedLink> link;
};

// Polls the task until it ends, keeping every progress value seen.
Event pollTask(qv::testing::PairedLink& link, const std::string& id, std::vector<int>& seen,
               std::chrono::milliseconds bound) {
  Event last;
  qv::testing::eventually([&] {
    last = qv::testing::PairedLink::result(link.request("project.task", {{"taskId", id}}));
    // An answer that is no object ends the polling at once and is returned as it is.
    if (!last.is_object()) return true;
    int p = last.value("progress", -1);
    // Repeats in a row are dropped, so polls of 5, 5, 40, 96, 96 are kept as 5, 40, 96. A fall
    // back to a lower value would stay visible.
    if (seen.empty() || seen.back() != p) seen.push_back(p);
    return last.value("state", "") != "running";
  }, bound);
  // When the bound runs out this is still the last "running" state, so callers check the state
  // first.
  return last;
}

std::vector<std::string> environmentLines(qv::testing::PairedLink& link) {
  std::vector<std::string> out;
  for (const auto& line : link.logLines())
    if (line.starts_with("[环境] ")) out.push_back(line);
  return out;
}

TEST(ProjectTasks, PrepareOnceThenRunAndPrepareAgainForAnotherVersion) {
  TaskWorld w;
  if (auto why = w.unusable(); !why.empty()) GTEST_FAIL() << why;
  w.build(R"({"python":{"version":"3.11"},"pip":{"install":["ai_dep==1.0"]}})");
  // main.py prints its line and then waits for this file, for 60 s at most. The test can thus see
  // the project running and afterwards let it end by itself.
  const std::string flag = (w.peerDir.path() / "go").string();
  w.world->dir().write("projects/" + w.name() + "/main.py",
                       "import os, time\nprint('hello from the project', flush=True)\n"
                       "deadline = time.time() + 60\nwhile not os.path.exists(" + json::write(json::Value(flag)) +
                           ") and time.time() < deadline:\n    time.sleep(0.05)\n");

  auto started = w.start("project.prepare");
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started["state"], "running");
  EXPECT_TRUE(RE2::FullMatch(started.value("taskId", ""), "[0-9a-f]{32}"));
  std::vector<int> seen;
  // The first preparation really downloads the SDK and builds an environment, hence the generous
  // bound.
  auto done = pollTask(*w.link, started["taskId"], seen, 600s);
  ASSERT_EQ(done.value("state", ""), "completed") << done.dump();
  // The whole object is compared, so a leftover field such as an error would fail the test too.
  EXPECT_EQ(done, Event({{"taskId", started["taskId"]}, {"state", "completed"}, {"message", "工程环境已就绪"},
                         {"progress", 100}, {"result", {{"completed", true}, {"running", false}}}}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << Event(seen).dump();
  const std::string env = w.bound();
  ASSERT_FALSE(env.empty());
  ASSERT_TRUE(fs::exists(w.folder() / dependencySnapshotPath));
  auto environment = w.dev().envs->environmentForID(env);
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->PythonVersion, "3.11");
  // Run with the environment's own interpreter, this shows that the SDK and the project's
  // dependency were both installed into it.
  EXPECT_EQ(qv::testing::runProgram(environment->PythonPath, {"-c", "import ai_dep, quorvix; print(ai_dep.V)"}).out, "1.0\n");
  auto lines = environmentLines(*w.link);
  // A line that is missing gives lines.size(). The three comparisons below therefore prove the
  // order and, through the last one, that each of the three lines is there.
  auto at = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), "[环境] " + text + "\n") - lines.begin();
  };
  EXPECT_LT(at("为当前工程创建 Python 3.11 环境并安装 SDK"), at("检查并安装 build.qv 工程依赖"));
  EXPECT_LT(at("检查并安装 build.qv 工程依赖"), at("工程环境已就绪"));
  EXPECT_LT(at("工程环境已就绪"), static_cast<long>(lines.size()));
  // The task's context carries a deadline; without one here, the task has taken back its
  // registration.
  EXPECT_EQ(w.dev().projectRuntimeContext(w.name())->deadline(), std::nullopt);

  // Prepared already: nothing is made, the snapshot stays as it is.
  const std::string snapshot = qv::testing::readFile(w.folder() / dependencySnapshotPath);
  // Counted before the second preparation, so an environment made but left unbound would be
  // noticed.
  const auto environments = w.dev().envs->list();
  auto again = w.start("project.prepare");
  auto second = w.link->waitTask(again["taskId"], 300s);
  ASSERT_EQ(second.value("state", ""), "completed") << second.dump();
  EXPECT_EQ(w.bound(), env);
  EXPECT_EQ(qv::testing::readFile(w.folder() / dependencySnapshotPath), snapshot);
  ASSERT_TRUE(environments);
  EXPECT_EQ(w.dev().envs->list()->size(), environments->size());
  // The old task is gone once a new one started.
  EXPECT_EQ(qv::testing::PairedLink::failure(w.link->request("project.task", {{"taskId", started["taskId"]}})),
            aiTaskUnknown);
  // Asking without any id is answered like asking for an unknown task.
  EXPECT_EQ(qv::testing::PairedLink::failure(w.link->request("project.task")), aiTaskUnknown);

  // A run: the task ends with the project running, whose lines and end reach the service.
  auto run = w.start("project.run");
  auto ran = w.link->waitTask(run["taskId"], 300s);
  ASSERT_EQ(ran.value("state", ""), "completed") << ran.dump();
  // "completed" means that the start is done, not the program; "running" tells that the project
  // goes on after the task.
  EXPECT_EQ(ran["result"], Event({{"completed", true}, {"running", true}}));
  EXPECT_TRUE(qv::testing::eventually([&] {
    auto l = w.link->logLines();
    return std::find(l.begin(), l.end(), "hello from the project\n") != l.end();
  }, 60s));
  // The project was seen alive, so it is now released from its waiting loop.
  std::ofstream(flag) << "go";
  auto exit = w.link->peer().waitFor([](const Event& e) {
    auto b = qv::testing::AIStandIn::body(e);
    return b.is_object() && b.value("event", "") == "project.exit";
  }, 0, 60s);
  ASSERT_TRUE(exit);
  // Exit code 0 shows that the program ran to its end and was not killed.
  EXPECT_EQ(qv::testing::AIStandIn::body(*exit)["data"]["exitCode"], 0);

  // Another version: a new environment with every dependency installed again.
  const std::string other = !qv::testing::pyenvPython("3.12").empty() ? "3.12" : !qv::testing::pyenvPython("3.10").empty() ? "3.10" : "";
  if (other.empty()) GTEST_SKIP() << "no second CPython version on this machine";
  w.build(R"({"python":{"version":")" + other + R"("},"pip":{"install":["ai_dep==1.0"]}})");
  auto third = w.link->waitTask(w.start("project.prepare")["taskId"], 600s);
  ASSERT_EQ(third.value("state", ""), "completed") << third.dump();
  // The dependency list is the same as before, so the import below works just because the new
  // environment had it installed again.
  EXPECT_NE(w.bound(), env);
  auto newer = w.dev().envs->environmentForID(w.bound());
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->PythonVersion, other);
  EXPECT_EQ(qv::testing::runProgram(newer->PythonPath, {"-c", "import ai_dep; print(ai_dep.V)"}).out, "1.0\n");
}

TEST(ProjectTasks, RefusalsComeAtOnce) {
  TaskWorld w;
  if (auto why = w.unusable(); !why.empty()) GTEST_FAIL() << why;
  w.build(R"({"python":{"version":"3.9"}})");
  // The request itself is accepted. The bad version shows up as the failed state of the task, with
  // the same message in the log.
  auto bad = w.link->waitTask(w.start("project.prepare")["taskId"], 60s);
  EXPECT_EQ(bad.value("state", ""), "failed");
  EXPECT_EQ(bad.value("error", ""), aiRuntimeBadVersion);
  auto lines = w.link->logLines();
  EXPECT_THAT(lines, ::testing::Contains(std::string("[启动失败] ") + aiRuntimeBadVersion + "\n"));

  // Another project runs: neither a preparation nor a run starts.
  w.dev().python = "/usr/bin/python3";
  // The program sleeps for 120 s, so it is still running while both requests are refused.
  w.world->dir().write("projects/other/main.py", "import time\nprint('up', flush=True)\ntime.sleep(120)\n");
  ASSERT_TRUE(w.dev().runEntry("other", false, false));
  for (std::string method : {"project.prepare", "project.run"})
    EXPECT_EQ(qv::testing::PairedLink::failure(w.link->request(method)), aiTaskOtherRunning) << method;
  // Stopped here so that a running project plays no part in the sync checks below.
  ASSERT_TRUE(w.dev().stop());

  // An open sync session refuses a task, and a running task a sync.
  ASSERT_TRUE(qv::testing::PairedLink::result(w.link->request("project.sync.begin", {{"syncId", "00112233445566778899"}})).is_object());
  // The opposite case, a sync refused by a running task, is checked in cancelledWhileCreating,
  // where a task is held long enough.
  EXPECT_EQ(qv::testing::PairedLink::failure(w.link->request("project.prepare")), aiTaskSyncOpen);
  ASSERT_TRUE(qv::testing::PairedLink::result(w.link->request("project.sync.abort", {{"syncId", "00112233445566778899"}})).is_object());
}

// The preparation against an index that sends the SDK at a crawl, ended by "project.stop" or
// by the task's limit.
void cancelledWhileCreating(TaskWorld& w, bool byStop) {
  // A fatal failure returns from this helper alone, so both tests call it as their last statement.
  if (auto why = w.unusable(); !why.empty()) GTEST_FAIL() << why;
  w.build(R"({"python":{"version":"3.11"}})");
  // The slow SDK transfer keeps the preparation inside the environment's creation long enough for
  // the stop or the limit to arrive.
  ASSERT_TRUE(w.index->control({{"throttle", 2000}}));
  auto started = w.start("project.prepare");
  ASSERT_TRUE(started.is_object());
  const std::string id = started["taskId"];
  // Stays null when the time limit ends the task, and the check on the context is then left out.
  Ctx ctx;
  if (byStop) {
    // The SDK being requested proves that the creation is under way, so the stop lands in the
    // middle of it and not before it.
    ASSERT_TRUE(qv::testing::eventually([&] { return w.index->requests(sdkWheel) > 0; }, 300s));
    ctx = w.dev().projectRuntimeContext(w.name());
    // The project's default context has no deadline, so having one identifies the context of the
    // task.
    ASSERT_TRUE(ctx->deadline()) << "installs of the project now end with the task";
    EXPECT_FALSE(ctx->done());
    auto info = qv::testing::PairedLink::result(w.link->request("device.info"));
    EXPECT_EQ(info["taskId"], id);
    for (std::string method : {"project.prepare", "project.run"})
      EXPECT_EQ(qv::testing::PairedLink::failure(w.link->request(method)), aiTaskBusy) << method;
    EXPECT_EQ(qv::testing::PairedLink::failure(w.link->request("project.sync.begin", {{"syncId", "00112233445566778899"}})),
              aiSyncTaskRunning);
    // No project is running yet, so the answer is false at once; the cancelled task is waited for
    // separately.
    EXPECT_EQ(qv::testing::PairedLink::result(w.link->request("project.stop")), Event({{"running", false}}));
  }
  auto done = w.link->waitTask(id, 120s);
  // The stop and the time limit end in the same state with the same texts, so one set of checks
  // covers both.
  EXPECT_EQ(done.value("state", ""), "cancelled") << done.dump();
  EXPECT_EQ(done.value("error", ""), aiTaskCancelled);
  EXPECT_EQ(done.value("message", ""), aiTaskCancelled);
  if (ctx) {
    // This is the context taken before the stop, so work that was started under it sees the end as
    // well.
    EXPECT_TRUE(ctx->done());
  }
  EXPECT_EQ(w.dev().projectRuntimeContext(w.name())->deadline(), std::nullopt);
  // Ending the context must also end the installer processes it started; they get up to 30 s to
  // go.
  EXPECT_TRUE(qv::testing::eventually([&] { return w.workers().empty(); }, 30s)) << ::testing::PrintToString(w.workers());
  // The project had no binding before, and a creation that was broken off must not leave one.
  EXPECT_EQ(w.bound(), "");
  (void)w.index->control({{"throttle", 0}});
  auto info = qv::testing::PairedLink::result(w.link->request("device.info"));
  // An empty id means that the device no longer counts the task as current.
  EXPECT_EQ(info["taskId"], "");
}

TEST(ProjectTasks, StopCancelsAPreparationMidway) {
  TaskWorld w;
  cancelledWhileCreating(w, true);
}

TEST(ProjectTasks, TheTimeLimitCancelsAPreparationMidway) {
  aiConnectionOptions o;
  // Far shorter than the throttled download takes, so the limit is what ends the preparation.
  o.projectTaskLimit = 3s;
  TaskWorld w(o);
  cancelledWhileCreating(w, false);
}


// The workspace's dependency install of the project while its preparation task waits in the
// environment creator: the install takes the task's context, so "project.stop" ends it too.
TEST(ProjectTasks, AWorkspaceInstallDuringTheTaskEndsWithIt) {
  developerServiceOptions served;
  // This test also calls the service over HTTP, so it listens on the loopback address with a port
  // the system picks.
  served.host = "127.0.0.1";
  served.port = 0;
  TaskWorld w({}, served);
  if (auto why = w.unusable(); !why.empty()) GTEST_FAIL() << why;
  w.build(R"({"python":{"version":"3.11"}})");
  // Prepared at full speed first. This leaves the 3.11 binding and the snapshot that the install
  // below works with.
  auto first = w.link->waitTask(w.start("project.prepare")["taskId"], 600s);
  ASSERT_EQ(first.value("state", ""), "completed") << first.dump();
  const std::string snapshot = qv::testing::readFile(w.folder() / dependencySnapshotPath);

  // Another version: the creator is held until the task ends, so the old binding stays in
  // force for the workspace's install meanwhile.
  std::promise<void> entered;
  // A promise can be set just once, and a second set_value() would throw, so the flag covers a
  // creator that is called again.
  auto enteredOnce = std::make_shared<std::once_flag>();
  w.dev().runtimeEnvironmentFactory = [&entered, enteredOnce](const Ctx& ctx, const std::string&,
                                                               const pythonProgress&) -> Result<pythonEnvironment> {
    std::call_once(*enteredOnce, [&] { entered.set_value(); });
    (void)qv::testing::eventually([&] { return ctx->done(); }, 300s);
    // Passing on the context's own error lets the task end as cancelled. The other text would
    // appear only if nothing ended the context within 300 s.
    return fail(ctx->err().value_or(Error("held creator not ended")));
  };
  // The new version forces a creation, and ai_dep gives the workspace's install something to
  // download.
  w.build(R"({"python":{"version":"3.12"},"pip":{"install":["ai_dep==1.0"]}})");
  // Slowed down so that the wheel is still on its way when the stop comes.
  ASSERT_TRUE(w.index->control({{"throttle", 10}}));
  auto started = w.start("project.prepare");
  ASSERT_TRUE(started.is_object());
  // From here on the task sits inside the creator with its context registered, which is the state
  // the install has to meet.
  ASSERT_EQ(entered.get_future().wait_for(300s), std::future_status::ready);

  qv::mountAndroidAPI(w.dev());
  ASSERT_TRUE(w.dev().start());
  // Closes the service on each way out of the test, including the early return of a failed ASSERT.
  struct closing {
    developerService& dev;
    ~closing() { dev.close(); }
  } closeAtEnd{w.dev()};
  // The future of std::async waits for its thread when destroyed. It is declared after closeAtEnd,
  // so the service is still up while a failed test waits for the reply.
  auto install = std::async(std::launch::async, [&]() -> std::string {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(w.dev().port()));
    session.setTimeout(Poco::Timespan(300, 0));
    Poco::Net::HTTPRequest req("POST", "/api/model/dependencies/install?name=" + w.name(),
                               Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + w.dev().token);
    req.setContentType("application/x-www-form-urlencoded");
    req.setContentLength64(0);
    std::string body;
    try {
      session.sendRequest(req);
      Poco::Net::HTTPResponse resp;
      Poco::StreamCopier::copyToString(session.receiveResponse(resp), body);
    } catch (const Poco::Exception& e) {
      // A transport failure is returned as text, so the assertion below can show it.
      body = "transport: " + e.displayText();
    }
    return body;
  });
  // On a failure below, the index goes back to full speed before the install is waited for.
  struct unthrottling {
    // Declared after the install's future and so destroyed before it, which is what gives the
    // order described above.
    qv::testing::PackageIndex& index;
    ~unthrottling() { (void)index.control({{"throttle", 0}}); }
  } unthrottleAtEnd{*w.index};
  const std::string wheel = "/files/ai_dep-1.0-py3-none-any.whl";
  // Waiting for either event avoids sitting out 300 s when the install ends early; the next
  // assertion tells the two apart.
  ASSERT_TRUE(qv::testing::eventually([&] {
    return w.index->requests(wheel) > 0 || install.wait_for(0s) == std::future_status::ready;
  }, 300s));
  // The message, and with it get(), is evaluated on failure alone, so the later get() is still the
  // first one.
  ASSERT_EQ(install.wait_for(0s), std::future_status::timeout)
      << "the install ended before the stop: " << install.get();

  EXPECT_EQ(qv::testing::PairedLink::result(w.link->request("project.stop")), Event({{"running", false}}));
  auto done = w.link->waitTask(started["taskId"], 120s);
  EXPECT_EQ(done.value("state", ""), "cancelled") << done.dump();
  ASSERT_EQ(install.wait_for(60s), std::future_status::ready) << "the install outlived the task";
  auto reply = nlohmann::json::parse(install.get(), nullptr, false);
  // The request is answered with code 0 although its install was ended, so the unchanged snapshot
  // is what shows that nothing was installed.
  EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
  EXPECT_TRUE(qv::testing::eventually([&] { return w.workers().empty(); }, 30s)) << ::testing::PrintToString(w.workers());
  EXPECT_EQ(qv::testing::readFile(w.folder() / dependencySnapshotPath), snapshot) << "nothing recorded as installed";
}

// "project.stop" landing while a run task's start is past its context check: the project the
// task then starts is stopped by the task. The seams pin the moment down: the start runs under
// a context of its own, and the stop arrives during the start's dependency step.
TEST(ProjectTasks, CancellingARunTaskStopsTheProjectItJustStarted) {
  TaskWorld w;
  if (auto why = w.unusable(); !why.empty()) GTEST_FAIL() << why;
  w.build(R"({"python":{"version":"3.11"}})");
  // Sleeping for 300 s, the program would still be running at the checks below if nobody stopped
  // it.
  w.world->dir().write("projects/" + w.name() + "/main.py", "import time\nprint('up', flush=True)\ntime.sleep(300)\n");

  // Nothing cancels this context, so a start that runs under it does not notice the stop by
  // itself.
  auto own = Context::withCancel(Context::background());
  std::function<void()> restoreOwn;
  std::atomic<bool> armed = false;
  std::promise<Event> stopped;
  // The real step is kept and called by the wrapper, so the environment is prepared as usual.
  auto prepare = w.dev().ensureAIRuntime;
  w.dev().ensureAIRuntime = [&](const Ctx& ctx, const std::string& project, const pythonProgress& progress) {
    auto st = prepare(ctx, project, progress);
    if (!st) return st;
    // Registered after the task's own context, and the latest registration is the one in force.
    restoreOwn = w.dev().setProjectRuntimeContext(project, own);
    // The dependency is added after the preparation has recorded its snapshot, so the start finds
    // something to install and calls the installer.
    w.build(R"({"python":{"version":"3.11"},"pip":{"install":["ai_dep==1.0"]}})");
    // Armed last, so an install made by the preparation itself still goes to the real installer.
    armed = true;
    return st;
  };
  auto install = w.dev().dependencyInstaller;
  w.dev().dependencyInstaller = [&](const std::string& project, const std::string& python,
                                    const nlohmann::json& options, const std::vector<std::string>& requirements) {
    // The exchange disarms the seam in the same step, so one call after the arming sends the stop
    // and later ones install normally.
    if (!armed.exchange(false)) return install(project, python, options, requirements);
    // The stop is sent and answered before this function returns, so it is certain to fall inside
    // the start's dependency step.
    stopped.set_value(qv::testing::PairedLink::result(w.link->request("project.stop")));
    // Success is reported without installing anything, so the start goes on to launch main.py,
    // which does not import ai_dep.
    return Status(ok());
  };

  auto started = w.start("project.run");
  ASSERT_TRUE(started.is_object());
  auto answer = stopped.get_future();
  ASSERT_EQ(answer.wait_for(600s), std::future_status::ready);
  EXPECT_EQ(answer.get(), Event({{"running", false}})) << "nothing ran yet when the stop came";
  auto done = w.link->waitTask(started["taskId"], 120s);
  // Empty if the preparation failed before the seam was set up.
  if (restoreOwn) restoreOwn();
  EXPECT_EQ(done.value("state", ""), "cancelled") << done.dump();
  EXPECT_EQ(done.value("error", ""), aiTaskCancelled);
  EXPECT_FALSE(w.dev().status().running) << "the started project outlived its cancelled task";
  // The exit event proves that the project really was started and then stopped; a start that was
  // refused could also leave nothing running.
  auto exit = w.link->peer().waitFor([](const Event& e) {
    auto b = qv::testing::AIStandIn::body(e);
    return b.is_object() && b.value("event", "") == "project.exit";
  }, 0, 30s);
  EXPECT_TRUE(exit) << "the project was started and its end reported";
  EXPECT_TRUE(qv::testing::eventually([&] { return w.workers().empty(); }, 30s)) << ::testing::PrintToString(w.workers());
}

// The steps' progress as the service polls it: the creator waits until the poll has seen 5,
// the dependency install until it has seen 96, so each value is there to be caught.
TEST(ProjectTasks, PolledProgressPassesThroughEachStep) {
  TaskWorld w;
  if (auto why = w.unusable(); !why.empty()) GTEST_FAIL() << why;
  w.build(R"({"python":{"version":"3.11"},"pip":{"install":["ai_dep==1.0"]}})");

  // Shared between the polling loop, which reports values through saw(), and the two seams, which
  // wait on the task's side.
  struct {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> seen;
    void saw(int percent) {
      std::lock_guard lock(mu);
      if (seen.empty() || seen.back() != percent) seen.push_back(percent);
      changed.notify_all();
    }
    void waitFor(int percent) {
      std::unique_lock lock(mu);
      // After 120 s the wait simply ends. The task then goes on, and the missing value is reported
      // by the checks at the end instead of hanging the test.
      changed.wait_for(lock, 120s, [&] { return std::find(seen.begin(), seen.end(), percent) != seen.end(); });
    }
  } polled;
  auto create = w.dev().runtimeEnvironmentFactory;
  w.dev().runtimeEnvironmentFactory = [&](const Ctx& ctx, const std::string& version, const pythonProgress& progress) {
    // The progress is set to this step before the creator is called, so holding the creator keeps
    // the value in place for the poll.
    polled.waitFor(aiRuntimeCreatingPercent);
    return create(ctx, version, progress);
  };
  auto install = w.dev().dependencyInstaller;
  w.dev().dependencyInstaller = [&](const std::string& project, const std::string& python,
                                    const nlohmann::json& options, const std::vector<std::string>& requirements) {
    polled.waitFor(aiRuntimeDependenciesPercent);
    return install(project, python, options, requirements);
  };

  auto started = w.start("project.prepare");
  ASSERT_TRUE(started.is_object());
  Event last;
  // Polled here and not with pollTask, because each value has to reach the waiting seams while the
  // task is still running.
  qv::testing::eventually([&] {
    last = qv::testing::PairedLink::result(w.link->request("project.task", {{"taskId", started["taskId"]}}));
    if (!last.is_object()) return true;
    polled.saw(last.value("progress", -1));
    return last.value("state", "") != "running";
  }, 600s);
  ASSERT_EQ(last.value("state", ""), "completed") << last.dump();
  std::lock_guard lock(polled.mu);
  // Values may be skipped between two polls but must not go down; the loop below names the ones
  // that have to be seen.
  EXPECT_TRUE(std::is_sorted(polled.seen.begin(), polled.seen.end())) << Event(polled.seen).dump();
  for (int percent : {aiRuntimeCreatingPercent, aiRuntimeDependenciesPercent, 100})
    EXPECT_NE(std::find(polled.seen.begin(), polled.seen.end(), percent), polled.seen.end())
        << percent << " not among " << Event(polled.seen).dump();
  EXPECT_EQ(polled.seen.back(), 100);
}

}  // namespace
}  // namespace qv
