// The appended bundle: its trailer, and the host check of a program carrying one, through a
// probe program with payloads appended.
#include "workspace/host_bundle.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/android_support.h"
#include "support/shell.h"
#include "support/temp_dir.h"

// Archive entries are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using qv::testing::quote;
using qv::testing::TempDir;
using qv::testing::ZipSpec;

namespace {

const std::string probe = std::string(QV_BINARY_DIR) + "/tools/host_bundle_probe";

std::string trailer(std::int64_t length) {
  std::string t(8, '\0');
  auto v = static_cast<std::uint64_t>(length);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return t + "QUORVIX-HOST-V1!";
}

std::string manifest(const std::string& version = "20240101120000") {
  return R"({"formatVersion":1,"mode":"online","bundleId":"online-7","bundleVersion":")" + version +
         R"(","appId":"7"})";
}

class HostBundle : public ::testing::Test {
 protected:
  // The probe with the payload appended the way an export appends it.
  std::string program(const std::string& payload) {
    std::string zip = dir.write("payload-" + std::to_string(++made) + ".zip", payload).string();
    auto out = qv::appendBundle(probe, zip, (dir / "bin/probe").string(), "");
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
  nlohmann::json run(const std::string& exe) {
    return runWith(exe, "LOCALAPPDATA=" + quote((dir / "local").string()));
  }
  // With these assignments for env (after QUORVIX_HOME is taken away).
  nlohmann::json runWith(const std::string& exe, const std::string& assignments) {
    auto r = qv::testing::runShell("cd " + quote(dir.str()) + " && env -u QUORVIX_HOME " + assignments + " " + quote(exe), false);
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  std::string bundleFolder(const std::string& version = "20240101120000") const {
    return (dir / "local/QuorvixApps/online-7" / version).string();
  }

  TempDir dir;
  int made = 0;
};

TEST(HostTrailer, Lengths) {
  TempDir dir;
  struct Case {
    std::string label;
    std::string bytes;
    bool present;
    std::string error;
  };
  const std::string body(100, 'p');
  const std::vector<Case> cases = {
      {"23 bytes", std::string(23, 'x'), false, ""},
      {"no magic", body + std::string(24, 'x'), false, ""},
      {"zero length", body + trailer(0), false, "内嵌应用包长度无效"},
      {"negative length", body + trailer(-1), false, "内嵌应用包长度无效"},
      {"longer than the file", body + trailer(101), false, "内嵌应用包长度无效"},
      {"payload without program", body + trailer(100), true, ""},
      {"payload after program", body + trailer(40), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = dir.write("f", c.bytes);
    auto b = qv::readEmbeddedBundle(path.string());
    if (!c.error.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->present, c.present);
    if (c.present) {
      std::uint64_t length = c.label == "payload without program" ? 100 : 40;
      EXPECT_EQ(b->length, length);
      EXPECT_EQ(b->offset, 100 - length);
    }
  }
}

TEST_F(HostBundle, OrdinaryProgramHasNoHost) {
  auto r = run(probe);
  EXPECT_EQ(r, nlohmann::json({{"home", ""}}));
}

TEST_F(HostBundle, HostilePayloadsLeaveOrdinaryMode) {
  struct Case {
    std::string label;
    std::vector<ZipSpec> entries;
    std::string error;
  };
  auto withHost = [](ZipSpec extra) {
    return std::vector<ZipSpec>{{.name = "host.json", .data = manifest()}, {.name = "ok.txt", .data = "ok"}, extra};
  };
  const std::vector<Case> cases = {
      {"upward", withHost({.name = "../x", .data = "x"}), "应用包包含非法路径: ../x"},
      {"backslash root", withHost({.name = "\\x", .data = "x"}), "应用包包含非法路径: \\x"},
      {"drive", withHost({.name = "C:\\x", .data = "x"}), "应用包包含非法路径: C:\\x"},
      {"upward after a folder", withHost({.name = "a/../../x", .data = "x"}), "应用包包含非法路径: a/../../x"},
      {"link", withHost({.name = "x", .data = "/etc/passwd", .mode = S_IFLNK | 0777}), "应用包不允许符号链接: x"},
      {"broken host.json", {{.name = "host.json", .data = "{"}}, ""},
      {"unsupported host.json",
       {{.name = "host.json", .data = R"({"formatVersion":2,"mode":"online","appId":"7"})"}}, "内嵌应用配置不受支持"},
      {"blank app id",
       {{.name = "host.json", .data = R"({"formatVersion":1,"mode":"offline","appId":"  "})"}}, "内嵌应用配置不受支持"},
      {"no host.json", {{.name = "other.json", .data = "{}"}}, "内嵌应用包缺少 host.json"},
  };
  dir.write("local/sentinel/keep.txt", "keep");
  auto before = qv::testing::snapshot(dir / "local");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(program(qv::testing::makeZip(c.entries)));
    std::string error = r.value("error", "");
    if (c.error.empty()) EXPECT_TRUE(error.starts_with("内嵌应用配置无效: ")) << error;
    else EXPECT_EQ(error, c.error);
    EXPECT_EQ(r["home"], "");
    // Only the empty bundle parent and its lock may have appeared.
    auto after = qv::testing::snapshot(dir / "local");
    after.erase("QuorvixApps");
    after.erase("QuorvixApps/online-7");
    after.erase("QuorvixApps/online-7/20240101120000.lock");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
  auto r = run(program("not a zip at all, just bytes"));
  EXPECT_TRUE(r.value("error", "").starts_with("读取内嵌应用包失败: ")) << r.dump();
}

TEST_F(HostBundle, UnpacksOnceAndKeepsChanges) {
  auto exe = program(qv::testing::makeZip({{.name = "host.json", .data = manifest()},
                                           {.name = "python_env/bin/python3", .data = "#!", .mode = S_IFREG | 0755},
                                           {.name = "python_env\\lib\\a.py", .data = "a", .mode = S_IFREG | 0644},
                                           {.name = "a/../b.txt", .data = "b"},
                                           {.name = "Python_Env/Upper.txt", .data = "u"}}));
  auto r = run(exe);
  ASSERT_EQ(r.value("error", ""), "") << r.dump();
  std::string folder = bundleFolder();
  EXPECT_EQ(r["folder"], folder);
  EXPECT_EQ(r["home"], folder);
  EXPECT_EQ(r["mode"], "online");
  EXPECT_EQ(r["unpacked"], true);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode(folder + "/python_env/bin/python3"), 0700u);
  EXPECT_EQ(mode(folder + "/python_env/lib/a.py"), 0600u);
  EXPECT_EQ(mode(folder + "/host.json"), 0600u);
  EXPECT_EQ(mode(folder + "/.bundle-ready"), 0600u);
  EXPECT_EQ(qv::testing::readFile(folder + "/.bundle-ready"), "20240101120000");
  EXPECT_EQ(qv::testing::readFile(folder + "/b.txt"), "b");
  EXPECT_EQ(qv::testing::readFile(folder + "/Python_Env/Upper.txt"), "u");
  EXPECT_FALSE(fs::exists(folder + ".extracting"));

  // A second start finds the marker and keeps what the app changed.
  dir.write("local/QuorvixApps/online-7/20240101120000/b.txt", "changed");
  r = run(exe);
  EXPECT_EQ(r["unpacked"], false);
  EXPECT_EQ(qv::testing::readFile(folder + "/b.txt"), "changed");

  // A folder without marker (an interrupted start) is replaced.
  fs::remove(folder + "/.bundle-ready");
  r = run(exe);
  EXPECT_EQ(r["unpacked"], true);
  EXPECT_EQ(qv::testing::readFile(folder + "/b.txt"), "b");
}

TEST_F(HostBundle, WithoutLocalAppDataBundlesGoToTheDataFolderAndEarlierOnesAreFoundWhereTheyAre) {
  auto exe = program(qv::testing::makeZip({{.name = "host.json", .data = manifest()}, {.name = "b.txt", .data = "b"}}));
  const std::string home = (dir / "home").string();
  const std::string base = "-u LOCALAPPDATA -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=" + quote(home);
  struct Case {
    const char* what;
    std::string assignments;
    std::string folder;
  } cases[] = {
      {"the default data folder", base, home + "/.local/share/QuorvixApps/online-7/20240101120000"},
      {"XDG_DATA_HOME", base + " XDG_DATA_HOME=" + quote((dir / "data").string()),
       (dir / "data/QuorvixApps/online-7/20240101120000").string()},
      // Not an absolute path: ignored, as the base-directory rule says.
      {"a relative XDG_DATA_HOME", base + " XDG_DATA_HOME=data", home + "/.local/share/QuorvixApps/online-7/20240101120000"},
      {"LOCALAPPDATA still first", base + " XDG_DATA_HOME=" + quote((dir / "data").string()) + " LOCALAPPDATA=" +
                                       quote((dir / "local").string()),
       bundleFolder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runWith(exe, c.assignments);
    EXPECT_EQ(r.value("error", ""), "") << r.dump();
    EXPECT_EQ(r["folder"], c.folder);
    EXPECT_EQ(qv::testing::readFile(c.folder + "/b.txt"), "b");
  }

  // Unpacked by an earlier version below the configuration folder: used there, data kept.
  auto earlier = program(qv::testing::makeZip({{.name = "host.json", .data = manifest("v-old")}, {.name = "b.txt", .data = "b"}}));
  const std::string config = dir.str() + "/config/QuorvixApps/online-7/v-old";
  dir.write("config/QuorvixApps/online-7/v-old/.bundle-ready", "v-old");
  dir.write("config/QuorvixApps/online-7/v-old/b.txt", "the app's own");
  const std::string withConfig = base + " XDG_CONFIG_HOME=" + quote((dir / "config").string());
  auto r = runWith(earlier, withConfig);
  EXPECT_EQ(r["folder"], config);
  EXPECT_EQ(r["unpacked"], false);
  EXPECT_EQ(qv::testing::readFile(config + "/b.txt"), "the app's own");
  EXPECT_FALSE(fs::exists(home + "/.local/share/QuorvixApps/online-7/v-old"));
  // One that was never finished there is unpacked anew in the data folder.
  fs::remove(config + "/.bundle-ready");
  r = runWith(earlier, withConfig);
  EXPECT_EQ(r["folder"], home + "/.local/share/QuorvixApps/online-7/v-old");
  EXPECT_EQ(r["unpacked"], true);
}

TEST_F(HostBundle, SimultaneousFirstStartsUnpackOnce) {
  std::vector<ZipSpec> entries = {{.name = "host.json", .data = manifest("v2")}};
  for (int i = 0; i < 40; ++i) entries.push_back({.name = "python_env/f" + std::to_string(i), .zeros = 1 << 20});
  auto exe = program(qv::testing::makeZip(entries));
  std::vector<std::future<nlohmann::json>> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return run(exe); }));
  int unpacked = 0;
  for (auto& s : starts) {
    auto r = s.get();
    EXPECT_EQ(r.value("error", ""), "") << r.dump();
    EXPECT_EQ(r["folder"], bundleFolder("v2"));
    unpacked += r.value("unpacked", false) ? 1 : 0;
  }
  EXPECT_EQ(unpacked, 1);
  EXPECT_EQ(fs::file_size(bundleFolder("v2") + "/python_env/f39"), 1u << 20);
}

}  // namespace
