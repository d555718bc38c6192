// Which interpreter a project runs on: SDK source folders, the environment of project
// children, the binding file with the build file's Python section that follows it, and the
// deletion of environments, against real environments.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "common/project_build.h"
#include "platform/platform.h"
#include "support/developer_world.h"
#include "support/hostile_input.h"
#include "support/program.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;
using qv::testing::DeveloperWorld;
using qv::testing::readFile;
using qv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::string sdkTree = std::string(QV_SOURCE_DIR) + "/testing/sdk/src";

// A folder with the SDK's marker file, and pyproject.toml unless told otherwise.
std::string sourceTree(const TempDir& dir, const std::string& rel, bool pyproject = true) {
  // What marks a source tree is this one path. It has to be a regular file, since the test below
  // puts a folder there and expects that tree to be passed over; an empty file is enough.
  dir.write(rel + "/quorvix/windows/ui/web_window.py", "");
  if (pyproject) dir.write(rel + "/pyproject.toml", "[project]\n");
  return (dir.path() / rel).string();
}

// lstat reports on a link itself, not on what it points to. The mask drops the file type bits and
// keeps the permissions with setuid, setgid and sticky. A failed call gives 0, which matches none
// of the modes expected below.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs call with a bound; if it is stuck reading the FIFO, a writer that closes at once
// lets it go.
template <class F>
auto withinBound(const fs::path& fifo, F call) {
  // The call gets a thread of its own, so a blocking open cannot hang the test's thread. The
  // launch policy must be named: a deferred future would not start running until get.
  auto f = std::async(std::launch::async, call);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // A failure that does not return, because the stuck call must still be released below and its
    // result handed back.
    ADD_FAILURE() << "blocked on " << fifo;
    // Opening a FIFO for writing without blocking succeeds only when a reader is there, and fails
    // at once otherwise. The open frees a reader stuck in its own open, and the close then gives
    // it an end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Waits without a bound, so it relies on the release above. Leaving it out would not help: the
  // destructor of a future from std::async waits for the call as well.
  return f.get();
}

// A file replaced by renaming another over it has a new inode even when the bytes are equal, so an
// unchanged number shows more than a comparison of contents does. It gives 0 when the path cannot
// be read.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

}  // namespace

// ---------------------------------------------------------------- SDK source

TEST(SDKSource, FirstCandidateThatIsASourceTreeWins) {
  TempDir dir;
  std::string good = sourceTree(dir, "good");
  std::string second = sourceTree(dir, "second");
  std::string noProject = sourceTree(dir, "no_pyproject", false);
  dir.write("marker_is_folder/pyproject.toml", "");
  // The marker's path exists here, but as a folder. A check for mere existence would accept this
  // tree.
  fs::create_directories(dir.path() / "marker_is_folder/quorvix/windows/ui/web_window.py");
  std::string linked = (dir.path() / "linked").string();
  fs::create_directory_symlink(good, linked);

  struct Case {
    std::string what;
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {"first valid", {good, second}, good},
      {"blank and invalid skipped", {"", " \t", noProject, (dir.path() / "marker_is_folder").string(), second}, second},
      {"trimmed and cleaned", {"  " + good + "/./x/../  "}, good},
      {"trailing slash", {good + "/"}, good},
      {"a link is taken as named", {linked}, linked},
      {"none valid", {noProject, "/nonexistent"}, ""},
      {"nothing", {}, ""},
      {"the committed stand-in tree", {sdkTree}, fs::path(sdkTree).lexically_normal().string()},
  };
  // In the trimmed case the blanks go, "./" is dropped and "x/.." cancels out, leaving the path of
  // good. No folder x exists, so the cleaning works on the text of the path. The link case shows
  // the opposite limit: the link's own name comes back, not its target.
  for (const auto& c : cases) EXPECT_EQ(qv::resolveSDKSourceCandidates(c.candidates), c.want) << c.what;

  // A relative candidate is taken from the working folder.
  fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process. The check that follows is a non-fatal EXPECT,
  // so the old folder is restored even when it fails, before TempDir goes away.
  fs::current_path(dir.path());
  EXPECT_EQ(qv::resolveSDKSourceCandidates({"good"}), good);
  fs::current_path(cwd);
}

TEST(SDKSource, VariableFirstThenTheServiceRuntimesSitePackages) {
  TempDir dir;
  std::string good = sourceTree(dir, "good");
  std::string bad = sourceTree(dir, "bad", false);
  // The last entry of the name counts, as in a child's environment.
  EXPECT_EQ(qv::resolveLocalSDKSource({"QUORVIX_SDK_SOURCE=" + bad, "QUORVIX_SDK_SOURCE=" + good}), good);
  // The last entry decides even when it names no source tree: the usable one before it is not
  // tried, and the result is empty.
  EXPECT_EQ(qv::resolveLocalSDKSource({"QUORVIX_SDK_SOURCE=" + good, "QUORVIX_SDK_SOURCE=" + bad}), "");
  // The variable's name is matched with its case, so the lower-case spelling counts as not set.
  EXPECT_EQ(qv::resolveLocalSDKSource({"quorvix_sdk_source=" + good}), "");
  EXPECT_EQ(qv::resolveLocalSDKSource({}), "");

  auto runtime = qv::testing::makeServiceRuntime((dir.path() / "runtime").string());
  ASSERT_TRUE(runtime) << runtime.error().message();
  // What comes back is the runtime's site-packages folder, which serves as a source tree because
  // the installed SDK has the marker file below it.
  EXPECT_EQ(qv::resolveInstalledSDKSource((dir.path() / "runtime").string()), runtime->sitePackages);
  const std::string runtimeDir = (dir.path() / "runtime").string();
  EXPECT_EQ(qv::resolveSDKSource({"QUORVIX_SDK_SOURCE=" + good}, runtimeDir), good);
  EXPECT_EQ(qv::resolveSDKSource({"QUORVIX_SDK_SOURCE=" + bad}, runtimeDir), runtime->sitePackages)
      << "a variable naming no source tree falls back to the installed SDK";
  EXPECT_EQ(qv::resolveSDKSource({}, runtimeDir), runtime->sitePackages);
  EXPECT_EQ(qv::resolveInstalledSDKSource(""), "");
  EXPECT_EQ(qv::resolveInstalledSDKSource((dir.path() / "good").string()), "") << "no site-packages there";
  // Taking away the marker alone is enough to make the installed SDK disappear from the lookup.
  // With a variable that names no source tree either, both steps fail and the combined result is
  // empty.
  fs::remove(fs::path(runtime->sitePackages) / "quorvix/windows/ui/web_window.py");
  EXPECT_EQ(qv::resolveInstalledSDKSource(runtimeDir), "") << "no SDK installed";
  EXPECT_EQ(qv::resolveSDKSource({"QUORVIX_SDK_SOURCE=" + bad}, runtimeDir), "");
}

TEST(SDKSource, AProjectChildImportsFromTheExtraPathsThenTheSource) {
  TempDir dir;
  std::string first = (dir.path() / "first").string(), second = (dir.path() / "second").string();
  fs::create_directories(first);
  fs::create_directories(second);
  std::string source = qv::resolveSDKSourceCandidates({sdkTree});
  ASSERT_FALSE(source.empty());
  // Both inherited values must be gone from the child's environment when a source is given; the
  // output compared below would show either of them.
  qv::EnvList base = {"PATH=/usr/bin:/bin", "PYTHONPATH=/inherited", "QUORVIX_SDK_SOURCE=/inherited"};
  auto env = qv::pythonToolEnv(base, source, {first, "  ", second});
  // A real interpreter shows what the environment leads to. PYTHONPATH holds three entries here,
  // so n is 3 and sys.path[1:4] lists them; index 0 is the entry Python itself adds for -c. Two
  // dirname calls on quorvix/__init__.py give the folder that the import came from.
  auto ran = qv::testing::runProgram(
      qv::testing::debianPython(),
      {"-c", "import os, sys, quorvix; n = len(os.environ['PYTHONPATH'].split(':')); "
             "print('\\n'.join(sys.path[1:1 + n])); print(os.path.dirname(os.path.dirname(quorvix.__file__))); "
             "print(os.environ['QUORVIX_SDK_SOURCE'])"},
      env);
  ASSERT_EQ(ran.status, 0) << ran.out;
  // The blank extra path is gone. The source appears three times: as the last import path, as the
  // folder quorvix was really imported from, and as the value of the variable.
  EXPECT_EQ(ran.out, first + "\n" + second + "\n" + source + "\n" + source + "\n" + source + "\n");

  // Without a source the inherited variable stays, and no import path is added.
  env = qv::pythonToolEnv(base, "", {" "});
  // The inherited PYTHONPATH is dropped, not passed on: with just a blank extra path the child
  // sees no such variable, hence None.
  ran = qv::testing::runProgram(qv::testing::debianPython(),
                                {"-c", "import os; print(os.environ.get('PYTHONPATH'), os.environ['QUORVIX_SDK_SOURCE'])"},
                                env);
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "None /inherited\n");
}

// ---------------------------------------------------------------- bindings

class ProjectBinding : public ::testing::Test {
 protected:
  // One world serves the whole suite, so projects and settings made by one test are still there in
  // the next. Tests therefore use project names of their own or clear the root first.
  static inline DeveloperWorld* world = nullptr;

  static void SetUpTestSuite() { world = new DeveloperWorld(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // GTEST_FAIL returns from SetUp as a fatal failure, so the test's body does not run on a world
    // that could not be set up.
    if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
    // Asked for before each test and not once for the suite, because one of the tests deletes the
    // environment it was given.
    env = world->environment("3.11");
    ASSERT_FALSE(env.empty());
  }

  static qv::developerService& service() { return world->service(); }
  static fs::path project(const std::string& name) { return fs::path(world->projectsRoot()) / name; }
  // Writes the file directly, past the service, so that tests can plant bindings the service would
  // refuse to write: broken JSON, a wrong type or an id without an environment.
  static void bindingOf(const std::string& name, const std::string& content) {
    world->dir().write("projects/" + name + "/.quorvix/environment.json", content);
  }

  std::string env;
};

TEST_F(ProjectBinding, BindingRewritesThePythonSectionOnceKeepingEverythingElse) {
  // Each oddity here pins one rule of the rewrite: a repeated key, numbers in unusual spelling,
  // characters with an escape of their own, an extra key inside python, and nested objects whose
  // keys are not in order.
  const std::string before =
      "{\n"
      "  \"version\": \"2.0\",\n"
      "  \"name\": \"first\",\n"
      "  \"pip\": {\"install\": [\"x\"], \"options\": []},\n"
      "  \"python\": {\"version\": \"3.13\", \"requires\": \">=3.13,<3.14\", \"extra\": 1},\n"
      "  \"desc\": \"x < y & z>\", \"ratio\": 1.50, \"big\": -12e-3,\n"
      "  \"name\": \"last\",\n"
      "  \"empty\": {}, \"list\": [],\n"
      "  \"Zed\": [1, {\"b\": -2, \"a\": [true, null, \"\\u00e9\"]}]\n"
      "}";
  const std::string after =
      "{\n"
      "    \"Zed\": [\n"
      "        1,\n"
      "        {\n"
      "            \"b\": -2,\n"
      "            \"a\": [\n"
      "                true,\n"
      "                null,\n"
      "                \"é\"\n"
      "            ]\n"
      "        }\n"
      "    ],\n"
      "    \"big\": -12e-3,\n"
      "    \"desc\": \"x \\u003c y \\u0026 z\\u003e\",\n"
      "    \"empty\": {},\n"
      "    \"list\": [],\n"
      "    \"name\": \"last\",\n"
      "    \"pip\": {\n"
      "        \"install\": [\n"
      "            \"x\"\n"
      "        ],\n"
      "        \"options\": []\n"
      "    },\n"
      "    \"python\": {\n"
      "        \"version\": \"3.11\",\n"
      "        \"requires\": \"\\u003e=3.11,\\u003c3.12\"\n"
      "    },\n"
      "    \"ratio\": 1.50,\n"
      "    \"version\": \"2.0\"\n"
      "}\n";
  fs::path build = world->makeProject("rewritten", before);
  build /= "build.qv";
  // Under this mask a newly created file asked for with 0666 would get 0644. The 0666 expected
  // below can therefore come about only if the rewrite sets the mode explicitly.
  mode_t oldMask = ::umask(022);
  fs::permissions(build, fs::perms(0666));
  auto st = service().bindProjectEnvironment("rewritten", env);
  ::umask(oldMask);
  // The mask is put back before this check, since a fatal failure returns at once and would leave
  // the changed mask to later tests.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(build), after);
  EXPECT_EQ(modeOf(build), 0666u) << "the file's own mode survives the replacement";
  EXPECT_EQ(readFile(project("rewritten") / ".quorvix/environment.json"), "{\"environmentId\":\"" + env + "\"}\n");
  EXPECT_EQ(modeOf(project("rewritten") / ".quorvix"), 0700u);
  for (const auto& e : fs::directory_iterator(project("rewritten")))
    EXPECT_THAT(e.path().filename().string(), Not(StartsWith(".quorvix-tmp-"))) << "no temporary file left";

  // Binding again, and reading the environment, leave the file as it is, not even rewritten.
  ino_t inode = inodeOf(build);
  ASSERT_TRUE(service().bindProjectEnvironment("rewritten", env));
  auto bound = service().projectEnvironment("rewritten");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->ID, env);
  EXPECT_EQ(readFile(build), after);
  // A rewrite with the same bytes would pass the comparison above; the inode shows that the file
  // was not replaced either.
  EXPECT_EQ(inodeOf(build), inode);

  // The environment's reading repairs a section someone changed back.
  world->dir().write("projects/rewritten/build.qv", "{\"python\": {\"version\": \"3.13\"}, \"a\": 1}");
  ASSERT_TRUE(service().projectEnvironment("rewritten"));
  EXPECT_EQ(readFile(build),
            "{\n    \"a\": 1,\n    \"python\": {\n        \"version\": \"3.11\",\n"
            "        \"requires\": \"\\u003e=3.11,\\u003c3.12\"\n    }\n}\n");
}

// Build files from uploads and the AI link: the rewrite follows no deeper and writes no more
// than every reader of the file takes, and a file it refuses stays as it is.
TEST_F(ProjectBinding, HostileBuildFilesAreRefusedUntouchedWithinBoundedMemory) {
  const std::string tooDeep = "build.qv 嵌套超过 512 层，未更新 Python 配置";
  const std::string tooLarge = "build.qv 改写后超过 4 MB，未更新 Python 配置";
  const std::string python = "\"python\": {\"version\": \"3.13\"}";
  struct Case {
    std::string name, content, error;  // error empty: rewritten
  } cases[] = {
      {"deep_4kb", "{" + python + ", \"x\": " + qv::testing::nestedJSON(2000) + "}", tooDeep},
      // A "python" of any depth is no section: it is replaced whole, never decoded.
      {"deep_in_python", "{\"python\": " + qv::testing::nestedJSON(600) + ", \"a\": [1]}", ""},
      {"deep_python_to_the_read_limit", "{\"python\": " + qv::testing::nestedJSON(2'000'000, "{}") + "}", ""},
      {"deep_python_then_deep_rest",
       "{\"python\": " + qv::testing::nestedJSON(600) + ", \"x\": " + qv::testing::nestedJSON(600) + "}", tooDeep},
      {"deepest_taken", "{" + python + ", \"x\": " + qv::testing::nestedJSON(511) + "}", ""},
      {"one_level_more", "{" + python + ", \"x\": " + qv::testing::nestedJSON(512) + "}", tooDeep},
      {"deep_and_wide", "{" + python + ", \"x\": " + qv::testing::nestedJSON(500, "0", 50000) + "}", tooLarge},
      {"over_the_read_limit", "{" + python + ", \"x\": \"" + std::string(qv::buildFileLimit, 'a') + "\"}",
       "longer than"},
  };
  for (const auto& c : cases) {
    world->makeProject(c.name, c.content);
    // The peak is reset before the call and read right after it, ahead of readFile and the parse,
    // so the test's own buffers stay out of the measurement.
    qv::testing::resetResidentPeak();
    const size_t before = qv::testing::residentBytes();
    auto st = service().syncProjectPythonConfig(c.name, "3.11");
    const size_t peak = qv::testing::residentPeakBytes();
    const std::string now = readFile(project(c.name) / "build.qv");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_THAT(now, HasSubstr("\"version\": \"3.11\"")) << c.name;
      EXPECT_TRUE(qv::json::parse(now)) << c.name << ": what the rewrite wrote reads again";
    } else {
      EXPECT_FALSE(st) << c.name;
      // The error is asked for only when there is one, so a wrongly accepted file shows up as a
      // failed comparison with an empty text.
      EXPECT_THAT(st ? "" : st.error().message(), HasSubstr(c.error)) << c.name;
      EXPECT_EQ(now, c.content) << c.name;
    }
    // The file itself is at most 4 MiB and is read once; a rewrite that grew with the
    // indentation took a hundred times more.
    EXPECT_LT(peak - std::min(peak, before), size_t{48} << 20) << c.name;
  }

  EXPECT_EQ(readFile(project("deep_in_python") / "build.qv"),
            "{\n    \"a\": [\n        1\n    ],\n    \"python\": {\n        \"version\": \"3.11\",\n"
            "        \"requires\": \"\\u003e=3.11,\\u003c3.12\"\n    }\n}\n");
  world->makeProject("bound_deep_python", "{\"python\": " + qv::testing::nestedJSON(600) + "}");
  auto bound = service().bindProjectEnvironment("bound_deep_python", env);
  EXPECT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(qv::json::parse(readFile(project("bound_deep_python") / "build.qv")));

  // The refusal reaches the binding's caller; the binding is written all the same.
  auto st = service().bindProjectEnvironment("deep_4kb", env);
  ASSERT_FALSE(st);
  // The same text as from syncProjectPythonConfig, without a prefix, so a caller can show it as it
  // is.
  EXPECT_EQ(st.error().message(), tooDeep);
  EXPECT_EQ(readFile(project("deep_4kb") / ".quorvix/environment.json"), "{\"environmentId\":\"" + env + "\"}\n");
}

TEST_F(ProjectBinding, BuildFilesThatAreNoObjectStayAndTheBindingStillHolds) {
  // Valid JSON that is no object, broken JSON and an object followed by more text are treated
  // alike: the update is skipped and counts as success. This differs from the files above that are
  // too deep or too large, which give an error.
  const std::pair<std::string, std::string> cases[] = {
      {"text_form", "pip :{\n    install: [requests]\n}\n"},
      {"array", "[1, 2]"},
      {"broken", "{\"python\": "},
      {"trailing", "{\"a\": 1} x"},
  };
  for (const auto& [name, content] : cases) {
    world->makeProject(name, content);
    auto st = service().bindProjectEnvironment(name, env);
    EXPECT_TRUE(st) << name << ": " << st.error().message();
    EXPECT_EQ(readFile(project(name) / "build.qv"), content) << name;
    EXPECT_EQ(readFile(project(name) / ".quorvix/environment.json"), "{\"environmentId\":\"" + env + "\"}\n");
  }

  // No build file: the binding is written, the failure of the update returned.
  fs::create_directories(project("no_build"));
  auto st = service().bindProjectEnvironment("no_build", env);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("build.qv"));
  EXPECT_TRUE(fs::exists(project("no_build") / ".quorvix/environment.json"));

  // Refusals that write nothing.
  EXPECT_EQ(service().bindProjectEnvironment("missing", env).error().message(), "工程不存在");
  fs::create_directory_symlink(project("text_form"), project("link"));
  // A link in the project root is reported as a missing project even though its target is a real
  // one.
  EXPECT_EQ(service().bindProjectEnvironment("link", env).error().message(), "工程不存在");
  // The id has the right form but no environment. The expected text is taken from the lookup
  // itself, so the test holds only that the message is passed on unchanged.
  EXPECT_EQ(service().bindProjectEnvironment("text_form", std::string(32, 'c')).error().message(),
            service().envs->environmentForID(std::string(32, 'c')).error().message());
  // Here the state folder is a link that leads out of the project. Binding must fail before it
  // writes, and the empty target shows that nothing went through the link.
  fs::create_directories(project("linked_state"));
  fs::create_directories(world->dir().path() / "outside");
  fs::create_directory_symlink(world->dir().path() / "outside", project("linked_state") / ".quorvix");
  EXPECT_FALSE(service().bindProjectEnvironment("linked_state", env));
  EXPECT_TRUE(fs::is_empty(world->dir().path() / "outside"));
}

TEST_F(ProjectBinding, InterpreterOfAProject) {
  std::string fallback = world->dir().write("default/bin/python3", "").string();
  // The default is set on the service that the whole suite shares. An empty file will do, since
  // the test compares the path and does not run it.
  service().python = fallback;
  const std::string ai = "ai_" + std::string(32, 'f');
  // Well formed, but no environment has this id, so the failure comes from the lookup and not from
  // the id's form.
  const std::string goneId = std::string(32, 'b');
  auto envPython = service().envs->environmentForID(env);
  ASSERT_TRUE(envPython);
  for (const auto& name : {std::string("plain"), ai, std::string("broken"), std::string("wrong_type"),
                           std::string("gone"), std::string("bound"), std::string("linked_binding")})
    fs::create_directories(project(name));
  bindingOf("broken", "{not json");
  bindingOf("wrong_type", "{\"environmentId\": 5}");
  bindingOf("gone", "{\"environmentId\":\"" + goneId + "\"}\n");
  bindingOf("bound", "{\"environmentId\":\"" + env + "\"}\n");
  fs::path outside = world->dir().write("outside_binding.json", "{\"environmentId\":\"" + env + "\"}\n");
  fs::create_directories(project("linked_binding") / ".quorvix");
  // The target holds a binding that would be accepted in place, so only the link can be the cause
  // of the refusal.
  fs::create_symlink(outside, project("linked_binding") / ".quorvix/environment.json");

  struct Case {
    std::string project, want;  // the interpreter, or the error text
  } cases[] = {
      {"plain", fallback},
      {ai, "工程尚未配置 Python 环境"},
      {"broken", "工程 Python 环境配置损坏"},
      {"wrong_type", "工程 Python 环境配置损坏"},
      {"gone", "工程绑定的 Python 环境不可用: " + service().envs->environmentForID(goneId).error().message()},
      {"bound", envPython->PythonPath},
      {"linked_binding", "不允许访问符号链接"},
      {"missing", "工程不存在"},
      {"bad name", "工程名称只能包含文字、数字、连字符或下划线，最长 64 字"},
  };
  for (const auto& c : cases) {
    auto got = service().pythonForProject(c.project);
    // Path and error text are compared as one string, so a project that wrongly gets an
    // interpreter, or wrongly gets none, fails here too.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.project;
  }
  // A FIFO in place of the binding or the build file is refused, never waited on.
  fs::create_directories(project("fifo") / ".quorvix");
  fs::path fifo = project("fifo") / ".quorvix/environment.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fromFifo = withinBound(fifo, [&] { return service().pythonForProject("fifo"); });
  EXPECT_EQ(fromFifo ? *fromFifo : fromFifo.error().message(), "工程 Python 环境配置损坏");
  fs::path fifoBuild = project("fifo") / "build.qv";
  ASSERT_EQ(::mkfifo(fifoBuild.c_str(), 0600), 0);
  // With the first FIFO gone, the build file is the only one left for the binding call to meet.
  fs::remove(fifo);
  auto boundFifo = withinBound(fifoBuild, [&] { return service().bindProjectEnvironment("fifo", env); });
  ASSERT_FALSE(boundFifo);
  EXPECT_THAT(boundFifo.error().message(), HasSubstr("not a regular file"));

  // Without a default interpreter an unbound project has none.
  fs::remove(fallback);
  EXPECT_EQ(service().pythonForProject("plain").error().message(), "工程尚未配置 Python 环境");

  // The environment itself has no fallback at all.
  auto unbound = service().projectEnvironment("plain");
  ASSERT_FALSE(unbound);
  // An unbound project is told apart by the error's kind, so callers need not compare texts.
  EXPECT_TRUE(unbound.error().is(qv::ErrorKind::notFound)) << unbound.error().message();
  // Unlike pythonForProject for the same project, this message ends without the cause after a
  // colon.
  EXPECT_EQ(service().projectEnvironment("gone").error().message(), "工程绑定的 Python 环境不可用");
  auto tool = service().sdkToolPythonForProject("bound");
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(*tool, envPython->PythonPath);
  EXPECT_THAT(service().sdkToolPythonForProject("plain").error().message(),
              StartsWith("当前工程的 Python 环境不可用: "));
}

TEST_F(ProjectBinding, AnEnvironmentIsDeletedOnlyWhenNoListedProjectUsesIt) {
  // From an empty project root: other cases of this program bind projects too.
  if (fs::exists(world->projectsRoot()))
    for (const auto& e : fs::directory_iterator(world->projectsRoot())) fs::remove_all(e.path());
  // The folder is looked up while the environment still exists; its id no longer resolves after
  // the deletion, and the path is needed for the checks there.
  auto folder = service().envs->environmentPath(env);
  ASSERT_TRUE(folder);
  world->makeProject("user", "{}");
  bindingOf("user", "{\"environmentId\":\"" + env + "\"}\n");
  world->makeProject("damaged", "{}");
  // A binding that cannot be read counts as no use: this project and the one with the FIFO are
  // still there when the deletion succeeds below.
  bindingOf("damaged", "{");
  world->makeProject("fifo", "{}");
  fs::create_directories(project("fifo") / ".quorvix");
  ASSERT_EQ(::mkfifo((project("fifo") / ".quorvix/environment.json").c_str(), 0600), 0);
  // A folder that is no project does not count.
  fs::create_directories(project("not_listed"));
  // It names the same environment as user does, but the folder has no build.qv. The later deletion
  // succeeds with this binding in place.
  bindingOf("not_listed", "{\"environmentId\":\"" + env + "\"}\n");

  EXPECT_EQ(service().deleteEnvironment(env).error().message(), "Python 环境已被工程 user 使用");
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(service().deleteEnvironment("not-an-id").error().message(),
            service().envs->environmentForID("not-an-id").error().message());

  // Once user is unbound, the damaged, the FIFO and the unlisted bindings remain, and none of them
  // may hold the environment back.
  fs::remove(project("user") / ".quorvix/environment.json");
  auto st = withinBound(project("fifo") / ".quorvix/environment.json", [&] { return service().deleteEnvironment(env); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_FALSE(service().envs->environmentForID(env));
  EXPECT_FALSE(service().deleteEnvironment(env)) << "gone already";
}
