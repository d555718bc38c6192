/*
 * Builds wheels from small projects written into a temporary folder and checks the result from
 * outside: Python's zipfile lists the entries, the wheel tool unpacks them, and pip installs the
 * file into a fresh venv where it is run. The fixture gives each test its own projects and out
 * folders and a service over them; tests write files there, then call the builder by project name.
 * Further tests pin down name and version normalisation, how the Python version is chosen, which
 * projects are refused and what a refusal leaves in the output folder, the size limits, and the
 * export defaults.
 */
#include "workspace/project_wheel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/shell.h"
#include "support/temp_dir.h"
#include "workspace/developer.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;
using qv::testing::quote;
using qv::testing::runShell;
using qv::testing::TempDir;

namespace {

// Inspects archives, is the base of the first venv and the target of the bound environment's link.
// The tests pair it with version 3.11.
const std::string debianPython = "/usr/bin/python3";

// Entries as Python's zipfile sees them, with small contents.
nlohmann::json inspectWheel(const TempDir& dir, const std::string& wheel) {
  // Contents are read only for entries below 65536 bytes; larger ones report an empty string.
  // Undecodable bytes, such as the GBK literal in main.py, become replacement characters, so the
  // output is still valid JSON.
  auto script = dir.write("inspect.py", R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print(json.dumps([{"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                       "extra": i.extra.hex(), "dir": i.is_dir(),
                       "data": z.read(i).decode("utf-8", "replace") if i.file_size < 65536 else ""}
                      for i in z.infolist()]))
)");
  auto r = runShell(debianPython + " " + quote(script.string()) + " " + quote(wheel), false);
  EXPECT_EQ(r.status, 0) << r.out;
  // On failure the empty array lets the caller go on to its own size check instead of throwing on
  // unparsable output.
  return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::array();
}

class ProjectWheel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "projects");
    fs::create_directories(dir / "out");
    // The service is given the projects folder, so that folder is created first.
    service = qv::newDeveloperService((dir / "projects").string(), "");
  }
  std::string project(const std::string& name) const { return (dir / "projects" / name).string(); }
  // The name serves both as the folder under projects/ and as the project name handed to the
  // builder. It is not the wheel's name, which a build.qv may set.
  qv::Result<qv::projectWheel> build(const std::string& name) const {
    return qv::buildProjectWheel(*service, name, project(name), (dir / "out").string());
  }
  // Directory order is unspecified, so compare this only with lists of at most one name, as the
  // tests here do, or sort it first.
  std::vector<std::string> outputs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "out")) out.push_back(e.path().filename().string());
    return out;
  }

  // A project with a subpackage, a relative import, a GBK-encoded entry, a Chinese file
  // name under res/ and folders the wheel leaves out at several depths.
  void writeTool(const std::string& name, const std::string& python) const {
    const std::string p = "projects/" + name + "/";
    // The version is spliced unescaped into the JSON: passing 3.11 yields "version":"3.11". The
    // space in both name and version forces normalisation, and the pip entry has to turn up as
    // Requires-Dist.
    dir.write(p + "build.qv", R"({"name":"My Tool","version":"2.0 beta","entry":"main.py",)"
                              R"("python":{"version":")" + python + R"("},"pip":{"install":["quorvix>=1.3"]}})");
    // "# -*- coding: gbk -*-" and a literal of 中文 in GBK bytes.
    dir.write(p + "main.py",
              "# -*- coding: gbk -*-\n"
              "import os\n"
              "from .pkg.helper import greet\n"
              "from . import pkg\n"
              "root = os.environ['QUORVIX_PROJECT_ROOT']\n"
              "with open(os.path.join(root, 'res', '\\u4e2d\\u6587.txt'), encoding='utf-8') as f:\n"
              "    res = f.read()\n"
              "print('ROOT=' + root)\n"
              "print('GREET=' + greet('\xd6\xd0\xce\xc4'))\n"
              "print('RES=' + res)\n"
              "print('FILE=' + __file__)\n"
              "print('PKG=' + __package__ + ' ' + pkg.__name__)\n");
    // Only pkg has an __init__.py. The project root has none, yet the wheel is expected to carry
    // one at my_tool/project/.
    dir.write(p + "pkg/__init__.py", "");
    dir.write(p + "pkg/helper.py", "def greet(who):\n    return 'hello ' + who\n");
    dir.write(p + "res/\xe4\xb8\xad\xe6\x96\x87.txt", "\xe8\xb5\x84\xe6\xba\x90");
    // Sits beside left-out folders, which shows that only those are dropped and not the whole of
    // res/deep.
    dir.write(p + "res/deep/keep.txt", "kept");
    dir.write(p + "res/deep/.git/HEAD", "ref");
    dir.write(p + "res/deep/__pycache__/x.pyc", "pyc");
    // sub holds nothing but left-out folders, so no entry below it may appear.
    dir.write(p + "sub/.quorvix/state", "s");
    dir.write(p + "sub/.ropeproject/config", "c");
    dir.write(p + ".quorvix/anything", "a");
    dir.write(p + "__pycache__/main.cpython-311.pyc", "pyc");
  }

  // Declared before the service, so it is destroyed after the fixture has released its reference
  // to the service.
  TempDir dir;
  std::shared_ptr<qv::developerService> service;
};

TEST(WheelNames, NormalisedNamesAndVersions) {
  struct Case {
    std::string text, name, version;
    // Refers to the normalised version, not to the raw text.
    bool valid;
  };
  // Each text goes through both functions. "__a--b.." loses its outer separators and has the inner
  // run joined, giving a_b as a name and a.b as a version. Text with no usable characters gives an
  // empty name but the version 1.0.0. The double dot in "1..2" survives both functions, and the
  // version is then refused.
  const std::vector<Case> cases = {
      {"My Tool", "My_Tool", "My.Tool", false},
      {"  my.app  ", "my.app", "my.app", false},
      {"__a--b..", "a_b", "a.b", false},
      {"\xe5\xb7\xa5\xe5\x85\xb7", "", "1.0.0", true},
      {"", "", "1.0.0", true},
      {"2.0 beta", "2.0_beta", "2.0.beta", true},
      {"1.2-rc 3", "1.2_rc_3", "1.2.rc.3", true},
      {"v1.0.post2.dev1", "v1.0.post2.dev1", "v1.0.post2.dev1", true},
      {"latest", "latest", "latest", false},
      {"1..2", "1..2", "1..2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::normalizeWheelName(c.text), c.name) << c.text;
    EXPECT_EQ(qv::normalizeWheelVersion(c.text), c.version) << c.text;
    // "2.0 beta" passes because the check sees 2.0.beta.
    EXPECT_EQ(qv::validWheelVersion(qv::normalizeWheelVersion(c.text)), c.valid) << c.text;
  }
}

TEST_F(ProjectWheel, LayoutMetadataAndRecord) {
  writeTool("demo", "3.11");
  auto wheel = build("demo");
  ASSERT_TRUE(wheel) << wheel.error().message();
  EXPECT_EQ(fs::path(wheel->path).filename(), "My_Tool-2.0.beta-py3-none-any.whl");
  // The minor version becomes a half-open range: 3.11 allows 3.11.x and excludes 3.12.
  EXPECT_EQ(wheel->config.Python.Requires, ">=3.11,<3.12");
  auto entries = inspectWheel(dir, wheel->path);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e["name"]);
    // 8 is zipfile's code for deflate.
    EXPECT_EQ(e["method"], 8) << e["name"];
    // Month and day 0 are what zipfile reports for a DOS date field of zero, so the entries carry
    // no build time.
    EXPECT_EQ(e["date"], nlohmann::json({1980, 0, 0, 0, 0, 0})) << e["name"];
    EXPECT_EQ(e["extra"], "") << e["name"];
    EXPECT_FALSE(e["dir"].get<bool>()) << e["name"];
  }
  // One project name takes three forms: My_Tool in the file name and here, my_tool for the package
  // folder, and My-Tool in METADATA.
  const std::string info = "My_Tool-2.0.beta.dist-info/";
  // Compared in archive order. Project files come sorted, with the Chinese name after deep/
  // because its first byte is above ASCII; the generated __init__.py and the metadata follow, and
  // RECORD is last.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "my_tool/__init__.py", "my_tool/main.py", "my_tool/project/build.qv",
                       "my_tool/project/main.py", "my_tool/project/pkg/__init__.py", "my_tool/project/pkg/helper.py",
                       "my_tool/project/res/deep/keep.txt", "my_tool/project/res/\xe4\xb8\xad\xe6\x96\x87.txt",
                       "my_tool/project/__init__.py", info + "METADATA", info + "WHEEL", info + "top_level.txt",
                       info + "RECORD"}));
  // Must stop the test on a mismatch, since the checks below index entries 9 to 12 directly.
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(entries[9]["data"],
            "Metadata-Version: 2.1\nName: My-Tool\nVersion: 2.0.beta\nRequires-Python: >=3.11,<3.12\n"
            "Requires-Dist: quorvix>=1.3\n\n");
  EXPECT_EQ(entries[10]["data"].get<std::string>().size(), 84u);
  EXPECT_EQ(entries[11]["data"], "my_tool\n");
  std::string bootstrap = entries[1]["data"];
  // The entry path appears in the bootstrap as an unpacked Python list, here with the single
  // element main.py.
  EXPECT_NE(bootstrap.find("*[\"main.py\"]"), std::string::npos) << bootstrap;

  // The wheel tool checks every RECORD row's hash and size against the entry.
  auto unpacked = runShell(debianPython + " -m wheel unpack -d " + quote((dir / "unpacked").string()) + " " +
                           quote(wheel->path));
  EXPECT_EQ(unpacked.status, 0) << unpacked.out;
  std::string record = entries[12]["data"];
  // The package's __init__.py is empty, so this is the SHA-256 of no bytes, in URL-safe base64
  // without padding, followed by size 0.
  EXPECT_NE(record.find("my_tool/__init__.py,sha256=47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU,0\n"),
            std::string::npos)
      << record;
  // RECORD cannot contain its own hash, so its row leaves hash and size blank.
  EXPECT_TRUE(record.ends_with(info + "RECORD,,\n")) << record;

  // A second build replaces the first.
  auto again = build("demo");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(outputs(), std::vector<std::string>{"My_Tool-2.0.beta-py3-none-any.whl"});
}

TEST_F(ProjectWheel, InstallsWithPipAndRunsAsPackageMain) {
  // Holds the SDK wheel that satisfies the project's quorvix>=1.3 requirement during the offline
  // install.
  TempDir sdk;
  auto built = runShell(debianPython + " " + quote(std::string(QV_SOURCE_DIR) + "/testing/sdk/build_wheel.py") + " " +
                        quote(sdk.str()), false);
  ASSERT_EQ(built.status, 0) << built.out;
  struct Case {
    std::string python, version;
  };
  std::vector<Case> cases = {{debianPython, "3.11"}};  // Debian's pip 23.0.1
  // Where no 3.13 interpreter is found, only the 3.11 case runs.
  if (auto p = qv::testing::pyenvPython("3.13"); !p.empty()) cases.push_back({p, "3.13"});  // pip 24.2
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    // Separate names keep each case's project and venv apart. Both wheels still share one file
    // name, because that comes from build.qv.
    std::string name = "tool" + std::string(c.version == "3.11" ? "311" : "313");
    writeTool(name, c.version);
    auto wheel = build(name);
    ASSERT_TRUE(wheel) << wheel.error().message();
    std::string venv = (dir / ("venv-" + name)).string();
    auto made = runShell(quote(c.python) + " -m venv " + quote(venv));
    ASSERT_EQ(made.status, 0) << made.out;
    // With --no-index, pip can resolve the dependency only from the SDK folder.
    auto pip = runShell(quote(venv + "/bin/python") + " -m pip install -q --no-index --disable-pip-version-check "
                        "--find-links " + quote(sdk.str()) + " " + quote(wheel->path));
    ASSERT_EQ(pip.status, 0) << pip.out;
    // Starting in / keeps the project sources off the import path that -m derives from the working
    // directory. -W error turns any Python warning into a failed run.
    auto run = runShell("cd / && " + quote(venv + "/bin/python") + " -W error -m my_tool.main", false);
    ASSERT_EQ(run.status, 0) << run.out;
    auto site = runShell(quote(venv + "/bin/python") + " -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"])'",
                         false);
    // Cuts the newline print adds, then names the installed project folder that the program should
    // see as its root.
    std::string root = site.out.substr(0, site.out.find('\n')) + "/my_tool/project";
    EXPECT_NE(run.out.find("ROOT=" + root + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("GREET=hello \xe4\xb8\xad\xe6\x96\x87\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("RES=\xe8\xb5\x84\xe6\xba\x90\n"), std::string::npos) << run.out;
    // __file__ must name the project's own main.py, not the bootstrap of the same name one level
    // up.
    EXPECT_NE(run.out.find("FILE=" + root + "/main.py\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("PKG=my_tool.project my_tool.project.pkg\n"), std::string::npos) << run.out;
  }
}

TEST_F(ProjectWheel, EffectiveConfigurations) {
  struct Case {
    std::string build, version, requirement, error;
  };
  // An empty error means success. The first case shows the version overriding a looser "requires";
  // the third shows that "requires" alone does not supply a version, so the message ends after the
  // colon.
  const std::vector<Case> cases = {
      {R"({"python":{"version":"3.12","requires":">=3.0"}})", "3.12", ">=3.12,<3.13", ""},
      {"", "3.13", ">=3.13,<3.14", ""},
      {R"({"python":{"requires":">=3.10"}})", "", "", "build.qv 中的 Python 版本无效: "},
      {R"({"python":{"version":"2.7"}})", "", "", "build.qv 中的 Python 版本无效: 2.7"},
      {"{not json", "", "", qv::buildFileFormatError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    // Keeps the previous case's build.qv from reaching this one. An empty build text means no file
    // at all, not an empty file.
    fs::remove_all(dir / "projects/p");
    dir.write("projects/p/main.py", "");
    if (!c.build.empty()) dir.write("projects/p/build.qv", c.build);
    auto config = qv::effectiveProjectBuildConfig(*service, "p", project("p"));
    if (!c.error.empty()) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.error);
      // The builder has to report the same message as the direct configuration call.
      EXPECT_EQ(build("p").error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->Python.Version, c.version);
    EXPECT_EQ(config->Python.Requires, c.requirement);
  }
}

// The environment a project is bound to outranks the version its build file names.
TEST_F(ProjectWheel, BoundEnvironmentOutranksTheBuildFile) {
  dir.write("projects/p/main.py", "");
  dir.write("projects/p/build.qv", R"({"name":"bound_tool","version":"1.0","python":{"version":"3.13"}})");
  const std::string id(32, 'b');
  // Environments live in python/environments/<id>, beside the projects folder. The link gives the
  // record an interpreter that exists.
  const fs::path folder = dir / "python" / "environments" / id;
  fs::create_directories(folder / "venv" / "bin");
  fs::create_symlink("/usr/bin/python3", folder / "venv" / "bin" / "python3");
  qv::pythonEnvironment env{id, "Python 3.11", "3.11", (folder / "venv" / "bin" / "python3").string(),
                            "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(qv::writeJSONFile(folder / "environment.json", env.toJSON()));
  ASSERT_TRUE(service->bindProjectEnvironment("p", id));
  // As a later edit leaves it: the file says 3.13 again while the binding stays on 3.11.
  dir.write("projects/p/build.qv", R"({"name":"bound_tool","version":"1.0","python":{"version":"3.13"}})");

  auto config = qv::effectiveProjectBuildConfig(*service, "p", project("p"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->Python.Version, "3.11");
  EXPECT_EQ(config->Python.Requires, ">=3.11,<3.12");
  auto wheel = build("p");
  ASSERT_TRUE(wheel) << wheel.error().message();
  EXPECT_EQ(wheel->config.Python.Version, "3.11");
  // Reads the archive itself, so the bound version is proved to reach METADATA and not just the
  // returned config.
  auto metadata = runShell(debianPython + " -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                           "print(z.read(\"bound_tool-1.0.dist-info/METADATA\").decode())' " + quote(wheel->path), false);
  ASSERT_EQ(metadata.status, 0) << metadata.out;
  EXPECT_NE(metadata.out.find("Requires-Python: >=3.11,<3.12\n"), std::string::npos) << metadata.out;
}

TEST_F(ProjectWheel, RefusedProjectsLeaveNoWheel) {
  struct Case {
    std::string label, build;
    std::function<void(const fs::path&)> prepare;
    std::string error;
  };
  // Name clashes ignore case and separators: my.tool collides with My_Tool>=1, and Quorvix is
  // refused without any pip list. The sparse size is 500 × 1,048,576 + 1 = 524,288,001 bytes, one
  // over the limit, without writing that much data.
  const std::vector<Case> cases = {
      {"name of the SDK", R"({"name":"Quorvix"})", nullptr, "工程名称与依赖包同名，无法生成 wheel: Quorvix"},
      {"name of a requirement", R"({"name":"my.tool","pip":{"install":["My_Tool>=1"]}})", nullptr,
       "工程名称与依赖包同名，无法生成 wheel: my.tool"},
      {"version pip refuses", R"({"version":"latest"})", nullptr, "build.qv 中的版本号无效: latest"},
      {"bad requirement", R"({"pip":{"install":["a b c"]}})", nullptr, "build.qv 中的 pip 依赖格式无效: a b c"},
      {"missing entry", R"({"entry":"nope.py"})", nullptr, "工程入口不存在或不是普通文件: nope.py"},
      {"link to a folder", "", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p / "res/tmp"); },
       "工程包含符号链接，无法导出"},
      {"link to a file", "", [](const fs::path& p) { fs::create_symlink("main.py", p / "res/deep/m.py"); },
       "工程包含符号链接，无法导出"},
      {"sparse file over 500 MiB",
       "", [](const fs::path& p) { fs::resize_file(p / "res/big.bin", 524288001); }, "工程文件过多或超过 500 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all deletes a symbolic link itself and does not follow it, so the case linking to
    // /tmp leaves that folder's contents alone.
    fs::remove_all(dir / "projects/p");
    dir.write("projects/p/main.py", "");
    dir.write("projects/p/res/deep/x.txt", "x");
    // Has to exist before prepare runs, because resize_file does not create a file.
    dir.write("projects/p/res/big.bin", "");
    if (!c.build.empty()) dir.write("projects/p/build.qv", c.build);
    if (c.prepare) c.prepare(project("p"));
    // An older wheel of the same name goes too.
    dir.write("out/p-1.0.0-py3-none-any.whl", "old");
    auto wheel = build("p");
    ASSERT_FALSE(wheel);
    EXPECT_EQ(wheel.error().message(), c.error);
    std::vector<std::string> left = outputs();
    // Refusals over configuration or entry are expected to leave the output folder as it was.
    // Those found among the project's files, links and size, are expected to have removed the old
    // wheel. The split goes by message text, so a new late failure needs its phrase added here.
    bool early = c.error.find("符号链接") == std::string::npos && c.error.find("500 MB") == std::string::npos;
    EXPECT_EQ(left, early ? std::vector<std::string>{"p-1.0.0-py3-none-any.whl"}
                          : std::vector<std::string>{});
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
  }
}

TEST_F(ProjectWheel, FileCountLimit) {
  dir.write("projects/p/main.py", "");
  // main.py and 9,999 more: exactly the limit.
  fs::create_directories(dir / "projects/p/many");
  // Opening the stream is enough to create each empty file. There is no build.qv, which would
  // otherwise add to the count.
  for (int i = 1; i < 10000; ++i) std::ofstream(dir / "projects/p/many" / std::to_string(i));
  auto wheel = build("p");
  ASSERT_TRUE(wheel) << wheel.error().message();
  std::ofstream(dir / "projects/p/many/one-more");
  auto over = build("p");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "工程文件过多或超过 500 MB");
  // The failed build has also removed the wheel that the first build made.
  EXPECT_TRUE(outputs().empty());
}

TEST_F(ProjectWheel, ExportDefaults) {
  dir.write("projects/p/main.py", "");
  auto none = qv::projectExportDefaults(*service, "p");
  ASSERT_TRUE(none) << none.error().message();
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(none->dump(), R"({"name":"p","version":"1.0.0","outputName":"p","icon":false})");
  dir.write("projects/p/build.qv", R"({"name":"  工具 ","version":"1.2-rc 3"})");
  dir.write("projects/p/res/img/logo.ico", "ico");
  auto set = qv::projectExportDefaults(*service, "p");
  ASSERT_TRUE(set) << set.error().message();
  // The name is only trimmed, so the Chinese text stays although wheel normalisation would empty
  // it; the version does take its normalised form. The icon flag turns true now that
  // res/img/logo.ico exists.
  EXPECT_EQ(set->dump(), R"({"name":"工具","version":"1.2.rc.3","outputName":"工具","icon":true})");
  dir.write("projects/p/build.qv", "{broken");
  EXPECT_FALSE(qv::projectExportDefaults(*service, "p"));
  // A name that would step out of the projects folder has to fail too.
  EXPECT_FALSE(qv::projectExportDefaults(*service, "../p"));
}

}  // namespace
