// New projects: the requirement rule, the template's build file, and creation through the
// service with real environments: polled jobs, refusals that touch nothing, a failure after
// the folder exists, and two creations of one name.
#include "workspace/project_template.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/resources.h"
#include "support/developer_world.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "workspace/developer.h"

namespace fs = std::filesystem;
using qv::testing::DeveloperWorld;
using qv::testing::readFile;
using ::testing::ElementsAreArray;

namespace {

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string golden() { return readFile(fs::path(QV_SOURCE_DIR) / "tests/fixtures/new_project_build.qv"); }

// The build file the template gives a project of this name and version, from the golden
// file of "示例_demo-1" on 3.13.
std::string goldenFor(const std::string& name, const std::string& version) {
  std::string text = golden();
  auto swap = [&](const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  swap("示例_demo-1", name);
  std::string minor = version.substr(2);
  swap("\\u003e=3.13,\\u003c3.14", "\\u003e=3." + minor + ",\\u003c3." + std::to_string(std::stoi(minor) + 1));
  swap("\"version\": \"3.13\"", "\"version\": \"" + version + "\"");
  return text;
}

using Progress = std::vector<std::pair<std::string, int>>;

}  // namespace

TEST(PythonRequirement, TwoPartVersionsOfThreeOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"3.13", ">=3.13,<3.14"},
      {"3.10", ">=3.10,<3.11"},
      {"3.09", ">=3.9,<3.10"},
      {" 3.12\t", ">=3.12,<3.13"},
      {"3.+5", ">=3.5,<3.6"},
      {"3.-1", ">=3.-1,<3.0"},
      {"3", ""},
      {"3.13.1", ""},
      {"2.7", ""},
      {"03.13", ""},
      {"3.x", ""},
      {"3.", ""},
      {"3.1 3", ""},
      {"3.+-1", ""},
      {"3.9223372036854775807", ""},
      {"3.99999999999999999999", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(qv::pythonRequirement(in), want) << "'" << in << "'";
  // The reverse mapping follows the same rule.
  EXPECT_EQ(qv::pythonVersionFromRequirement(qv::pythonRequirement("3.11")), "3.11");
}

TEST(ProjectTemplate, BuildFileAndIconAreTheTemplates) {
  EXPECT_EQ(qv::encodeProjectBuild(qv::projectTemplateBuild("示例_demo-1", "3.13")), golden());
  EXPECT_EQ(std::strlen(qv::projectTemplateInit), 50u);

  // The embedded icon: an ICO directory of ten 32-bit PNG images, 16 to 256 pixels.
  auto icon = qv::resources::find(qv::projectIconResource);
  ASSERT_TRUE(icon);
  auto u16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>((*icon)[at]) |
                                                           static_cast<unsigned char>((*icon)[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  ASSERT_GE(icon->size(), 6u);
  EXPECT_EQ(u16(0), 0u);
  EXPECT_EQ(u16(2), 1u);
  ASSERT_EQ(u16(4), 10u);
  const unsigned sizes[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
  for (size_t i = 0; i < 10; ++i) {
    size_t entry = 6 + 16 * i;
    unsigned side = static_cast<unsigned char>((*icon)[entry]);
    EXPECT_EQ(side == 0 ? 256 : side, sizes[i]);
    EXPECT_EQ(u16(entry + 6), 32u) << "bits of image " << i;
    size_t length = u32(entry + 8), offset = u32(entry + 12);
    ASSERT_LE(offset + length, icon->size());
    EXPECT_EQ(icon->substr(offset, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << "image " << i;
  }
}

// ---------------------------------------------------------------- creation

class ProjectCreation : public ::testing::Test {
 protected:
  static inline DeveloperWorld* world = nullptr;

  static void SetUpTestSuite() {
    qv::developerServiceOptions o;
    o.createProject = [](qv::developerService& s, const std::string& name, const std::string& version,
                         const std::string& id, const qv::pythonProgress& progress) {
      return s.createProjectWithProgress(name, version, id, progress);
    };
    world = new DeveloperWorld(std::move(o));
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (auto why = world->unusable(); !why.empty()) GTEST_FAIL() << why;
  }

  static qv::developerService& service() { return world->service(); }
  static fs::path project(const std::string& name) { return fs::path(world->projectsRoot()) / name; }
  static size_t environmentCount() {
    auto all = service().envs->list();
    EXPECT_TRUE(all) << all.error().message();
    return all ? all->size() : 0;
  }

  // Polls the job until it is done, keeping each state it was seen in.
  static std::vector<qv::projectCreationStatus> pollUntilDone(const std::string& id) {
    std::vector<qv::projectCreationStatus> seen;
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::chrono::steady_clock::now() < until) {
      auto st = service().creationStatus(id);
      EXPECT_TRUE(st) << st.error().message();
      if (!st) break;
      if (seen.empty() || seen.back().stage != st->stage || seen.back().percent != st->percent) seen.push_back(*st);
      if (st->done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }
};

TEST_F(ProjectCreation, PolledJobMakesTheTemplateProjectOnANewEnvironment) {
  const std::string name = "示例_demo-1";
  auto job = service().startProjectCreation(name, "", "");
  ASSERT_TRUE(job) << job.error().message();
  auto seen = pollUntilDone(job->id);
  ASSERT_FALSE(seen.empty());
  const auto& last = seen.back();
  ASSERT_TRUE(last.done);
  ASSERT_EQ(last.error, "");
  EXPECT_EQ(last.stage, "工程创建完成");
  EXPECT_EQ(last.percent, 100);
  // Percentages never go back; the manager's own steps come before the template's.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].percent, seen[i - 1].percent) << seen[i].stage;
  bool managerStep = false;
  for (const auto& s : seen) managerStep |= s.stage != "正在启动" && s.percent > 1 && s.percent < 95;
  EXPECT_TRUE(managerStep) << "the environment manager's steps show in the job";

  fs::path folder = project(name);
  EXPECT_EQ(readFile(folder / "build.qv"), golden());
  EXPECT_EQ(readFile(folder / "__init__.py"), qv::projectTemplateInit);
  EXPECT_FALSE(fs::exists(folder / "main.py"));
  EXPECT_EQ(readFile(folder / "res/img/logo.ico"), std::string(*qv::resources::find(qv::projectIconResource)));
  for (const char* dir : {"", "res", "res/ui", "res/img", ".quorvix"}) EXPECT_EQ(modeOf(folder / dir), 0700u) << dir;
  for (const char* file : {"build.qv", "__init__.py", "res/img/logo.ico", ".quorvix/environment.json"})
    EXPECT_EQ(modeOf(folder / file), 0600u) << file;
  EXPECT_TRUE(fs::is_empty(folder / "res/ui"));

  // Bound to a new 3.13 environment, which the service now reports for the project.
  auto env = service().projectEnvironment(name);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->PythonVersion, "3.13");
  EXPECT_EQ(readFile(folder / ".quorvix/environment.json"), "{\"environmentId\":\"" + env->ID + "\"}\n");
  EXPECT_EQ(readFile(folder / "build.qv"), golden()) << "the matching section is left alone";
  auto listed = service().projects();
  ASSERT_TRUE(listed);
  auto row = std::find_if(listed->begin(), listed->end(), [&](const auto& p) { return p.name == name; });
  ASSERT_NE(row, listed->end()) << "listed as a project";
  EXPECT_EQ(row->icon.rfind("data:image/x-icon;base64,", 0), 0u);

  // Pillow reads the icon as ten sizes.
  auto py = qv::testing::runProgram(
      qv::testing::debianPython(),
      {"-c", "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
             "print(im.format, ' '.join(str(w) for w, h in sorted(im.info['sizes'])))",
       (folder / "res/img/logo.ico").string()});
  ASSERT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, "ICO 16 20 24 32 40 48 64 96 128 256\n");
}

TEST_F(ProjectCreation, ProgressShowsTheManagersStepsThenTheTemplates) {
  // The callback as a creation job passes it: the manager's steps, then 95, 97 and 100.
  Progress seen;
  auto st = service().createProjectWithProgress("progress_demo", "3.12", "", [&](const std::string& s, int p, const std::string&) {
    seen.emplace_back(s, p);
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_LT(seen.front().second, 95);
  Progress tail(seen.end() - 3, seen.end());
  EXPECT_THAT(tail, ElementsAreArray(Progress{{"Python 环境已就绪", 95}, {"生成工程文件", 97}, {"工程创建完成", 100}}));
  EXPECT_EQ(readFile(project("progress_demo") / "build.qv"), goldenFor("progress_demo", "3.12"));

  // Without the progress-reporting factory the plain one runs and 95 is reported for it.
  auto keepProgress = std::move(service().environmentProgressFactory);
  service().environmentProgressFactory = nullptr;
  seen.clear();
  auto id = service().projectEnvironment("progress_demo");
  ASSERT_TRUE(id);
  int plainCalls = 0;
  auto plain = std::move(service().environmentFactory);
  service().environmentFactory = [&](const std::string& version) {
    ++plainCalls;
    return service().envs->environmentForID(id->ID).and_then(
        [&](qv::pythonEnvironment e) -> qv::Result<qv::pythonEnvironment> {
          EXPECT_EQ(version, "3.13");
          return e;
        });
  };
  st = service().createProjectWithProgress("plain_demo", "", "", [&](const std::string& s, int p, const std::string&) {
    seen.emplace_back(s, p);
  });
  service().environmentFactory = std::move(plain);
  service().environmentProgressFactory = std::move(keepProgress);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(plainCalls, 1);
  EXPECT_THAT(seen, ElementsAreArray(Progress{{"Python 环境已就绪", 95}, {"生成工程文件", 97}, {"工程创建完成", 100}}));
}

TEST_F(ProjectCreation, RefusalsComeBeforeAnythingIsMade) {
  size_t before = environmentCount();
  int factoryCalls = 0;
  auto keepPlain = service().environmentFactory;
  auto keepProgress = service().environmentProgressFactory;
  service().environmentFactory = [&](const std::string&) -> qv::Result<qv::pythonEnvironment> {
    ++factoryCalls;
    return qv::fail("no environment here");
  };
  service().environmentProgressFactory = [&](const std::string&, const qv::pythonProgress&)
      -> qv::Result<qv::pythonEnvironment> {
    ++factoryCalls;
    return qv::fail("no environment here");
  };
  world->dir().write("projects/taken", "a file, not a folder");
  fs::create_symlink("/nonexistent", project("linked"));

  struct Case {
    std::string name, version, id, want;
  } cases[] = {
      {"taken", "", "", "工程已存在"},
      {"linked", "3.12", "", "工程已存在"},
      {"bad name", "", "", "工程名称只能包含文字、数字、连字符或下划线，最长 64 字"},
      {"../up", "", "", "工程名称只能包含文字、数字、连字符或下划线，最长 64 字"},
      {"unknown_env", "", std::string(32, 'a'), ""},  // the manager's text
      {"bad_env", "", "not-an-id", ""},
      {"failed_env", "3.12", "", "no environment here"},
  };
  for (const auto& c : cases) {
    auto st = service().createProjectWithProgress(c.name, c.version, c.id, nullptr);
    ASSERT_FALSE(st) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
    if (!c.id.empty()) {
      EXPECT_EQ(st.error().message(), service().envs->environmentForID(c.id).error().message()) << c.name;
    }
  }
  EXPECT_EQ(factoryCalls, 1) << "only the creation that reached the environment step";
  EXPECT_EQ(readFile(project("taken")), "a file, not a folder");
  EXPECT_TRUE(fs::is_symlink(project("linked")));
  for (const char* gone : {"unknown_env", "bad_env", "failed_env"}) EXPECT_FALSE(fs::exists(project(gone))) << gone;

  // The job form refuses an unsupported version before any job exists.
  auto job = service().startProjectCreation("old_python", "3.9", "");
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "当前只支持 Python 3.10、3.11、3.12 和 3.13");
  auto direct = service().createProjectWithProgress("old_python", "3.9", "", nullptr);
  EXPECT_EQ(factoryCalls, 2);
  service().environmentFactory = keepPlain;
  service().environmentProgressFactory = keepProgress;
  // The real manager refuses 3.9 itself, and no environment is left behind.
  direct = service().createProjectWithProgress("old_python", "3.9", "", nullptr);
  EXPECT_FALSE(direct);
  EXPECT_FALSE(fs::exists(project("old_python")));
  EXPECT_EQ(environmentCount(), before);
}

TEST_F(ProjectCreation, AFailureAfterTheFolderExistsRemovesItAndKeepsTheEnvironment) {
  // The factory makes a real environment, then lowers the file size limit so that the icon
  // (larger than the limit) cannot be written, while the small files before it can.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  std::string madeId;
  auto keep = service().environmentFactory;
  service().environmentFactory = [&](const std::string& version) {
    auto env = service().envs->create(version);
    if (env) madeId = env->ID;
    rlimit low = saved;
    low.rlim_cur = 4096;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    return env;
  };
  auto st = service().createProjectWithProgress("cut_short", "3.11", "", nullptr);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  service().environmentFactory = keep;
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("logo.ico"));
  EXPECT_FALSE(fs::exists(project("cut_short")));
  ASSERT_FALSE(madeId.empty());
  auto env = service().envs->environmentForID(madeId);
  ASSERT_TRUE(env) << "the environment made for it stays: " << env.error().message();

  // A chosen environment decides the version, whatever the version says.
  st = service().createProjectWithProgress("chosen", "3.13", madeId, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(project("chosen") / "build.qv"), goldenFor("chosen", "3.11"));

  // Two creations of one name at once: one wins, the other finds it taken.
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto create = [&] {
    ready.wait();
    return service().createProjectWithProgress("twice", "", madeId, nullptr);
  };
  auto a = std::async(std::launch::async, create), b = std::async(std::launch::async, create);
  go.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  EXPECT_EQ((ra ? rb : ra).error().message(), "工程已存在");
  EXPECT_EQ(readFile(project("twice") / "build.qv"), goldenFor("twice", "3.11"));
}
