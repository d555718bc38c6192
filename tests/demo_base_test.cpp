// The demo base folder: a portable runtime that keeps working after its folder is moved.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "common/paths.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using qv::testing::quote;
using qv::testing::runShell;
using Ran = qv::testing::ShellRun;

// Resolves symlinks on both sides first, so a link that leads out of root counts as outside. For
// root /t/env, /t/env/lib/x gives "lib/x" and passes, while /t/other gives "../other" and fails.
// Root itself gives "." and counts as inside.
bool inside(const fs::path& p, const fs::path& root) {
  auto rel = fs::weakly_canonical(p).lexically_relative(fs::weakly_canonical(root));
  return !rel.empty() && *rel.begin() != "..";
}

// Reports as JSON what the interpreter sees of itself. A library appears in /proc/self/maps once
// per mapped segment, so the set reduces it to one entry per path; the path is the last field on
// the line.
const char* kProbe = R"PY(
import importlib.metadata, json, os, sys, sysconfig
import quorvix
site = sysconfig.get_paths()["purelib"]
print(json.dumps({
    "prefix": sys.prefix,
    "exec_prefix": sys.exec_prefix,
    "libpython": sorted({l.split()[-1] for l in open("/proc/self/maps") if "libpython" in l}),
    "site": site,
    "site_entries": sorted(e for e in os.listdir(site) if e != "__pycache__"),
    "quorvix_file": quorvix.__file__,
    "version": quorvix.__version__,
    "dist_version": importlib.metadata.version("quorvix"),
}))
)PY";

TEST(DemoBase, RuntimeStaysSelfContainedAfterMove) {
  if (qv::testing::pyenvPython("3.11").empty()) GTEST_SKIP() << "no pyenv CPython 3.11 on this machine";
  qv::testing::TempDir tmp;
  const std::string script = std::string(QV_SOURCE_DIR) + "/scripts/make-demo-base";
  Ran built = runShell(quote(script) + " " + quote((tmp / "built").string()));
  ASSERT_EQ(built.status, 0) << built.out;

  // Once the old folder is gone, any absolute path to it stored in the runtime points nowhere, so
  // the checks below would show it.
  fs::rename(tmp / "built", tmp / "moved");
  ASSERT_FALSE(fs::exists(tmp / "built"));
  const fs::path env = tmp / "moved/python_env";

  // bin/python3 is what the studio starts; both names are relative links to the binary.
  for (const char* name : {"python3", "python"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::is_symlink(env / "bin" / name));
    EXPECT_TRUE(fs::read_symlink(env / "bin" / name).is_relative());
    // Unlike is_symlink, this follows the link, so it proves that the target is still found after
    // the move.
    EXPECT_TRUE(fs::is_regular_file(env / "bin" / name));
  }
  // This file would make Python treat the folder as a virtual environment that takes its standard
  // library from a base installation elsewhere.
  EXPECT_FALSE(fs::exists(env / "pyvenv.cfg"));

  auto probe = tmp.write("probe.py", kProbe);
  // -I ignores PYTHON variables and the user's site-packages, so modules from the machine can't
  // stand in for missing ones.
  Ran r = runShell(quote((env / "bin/python3").string()) + " -I " + quote(probe.string()), false);
  ASSERT_EQ(r.status, 0) << r.out;
  // Exceptions are turned off, so bad output gives a discarded value and the assertion can print
  // it.
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r.out;

  EXPECT_EQ(fs::weakly_canonical(j["prefix"].get<std::string>()), fs::weakly_canonical(env)) << r.out;
  EXPECT_EQ(fs::weakly_canonical(j["exec_prefix"].get<std::string>()), fs::weakly_canonical(env)) << r.out;
  // Exactly one: a second would come from another installation, and none would leave the index
  // below without an element.
  ASSERT_EQ(j["libpython"].size(), 1u) << r.out;
  EXPECT_TRUE(inside(j["libpython"][0].get<std::string>(), env / "lib")) << r.out;
  EXPECT_TRUE(inside(j["quorvix_file"].get<std::string>(), env)) << r.out;
  EXPECT_EQ(j["version"], "1.3.36");
  EXPECT_EQ(j["dist_version"], "1.3.36");

  // Only pip and the SDK: none of the source build's own packages came along.
  std::set<std::string> allowed = {"pip", "quorvix", "quorvix-1.3.36.dist-info", "setuptools", "_distutils_hack",
                                   "distutils-precedence.pth"};
  bool hasPip = false;
  for (auto& e : j["site_entries"]) {
    std::string name = e.get<std::string>();
    // The length test comes first because size() - 10 would wrap around for a shorter name and
    // make substr throw. In "pip-24.0.dist-info", 18 characters long, the suffix starts at 8.
    bool pipInfo = name.rfind("pip-", 0) == 0 && name.size() > 10 && name.substr(name.size() - 10) == ".dist-info";
    bool setuptoolsInfo = name.rfind("setuptools-", 0) == 0;
    hasPip = hasPip || name == "pip";
    EXPECT_TRUE(allowed.count(name) || pipInfo || setuptoolsInfo) << "unexpected in site-packages: " << name;
  }
  EXPECT_TRUE(hasPip) << r.out;
  fs::path site = j["site"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(site / "quorvix/windows/store"));
  EXPECT_TRUE(fs::is_regular_file(site / "quorvix/windows/ui/web_window.py"));

  EXPECT_TRUE(fs::is_regular_file(env / "sdk/quorvix-1.3.36-py3-none-any.whl"));
  // The studio takes the moved runtime as its service runtime.
  EXPECT_EQ(qv::findServiceRuntime(env.parent_path().string()), env.string());
  auto cfg = nlohmann::json::parse(qv::testing::readFile(env / "config.json"), nullptr, false);
  // value() throws on anything but an object, so this must stop the test first; it also catches
  // text that didn't parse.
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg.value("app_id", ""), "1001");
  EXPECT_EQ(cfg.value("index_url", ""), "");
  // A missing key and an empty list are equally fine.
  EXPECT_TRUE(!cfg.contains("fallback_index_urls") || cfg["fallback_index_urls"].empty());

  // A second run over the moved folder leaves a working runtime in place.
  Ran again = runShell(quote(script) + " " + quote((tmp / "moved").string()));
  ASSERT_EQ(again.status, 0) << again.out;
  Ran after = runShell(quote((env / "bin/python3").string()) + " -I -c 'import quorvix; print(quorvix.__version__)'");
  EXPECT_EQ(after.out, "1.3.36\n");
}

}  // namespace
