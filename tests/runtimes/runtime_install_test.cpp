// Wheel installation: the installer-output parser, the pip child's command line and
// environment, the attempts over the package indexes and the attempt log. The attempts run a
// stand-in interpreter (a shell script that records what it was given); real pip against
// the index stand-in runs in the deployment tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/files.h"
#include "runtimes/manager.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::testing::RecordingWindow;
using qv::testing::TempDir;

struct Published {
  int percent;
  std::string message;
  std::string detail;
  bool raw = false;
};

struct WriterProbe {
  std::vector<Published> out;
  qv::deployOutputWriter writer{
      [this](int p, const std::string& m, const std::string& d, bool raw) { out.push_back({p, m, d, raw}); }};
};

TEST(DeployOutputWriter, PublishesWholeLinesOnceInArrivalOrder) {
  WriterProbe w;
  w.writer.write("Collec");
  EXPECT_TRUE(w.out.empty());
  w.writer.write("ting qvdep\r\n\x1b[1mCollecting qvdep\x1b[0m\nProcessing ./a.whl\rtrailing");
  ASSERT_EQ(w.out.size(), 2u);  // the repeat (escape sequences removed) is dropped
  EXPECT_EQ(w.out[0].message, "正在解析依赖");
  EXPECT_EQ(w.out[0].detail, "Collecting qvdep");
  EXPECT_EQ(w.out[0].percent, 30);
  EXPECT_EQ(w.out[1].message, "正在处理安装包");
  EXPECT_EQ(w.out[1].percent, 32);
  w.writer.flush();
  ASSERT_EQ(w.out.size(), 3u);
  EXPECT_EQ(w.out[2].detail, "trailing");
  EXPECT_EQ(w.out[2].message, "依赖安装日志");
  EXPECT_EQ(w.writer.bytes(),
            "Collecting qvdep\r\n\x1b[1mCollecting qvdep\x1b[0m\nProcessing ./a.whl\rtrailing");
  w.writer.flush();  // nothing pending: nothing more
  EXPECT_EQ(w.out.size(), 3u);
}

TEST(DeployOutputWriter, MessagesAndPercentagesFollowTheLineKinds) {
  // Each row starts from a fresh writer at 28 after the lines before it.
  struct Case {
    std::vector<std::string> before;
    std::string line;
    std::string message;
    int percent;
  };
  const std::vector<Case> cases = {
      {{}, "Resolved qvdep", "依赖解析完成", 36},
      {{}, "Building wheel for qvsrc (pyproject.toml)", "正在构建源码依赖", 44},
      {{}, "  Built wheel for qvsrc", "源码依赖构建完成", 54},
      {{}, "Successfully Built qvsrc", "源码依赖构建完成", 54},
      {{}, "Prepared 3 packages in 1s", "依赖包准备完成", 68},
      {{"Prepared 3 packages"}, "Collecting late", "正在解析依赖", 62},  // a min rule lowers it
      {{"Prepared 3 packages"}, "Processing late.whl", "正在处理安装包", 66},
      {{}, "Installed 2 packages", "Python 依赖安装完成", 78},
      {{}, "Downloading qvdep-1.0.whl (40%)", "正在下载依赖", 45},
      {{}, "Downloading qvdep-1.0.whl", "正在下载依赖", 29},
      {{}, "Downloaded qvdep-1.0.whl", "依赖下载完成", 29},
      {{}, "Installing collected packages: qvdep, app", "正在写入依赖包", 68},
      {{}, "Successfully installed app-1.0 qvdep-1.0", "Python 依赖安装完成", 78},
      {{}, "Requirement already satisfied: qvdep in ./x", "正在检查已有依赖", 29},
      {{"Installed 2 packages"}, "ERROR: No matching distribution", "依赖安装出现错误", 78},
      {{}, "WARNING: Running pip as root", "依赖安装提示", 28},
      {{}, "- + qvdep==1.0", "已安装依赖包", 28},
      {{}, "• Resolved 2", "依赖解析完成", 36},
      {{}, "Looking in indexes: http://127.0.0.1/simple", "依赖安装日志", 28},
  };
  for (const auto& c : cases) {
    WriterProbe w;
    for (const auto& b : c.before) w.writer.write(b + "\n");
    w.writer.write(c.line + "\n");
    ASSERT_FALSE(w.out.empty()) << c.line;
    EXPECT_EQ(w.out.back().message, c.message) << c.line;
    EXPECT_EQ(w.out.back().percent, c.percent) << c.line;
  }
}

TEST(DeployOutputWriter, RawProgressOfALargeDownloadAddsToTheTransferSummary) {
  WriterProbe w;
  w.writer.write("Downloading http://127.0.0.1:1/files/big-1.0-py3-none-any.whl (12.5 MB)\n");
  w.writer.write("Progress 6250000 of 12500000\n");
  ASSERT_EQ(w.out.size(), 2u);
  EXPECT_EQ(w.out[0].percent, 29);
  EXPECT_EQ(w.out[0].detail,
            "Downloading http://127.0.0.1:1/files/big-1.0-py3-none-any.whl (12.5 MB) · 已下载 0 B / 11.9 MiB");
  EXPECT_EQ(w.out[1].message, "正在下载依赖");
  EXPECT_EQ(w.out[1].percent, 48);
  EXPECT_EQ(w.out[1].detail, "Progress 6250000 of 12500000 · 已下载 6.0 MiB / 11.9 MiB");
  // Only the raw line is marked as such: the manager paces those alone.
  EXPECT_FALSE(w.out[0].raw);
  EXPECT_TRUE(w.out[1].raw);

  // A progress line without a current download counts nothing; a finished one counts whole.
  w.writer.write("Downloaded http://127.0.0.1:1/files/big-1.0-py3-none-any.whl\n");
  EXPECT_EQ(w.out.back().detail,
            "Downloaded http://127.0.0.1:1/files/big-1.0-py3-none-any.whl · 已下载 11.9 MiB / 11.9 MiB");
  EXPECT_EQ(w.out.back().percent, 49);
  w.writer.write("Progress 1 of 2\n");
  EXPECT_EQ(w.out.back().percent, 49);
}

TEST(DeployOutputWriter, SmallAndMetadataDownloadsCountAsDoneAtOnce) {
  for (const std::string& line : {std::string("Downloading small-1.0-py3-none-any.whl (200 kB)"),
                                  std::string("Downloading big-1.0.whl.metadata (900 kB)")}) {
    WriterProbe w;
    w.writer.write(line + "\nProgress 10 of 100\n");
    ASSERT_EQ(w.out.size(), 2u) << line;
    EXPECT_NE(w.out[0].detail.find(" · 已下载 "), std::string::npos) << line;
    // No current download: the raw line leaves the percentage alone.
    EXPECT_EQ(w.out[1].percent, w.out[0].percent) << line;
    std::string summary = w.out[0].detail.substr(w.out[0].detail.find("已下载 "));
    EXPECT_EQ(w.out[1].detail, "Progress 10 of 100 · " + summary) << line;
  }
  // An unknown unit stops only the tracking: the line is still published, without a summary.
  WriterProbe w;
  w.writer.write("Downloading odd.whl (12 XB)\n");
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].detail, "Downloading odd.whl (12 XB)");
}

TEST(DeployOutputWriter, LongDetailsAreCutAtACharacterBoundary) {
  WriterProbe w;
  w.writer.write(std::string(1200, 'x') + "\n");
  ASSERT_EQ(w.out.size(), 1u);
  EXPECT_EQ(w.out[0].detail, std::string(997, 'x') + "...");
  // "中" is three bytes; byte 997 falls inside the 333rd one.
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "中";
  std::string cut = qv::cutDetail(cjk);
  EXPECT_EQ(cut, cjk.substr(0, 996) + "...");
  EXPECT_EQ(qv::cutDetail(std::string(1000, 'y')), std::string(1000, 'y'));
  EXPECT_EQ(qv::tailBytes(cjk, 4), "中");
}

// An installer that never ends its line: the line goes out in pieces as it comes, cut as the
// run log's reader cuts, never inside a character.
TEST(DeployOutputWriter, ALineLongerThanTheLimitIsPublishedInPiecesAsItComes) {
  const size_t limit = qv::deployLineLimit;
  auto chunked = [](qv::deployOutputWriter& writer, const std::string& text) {
    for (size_t at = 0; at < text.size(); at += 65536) writer.write(std::string_view(text).substr(at, 65536));
  };
  auto details = [](const std::vector<Published>& out) {
    std::vector<std::string> d;
    for (const auto& p : out) d.push_back(p.detail);
    return d;
  };
  const std::string bees = std::string(997, 'b') + "...";
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> beforeFlush, afterFlush;
  } cases[] = {
      {"a line of the limit is whole", std::string(limit, 'b') + "\nnext\n", {bees, "next"}, {bees, "next"}},
      {"one byte more is a piece of its own", std::string(limit + 1, 'b') + "\n", {bees, "b"}, {bees, "b"}},
      {"a character is not split", std::string(limit - 1, 'b') + "中tail", {bees}, {bees, "中tail"}},
  };
  for (const auto& c : cases) {
    WriterProbe w;
    chunked(w.writer, c.output);
    EXPECT_EQ(details(w.out), c.beforeFlush) << c.what;
    w.writer.flush();
    EXPECT_EQ(details(w.out), c.afterFlush) << c.what;
    EXPECT_EQ(w.writer.bytes(), c.output) << c.what << ": the log keeps every byte";
  }

  // 16 MiB without a line end, a different letter each mebibyte: sixteen pieces before the
  // end of the output, each as long as the limit.
  std::string endless;
  for (char letter = 'a'; letter < 'a' + 16; ++letter) endless.append(limit, letter);
  WriterProbe w;
  chunked(w.writer, endless);
  ASSERT_EQ(w.out.size(), 15u) << "the last piece may still grow";
  for (size_t i = 0; i < w.out.size(); ++i)
    EXPECT_EQ(w.out[i].detail, std::string(997, static_cast<char>('a' + i)) + "...") << i;
  w.writer.flush();
  ASSERT_EQ(w.out.size(), 16u);
  EXPECT_EQ(w.out[15].detail, std::string(997, 'p') + "...");
}

TEST(BinarySizes, ParseAndFormat) {
  struct Parse {
    std::string number, unit;
    std::int64_t bytes;
  };
  for (const auto& c : std::vector<Parse>{{"12.5", "MB", 12500000}, {"1", "KiB", 1024}, {"2", "gib", 2147483648LL},
                                          {"0.5", "kB", 500}, {"3", "B", 3}, {"1.9999", "KB", 1999},
                                          {"1", "TiB", 1099511627776LL}}) {
    auto n = qv::parseBinarySize(c.number, c.unit);
    ASSERT_TRUE(n) << c.number << c.unit;
    EXPECT_EQ(*n, c.bytes) << c.number << c.unit;
  }
  auto bad = qv::parseBinarySize("1", "XB");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "未知容量单位: XB");

  struct Format {
    std::int64_t bytes;
    std::string text;
  };
  for (const auto& c : std::vector<Format>{{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
                                           {1048576, "1.0 MiB"}, {1099511627776LL * 2048, "2048.0 TiB"}})
    EXPECT_EQ(qv::formatBinarySize(c.bytes), c.text);
}

TEST(InstallerCommand, QuotesArgumentsWithBlanksAndQuotes) {
  EXPECT_EQ(qv::formatInstallerCommand("/opt/py/bin/python3.12", {"-m", "pip", "a b", "say \"hi\"", "t\tab"}),
            "> python3.12 -m pip \"a b\" \"say \\\"hi\\\"\" \"t\tab\"");
}

TEST(PipStoreInstallEnv, DropsInheritedPipSettingsAndAppendsItsOwn) {
  auto env = qv::pipStoreInstallEnv({"PATH=/bin", "PIP_FIND_LINKS=/srv/wheels", "pip_index_url=http://x",
                                     "No_Color=0", "PYTHONPATH=/x", "PIPX_HOME=/keep"},
                                    "/cache/pip", 0);
  // Exactly these, last: a pip.conf of the machine or the user (a proxy, a certificate) counts.
  ASSERT_GE(env.size(), 5u);
  std::vector<std::string> tail(env.end() - 5, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"PIP_CACHE_DIR=/cache/pip", "PIP_DEFAULT_TIMEOUT=30",
                                            "PIP_DISABLE_PIP_VERSION_CHECK=1", "PIP_PROGRESS_BAR=raw",
                                            "NO_COLOR=1"}));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PIP_", 0) == 0; }), 4);
  for (const auto& e : env) {
    EXPECT_NE(e, "PIP_FIND_LINKS=/srv/wheels");
    EXPECT_NE(e, "pip_index_url=http://x");
    EXPECT_NE(e, "No_Color=0");
    EXPECT_NE(e, "PYTHONPATH=/x");
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "PIPX_HOME=/keep"), env.end());
  auto timed = qv::pipStoreInstallEnv({}, "/c", 45);
  EXPECT_NE(std::find(timed.begin(), timed.end(), "PIP_DEFAULT_TIMEOUT=45"), timed.end());
}

// A stand-in interpreter: records its arguments and environment per attempt, prints a few
// pip-like lines (echoing the index address it was given, credentials and all) and exits
// with the code listed for the attempt in "codes".
const char* kFakePython = R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$dir/count"
printf '%s\n' "$@" > "$dir/args.$n"
env > "$dir/env.$n"
target=""; prev=""
for a in "$@"; do [ "$prev" = "--target" ] && target=$a; prev=$a; done
[ -n "$target" ] && touch "$target/attempt.$n"
echo "Looking in indexes: ${PIP_INDEX_URL:-none}"
echo "Collecting qvdep"
cat "$dir/out" 2>/dev/null
code=$(sed -n "${n}p" "$dir/codes" 2>/dev/null); exit ${code:-0}
)SH";

class InstallWheel : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "fake");
    std::ofstream(tmp_ / "fake/python3") << kFakePython;
    fs::permissions(tmp_ / "fake/python3", fs::perms(0755));
    fs::create_directories(tmp_ / "base/python_env");
    target_ = (tmp_ / "staging/lib/python3.12/site-packages").string();
    fs::create_directories(target_);
  }

  std::unique_ptr<qv::runtimeManager> manager(const std::string& primary, const std::vector<std::string>& fallbacks,
                                              const std::vector<std::string>& extraEnv = {},
                                              std::chrono::milliseconds pace = qv::kProgressInterval) {
    nlohmann::json config = {{"index_url", primary}, {"fallback_index_urls", fallbacks}, {"timeout", 17}};
    std::ofstream(tmp_ / "base/python_env/config.json") << config.dump();
    qv::runtimeManagerOptions o;
    o.progressInterval = pace;
    o.environ = [extraEnv] {
      auto env = qv::currentEnviron();
      env.insert(env.end(), extraEnv.begin(), extraEnv.end());
      return env;
    };
    auto m = qv::newRuntimeManager((tmp_ / "data").string(), (tmp_ / "base/python_env").string(), o);
    m->setWindowContext(window_);
    return m;
  }

  void codes(const std::string& lines) { std::ofstream(tmp_ / "fake/codes") << lines; }
  // What the stand-in prints after its own two lines.
  void output(const std::string& text) { std::ofstream(tmp_ / "fake/out") << text; }
  int attempts() const { return std::stoi("0" + qv::testing::readFile(tmp_ / "fake/count")); }
  std::vector<std::string> args(int n) const {
    std::vector<std::string> out;
    std::stringstream ss(qv::testing::readFile(tmp_ / ("fake/args." + std::to_string(n))));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
  std::string env(int n) const { return qv::testing::readFile(tmp_ / ("fake/env." + std::to_string(n))); }
  std::vector<nlohmann::json> installEvents() const {
    std::vector<nlohmann::json> out;
    for (auto& e : window_->events(qv::deployProgressEvent)) out.push_back(e.arg);
    return out;
  }
  qv::installOutcome install(qv::runtimeManager& m, qv::Ctx ctx = qv::Context::background()) {
    auto task = std::make_shared<qv::deploymentTask>(ctx);
    return m.installWheel(ctx, task, "7", (tmp_ / "fake/python3").string(), target_, (tmp_ / "pip.log").string(),
                          (tmp_ / "app-1.0-py3-none-any.whl").string());
  }

  TempDir tmp_;
  std::string target_;
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
};

TEST_F(InstallWheel, OneIndexGivesOneAttemptWithPipsRawProgressAndTheSdkFromTheIndex) {
  // Blanks around a repeat make no second index.
  auto m = manager("http://127.0.0.1:9/simple", {"  http://127.0.0.1:9/simple  ", ""},
                   {"PIP_FIND_LINKS=/srv/hostile", "PIP_INDEX_URL=http://127.0.0.1:9/dead"});
  auto out = install(*m);
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(attempts(), 1);
  EXPECT_EQ(args(1), (std::vector<std::string>{
                         "-m", "pip", "install", "--disable-pip-version-check", "--no-input", "--progress-bar", "raw",
                         "--prefer-binary", "--no-warn-script-location", "--target", target_, "--index-url",
                         "http://127.0.0.1:9/simple", "quorvix", (tmp_ / "app-1.0-py3-none-any.whl").string()}));
  const std::string e = env(1);
  EXPECT_EQ(e.find("PIP_FIND_LINKS"), std::string::npos);
  EXPECT_EQ(e.find("PIP_INDEX_URL"), std::string::npos);
  EXPECT_EQ(e.find("PIP_CONFIG_FILE"), std::string::npos);
  EXPECT_NE(e.find("PIP_DEFAULT_TIMEOUT=17\n"), std::string::npos);
  EXPECT_NE(e.find("PIP_CACHE_DIR=" + m->installer().cacheDir() + "/pip\n"), std::string::npos);
  EXPECT_NE(e.find("PIP_PROGRESS_BAR=raw\n"), std::string::npos);

  auto ev = installEvents();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0], (nlohmann::json{{"id", "7"}, {"stage", "install"}, {"percent", 28}, {"message", "正在安装脚本依赖"},
                                   {"detail", "pip 正在解析应用及其依赖"}}));
  EXPECT_EQ(ev[1]["message"], "执行依赖安装命令");
  EXPECT_EQ(ev[1]["detail"].get<std::string>().rfind("> python3 -m pip install ", 0), 0u);
  for (auto& x : ev) EXPECT_EQ(x["stage"], "install");
  EXPECT_EQ(out.log.rfind("\n--- dependency install attempt 1/1 (http://127.0.0.1:9/simple) ---\n", 0), 0u)
      << out.log;
  EXPECT_EQ(qv::testing::readFile(tmp_ / "pip.log"), out.log);
  struct stat st{};
  ASSERT_EQ(::stat((tmp_ / "pip.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The SDK wheel beside the runtime replaces the package name.
  fs::create_directories(tmp_ / "base/python_env/sdk");
  std::ofstream(tmp_ / "base/python_env/sdk" / qv::sdkWheelFileName) << "wheel";
  ASSERT_TRUE(install(*m).status);
  EXPECT_EQ(args(2).at(args(2).size() - 2), m->sdkWheel());
}

// Only raw progress lines that move nothing on the page are paced: with a pace that never
// lets a paced report through twice, every line that changes the message or the percent
// still arrives, and so do repeated log lines.
TEST_F(InstallWheel, OnlyRawProgressThatChangesNothingIsPaced) {
  auto m = manager("", {}, {}, std::chrono::hours(1));
  output("Processing ./a.whl\nProcessing ./b.whl\nDownloading big-1.0-py3-none-any.whl (12.5 MB)\n"
         "Progress 100 of 12500000\nProgress 200 of 12500000\nProgress 6250000 of 12500000\n"
         "Progress 6250001 of 12500000\nDownloaded big-1.0-py3-none-any.whl\n"
         "WARNING: one\nWARNING: two\n");
  auto out = install(*m);
  ASSERT_TRUE(out.status) << out.status.error().message();
  std::vector<std::pair<std::string, int>> seen;
  std::vector<std::string> details;
  for (const auto& e : installEvents()) {
    seen.emplace_back(e["message"].get<std::string>(), e["percent"].get<int>());
    details.push_back(e.value("detail", ""));
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"正在安装脚本依赖", 28},
                                                             {"执行依赖安装命令", 28},
                                                             {"依赖安装日志", 28},
                                                             {"正在解析依赖", 30},
                                                             {"正在处理安装包", 32},
                                                             {"正在处理安装包", 34},
                                                             {"正在下载依赖", 35},
                                                             {"正在下载依赖", 48},
                                                             {"依赖下载完成", 49},
                                                             {"依赖安装提示", 49},
                                                             {"依赖安装提示", 49}}))
      << ::testing::PrintToString(details);
  ASSERT_EQ(details.size(), 11u);
  EXPECT_EQ(details[7].rfind("Progress 6250000 of 12500000 · ", 0), 0u) << details[7];
  EXPECT_EQ(details[10], "WARNING: two");
}

TEST_F(InstallWheel, EachIndexInTurnWithAFreshTargetUntilOneSucceeds) {
  // A trailing "/" makes a second index.
  auto m = manager("http://127.0.0.1:9/simple", {"http://127.0.0.1:9/simple/", "http://127.0.0.1:10/simple"});
  codes("1\n0\n");
  auto out = install(*m);
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(attempts(), 2);
  EXPECT_EQ(args(2).at(12), "http://127.0.0.1:9/simple/");
  EXPECT_FALSE(fs::exists(fs::path(target_) / "attempt.1"));  // removed before the retry
  EXPECT_TRUE(fs::exists(fs::path(target_) / "attempt.2"));
  std::vector<std::string> heads;
  for (auto& e : installEvents())
    if (e["percent"] == 28 && e["message"].get<std::string>().rfind("正在安装脚本依赖", 0) == 0)
      heads.push_back(e["message"]);
  EXPECT_EQ(heads, (std::vector<std::string>{"正在安装脚本依赖（线路 1/3）", "正在安装脚本依赖（线路 2/3）"}));
  EXPECT_NE(out.log.find("--- dependency install attempt 1/3 (http://127.0.0.1:9/simple) ---"), std::string::npos);
  EXPECT_NE(out.log.find("--- dependency install attempt 2/3 (http://127.0.0.1:9/simple/) ---"), std::string::npos);
}

TEST_F(InstallWheel, AllAttemptsFailingGiveTheLastErrorAndTheWholeLog) {
  auto m = manager("http://127.0.0.1:9/simple", {"http://127.0.0.1:10/simple"});
  codes("1\n4\n");
  auto out = install(*m);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "exit status 4");
  EXPECT_EQ(attempts(), 2);
  EXPECT_NE(out.log.find("attempt 1/2"), std::string::npos);
  EXPECT_NE(out.log.find("attempt 2/2"), std::string::npos);

  auto ctx = qv::Context::withCancel(qv::Context::background());
  ctx->cancel();
  auto cancelled = install(*m, ctx);
  ASSERT_FALSE(cancelled.status);
  EXPECT_EQ(cancelled.status.error().message(), "部署已取消");
  EXPECT_EQ(attempts(), 2);  // nothing ran
}

TEST_F(InstallWheel, IndexCredentialsTravelInTheEnvironmentAndNeverReachTheLogOrTheEvents) {
  const std::string secretURL = "http://qvuser:S3cretPassw0rd@127.0.0.1:9/simple";
  auto m = manager(secretURL, {});
  auto out = install(*m);
  ASSERT_TRUE(out.status) << out.status.error().message();
  for (const auto& a : args(1)) EXPECT_EQ(a.find("S3cretPassw0rd"), std::string::npos) << a;
  EXPECT_NE(env(1).find("PIP_INDEX_URL=" + secretURL + "\n"), std::string::npos);
  EXPECT_EQ(out.log.find("S3cretPassw0rd"), std::string::npos) << out.log;
  EXPECT_EQ(out.log.find("qvuser"), std::string::npos) << out.log;
  EXPECT_EQ(qv::testing::readFile(tmp_ / "pip.log").find("S3cretPassw0rd"), std::string::npos);
  EXPECT_NE(out.log.find("(http://127.0.0.1:9/simple)"), std::string::npos) << out.log;
  for (auto& e : installEvents()) EXPECT_EQ(e.dump().find("S3cretPassw0rd"), std::string::npos) << e.dump();
}

TEST_F(InstallWheel, AnInstallerThatLeavesItsOutputOpenBehindItStillEnds) {
  // The interpreter exits while a process it left behind keeps the output pipe open.
  std::ofstream(tmp_ / "fake/python3") << "#!/bin/sh\necho 'Successfully installed app-1.0'\n"
                                          "sleep 60 &\necho $! > \"$(dirname \"$0\")/orphan\"\nexit 0\n";
  auto m = manager("http://127.0.0.1:9/simple", {});
  auto done = std::async(std::launch::async, [&] { return install(*m); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto out = done.get();
  EXPECT_TRUE(out.status) << out.status.error().message();
  EXPECT_NE(out.log.find("Successfully installed app-1.0"), std::string::npos);
  ::kill(std::stoi(qv::testing::readFile(tmp_ / "fake/orphan")), SIGKILL);
}

TEST(ValidateModule, FindsTheModuleOnlyInTheGivenFolder) {
  std::string python = qv::testing::pyenvPython("3.12");
  if (python.empty()) python = "/usr/bin/python3";
  TempDir tmp;
  fs::create_directories(tmp / "site/qvmod");
  std::ofstream(tmp / "site/qvmod/__init__.py") << "";
  EXPECT_TRUE(qv::validateModule(python, (tmp / "site").string(), "qvmod", qv::currentEnviron()));
  // Not there, also when PYTHONPATH would supply it (the environment is cleaned).
  auto env = qv::currentEnviron();
  env.push_back("PYTHONPATH=" + (tmp / "site").string());
  auto missing = qv::validateModule(python, (tmp / "other").string(), "qvmod", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到入口包 qvmod: ");
  auto broken = qv::validateModule((tmp / "nope").string(), (tmp / "site").string(), "qvmod", env);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("找不到入口包 qvmod: ", 0), 0u);
}

}  // namespace
