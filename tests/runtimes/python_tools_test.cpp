// The isolated language-server and debugger folders: real uv substitute, real pip, the tool
// wheels packed from this machine's Debian packages and served by the index stand-in.
#include "runtimes/python_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "runtimes/python_environment.h"
#include "support/package_index.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/tool_wheels.h"

namespace fs = std::filesystem;
using qv::Context;
using qv::EnvList;
using qv::pythonDevelopmentTools;
using qv::pythonEnvironmentManager;
using qv::pythonToolOptions;
using qv::testing::PackageIndex;
using qv::testing::TempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

namespace {

using Ran = qv::testing::ShellRun;
using qv::testing::runProgram;

// Returns the value of the last entry that starts with the name and an equals sign, so PYTHONPATHS
// does not count as PYTHONPATH. An absent variable and one set to nothing both give an empty
// string.
std::string envValue(const EnvList& env, const std::string& name) {
  std::string found;
  for (const auto& e : env)
    if (e.rfind(name + "=", 0) == 0) found = e.substr(name.size() + 1);
  return found;
}

// The interpreter the real installs use: one pyenv build of this machine.
std::string toolPython() {
  // The first version that yields a path wins, so 3.12 is used even where 3.13 is installed too.
  // An empty result is the callers' cue to skip, not to fail.
  for (const char* v : {"3.12", "3.11", "3.13", "3.10"})
    if (auto p = qv::testing::pyenvPython(v); !p.empty()) return p;
  return {};
}

}  // namespace

// PYTHONPATH is built from the arguments alone: the non-blank extras in their order, then the SDK,
// joined with colons. The inherited /evil must appear in no case.
TEST(PythonToolEnv, ExtraPathsThenTheSDKGoOnPythonPathAndTheInheritedOneIsGone) {
  struct Case {
    const char* name;
    std::string sdk;
    std::vector<std::string> extra;
    std::string pythonPath;  // empty: none set
    std::string sdkSource;   // what QUORVIX_SDK_SOURCE ends as
  };
  // In the second case " " and "" drop out, which leaves /a and then /sdk, so the result is
  // /a:/sdk with no empty element; Python would read an empty element as the current directory.
  // With no SDK argument the inherited QUORVIX_SDK_SOURCE stays; with one it is replaced.
  const std::vector<Case> cases = {
      {"tool folder only", "", {"/t/lsp"}, "/t/lsp", "/inherited/sdk"},
      {"blank extras skipped", "/sdk", {" ", "/a", ""}, "/a:/sdk", "/sdk"},
      {"nothing", "", {}, "", "/inherited/sdk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvList env = qv::pythonToolEnv(
        {"PATH=/usr/bin", "PYTHONPATH=/evil", "QUORVIX_SDK_SOURCE=/inherited/sdk"}, c.sdk,
        c.extra);
    // The list is collapsed first because these two names may occur more than once after an
    // override; what counts is the value that a started process would see.
    EXPECT_EQ(envValue(qv::collapseEnv(env), "PYTHONPATH"), c.pythonPath);
    EXPECT_EQ(envValue(qv::collapseEnv(env), "QUORVIX_SDK_SOURCE"), c.sdkSource);
    EXPECT_EQ(envValue(env, "PATH"), "/usr/bin");
  }
}

// Checks the default requirement strings, then runs the debugger probe with a real interpreter
// against a folder whose version is known. The string checks come first so that they still run on
// a machine where the rest is skipped.
TEST(PythonToolPins, DefaultsArePinnedAndTheProbeChecksTheVersion) {
  qv::developmentToolPins pins;
  EXPECT_EQ(qv::languageServerPackage(pins), "python-lsp-server[pyflakes,pycodestyle,rope]==1.15.0");
  EXPECT_EQ(qv::debugToolPackage(pins), "debugpy==1.8.22");
  EXPECT_EQ(qv::pythonToolReadyDelays.size(), 5u);

  // The probe itself, against a fake distribution of another version.
  std::string python = toolPython();
  if (python.empty()) GTEST_SKIP() << "no pyenv CPython on this machine";
  TempDir dir;
  // An empty package makes the import succeed, and the dist-info metadata supplies the version.
  // With both in place, the version is the one thing that can make the probe fail.
  dir.write("debugpy/__init__.py", "");
  dir.write("debugpy-1.0.dist-info/METADATA", "Metadata-Version: 2.1\nName: debugpy\nVersion: 1.0\n");
  auto ctx = Context::background();
  auto st = qv::probePythonTool(ctx, qv::currentEnviron(), python, dir.str(),
                                qv::debugToolProbe(pins));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("debugpy 1.0, not 1.8.22"));
  // The same folder passes once the pin says 1.0, which shows that the failure above came from the
  // version comparison and not from the hand-made package.
  pins.debugger = "1.0";
  EXPECT_TRUE(qv::probePythonTool(ctx, qv::currentEnviron(), python, dir.str(),
                                  qv::debugToolProbe(pins)));
  // A missing folder is the first state before an install.
  auto missing = qv::probePythonTool(ctx, qv::currentEnviron(), python,
                                     (dir / "none").string(), qv::debugToolProbe(pins));
  // The message is compared whole here, because this failure is reported in the code's own words
  // and not in Python's output.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Python 解释器或开发工具目录不存在");
  // A probe that fails without a word: the exit status itself.
  auto silent = qv::probePythonTool(ctx, qv::currentEnviron(), python, dir.str(), "raise SystemExit(3)");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "exit status 3");
}

// Goes from environment entries to pins, then from pins to requirement strings and the probe, so a
// version given by variable is followed to where it is used.
TEST(PythonToolPins, EachVariableOverridesItsPinAndBlankKeepsTheDefault) {
  const std::string lsp = "QUORVIX_LANGUAGE_SERVER_VERSION=", debug = "QUORVIX_DEBUGGER_VERSION=";
  struct Case {
    const char* name;
    EnvList env;
    std::string languageServer, debugger;
  };
  const std::string debian = "1.6.3+git20221103.a2a3328";
  // Values are trimmed before the blank test: " 1.6.3+git20221103.a2a3328\n" loses its space and
  // newline, and two spaces count as unset. With 1.0 followed by an empty entry for the same name,
  // the later one decides and the default 1.8.22 returns; the earlier 1.0 is not a fallback. The
  // names in the last row differ by one suffix or prefix and must not match.
  const std::vector<Case> cases = {
      {"unset", {"PATH=/usr/bin"}, "1.15.0", "1.8.22"},
      {"both", {lsp + "1.7.1", debug + debian}, "1.7.1", debian},
      {"trimmed", {debug + " " + debian + "\n"}, "1.15.0", debian},
      {"blank", {lsp + "  ", debug}, "1.15.0", "1.8.22"},
      {"the last one wins", {debug + "1.0", debug + ""}, "1.15.0", "1.8.22"},
      {"other names", {"QUORVIX_DEBUGGER_VERSIONS=2", "X_QUORVIX_DEBUGGER_VERSION=2"}, "1.15.0",
       "1.8.22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pins = qv::developmentToolPinsFromEnvironment(c.env);
    EXPECT_EQ(pins.languageServer, c.languageServer);
    EXPECT_EQ(pins.debugger, c.debugger);
  }

  // Debian's version forms (a local label) pass into the requirement and the probe whole.
  qv::developmentToolPins pins{"1.7.1", debian};
  EXPECT_EQ(qv::debugToolPackage(pins), "debugpy==" + debian);
  EXPECT_EQ(qv::languageServerPackage(pins), "python-lsp-server[pyflakes,pycodestyle,rope]==1.7.1");
  std::string python = toolPython();
  if (python.empty()) GTEST_SKIP() << "no pyenv CPython on this machine";
  TempDir dir;
  dir.write("debugpy/__init__.py", "");
  dir.write("debugpy-" + debian + ".dist-info/METADATA",
            "Metadata-Version: 2.1\nName: debugpy\nVersion: " + debian + "\n");
  EXPECT_TRUE(qv::probePythonTool(Context::background(), qv::currentEnviron(), python, dir.str(),
                                  qv::debugToolProbe(pins)));
  // The comparison is exact: 1.6.3 against an installed 1.6.3+git20221103.a2a3328 fails, although
  // a requirement of ==1.6.3 would accept that local label under Python's version rules.
  pins.debugger = "1.6.3";  // the release without its label is another version
  EXPECT_FALSE(qv::probePythonTool(Context::background(), qv::currentEnviron(), python,
                                   dir.str(), qv::debugToolProbe(pins)));
}

// A probe that never ends: the interpreter is a script that sleeps.
TEST(PythonToolProbe, AHangingProbeEndsWithItsDeadlineAndFreesTheToolLock) {
  TempDir dir;
  // The script ignores its arguments, so whatever is started through it hangs for 60 seconds. With
  // exec the shell becomes the sleep, so ending the started process leaves no child behind.
  auto fake = dir.write("bin/python3", "#!/bin/sh\nexec sleep 60\n");
  // The file needs its execute bit; without it the probe would fail at the start and never reach
  // its deadline.
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  fs::create_directories(dir / "tool");

  auto start = Clock::now();
  auto st = qv::probePythonTool(Context::withTimeout(Context::background(),
                                                     std::chrono::milliseconds(300)),
                                qv::currentEnviron(), fake.string(), (dir / "tool").string(),
                                "pass");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(qv::ErrorKind::deadlineExceeded)) << st.error().message();
  // The bound is loose for slow machines, yet far below the 60 seconds of the sleep, so passing it
  // means the process was not waited out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  // A cancelled context ends the readiness wait at once.
  auto cancelled = Context::withCancel(Context::background());
  // Cancelled before the call, so the wait must notice it without sitting through its retry delays
  // or the sleeping script. The error kind must be cancelled, not deadlineExceeded.
  cancelled->cancel();
  start = Clock::now();
  auto waited = qv::waitForPythonToolReady(cancelled, qv::currentEnviron(), fake.string(),
                                           (dir / "tool").string(), "pass");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(qv::ErrorKind::cancelled)) << waited.error().message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // Through the entry point with a context that never ends: the probes are bounded by the
  // probe limit and the install by its own limit, so the call ends and toolMu is free.
  pythonEnvironmentManager manager((dir / "root").string());
  pythonToolOptions options;
  // Short limits keep the test quick: each probe gets 300 ms and the install 3 seconds.
  options.probeLimit = std::chrono::milliseconds(300);
  options.installLimit = std::chrono::seconds(3);
  pythonDevelopmentTools tools(manager, options);
  // A folder is there, so the probes run (a missing one fails before starting anything).
  auto toolFolder = tools.developmentToolPath(fake.string(), "debugpy");
  ASSERT_TRUE(toolFolder);
  fs::create_directories(*toolFolder);
  start = Clock::now();
  auto folder = tools.ensureDebugTool(fake.string());
  ASSERT_FALSE(folder);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  // The folder created above is gone after the failed call, so a later call does not find a
  // half-made one.
  EXPECT_FALSE(fs::exists(*tools.developmentToolPath(fake.string(), "debugpy")));
  // The lock is tried and not waited for, so a mutex still held shows up as a failed check instead
  // of a hung test.
  std::unique_lock lock(manager.toolMu("debugpy"), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(PythonToolPath, OneFolderPerInterpreterAndKind) {
  TempDir dir;
  auto a = dir.write("a/python3", "");
  auto b = dir.write("b/python3", "");
  pythonEnvironmentManager manager((dir / "root").string());
  pythonDevelopmentTools tools(manager);
  // The spaces and the newline around the path are trimmed before hashing; the expected folder
  // below is built from the hash of the bare path.
  auto lspA = tools.developmentToolPath("  " + a.string() + "\n", "lsp");
  ASSERT_TRUE(lspA) << lspA.error().message();
  EXPECT_EQ(*lspA, (fs::path(manager.root()) / "development_tools" /
                    qv::shortPathHash(a.string()) / "lsp")
                       .string());
  // Both kinds of one interpreter share the hash folder and differ in the last part only, while
  // another interpreter gets another hash folder even though its file is equally empty.
  EXPECT_EQ(*tools.developmentToolPath(a.string(), "debugpy"),
            (fs::path(*lspA).parent_path() / "debugpy").string());
  EXPECT_NE(fs::path(*tools.developmentToolPath(b.string(), "lsp")).parent_path(),
            fs::path(*lspA).parent_path());

  struct Case {
    std::string interpreter, kind, message;
  };
  // The first three rows fail on the interpreter and the last on the kind. The empty files above
  // are accepted as interpreters, so the path lookup does not run them.
  for (const auto& c : std::vector<Case>{
           {(dir / "none").string(), "lsp", "Python 解释器不存在"},
           {dir.str(), "lsp", "Python 解释器不存在"},  // a folder is no interpreter
           {"", "lsp", "Python 解释器不存在"},
           {a.string(), "pylint", "未知的 Python 开发工具"},
       }) {
    SCOPED_TRACE(c.interpreter + " " + c.kind);
    auto r = tools.developmentToolPath(c.interpreter, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Real installs from the index stand-in serving the wheels packed from Debian's packages.
class RealTools : public ::testing::Test {
 protected:
  // Shared by the tests of this suite, since packing the wheels once is enough. suite and served
  // are owned here and freed in TearDownTestSuite; index only points into served.
  static inline TempDir* suite = nullptr;
  static inline qv::testing::ToolWheelIndex* served = nullptr;
  static inline PackageIndex* index = nullptr;
  static inline std::string python;
  static inline std::string skipReason;
  static inline qv::developmentToolPins machinePins;

  static void SetUpTestSuite() {
    python = toolPython();
    if (python.empty()) {
      skipReason = "no pyenv CPython on this machine";
      return;
    }
    suite = new TempDir();
    served = new qv::testing::ToolWheelIndex(false);
    skipReason = served->skipReason();
    // On this path index stays null. That is harmless because SetUp skips each test before its
    // body can call manager().
    if (!skipReason.empty()) return;
    machinePins = served->pins();
    index = &served->index();
  }

  static void TearDownTestSuite() {
    // The borrowed pointer is cleared before its owner goes. After an early return in the setup
    // some pointers are still null, and deleting those does nothing.
    index = nullptr;
    delete served;
    served = nullptr;
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
  }

  // Each test passes its own rel, so it starts from an empty root and cannot find tools another
  // test installed. Needs suite and index to be set.
  static std::unique_ptr<pythonEnvironmentManager> manager(const std::string& rel) {
    auto m = std::make_unique<pythonEnvironmentManager>((suite->path() / rel).string());
    m->setIndexes(index->simpleURL(), {}, "");
    return m;
  }

  static pythonToolOptions machineOptions() {
    pythonToolOptions o;
    o.pins = machinePins;
    return o;
  }

  // The tool's modules load from the folder alone: no site-packages, isolated mode.
  static Ran importFrom(const std::string& folder, const std::string& modules) {
    // -S leaves out site-packages but PYTHONPATH still counts, so a dependency missing from the
    // folder makes the import fail instead of being found in the interpreter's own packages.
    return runProgram(python, {"-S", "-c", "import " + modules},
                      qv::pythonToolEnv(qv::currentEnviron(), "", {folder}), folder);
  }
};

TEST_F(RealTools, BothToolsBecomeReadyInTheirOwnFoldersAndAreNotInstalledTwice) {
  auto m = manager("ready");
  pythonDevelopmentTools tools(*m, machineOptions());

  std::vector<std::string> messages;
  auto sink = [&](const std::string& line) { messages.push_back(line); };
  // Through the hook environment creation calls.
  auto lsp = tools.ensureTool(Context::background(), python, "lsp", sink);
  ASSERT_TRUE(lsp) << lsp.error().message();
  auto debug = tools.ensureDebugTool(python);
  ASSERT_TRUE(debug) << debug.error().message();

  EXPECT_EQ(*lsp, *tools.developmentToolPath(python, "lsp"));
  EXPECT_EQ(*debug, *tools.developmentToolPath(python, "debugpy"));
  EXPECT_EQ(fs::path(*lsp).parent_path().parent_path(),
            fs::path(m->root()) / "development_tools");
  // Exactly 0700: the owner has full access, group and others none.
  EXPECT_EQ(fs::status(*lsp).permissions() & fs::perms::all, fs::perms::owner_all);

  auto ctx = Context::background();
  EXPECT_TRUE(qv::probePythonTool(ctx, qv::currentEnviron(), python, *lsp,
                                  qv::languageServerProbe(machinePins)));
  EXPECT_TRUE(qv::probePythonTool(ctx, qv::currentEnviron(), python, *debug,
                                  qv::debugToolProbe(machinePins)));
  Ran lspImports = importFrom(*lsp, "pylsp, pylsp.python_lsp, pyflakes, pycodestyle, rope");
  EXPECT_EQ(lspImports.status, 0) << lspImports.out;
  Ran debugImports = importFrom(*debug, "debugpy.server.api");
  EXPECT_EQ(debugImports.status, 0) << debugImports.out;
  // Each folder holds its own tool only, and the interpreter itself got neither.
  EXPECT_FALSE(fs::exists(fs::path(*lsp) / "debugpy"));
  EXPECT_FALSE(fs::exists(fs::path(*debug) / "pylsp"));
  // -I ignores PYTHONPATH and the user's site folder but keeps the interpreter's site-packages, so
  // a failed import shows that nothing was installed there.
  EXPECT_NE(runProgram(python, {"-I", "-c", "import pylsp"}).status, 0);
  EXPECT_NE(runProgram(python, {"-I", "-c", "import debugpy"}).status, 0);

  // Usable folders are taken as they are: no new request reaches the index.
  int before = index->requests("/simple/python-lsp-server/");
  // Guards the comparison below: if the counter never moved, 0 would equal 0 and prove nothing.
  EXPECT_GT(before, 0);
  auto again = tools.ensureLanguageServer(python);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *lsp);
  EXPECT_EQ(index->requests("/simple/python-lsp-server/"), before);
}

TEST_F(RealTools, ABrokenToolFolderIsReplacedWhole) {
  auto m = manager("broken");
  pythonDevelopmentTools tools(*m, machineOptions());
  auto folder = tools.developmentToolPath(python, "lsp");
  ASSERT_TRUE(folder);
  // A stale folder: an interrupted install left a package without its modules.
  suite->write(fs::relative(fs::path(*folder) / "jedi.py", suite->path()).string(),
               "raise ImportError('half installed')\n");
  // No install writes this file, so it tells a replaced folder from one that was installed over.
  suite->write(fs::relative(fs::path(*folder) / "leftover.txt", suite->path()).string(), "x");
  auto stale = qv::probePythonTool(Context::background(), qv::currentEnviron(), python, *folder,
                                   qv::languageServerProbe(machinePins));
  // Confirms that the folder is really unusable beforehand; otherwise the call below could keep it
  // and the test would not exercise the replacement.
  ASSERT_FALSE(stale);
  EXPECT_THAT(stale.error().message(), HasSubstr("half installed"));

  auto lsp = tools.ensureLanguageServer(python);
  ASSERT_TRUE(lsp) << lsp.error().message();
  EXPECT_EQ(*lsp, *folder);
  EXPECT_FALSE(fs::exists(fs::path(*lsp) / "leftover.txt"));
  // Checked apart from the probe: Python prefers a jedi package folder to a jedi.py beside it, so
  // a stale file could stay hidden behind a working import.
  EXPECT_FALSE(fs::exists(fs::path(*lsp) / "jedi.py"));
  EXPECT_TRUE(qv::probePythonTool(Context::background(), qv::currentEnviron(), python, *lsp,
                                  qv::languageServerProbe(machinePins)));
}

TEST_F(RealTools, AVersionTheIndexDoesNotHaveFailsAndLeavesNoFolder) {
  auto m = manager("unavailable");
  pythonDevelopmentTools tools(*m);  // the default pins: not served here
  auto debug = tools.ensureDebugTool(python);
  ASSERT_FALSE(debug);
  // Only the prefix is checked, because the text after it depends on the installer.
  EXPECT_THAT(debug.error().message(), HasSubstr("安装 Python 开发工具失败: "));
  EXPECT_FALSE(fs::exists(*tools.developmentToolPath(python, "debugpy")));
}
