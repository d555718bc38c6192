// The settings store: validation of pip sources and shortcuts, loading over defaults, the
// file's layouts and mode, failed saves, the window methods and sharing with children.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "common/paths.h"
#include "shell/settings.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::AppSettings;
using qv::EditorShortcuts;
using qv::PipSource;

namespace {

const std::string kBadURL = "pip 源地址无效，请填写完整的 HTTP 或 HTTPS 地址";
const std::string kCount = "请配置 1 到 20 个 pip 下载源";
const std::string kDuplicate = "pip 源地址重复";
const std::string kLongName = "pip 源名称最多 60 个字符";
const std::string kIncomplete = "快捷键配置不完整";
const std::string kFormat = "快捷键格式无效";
const std::string kNeedsModifier = "字母或数字快捷键需组合 Ctrl 或 Alt";

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<PipSource> numbered(size_t n) {
  std::vector<PipSource> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"", "https://m" + std::to_string(i) + ".example/simple"});
  return out;
}

// ---------------------------------------------------------------- pip sources

struct PipCase {
  std::string name;
  std::vector<PipSource> input;
  // The error message, or the cleaned list.
  std::variant<std::string, std::vector<PipSource>> want;
};

TEST(ValidatePipSources, Table) {
  // "https://h.example/" + padding: 2048 bytes after cleaning, and one more.
  const std::string prefix = "https://h.example/";
  const std::string url2048 = prefix + repeat("a", 2048 - prefix.size());
  const std::string han60 = repeat("镜", 60);

  std::vector<PipCase> cases = {
      {"empty list", {}, kCount},
      {"21 sources", numbered(21), kCount},
      {"blanks and trailing slashes go",
       {{" 主源 ", "  https://a.example/simple///  "}},
       std::vector<PipSource>{{"主源", "https://a.example/simple"}}},
      {"full-width blanks around the name go",
       {{"\u3000清华\u3000", "https://a.example/simple"}},
       std::vector<PipSource>{{"清华", "https://a.example/simple"}}},
      {"one more slash is the same address",
       {{"", "https://a.example/simple///"}, {"", "https://a.example/simple/"}},
       kDuplicate},
      {"2048 bytes accepted", {{"x", url2048}}, std::vector<PipSource>{{"x", url2048}}},
      {"2049 bytes refused", {{"x", url2048 + "b"}}, kBadURL},
      {"ftp refused", {{"", "ftp://files.example/simple"}}, kBadURL},
      {"https without a host", {{"", "https:///simple"}}, kBadURL},
      {"no authority", {{"", "https:pypi.example/simple"}}, kBadURL},
      {"fragment", {{"", "https://a.example/simple#top"}}, kBadURL},
      {"blank inside", {{"", "https://a.example/my simple"}}, kBadURL},
      {"tab inside", {{"", "https://a.example/\tsimple"}}, kBadURL},
      {"line feed inside", {{"", "https://a.example/\nsimple"}}, kBadURL},
      {"not a URL", {{"", "pypi mirror"}}, kBadURL},
      {"bad port", {{"", "https://a.example:http/simple"}}, kBadURL},
      {"port 0", {{"", "http://h:0/"}}, kBadURL},
      {"port past 65535", {{"", "http://h:65536/"}}, kBadURL},
      {"port of eleven digits", {{"", "http://h:99999999999/"}}, kBadURL},
      {"port 65535 accepted", {{"", "http://h:65535/"}}, std::vector<PipSource>{{"h", "http://h:65535"}}},
      {"escaped NUL in the host", {{"", "http://h%00/"}}, kBadURL},
      {"escaped control byte in the host", {{"", "http://h%1b/"}}, kBadURL},
      {"C1 control in the host", {{"", "http://\u0085h/"}}, kBadURL},
      {"escaped C1 control in the host", {{"", "http://%C2%9Fh/"}}, kBadURL},
      {"other non-ASCII host accepted", {{"", "http://\u00e9h/"}}, std::vector<PipSource>{{"\u00e9h", "http://\u00e9h"}}},
      {"bad escape", {{"", "https://a.example/%zz"}}, kBadURL},
      {"open IPv6 bracket", {{"", "http://[::1/simple"}}, kBadURL},
      {"empty address", {{"名字", "   "}}, kBadURL},
      {"scheme in capitals, name keeps the host's case",
       {{"", "HTTPS://Mirror.Example/simple"}},
       std::vector<PipSource>{{"Mirror.Example", "HTTPS://Mirror.Example/simple"}}},
      {"empty name is the host without port",
       {{"", "https://mirror.example:8443/simple"}},
       std::vector<PipSource>{{"mirror.example", "https://mirror.example:8443/simple"}}},
      {"IPv6 host without brackets",
       {{"", "http://[::1]:3141/root/simple"}},
       std::vector<PipSource>{{"::1", "http://[::1]:3141/root/simple"}}},
      {"user info is not the name",
       {{"", "https://alice:s3cret@private.example/simple"}},
       std::vector<PipSource>{{"private.example", "https://alice:s3cret@private.example/simple"}}},
      {"60 Chinese characters", {{han60, "https://a.example"}}, std::vector<PipSource>{{han60, "https://a.example"}}},
      {"61 Chinese characters", {{han60 + "镜", "https://a.example"}}, kLongName},
      {"a later bad entry, same message", {{"", "https://a.example"}, {"", "ftp://b.example"}}, kBadURL},
      {"duplicate is found before the long name", {{"", "https://a.example"}, {han60 + "镜", "https://a.example/"}}, kDuplicate},
  };
  auto twenty = numbered(20);
  auto twentyCleaned = qv::validatePipSources(twenty);
  ASSERT_TRUE(twentyCleaned) << twentyCleaned.error().message();
  EXPECT_EQ(twentyCleaned->size(), 20u);
  EXPECT_EQ((*twentyCleaned)[19].name, "m19.example");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = qv::validatePipSources(c.input);
    if (auto* msg = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got) << "accepted";
      EXPECT_EQ(got.error().message(), *msg);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::get<std::vector<PipSource>>(c.want));
    }
  }
}

// ---------------------------------------------------------------- shortcuts

struct ShortcutCase {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // nullopt erases
  std::variant<std::string, EditorShortcuts> want;                           // message or changes of the result
};

TEST(ValidateEditorShortcuts, Table) {
  std::vector<ShortcutCase> cases = {
      {"defaults", {}, EditorShortcuts{}},
      {"letter with Shift only", {{"save", "Shift+S"}}, kNeedsModifier},
      {"small letter", {{"save", "Ctrl+s"}}, kNeedsModifier},
      {"F13", {{"continue", "F13"}}, kNeedsModifier},
      {"F0", {{"continue", "F0"}}, kNeedsModifier},
      {"F01", {{"continue", "F01"}}, kNeedsModifier},
      {"bare digit", {{"run", "1"}}, kNeedsModifier},
      {"empty value", {{"run", ""}}, kNeedsModifier},
      {"modifier without key", {{"run", "Ctrl+"}}, kNeedsModifier},
      {"small modifier", {{"save", "ctrl+S"}}, kFormat},
      {"repeated modifier", {{"save", "Ctrl+Ctrl+S"}}, kFormat},
      {"unknown modifier", {{"save", "Meta+S"}}, kFormat},
      {"nothing is trimmed", {{"save", " Ctrl+S"}}, kFormat},
      {"modifier test before key test", {{"save", "Win+s"}}, kFormat},
      {"F12 alone", {{"save", "F12"}}, EditorShortcuts{{"save", "F12"}}},
      {"Shift+F5", {{"continue", "Shift+F5"}}, EditorShortcuts{{"continue", "Shift+F5"}}},
      {"canonical order", {{"format", "Shift+Alt+K"}}, EditorShortcuts{{"format", "Alt+Shift+K"}}},
      {"all three modifiers", {{"format", "Shift+Alt+Ctrl+9"}}, EditorShortcuts{{"format", "Ctrl+Alt+Shift+9"}}},
      {"same combination after canonical order",
       {{"run", "Alt+Ctrl+1"}, {"stop", "Ctrl+Alt+1"}},
       std::string("快捷键重复：Ctrl+Alt+1")},
      {"collides with another default", {{"save", "Ctrl+2"}}, std::string("快捷键重复：Ctrl+2")},
      {"seven entries", {{"stepOut", std::nullopt}}, kIncomplete},
      {"nine entries", {{"comment", "Ctrl+7"}}, kIncomplete},
      {"eight entries, one foreign", {{"stepOut", std::nullopt}, {"comment", "Ctrl+7"}}, kNeedsModifier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditorShortcuts table = qv::defaultEditorShortcuts();
    for (const auto& [action, value] : c.changes) {
      if (value) table[action] = *value;
      else table.erase(action);
    }
    auto got = qv::validateEditorShortcuts(table);
    if (auto* msg = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got) << "accepted";
      EXPECT_EQ(got.error().message(), *msg);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EditorShortcuts want = qv::defaultEditorShortcuts();
      for (const auto& [action, value] : std::get<EditorShortcuts>(c.want)) want[action] = value;
      EXPECT_EQ(*got, want);
    }
  }
}

// ---------------------------------------------------------------- store fixture

using qv::testing::LogCapture;

class SettingsStoreTest : public ::testing::Test {
 protected:
  fs::path settingsPath() const { return dir_ / "data" / qv::settingsFileName; }

  std::unique_ptr<qv::settingsStore> store(qv::SettingsStoreOptions options = {},
                                           std::optional<qv::launcherConfig> config = qv::defaultLauncherConfig()) {
    return qv::newSettingsStore(settingsPath(), std::move(config), options);
  }
  void writeSettings(const std::string& text) { dir_.write("data/" + std::string(qv::settingsFileName), text); }
  std::string fileText() const { return qv::testing::readFile(settingsPath()); }

  qv::testing::TempDir dir_;
  LogCapture log_;
  // shareWithSDK sets the variable for this process; every test starts without it.
  qv::testing::ScopedEnv shared_{qv::settingsEnvVar, std::nullopt};
};

const std::vector<PipSource> kDefaultSources = {
    {"pypi.org", "https://pypi.org/simple"},
    {"pypi.tuna.tsinghua.edu.cn", "https://pypi.tuna.tsinghua.edu.cn/simple"},
    {"mirrors.aliyun.com", "https://mirrors.aliyun.com/pypi/simple"},
};

TEST_F(SettingsStoreTest, DefaultsFromTheLauncherConfiguration) {
  auto s = store()->get();
  EXPECT_TRUE(s.captureExclusion);
  EXPECT_EQ(s.pipSources, kDefaultSources);
  EXPECT_EQ(s.shortcuts, qv::defaultEditorShortcuts());
  EXPECT_EQ(s.shortcuts.at("stepOut"), "Shift+F11");

  // The install order: trimmed, blanks and repeats (ignoring trailing "/") skipped.
  qv::launcherConfig cfg;
  cfg.indexURL = " https://a.example/simple/ ";
  cfg.fallbackIndexURLs = {"https://a.example/simple", "  ", "https://b.example/simple"};
  EXPECT_EQ(store({}, cfg)->get().pipSources,
            (std::vector<PipSource>{{"a.example", "https://a.example/simple"},
                                    {"b.example", "https://b.example/simple"}}));

  // An invalid configured list is the default as it was built.
  cfg.indexURL = "ftp://old.example/simple";
  cfg.fallbackIndexURLs = {};
  EXPECT_EQ(store({}, cfg)->get().pipSources, (std::vector<PipSource>{{"", "ftp://old.example/simple"}}));
}

// Where windows cannot be hidden from capture, a file made from defaults must not say it is on.
TEST_F(SettingsStoreTest, UnsupportedCaptureExclusionDefaultsToOff) {
  qv::SettingsStoreOptions unsupported;
  unsupported.captureExclusionSupported = false;
  auto st = store(unsupported);
  EXPECT_FALSE(st->get().captureExclusion);
  EXPECT_FALSE(st->captureExclusionSupported());
  ASSERT_TRUE(st->shareWithSDK());
  EXPECT_EQ(nlohmann::json::parse(fileText())["captureExclusion"], false);

  // A value the user saved is still the user's.
  writeSettings(R"({"captureExclusion":true})");
  EXPECT_TRUE(store(unsupported)->get().captureExclusion);
}

struct LoadCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file
  bool logged;
  std::function<void(AppSettings&)> expect;  // changes to the defaults
};

TEST_F(SettingsStoreTest, LoadTable) {
  std::vector<LoadCase> cases = {
      {"no file", std::nullopt, false, [](AppSettings&) {}},
      {"only save keeps the other defaults", R"({"shortcuts":{"save":"Alt+S"}})", false,
       [](AppSettings& s) { s.shortcuts["save"] = "Alt+S"; }},
      {"shortcuts are made canonical", R"({"shortcuts":{"save":"Shift+Ctrl+S"}})", false,
       [](AppSettings& s) { s.shortcuts["save"] = "Ctrl+Shift+S"; }},
      {"a foreign action falls back to the default table",
       R"({"captureExclusion":false,"shortcuts":{"save":"Alt+S","comment":"Ctrl+7"}})", false,
       [](AppSettings& s) { s.captureExclusion = false; }},
      {"a colliding table falls back to the default table", R"({"shortcuts":{"save":"Ctrl+1"}})", false,
       [](AppSettings&) {}},
      {"an empty pipSources falls back to the default list", R"({"captureExclusion":false,"pipSources":[]})",
       false, [](AppSettings& s) { s.captureExclusion = false; }},
      {"null pipSources too", R"({"pipSources":null})", false, [](AppSettings&) {}},
      {"a file's sources replace the list, cleaned",
       R"({"pipSources":[{"name":"","url":"https://own.example/simple/"}]})", false,
       [](AppSettings& s) { s.pipSources = {{"own.example", "https://own.example/simple"}}; }},
      {"invalid sources fall back alone", R"({"captureExclusion":false,"pipSources":[{"url":"ftp://x"}]})",
       false, [](AppSettings& s) { s.captureExclusion = false; }},
      {"keys match ignoring case", R"({"CAPTUREEXCLUSION":false})", false,
       [](AppSettings& s) { s.captureExclusion = false; }},
      {"broken JSON", R"({"captureExclusion":false,)", true, [](AppSettings&) {}},
      {"empty file", "", true, [](AppSettings&) {}},
      {"a wrong type is a decoding error: all defaults",
       R"({"captureExclusion":"no","shortcuts":{"save":"Alt+S"}})", true, [](AppSettings&) {}},
      {"not an object", R"([1,2])", true, [](AppSettings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(settingsPath(), ec);
    if (c.file) writeSettings(*c.file);
    std::string before = log_.text();
    auto st = store();
    auto got = st->get();
    AppSettings want = st->defaults();
    c.expect(want);
    EXPECT_EQ(got, want);
    std::string added = log_.text().substr(before.size());
    if (c.logged) {
      EXPECT_NE(added.find("读取设置失败，使用默认设置: "), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(SettingsStoreTest, UnreadableFileIsLoggedAndPasswordsAreNot) {
  // The parse stops inside an address that carries a password.
  writeSettings(R"({"pipSources":[{"url":"https://alice:hunter2@private.example/simple)");
  EXPECT_EQ(store()->get().pipSources, kDefaultSources);
  fs::remove(settingsPath());
  fs::create_directories(settingsPath());  // a folder: a read error other than "missing"
  auto fromFolder = store();
  EXPECT_EQ(fromFolder->get(), fromFolder->defaults());
  std::string text = log_.text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  size_t first = text.find("读取设置失败，使用默认设置: ");
  ASSERT_NE(first, std::string::npos) << text;
  size_t second = text.find("读取设置失败，使用默认设置: ", first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.find("读取设置失败，使用默认设置: ", second + 1), std::string::npos) << text;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(SettingsStoreTest, FirstStartWritesCompactSavesWriteIndented) {
  ASSERT_TRUE(store()->shareWithSDK());
  EXPECT_EQ(fileText(),
            R"({"captureExclusion":true,"pipSources":[{"name":"pypi.org","url":"https://pypi.org/simple"},)"
            R"({"name":"pypi.tuna.tsinghua.edu.cn","url":"https://pypi.tuna.tsinghua.edu.cn/simple"},)"
            R"({"name":"mirrors.aliyun.com","url":"https://mirrors.aliyun.com/pypi/simple"}],)"
            R"("shortcuts":{"continue":"F5","format":"Ctrl+3","run":"Ctrl+1","save":"Ctrl+S",)"
            R"("stepIn":"F11","stepOut":"Shift+F11","stepOver":"F10","stop":"Ctrl+2"}})");
  EXPECT_EQ(modeOf(settingsPath()), 0600u);

  // A later start leaves the file alone.
  ino_t inode = inodeOf(settingsPath());
  std::string compact = fileText();
  auto st = store();
  ASSERT_TRUE(st->shareWithSDK());
  EXPECT_EQ(fileText(), compact);
  EXPECT_EQ(inodeOf(settingsPath()), inode);

  auto change = st->setPipSources({{"Mirror <A&B>", "https://alice:pw@m.example/simple/"}}, {});
  ASSERT_TRUE(change.status) << change.status.error().message();
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"captureExclusion\": true,\n"
            "  \"pipSources\": [\n"
            "    {\n"
            "      \"name\": \"Mirror \\u003cA\\u0026B\\u003e\",\n"
            "      \"url\": \"https://alice:pw@m.example/simple\"\n"
            "    }\n"
            "  ],\n"
            "  \"shortcuts\": {\n"
            "    \"continue\": \"F5\",\n"
            "    \"format\": \"Ctrl+3\",\n"
            "    \"run\": \"Ctrl+1\",\n"
            "    \"save\": \"Ctrl+S\",\n"
            "    \"stepIn\": \"F11\",\n"
            "    \"stepOut\": \"Shift+F11\",\n"
            "    \"stepOver\": \"F10\",\n"
            "    \"stop\": \"Ctrl+2\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(settingsPath()), 0600u);
  // Nothing about the change reached the log, least of all the password.
  EXPECT_EQ(log_.text().find("pw@"), std::string::npos);
}

TEST_F(SettingsStoreTest, EmptySourceListIsWrittenAsArray) {
  qv::launcherConfig none;  // no indexes configured at all
  auto st = store({}, none);
  EXPECT_TRUE(st->get().pipSources.empty());
  ASSERT_TRUE(st->shareWithSDK());
  EXPECT_NE(fileText().find(R"("pipSources":[])"), std::string::npos) << fileText();
  EXPECT_EQ(fileText().find("null"), std::string::npos) << fileText();
}

// ---------------------------------------------------------------- changes

struct Receiver {
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  qv::IndexReceiver sink() {
    return [this](const std::string& primary, const std::vector<std::string>& fallbacks) {
      calls.emplace_back(primary, fallbacks);
    };
  }
};

TEST_F(SettingsStoreTest, PipSourcesReachEveryReceiver) {
  auto st = store();
  Receiver developer, runtime;
  auto change = st->setPipSources({{"", "https://a.example/simple/"}, {"B", " https://b.example/simple "}},
                                  {developer.sink(), nullptr, runtime.sink()});
  ASSERT_TRUE(change.status) << change.status.error().message();
  std::vector<PipSource> want = {{"a.example", "https://a.example/simple"}, {"B", "https://b.example/simple"}};
  EXPECT_EQ(change.settings.pipSources, want);
  EXPECT_EQ(st->get().pipSources, want);
  EXPECT_EQ(store()->get().pipSources, want);  // what the file says
  for (auto* r : {&developer, &runtime}) {
    ASSERT_EQ(r->calls.size(), 1u);
    EXPECT_EQ(r->calls[0].first, "https://a.example/simple");
    EXPECT_EQ(r->calls[0].second, std::vector<std::string>{"https://b.example/simple"});
  }

  // A refused list changes nothing and reaches no one.
  std::string before = fileText();
  change = st->setPipSources({{"", "https://a.example"}, {"", "https://a.example/"}}, {developer.sink()});
  ASSERT_FALSE(change.status);
  EXPECT_EQ(change.status.error().message(), kDuplicate);
  EXPECT_EQ(change.settings.pipSources, want);
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(developer.calls.size(), 1u);

  // One source: no fallbacks, and the fallbacks are emptied.
  qv::applyPipSources({{"only", "https://only.example"}}, {developer.sink()});
  ASSERT_EQ(developer.calls.size(), 2u);
  EXPECT_EQ(developer.calls[1].first, "https://only.example");
  EXPECT_TRUE(developer.calls[1].second.empty());
  qv::applyPipSources({}, {developer.sink()});
  EXPECT_EQ(developer.calls.size(), 2u);
}

TEST_F(SettingsStoreTest, ShortcutsAreSavedCanonical) {
  auto st = store();
  EditorShortcuts table = qv::defaultEditorShortcuts();
  table["format"] = "Shift+Alt+F";
  auto change = st->setEditorShortcuts(table);
  ASSERT_TRUE(change.status) << change.status.error().message();
  EXPECT_EQ(change.settings.shortcuts.at("format"), "Alt+Shift+F");
  EXPECT_EQ(store()->get().shortcuts.at("format"), "Alt+Shift+F");

  table["stop"] = "Ctrl+S";
  change = st->setEditorShortcuts(table);
  ASSERT_FALSE(change.status);
  EXPECT_EQ(change.status.error().message(), "快捷键重复：Ctrl+S");
  EXPECT_EQ(change.settings.shortcuts.at("stop"), "Ctrl+2");
}

// A pass function that records its calls and answers from a script.
struct FakePass {
  std::vector<bool> calls;
  std::vector<qv::Status> answers;  // in order; success once they run out
  qv::CapturePass fn() {
    return [this](bool enabled) -> qv::Status {
      size_t i = calls.size();
      calls.push_back(enabled);
      return i < answers.size() ? answers[i] : qv::ok();
    };
  }
};

TEST_F(SettingsStoreTest, CaptureExclusionChange) {
  auto st = store();
  ASSERT_TRUE(st->shareWithSDK());
  std::string before = fileText();

  FakePass refused;
  refused.answers = {qv::fail("未找到可设置的应用窗口")};
  auto change = st->setCaptureExclusion(false, refused.fn());
  ASSERT_FALSE(change.status);
  EXPECT_EQ(change.status.error().message(), "设置截图屏蔽失败: 未找到可设置的应用窗口");
  EXPECT_TRUE(change.settings.captureExclusion);
  EXPECT_EQ(refused.calls, std::vector<bool>{false});
  EXPECT_EQ(fileText(), before);

  FakePass applied;
  change = st->setCaptureExclusion(false, applied.fn());
  ASSERT_TRUE(change.status) << change.status.error().message();
  EXPECT_FALSE(change.settings.captureExclusion);
  EXPECT_EQ(applied.calls, std::vector<bool>{false});
  EXPECT_FALSE(store()->get().captureExclusion);

  // The stored value is what scheduled passes use.
  FakePass scheduled;
  EXPECT_TRUE(st->withCaptureExclusion(scheduled.fn()));
  EXPECT_EQ(scheduled.calls, std::vector<bool>{false});
}

// A folder where the file must be: every rename fails (an open file would not stop a
// rename here).
TEST_F(SettingsStoreTest, FailedSaveChangesNothing) {
  fs::create_directories(settingsPath());
  auto st = store();
  const AppSettings before = st->get();
  Receiver receiver;

  auto started = std::chrono::steady_clock::now();
  auto change = st->setPipSources({{"", "https://a.example"}}, {receiver.sink()});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(change.status);
  EXPECT_EQ(change.status.error().message().rfind("保存 pip 源失败: ", 0), 0u) << change.status.error().message();
  EXPECT_NE(change.status.error().message().find("Is a directory"), std::string::npos);
  EXPECT_GE(took, 5 * qv::settingsSaveRetryPause);  // five attempts, each followed by its pause
  EXPECT_EQ(change.settings, before);
  EXPECT_EQ(st->get(), before);
  EXPECT_TRUE(receiver.calls.empty());

  change = st->setEditorShortcuts(qv::defaultEditorShortcuts());
  ASSERT_FALSE(change.status);
  EXPECT_EQ(change.status.error().message().rfind("保存快捷键失败: ", 0), 0u) << change.status.error().message();

  // The pass that went through is undone with the stored value.
  FakePass undone;
  change = st->setCaptureExclusion(false, undone.fn());
  ASSERT_FALSE(change.status);
  const std::string saveError = change.status.error().message();
  EXPECT_EQ(saveError.rfind("保存设置失败: ", 0), 0u) << saveError;
  EXPECT_EQ(saveError.find("恢复截图屏蔽失败"), std::string::npos) << saveError;
  EXPECT_EQ(undone.calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(change.settings.captureExclusion);
  EXPECT_TRUE(st->get().captureExclusion);

  // And when the undo fails too, the message says so, the undo's cause last.
  FakePass stuck;
  stuck.answers = {qv::ok(), qv::fail("窗口 7: 拒绝访问")};
  change = st->setCaptureExclusion(false, stuck.fn());
  ASSERT_FALSE(change.status);
  const std::string both = change.status.error().message();
  EXPECT_EQ(both.rfind("保存设置失败: ", 0), 0u) << both;
  EXPECT_NE(both.find("Is a directory；恢复截图屏蔽失败: 窗口 7: 拒绝访问"), std::string::npos) << both;
  EXPECT_EQ(stuck.calls, (std::vector<bool>{false, true}));
  EXPECT_TRUE(st->get().captureExclusion);
  EXPECT_TRUE(fs::is_directory(settingsPath()));
}

// Changes from many threads: the file always ends as the value in memory.
TEST_F(SettingsStoreTest, ConcurrentChangesKeepFileAndMemoryTogether) {
  auto st = store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          (void)st->setPipSources({{"", "https://t" + std::to_string(t) + "-" + std::to_string(i) + ".example"}}, {});
        } else {
          EditorShortcuts table = qv::defaultEditorShortcuts();
          table["format"] = "Alt+" + std::to_string(i);
          (void)st->setEditorShortcuts(table);
          (void)st->setCaptureExclusion(i % 2 == 0, [](bool) { return qv::ok(); });
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store()->get(), st->get());
}

// ---------------------------------------------------------------- window methods

TEST_F(SettingsStoreTest, WindowMethodsDecodeArgumentsAndReplyJSON) {
  auto st = store();
  auto got = qv::getSettingsMethod(*st, nlohmann::json::array());
  ASSERT_TRUE(got);
  std::vector<std::string> keys;
  for (auto it = got->begin(); it != got->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"captureExclusion", "pipSources", "shortcuts", "captureExclusionSupported"}));

  Receiver receiver;
  auto set = qv::setPipSourcesMethod(
      *st, nlohmann::json::parse(R"([[{"name":"","url":"https://x.example/simple/"},{"Name":"Y","URL":"http://y.example"}]])"),
      {receiver.sink()});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)["pipSources"], nlohmann::ordered_json::parse(
                                      R"([{"name":"x.example","url":"https://x.example/simple"},{"name":"Y","url":"http://y.example"}])"));
  ASSERT_EQ(receiver.calls.size(), 1u);

  auto refused = qv::setPipSourcesMethod(*st, nlohmann::json::parse(R"([[]])"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kCount);
  auto wrongType = qv::setPipSourcesMethod(*st, nlohmann::json::parse(R"(["https://x.example"])"), {});
  ASSERT_FALSE(wrongType);
  EXPECT_NE(wrongType.error().message().find("cannot unmarshal"), std::string::npos) << wrongType.error().message();

  nlohmann::json table = qv::defaultEditorShortcuts();
  table["save"] = "Shift+Ctrl+S";
  auto shortcuts = qv::setEditorShortcutsMethod(*st, nlohmann::json::array({table}));
  ASSERT_TRUE(shortcuts) << shortcuts.error().message();
  EXPECT_EQ((*shortcuts)["shortcuts"]["save"], "Ctrl+Shift+S");
  table.erase("save");
  auto incomplete = qv::setEditorShortcutsMethod(*st, nlohmann::json::array({table}));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), kIncomplete);

  FakePass pass;
  auto capture = qv::setCaptureExclusionMethod(*st, nlohmann::json::array({false}), pass.fn());
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ((*capture)["captureExclusion"], false);
  EXPECT_EQ(pass.calls, std::vector<bool>{false});
  EXPECT_FALSE(qv::setCaptureExclusionMethod(*st, nlohmann::json::array(), pass.fn()));
  EXPECT_FALSE(qv::setCaptureExclusionMethod(*st, nlohmann::json::array({"on"}), pass.fn()));
  EXPECT_EQ(pass.calls.size(), 1u);
}

// ---------------------------------------------------------------- children

std::string childSees() {
  qv::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf %s \"${QUORVIX_STUDIO_SETTINGS-unset}\""};
  auto r = qv::run(qv::Context::withTimeout(qv::Context::background(), 30s), o);
  if (!r) return "error: " + r.error().message();
  return r->out;
}

TEST_F(SettingsStoreTest, ChildProcessesSeeTheSettingsFile) {
  ASSERT_EQ(childSees(), "unset");

  // A share that cannot write the file sets nothing.
  dir_.write("blocked", "a file where a folder must be");
  auto blocked = qv::newSettingsStore(dir_ / "blocked" / qv::settingsFileName, qv::defaultLauncherConfig());
  EXPECT_FALSE(blocked->shareWithSDK());
  EXPECT_EQ(childSees(), "unset");

  auto st = store();
  ASSERT_TRUE(st->shareWithSDK());
  EXPECT_EQ(childSees(), settingsPath().string());
  EXPECT_TRUE(fs::is_regular_file(settingsPath()));
}

}  // namespace
