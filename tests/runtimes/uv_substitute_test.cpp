// The uv substitute as the program carries and runs it: packed by cmake/pack_uv.py, the
// "uv" entry unpacked and started directly, with the environment the program gives uv.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/zip.h"
#include "common/python_child.h"
#include "support/package_index.h"
#include "support/program.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::Context;
using qv::EnvList;
using qv::testing::PackageIndex;
using qv::testing::TempDir;

using Ran = qv::testing::ShellRun;
using qv::testing::debianPython;
using qv::testing::runProgram;

// The casts matter: isspace is undefined for negative values, which a plain char holding a
// non-ASCII byte can be.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// A folder that is missing or unreadable gives an empty set instead of an exception. The set is
// ordered, so two listings compare equal whatever order the file system returns.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Counts only names starting with "cpython-", so lock files, .temp and the like don't disturb the
// checks on how many interpreters are installed.
std::vector<std::string> managedEntries(const fs::path& installDir) {
  std::vector<std::string> out;
  for (auto& name : listing(installDir))
    if (name.rfind("cpython-", 0) == 0) out.push_back(name);
  return out;
}

// Both sides are resolved through symlinks first, so a link inside root that leads out of it
// counts as outside. With root /a/b, /a/b/c gives "c" and passes, while /a/x gives "../x" and
// fails. The root itself gives "." and passes.
bool inside(const fs::path& p, const fs::path& root) {
  auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(root));
  return !rel.empty() && *rel.begin() != "..";
}

// The pip wheel the substitute is expected to carry into every managed interpreter.
std::string bundledPipWheel() {
  std::string py = qv::testing::pyenvPython("3.13");
  if (py.empty()) return {};
  // From <prefix>/bin/python, two steps up lead to the prefix.
  fs::path prefix = fs::path(py).parent_path().parent_path();
  std::error_code ec;
  for (auto& e : fs::directory_iterator(prefix / "lib/python3.13/ensurepip/_bundled", ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("pip-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".whl")
      return e.path().string();
  }
  // An empty string means that this machine has no such wheel. Callers then skip the test or the
  // one check that needs it.
  return {};
}

// "24.2" of ".../pip-24.2-py3-none-any.whl".
std::string wheelVersion(const std::string& wheel) {
  std::string name = fs::path(wheel).filename().string();
  // The search starts at 4, past "pip-". In "pip-24.2-py3-none-any.whl" the next dash is at 8, so
  // substr(4, 4) gives "24.2".
  auto dash = name.find('-', 4);
  return dash == std::string::npos ? std::string() : name.substr(4, dash - 4);
}

// Runs inside the interpreter under test and prints one JSON object. The libpython paths come from
// the process's own memory map, so they name the library really loaded and not one that
// configuration claims. A module that can't be imported is reported as null, which lets callers
// tell absence from a failed probe.
const char* kProbe = R"PY(
import json, os, sys, sysconfig
out = {"prefix": sys.prefix, "exec_prefix": sys.exec_prefix, "base_prefix": sys.base_prefix,
       "libpython": sorted({l.split()[-1] for l in open("/proc/self/maps") if "libpython" in l}),
       "site": sysconfig.get_paths()["purelib"]}
out["site_entries"] = sorted(e for e in os.listdir(out["site"]) if e != "__pycache__")
try:
    import pip
    out["pip"] = pip.__version__
    out["pip_file"] = pip.__file__
except ImportError:
    out["pip"] = None
try:
    import quorvix
    out["quorvix"] = quorvix.__version__
    out["quorvix_file"] = quorvix.__file__
except ImportError:
    out["quorvix"] = None
print(json.dumps(out))
)PY";

nlohmann::json probe(const fs::path& python) {
  // -I makes Python ignore PYTHON* variables, the user's site folder and the current directory, so
  // the answer describes the interpreter's own files only.
  Ran r = runProgram(python.string(), {"-I", "-c", kProbe});
  // A failing exit status is swapped for "x", which is not JSON, so a crash and unreadable output
  // take the same path through is_discarded().
  auto j = nlohmann::json::parse(r.status == 0 ? r.out : std::string("x"), nullptr, false);
  if (j.is_discarded()) ADD_FAILURE() << python << ": " << r.out;
  // The empty object lets callers go on indexing. A missing key then reads as null, so an
  // is_null() check would pass, but the failure recorded above still fails the test.
  return j.is_discarded() ? nlohmann::json::object() : j;
}

// Packing and the first install are slow, so they are done once for the suite and kept in static
// members. Tests share that install, the cache and the index, so each must leave the managed
// interpreter as it found it and use folder names of its own.
class UvSubstitute : public ::testing::Test {
 protected:
  static inline TempDir* suite = nullptr;
  static inline std::string uvPath;
  static inline std::string version;  // "3.12": the version the suite installs
  // Setup of the suite stores its error here and returns, and SetUp then fails each test with that
  // text.
  static inline std::string packError;
  static inline std::string installOutput;
  // Stays -1 until the install has run, so a setup that stopped early can't pass for a successful
  // one.
  static inline int installCode = -1;
  // What the machine's own build held before the install, to prove later that nothing was written
  // into it.
  static inline std::set<std::string> sourceSiteBefore, sourceBinBefore;
  static inline PackageIndex* index = nullptr;

  static fs::path sourcePrefix() {
    return fs::path(qv::testing::pyenvPython(version)).parent_path().parent_path();
  }
  static fs::path installDir() { return suite->path() / "runtimes"; }

  static void SetUpTestSuite() {
    // The first version found in this order is the one the whole suite works with. With none,
    // version stays empty and every test is skipped.
    for (const char* v : {"3.12", "3.11", "3.13", "3.10"})
      if (!qv::testing::pyenvPython(v).empty()) {
        version = v;
        break;
      }
    if (version.empty()) return;
    suite = new TempDir();
    // Pack as the build does, then unpack the one entry as the program does.
    Ran pack = runProgram(debianPython(), {std::string(QV_SOURCE_DIR) + "/cmake/pack_uv.py", "--source",
                                           std::string(QV_SOURCE_DIR) + "/desktop/resources/uv", "--zip",
                                           (suite->path() / "uv.zip").string(), "--digest",
                                           (suite->path() / "uv_digest.cpp").string()});
    if (pack.status != 0) {
      packError = "pack_uv.py failed: " + pack.out;
      return;
    }
    auto zip = qv::ZipArchive::openFile((suite->path() / "uv.zip").string());
    if (!zip) {
      packError = zip.error().message();
      return;
    }
    for (auto& e : zip->entries())
      if (e.name == "uv") {
        // The second argument caps the unpacked entry at 32 MiB.
        auto bytes = zip->read(e, 32u << 20);
        if (!bytes) {
          packError = bytes.error().message();
          return;
        }
        fs::create_directories(suite->path() / "tools");
        uvPath = (suite->path() / "tools/uv").string();
        // The temporary stream is closed at the end of this statement. That has to happen before
        // uv is started, since Linux refuses to execute a file that is still open for writing.
        std::ofstream(uvPath, std::ios::binary) << *bytes;
        fs::permissions(uvPath, fs::perms(0700));
      }
    if (uvPath.empty()) {
      packError = "no uv entry in uv.zip";
      return;
    }
    // Both listings must be taken before the install below, or anything it added to the source
    // build would already be in them.
    sourceSiteBefore = listing(sourcePrefix() / ("lib/python" + version) / "site-packages");
    sourceBinBefore = listing(sourcePrefix() / "bin");
    Ran r = runProgram(uvPath, {"python", "install", version}, uvEnv(installDir()), suite->str());
    installCode = r.status;
    installOutput = r.out;
    // Created last, so it stays null when setup returns early. Deleting a null pointer does
    // nothing, so the teardown needs no check.
    index = new PackageIndex();
  }

  static void TearDownTestSuite() {
    delete index;
    index = nullptr;
    delete suite;
    suite = nullptr;
  }

  // Runs before each test and turns the stored results of the suite's setup into a skip or a
  // failure, so no test body runs without a working install.
  void SetUp() override {
    if (version.empty()) GTEST_SKIP() << "no pyenv CPython 3.10 to 3.13 on this machine";
    ASSERT_TRUE(packError.empty()) << packError;
    ASSERT_EQ(installCode, 0) << installOutput;
  }

  // The environment the program gives uv, plus pip settings of the machine and the user
  // that must not reach pip: each would break an install from the index if it leaked.
  static EnvList uvEnv(const fs::path& pythonDir, const EnvList& extra = {}) {
    EnvList env;
    for (auto& e : qv::cleanPythonEnv(qv::currentEnviron())) {
      std::string name = e.substr(0, e.find('='));
      // Upper-casing the name drops variables such as uv_cache_dir along with UV_CACHE_DIR, so no
      // uv setting of the machine decides a result.
      std::transform(name.begin(), name.end(), name.begin(), ::toupper);
      if (name.rfind("UV_", 0) != 0) env.push_back(e);
    }
    // The hostile settings come by every road pip reads: its own variables, a file named by
    // PIP_CONFIG_FILE and the user's folder under XDG_CONFIG_HOME. Either no-index or the loopback
    // address with a wrong port would make an install from the test index fail.
    fs::path hostile = suite->path() / "hostile";
    fs::create_directories(hostile / "xdg/pip");
    std::ofstream(hostile / "pip.conf")
        << "[global]\nno-index = true\nindex-url = http://127.0.0.1:9/simple\n";
    std::ofstream(hostile / "xdg/pip/pip.conf") << "[global]\nno-index = true\n";
    for (const std::string& e : EnvList{"PIP_NO_INDEX=1", "PIP_INDEX_URL=http://127.0.0.1:9/simple",
                                        "PIP_TARGET=" + (hostile / "pip-target").string(),
                                        "PIP_CONFIG_FILE=" + (hostile / "pip.conf").string(),
                                        "XDG_CONFIG_HOME=" + (hostile / "xdg").string()})
      env.push_back(e);
    // One cache serves the whole suite, also for tests that install into another pythonDir.
    env.push_back("UV_CACHE_DIR=" + (suite->path() / "cache").string());
    env.push_back("UV_PYTHON_INSTALL_DIR=" + pythonDir.string());
    env.push_back("UV_PYTHON_PREFERENCE=only-managed");
    env.push_back("UV_NO_PROGRESS=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Runs the substitute against the suite's shared install. Tests that need an empty install
  // folder call runProgram with uvEnv themselves.
  static Ran uv(const std::vector<std::string>& args, const EnvList& extra = {}) {
    return runProgram(uvPath, args, uvEnv(installDir(), extra), suite->str());
  }

  // Asks the substitute instead of building the path, so every venv also exercises "python find".
  // EXPECT does not return early: on failure the caller gets the trimmed error text as a path.
  static fs::path managedPython() {
    Ran r = uv({"python", "find", "--python-preference", "only-managed", version});
    EXPECT_EQ(r.status, 0) << r.out;
    return trim(r.out);
  }

  // A fresh venv made by the substitute on the managed interpreter.
  static fs::path makeVenv(const std::string& name) {
    // The folder stays until the suite ends, so two tests must not use the same name.
    fs::path venv = suite->path() / name;
    Ran r = uv({"venv", "--python", managedPython().string(), "--no-project", venv.string()});
    EXPECT_EQ(r.status, 0) << r.out;
    // Returns the interpreter, not the folder. Callers that need the venv go two parents up.
    return venv / "bin/python3";
  }
};

// Packs a second time into another folder and compares with the suite's archive. A timestamp or an
// output path that got into the zip would make the bytes differ.
TEST_F(UvSubstitute, PackingIsReproducibleAndTakesARealArchiveInstead) {
  TempDir tmp;
  const std::string packer = std::string(QV_SOURCE_DIR) + "/cmake/pack_uv.py";
  const std::string source = std::string(QV_SOURCE_DIR) + "/desktop/resources/uv";
  Ran again = runProgram(debianPython(), {packer, "--source", source, "--zip", (tmp / "uv.zip").string(),
                                          "--digest", (tmp / "d.cpp").string()});
  ASSERT_EQ(again.status, 0) << again.out;
  const std::string zipBytes = qv::testing::readFile(tmp / "uv.zip");
  EXPECT_EQ(zipBytes, qv::testing::readFile(suite->path() / "uv.zip"));
  const std::string digest = qv::crypto::sha256Hex(zipBytes);
  const std::string cpp = qv::testing::readFile(tmp / "d.cpp");
  EXPECT_NE(cpp.find("namespace qv {"), std::string::npos) << cpp;
  // The generated source must carry the hash of exactly the archive written beside it, and the
  // whole declaration is matched so that a changed name or type shows here too.
  EXPECT_NE(cpp.find("const char* const uvArchiveSha256 = \"" + digest + "\";"), std::string::npos) << cpp;

  auto zip = qv::ZipArchive::openFile((tmp / "uv.zip").string());
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->entries().size(), 1u);
  EXPECT_EQ(zip->entries()[0].name, "uv");
  // The mask leaves the permission bits and drops the file type that a Unix mode also holds.
  EXPECT_EQ(zip->entries()[0].mode & 07777, 0755u);
  auto bytes = zip->read(zip->entries()[0], 32u << 20);
  ASSERT_TRUE(bytes);
  // rfind with position 0 can match only at the start, so this is a prefix test. The same idiom is
  // used throughout these tests.
  EXPECT_EQ(bytes->rfind("#!/bin/sh\n", 0), 0u);

  // A real archive is carried byte for byte, with its own digest; one without a uv entry
  // stops the build.
  {
    auto w = qv::ZipWriter::toFile((tmp / "real.zip").string());
    ASSERT_TRUE(w);
    // The literal is split because a hex escape takes every hex digit that follows: written as
    // one, "\x7fELF" would read the E as part of the number.
    ASSERT_TRUE(w->addBytes("uv-x86_64-unknown-linux-gnu/uv",
                            "\x7f"
                            "ELF not really"));
    ASSERT_TRUE(w->addBytes("uv-x86_64-unknown-linux-gnu/uvx", "x"));
    ASSERT_TRUE(w->close());
    auto w2 = qv::ZipWriter::toFile((tmp / "bad.zip").string());
    ASSERT_TRUE(w2);
    // "uvx" alone must not do: the entry's name has to be uv itself, not merely begin with it.
    ASSERT_TRUE(w2->addBytes("uvx", "x"));
    ASSERT_TRUE(w2->close());
  }
  Ran real =
      runProgram(debianPython(), {packer, "--source", source, "--zip", (tmp / "out.zip").string(), "--digest",
                                  (tmp / "out.cpp").string(), "--archive", (tmp / "real.zip").string()});
  ASSERT_EQ(real.status, 0) << real.out;
  EXPECT_EQ(qv::testing::readFile(tmp / "out.zip"), qv::testing::readFile(tmp / "real.zip"));
  EXPECT_NE(qv::testing::readFile(tmp / "out.cpp")
                .find("\"" + qv::crypto::sha256Hex(qv::testing::readFile(tmp / "real.zip")) + "\""),
            std::string::npos);
  Ran bad =
      runProgram(debianPython(), {packer, "--source", source, "--zip", (tmp / "bad-out.zip").string(),
                                  "--digest", (tmp / "bad-out.cpp").string(), "--archive",
                                  (tmp / "bad.zip").string()});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("no entry named uv"), std::string::npos) << bad.out;
  // The refusal must come before the output is written, or a later build step could pick up an
  // archive without uv.
  EXPECT_FALSE(fs::exists(tmp / "bad-out.zip"));
}

// Checks the suite's install from several sides: its name, the absence of pip scripts, the
// untouched source build, and a copy in another folder that must run on its own files.
TEST_F(UvSubstitute, InstallGivesARelocatableManagedInterpreterWithItsOwnPip) {
  EXPECT_NE(installOutput.find("Installed Python " + version + "."), std::string::npos) << installOutput;
  auto entries = managedEntries(installDir());
  ASSERT_EQ(entries.size(), 1u);
  // The dot after the version demands a patch number, so a folder named just "cpython-3.12" would
  // not pass.
  EXPECT_EQ(entries[0].rfind("cpython-" + version + ".", 0), 0u) << entries[0];
  EXPECT_FALSE(fs::exists(installDir() / ".temp"));

  fs::path python = managedPython();
  ASSERT_TRUE(fs::is_regular_file(python)) << python;
  EXPECT_TRUE(inside(python, installDir() / entries[0])) << python;
  fs::path prefix = installDir() / entries[0];
  // Scripts in bin carry the absolute path of their interpreter in the first line and would break
  // when the folder moves. pip is therefore expected as a module only.
  for (auto& name : listing(prefix / "bin")) EXPECT_NE(name.rfind("pip", 0), 0u) << name;

  // The machine's own build gained nothing.
  EXPECT_EQ(listing(sourcePrefix() / ("lib/python" + version) / "site-packages"), sourceSiteBefore);
  EXPECT_EQ(listing(sourcePrefix() / "bin"), sourceBinBefore);

  const std::string wheel = bundledPipWheel();
  // A copy elsewhere runs on its own files: prefix, libpython and pip all follow the folder.
  fs::path moved = suite->path() / "moved-runtime";
  // Links are copied as links. If libpython were reached by an absolute link into the first
  // folder, the probe of the copy would show a library outside it.
  fs::copy(prefix, moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const fs::path& root : {prefix, moved}) {
    SCOPED_TRACE(root.string());
    auto j = probe(root / "bin/python3");
    ASSERT_TRUE(j.contains("prefix"));
    // Both sides are made canonical because the temp folder itself may be reached through a
    // symlink.
    EXPECT_EQ(fs::weakly_canonical(j["prefix"].get<std::string>()), fs::weakly_canonical(root));
    EXPECT_EQ(fs::weakly_canonical(j["exec_prefix"].get<std::string>()), fs::weakly_canonical(root));
    // Exactly one library: none would mean the interpreter is not using a shared libpython, and
    // two would mean that a second build's library was mapped as well.
    ASSERT_EQ(j["libpython"].size(), 1u) << j.dump();
    EXPECT_TRUE(inside(j["libpython"][0].get<std::string>(), root / "lib")) << j.dump();
    ASSERT_TRUE(j["pip"].is_string()) << j.dump();
    EXPECT_EQ(j["pip"].get<std::string>().rfind("24.", 0), 0u) << j.dump();
    if (!wheel.empty()) {
      EXPECT_EQ(j["pip"], wheelVersion(wheel));
    }
    EXPECT_TRUE(inside(j["pip_file"].get<std::string>(), root)) << j.dump();
    // The source build may have packages of its own installed. Only pip and its dist-info may be
    // in the managed copy's site-packages.
    for (auto& e : j["site_entries"]) {
      std::string name = e.get<std::string>();
      EXPECT_TRUE(name == "pip" ||
                  (name.rfind("pip-", 0) == 0 && name.find(".dist-info") != std::string::npos))
          << "third-party package in the managed copy: " << name;
    }
  }
  // The suite's folder outlives this test, so the copy is removed by hand.
  fs::remove_all(moved);

  // A second install of the same version finds it and changes nothing.
  Ran again = uv({"python", "install", version});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(managedEntries(installDir()), entries);
}

// A negative answer needs a case where an interpreter could have been found wrongly, so the
// machine's build is put first on PATH and the install folder is a new, empty one.
TEST_F(UvSubstitute, FindWithManagedOnlyPreferenceIgnoresTheMachinesInterpreters) {
  TempDir empty;
  // The machine's build of the version is first on PATH, yet only managed ones count.
  fs::path sourceBin = sourcePrefix() / "bin";
  EnvList env = uvEnv(empty.path() / "runtimes");
  for (auto& e : env)
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + sourceBin.string() + ":" + e.substr(5);
  Ran r = runProgram(uvPath, {"python", "find", "--python-preference", "only-managed", version}, env);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("error: No interpreter found for Python " + version + " in managed installations"),
            std::string::npos)
      << r.out;
  // Not even the message may name the machine's interpreter, since a caller that reads the output
  // could take it for a result.
  EXPECT_EQ(r.out.find(sourceBin.string()), std::string::npos) << r.out;

  // The suite's install answers; asking for another version there does not.
  Ran hit = uv({"python", "find", "--python-preference", "only-managed", version});
  EXPECT_EQ(hit.status, 0) << hit.out;
  EXPECT_TRUE(inside(trim(hit.out), installDir())) << hit.out;
  Ran other = uv({"python", "find", "--python-preference", "only-managed", "3.9"});
  EXPECT_NE(other.status, 0) << other.out;
}

// Each case gets its own install folder, so an entry found afterwards can only come from that
// case.
TEST_F(UvSubstitute, AVersionNotToBeHadFailsClearlyAndLeavesNothing) {
  struct Case {
    std::string request;
    EnvList extra;
  };
  // The four ways to miss: a version hidden by itself, one hidden in a list with a blank after the
  // comma, a minor version that is not offered, and a patch number such as 3.12.99 that does not
  // exist.
  const std::vector<Case> cases = {
      {version, {"QUORVIX_UVSUB_HIDE_VERSIONS=" + version}},
      {version, {"QUORVIX_UVSUB_HIDE_VERSIONS=3.9, " + version}},
      {"3.14", {}},
      {version + ".99", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + (c.extra.empty() ? "" : " " + c.extra[0]));
    TempDir tmp;
    fs::path dir = tmp.path() / "runtimes";
    Ran r = runProgram(uvPath, {"python", "install", c.request}, uvEnv(dir, c.extra), tmp.str());
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("error: No download found for request: cpython-" + c.request + "-linux-"),
              std::string::npos)
        << r.out;
    // Holds as well when the folder was never created, since listing() gives an empty set for it.
    EXPECT_TRUE(managedEntries(dir).empty());
    EXPECT_FALSE(fs::exists(dir / ".temp"));
  }
}

// Both processes aim at the same empty folder. They may run in any order, but each must report
// success, one folder must remain, and it must be complete.
TEST_F(UvSubstitute, ConcurrentInstallsOfOneVersionBothSucceedAndLeaveOne) {
  TempDir tmp;
  fs::path dir = tmp.path() / "runtimes";
  std::vector<qv::Process> children;
  for (int i = 0; i < 2; ++i) {
    qv::SpawnOptions o;
    o.program = uvPath;
    o.args = {"python", "install", version};
    o.env = uvEnv(dir);
    o.stdOut = qv::Redirect::pipe();
    // With both streams in one pipe, a single readOutput gets errors too, and neither stream can
    // fill up unread.
    o.stdErr = qv::Redirect::toStdout();
    auto p = qv::Process::start(o);
    ASSERT_TRUE(p) << p.error().message();
    // Both children are started before either is read, otherwise the second would begin only after
    // the first had finished.
    children.push_back(std::move(*p));
  }
  int installed = 0;
  for (auto& p : children) {
    auto ctx = Context::withTimeout(Context::background(), std::chrono::minutes(3));
    // The output is read before the wait: a child blocked on a full pipe would never exit.
    auto out = p.readOutput(ctx);
    ASSERT_TRUE(out) << out.error().message();
    auto st = p.wait(ctx);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->success()) << out->out;
    if (out->out.find("Installed Python") != std::string::npos) ++installed;
  }
  // Only the process that did the work prints "Installed Python". A count of 2 would mean that the
  // second replaced the first one's folder, 0 that neither reported the install.
  EXPECT_EQ(installed, 1);
  auto entries = managedEntries(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / ".temp"));
  // A folder with the right name could still be half filled, so the interpreter is run and must
  // import its pip.
  auto j = probe(dir / entries[0] / "bin/python3");
  EXPECT_TRUE(j["pip"].is_string()) << j.dump();
}

// Follows one venv through its life: empty, SDK installed, a second copy put in a target folder,
// uninstalled, installed again by the shim's way, and last a package that does not exist. The
// steps build on each other and can't be reordered.
TEST_F(UvSubstitute, VenvSeedsNoPipAndPipInstallsTheSdkFromTheIndex) {
  ASSERT_TRUE(index->started()) << index->error();
  fs::path python = makeVenv("venv-sdk");
  fs::path venv = python.parent_path().parent_path();
  ASSERT_TRUE(fs::is_regular_file(python));
  const std::string cfg = qv::testing::readFile(venv / "pyvenv.cfg");
  // The home line ties the venv to the managed interpreter. If it named the machine's build, the
  // venv would run on that one.
  EXPECT_NE(cfg.find("home = " + managedPython().parent_path().string()), std::string::npos) << cfg;
  auto before = probe(python);
  EXPECT_TRUE(before["pip"].is_null()) << before.dump();
  EXPECT_TRUE(before["quorvix"].is_null()) << before.dump();

  // The index is shared by the suite, so its count is taken before the install and compared
  // afterwards instead of expecting a fixed number.
  const int pages = index->requests("/simple/quorvix/");
  // The program's own command line for an SDK install and for a dependency sync.
  Ran r = uv({"--no-config", "pip", "install", "--strict", "--python", python.string(), "--index-url",
              index->simpleURL(), "quorvix"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto after = probe(python);
  EXPECT_EQ(after["quorvix"], "1.3.36") << after.dump();
  EXPECT_TRUE(inside(after.value("quorvix_file", ""), venv)) << after.dump();
  // pip does the installing but has to be run from outside the venv, so it must still be absent
  // here.
  EXPECT_TRUE(after["pip"].is_null()) << "pip was seeded into the venv: " << after.dump();
  EXPECT_GT(index->requests("/simple/quorvix/"), pages);
  EXPECT_GE(index->requests("/files/quorvix-1.3.36-py3-none-any.whl"), 1);
  // The hostile PIP_TARGET names this folder. If it existed, the setting would have reached pip
  // and the package would have landed there.
  EXPECT_FALSE(fs::exists(suite->path() / "hostile/pip-target"));

  // --target puts the packages in a folder of their own, not in the environment.
  fs::path target = suite->path() / "tool-folder";
  fs::create_directories(target);
  Ran t = uv({"--no-config", "pip", "install", "--python", python.string(), "--target", target.string(),
              "--index-url", index->simpleURL(), "quorvix"});
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_TRUE(fs::is_regular_file(target / "quorvix/__init__.py"));
  EXPECT_TRUE(fs::is_directory(target / "quorvix-1.3.36.dist-info"));

  Ran u = uv({"pip", "uninstall", "--python", python.string(), "quorvix"});
  ASSERT_EQ(u.status, 0) << u.out;
  auto gone = probe(python);
  EXPECT_TRUE(gone["quorvix"].is_null()) << gone.dump();
  // The uninstall works on the environment only, so the copy in the target folder must survive it.
  EXPECT_TRUE(fs::is_regular_file(target / "quorvix/__init__.py"));

  // The terminal's shim runs uv pip with only VIRTUAL_ENV naming the environment.
  Ran shim =
      uv({"pip", "install", "--index-url", index->simpleURL(), "quorvix"}, {"VIRTUAL_ENV=" + venv.string()});
  ASSERT_EQ(shim.status, 0) << shim.out;
  // The uninstall above emptied the venv, so the package found here was put there by the
  // VIRTUAL_ENV form and not left from before.
  EXPECT_EQ(probe(python)["quorvix"], "1.3.36");

  // A package the index lacks fails with pip's own words and a failing status.
  Ran missing = uv({"--no-config", "pip", "install", "--python", python.string(), "--index-url",
                    index->simpleURL(), "no-such-package-here"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.out.find("No matching distribution found for no-such-package-here"), std::string::npos)
      << missing.out;
}

// Both names look like options pip really has. Each command must fail, and the message must quote
// the text as a package name.
TEST_F(UvSubstitute, NamesAfterADoubleDashReachPipAsNamesNotOptions) {
  ASSERT_TRUE(index->started()) << index->error();
  fs::path python = makeVenv("venv-dashes");
  // Read as options, the first would install from /etc/passwd's lines and the second would
  // hand pip another interpreter.
  Ran install = uv({"--no-config", "pip", "install", "--python", python.string(), "--index-url",
                    index->simpleURL(), "--", "-r/etc/passwd"});
  EXPECT_NE(install.status, 0);
  // "root:" is how the superuser's line in /etc/passwd begins. Seeing it would mean that pip
  // opened the file as a requirements list.
  EXPECT_EQ(install.out.find("root:"), std::string::npos) << install.out;
  EXPECT_NE(install.out.find("-r/etc/passwd"), std::string::npos) << install.out;

  Ran uninstall = uv({"pip", "uninstall", "--python", python.string(), "--", "--python=/nonexistent/python"});
  // This message would appear if the text had been taken as the interpreter to use and the path
  // had been tried.
  EXPECT_EQ(uninstall.out.find("/nonexistent/python: No such file"), std::string::npos) << uninstall.out;
  EXPECT_NE(uninstall.out.find("--python=/nonexistent/python"), std::string::npos) << uninstall.out;
  EXPECT_NE(uninstall.status, 0) << uninstall.out;
}

// Strict mode reports on what is installed after the fact: the install still succeeds, and the
// problems appear as warnings in the output.
TEST_F(UvSubstitute, StrictInstallWarnsOfWhatTheEnvironmentLacks) {
  fs::path python = makeVenv("venv-strict");
  const std::string wheels = (suite->path() / "strict-wheels").string();
  // The three requirements cover three outcomes: one package is absent, one is present as 1.0
  // where 2 or later is wanted, and one has a marker that is false on Python 3 and must be passed
  // over. The second also has a true marker, which must not show in the warning.
  const std::string needy = qv::testing::writeWheel(
      wheels, {"qv_strict_needy", "1.0", {{"qv_strict_needy/__init__.py", ""}},
               {"qv-strict-absent", "qv_strict_old>=2; python_version >= '3'", "qv-strict-never; python_version < '3'"}});
  const std::string old = qv::testing::writeWheel(wheels, {"qv_strict_old", "1.0", {{"qv_strict_old/__init__.py", ""}}});
  // --no-deps lets pip install the wheel although its requirements can't be met, which leaves the
  // gaps that --strict has to find.
  Ran r = uv({"--no-config", "pip", "install", "--strict", "--no-deps", "--python", python.string(), old, needy});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("warning: qv_strict_needy 1.0 requires qv-strict-absent, which is not installed."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("warning: qv_strict_needy 1.0 has requirement qv_strict_old>=2, but you have qv_strict_old 1.0."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("qv-strict-never"), std::string::npos) << "a requirement whose marker is false counts\n" << r.out;

  // Nothing missing: no warning.
  fs::path clean = makeVenv("venv-strict-clean");
  // The old wheel has no requirements, so in a venv of its own nothing is left to warn of.
  Ran quiet = uv({"--no-config", "pip", "install", "--strict", "--no-deps", "--python", clean.string(), old});
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("warning:"), std::string::npos) << quiet.out;
}

// The password may travel in the environment but must not show in a command line or in the output.
// The command lines have to be read while pip is running, so the children are started by hand here
// instead of through uv().
TEST_F(UvSubstitute, BasicAuthIndexTakesCredentialsFromTheEnvironmentOnly) {
  const std::string user = "alice";
  // The % must be escaped in a URL, and the colon is the character that divides user from
  // password, so wrong quoting or splitting would send other credentials and be denied.
  const std::string password = "pa%ss:w0rd-7Qx";
  PackageIndex::Options opts;
  opts.auth = user + ":" + password;
  // Slow downloads leave time to look at every command line while pip runs.
  opts.throttle = 3000;
  PackageIndex locked(opts);
  ASSERT_TRUE(locked.started()) << locked.error();
  fs::path python = makeVenv("venv-auth");

  // No credentials: refused.
  Ran denied = uv({"--no-config", "pip", "install", "--python", python.string(), "--index-url",
                   locked.simpleURL(), "quorvix"});
  EXPECT_NE(denied.status, 0) << denied.out;
  EXPECT_GE(locked.stats().value("denied", 0), 1);

  struct Case {
    std::string name;
    std::vector<std::string> args;  // after "pip install --python X"
    EnvList env;
  };
  // The first two put the credentials into the URL. The third gives the URL without them on the
  // command line, and the substitute has to match it to the index named studio, whose name in
  // upper case forms the two variables holding user and password.
  const std::vector<Case> cases = {
      {"UV_INDEX_URL", {}, {"UV_INDEX_URL=" + locked.simpleURL(user, password)}},
      {"UV_DEFAULT_INDEX", {}, {"UV_DEFAULT_INDEX=" + locked.simpleURL(user, password)}},
      {"named index with --index-url",
       {"--index-url", locked.simpleURL()},
       {"UV_INDEX=studio=" + locked.simpleURL(), "UV_INDEX_STUDIO_USERNAME=" + user,
        "UV_INDEX_STUDIO_PASSWORD=" + password}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, requests made in an earlier case would satisfy the counts at the end of
    // this one.
    ASSERT_TRUE(locked.control({{"reset_stats", true}}));
    // --reinstall is needed because the venv is shared: after the first case quorvix is already
    // there, and pip would download nothing.
    std::vector<std::string> args = {"--no-config", "pip",      "install",
                                     "--reinstall", "--python", python.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("quorvix");
    qv::SpawnOptions o;
    o.program = uvPath;
    o.args = args;
    o.env = uvEnv(installDir(), c.env);
    o.stdOut = qv::Redirect::pipe();
    o.stdErr = qv::Redirect::toStdout();
    auto p = qv::Process::start(o);
    ASSERT_TRUE(p) << p.error().message();

    // While the wheel trickles in, no process of this machine shows the password.
    const std::string file = "/files/quorvix-1.3.36-py3-none-any.whl";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until the wheel is asked for, but gives up when the child has ended or 60 seconds are
    // over, so a failed install leads to the checks below and not to an endless loop.
    while (locked.requests(file) == 0 && std::chrono::steady_clock::now() < until &&
           !p->tryWait().value_or(std::nullopt))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool pipSeen = false;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = qv::testing::readFile(e.path() / "cmdline");
      // The kernel separates the arguments with NUL bytes. Spaces make the text searchable and
      // printable as one line.
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      // The path of this test's venv is asked for as well, so another pip running on the machine
      // does not count.
      if (cmdline.find("__pip-runner__") != std::string::npos &&
          cmdline.find(python.string()) != std::string::npos)
        pipSeen = true;
      EXPECT_EQ(cmdline.find(password), std::string::npos) << e.path();
      // The password as it stands in a URL, with % written as %25. A search for the plain form
      // alone would miss it.
      EXPECT_EQ(cmdline.find("pa%25ss"), std::string::npos) << e.path();
    }
    // Guards the check itself: had pip not been running yet or ended already, finding no password
    // would prove nothing.
    EXPECT_TRUE(pipSeen) << "pip was not running while the download was under way";

    auto ctx = Context::withTimeout(Context::background(), std::chrono::minutes(2));
    auto out = p->readOutput(ctx);
    ASSERT_TRUE(out);
    auto st = p->wait(ctx);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << out->out;
    // pip masks only the password; the user name goes too.
    EXPECT_EQ(out->out.find(password), std::string::npos) << out->out;
    EXPECT_EQ(out->out.find(user + ":"), std::string::npos) << out->out;
    EXPECT_EQ(out->out.find(user + "@"), std::string::npos) << out->out;
    EXPECT_GE(locked.requests("/simple/quorvix/", true), 1);
    EXPECT_GE(locked.requests(file, true), 1);
    EXPECT_EQ(probe(python)["quorvix"], "1.3.36");
  }
}

// Builds a mirror from the suite's own install and hides the local builds, so the interpreter can
// come only from the archive. The second half points to a folder that does not exist and expects
// an orderly failure.
TEST_F(UvSubstitute, InstallsFromTheMirrorWhenNoLocalBuildIsThere) {
  const std::string wheel = bundledPipWheel();
  if (wheel.empty()) GTEST_SKIP() << "no CPython 3.13 ensurepip wheel on this machine";
  auto entries = managedEntries(installDir());
  ASSERT_EQ(entries.size(), 1u);
  // "cpython-" is 8 characters long. In "cpython-3.12.1-linux-..." the marker "-linux-" is at 14,
  // and 14 - 8 gives the six characters of "3.12.1".
  const std::string full = entries[0].substr(8, entries[0].find("-linux-") - 8);  // "3.12.1"
  TempDir tmp;
  // A python-build-standalone style archive: one "python" folder holding the tree.
  fs::path release = tmp.path() / "mirror/20240101";
  fs::create_directories(release);
  const std::string archive =
      (release / ("cpython-" + full + "+20240101-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz"))
          .string();
  // The transform renames the top folder to "python" inside the archive while the files on disk
  // keep their names. Commas serve as its delimiters.
  Ran tar = runProgram("tar", {"-C", installDir().string(), "--exclude=__pycache__",
                               "--transform=s,^" + entries[0] + ",python,", "-czf", archive, entries[0]});
  ASSERT_EQ(tar.status, 0) << tar.out;
  fs::create_directories(tmp.path() / "no-builds");
  // The empty builds folder leaves no local build to copy, and the wheel is named outright so that
  // pip can still be supplied. The mirror variable must stay last, because the broken variant
  // below replaces the last element.
  const EnvList mirror = {"QUORVIX_UVSUB_PYTHON_BUILDS=" + (tmp.path() / "no-builds").string(),
                          "QUORVIX_UVSUB_PIP_WHEEL=" + wheel,
                          "QUORVIX_UVSUB_MIRROR_RELEASES=" + full + "+20240101",
                          "UV_PYTHON_INSTALL_MIRROR=file://" + (tmp.path() / "mirror").string()};
  fs::path dir = tmp.path() / "runtimes";
  Ran r = runProgram(uvPath, {"python", "install", version}, uvEnv(dir, mirror), tmp.str());
  ASSERT_EQ(r.status, 0) << r.out;
  // The same full name as the suite's install, so version and platform were worked out alike from
  // the archive and from a local build.
  ASSERT_EQ(managedEntries(dir), entries);
  auto j = probe(dir / entries[0] / "bin/python3");
  // The unpacked tree must report its new folder as prefix, not the one it was archived from.
  EXPECT_EQ(fs::weakly_canonical(j.value("prefix", "")), fs::weakly_canonical(dir / entries[0]));
  EXPECT_EQ(j["pip"], wheelVersion(wheel));

  // A mirror without the file: uv's download failure, nothing installed.
  EnvList broken = mirror;
  broken.back() = "UV_PYTHON_INSTALL_MIRROR=file://" + (tmp.path() / "empty-mirror").string();
  fs::path dir2 = tmp.path() / "runtimes2";
  // A folder of its own is needed: in the first one the version is already installed, and the
  // install would succeed without a download.
  Ran bad = runProgram(uvPath, {"python", "install", version}, uvEnv(dir2, broken), tmp.str());
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.out.find("error: Failed to download"), std::string::npos) << bad.out;
  EXPECT_TRUE(managedEntries(dir2).empty());
  EXPECT_FALSE(fs::exists(dir2 / ".temp"));
}

}  // namespace
