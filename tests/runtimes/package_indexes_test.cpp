#include "runtimes/package_indexes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Context;
using qv::Ctx;
using qv::Error;
using qv::ErrorKind;
using qv::packageIndexAttempt;
using qv::Status;

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- attempts

struct AttemptsCase {
  const char* name;
  std::string primary;
  Strings fallbacks;
  Strings options;
  Strings indexes;  // IndexURL of each attempt, in order
};

class AttemptsTest : public ::testing::TestWithParam<AttemptsCase> {};

TEST_P(AttemptsTest, FormsTheList) {
  const AttemptsCase& c = GetParam();
  auto attempts = qv::packageIndexAttempts(c.primary, c.fallbacks, c.options);
  Strings got;
  for (const auto& a : attempts) {
    got.push_back(a.IndexURL);
    EXPECT_EQ(a.Options, c.options) << "each attempt carries a copy of the options";
  }
  EXPECT_EQ(got, c.indexes);
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, AttemptsTest,
    ::testing::Values(
        AttemptsCase{"trailing_slash_and_blank_are_repeats",
                     "https://x.invalid/simple",
                     {"https://x.invalid/simple/", "  ", "https://y.invalid/simple"},
                     {},
                     {"https://x.invalid/simple", "https://y.invalid/simple"}},
        AttemptsCase{"trimmed_but_slash_kept",
                     "  https://x.invalid/simple/ \t",
                     {" https://x.invalid/simple", "https://y.invalid/simple//"},
                     {"--upgrade"},
                     {"https://x.invalid/simple/", "https://y.invalid/simple//"}},
        AttemptsCase{"unicode_blanks_are_trimmed",
                     "\u00a0https://x.invalid/simple\u3000",
                     {"https://x.invalid/simple\u2003", "\u00a0"},
                     {},
                     {"https://x.invalid/simple"}},
        AttemptsCase{"all_blank", " ", {"", "\t", "///"}, {}, {""}},
        AttemptsCase{"nothing_configured", "", {}, {"--upgrade"}, {""}},
        AttemptsCase{"only_fallbacks", "", {"https://y.invalid/simple"}, {},
                     {"https://y.invalid/simple"}},
        AttemptsCase{"extra_index_option_replaces_loop",
                     "  https://x.invalid/simple ",
                     {"https://y.invalid/simple"},
                     {"--upgrade", "--extra-index-url", "https://z.invalid/simple"},
                     {"  https://x.invalid/simple "}},
        AttemptsCase{"index_option_replaces_loop", "", {"https://y.invalid/simple"},
                     {"--index-url", "https://z.invalid/simple"}, {""}},
        AttemptsCase{"joined_form_is_not_the_token",
                     "https://x.invalid/simple",
                     {"https://y.invalid/simple"},
                     {"--index-url=https://z.invalid/simple"},
                     {"https://x.invalid/simple", "https://y.invalid/simple"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageIndexLabel, ShowsNoCredentialsQueryOrFragment) {
  struct Case {
    std::string index;
    Strings options;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}, "默认下载源"},
           {"", {"--upgrade"}, "默认下载源"},
           {"https://user:pa55word@h.invalid:8443/simple/?token=abc#frag", {},
            "https://h.invalid:8443/simple/"},
           {"HTTPS://Mirror.invalid/Simple", {}, "https://Mirror.invalid/Simple"},
           // A raw "#" or "?" typed into the password does not leave part of it on show.
           {"https://u:pa#ss?x@h.invalid/simple", {}, "https://h.invalid/simple"},
           {"user:pass@mirror.invalid/simple", {}, "mirror.invalid/simple"},
           {"mirror.invalid/simple", {}, "mirror.invalid/simple"},
           {"https://x.invalid/simple",
            {"--index-url", "https://a.invalid/one", "--index-url", "https://t0k3n@b.invalid/two"},
            "https://b.invalid/two"},
           {"https://x.invalid/simple", {"--upgrade", "--index-url"}, "https://x.invalid/simple"},
           {"https://x.invalid/simple", {"--extra-index-url", "https://y.invalid/simple"},
            "https://x.invalid/simple"},
       })
    EXPECT_EQ(qv::packageIndexLabel(c.index, c.options), c.label) << c.index;
}

// ---------------------------------------------------------------- the fallback loop

// Runs the loop with a scripted step and records what it saw.
struct FakeInstall {
  std::vector<Status> results;  // one per attempt, in order
  std::vector<packageIndexAttempt> seen;
  Strings messages;

  qv::packageIndexSink sink() {
    return [this](const std::string& m) { messages.push_back(m); };
  }
  qv::packageIndexStep step() {
    return [this](const packageIndexAttempt& a) -> Status {
      seen.push_back(a);
      if (seen.size() > results.size()) return qv::fail("unexpected attempt");
      return results[seen.size() - 1];
    };
  }
  Status run(const std::string& primary, const Strings& fallbacks, const Strings& options = {},
             Ctx ctx = Context::background()) {
    return qv::installWithPackageIndexes(ctx, primary, fallbacks, sink(), step(), options);
  }
};

TEST(InstallWithPackageIndexes, SwitchesToTheNextIndexAfterAFailure) {
  FakeInstall fake;
  fake.results = {qv::fail("HTTP status client error (404 Not Found)"), qv::ok()};
  Status st = fake.run("https://a.invalid/simple", {"https://b.invalid/simple/"}, {"--upgrade"});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_EQ(fake.seen[0], (packageIndexAttempt{"https://a.invalid/simple", {"--upgrade"}}));
  EXPECT_EQ(fake.seen[1], (packageIndexAttempt{"https://b.invalid/simple/", {"--upgrade"}}));
  EXPECT_EQ(fake.messages,
            (Strings{"正在使用下载源（1/2）：https://a.invalid/simple",
                     "当前下载源安装失败：https://a.invalid/simple\n"
                     "HTTP status client error (404 Not Found)\n"
                     "正在切换备用下载源：https://b.invalid/simple/"}));
}

TEST(InstallWithPackageIndexes, AllFailingReportsEveryAttempt) {
  FakeInstall fake;
  fake.results = {qv::fail("e1"), qv::fail("e2"), qv::fail("e3\nmore")};
  Status st = fake.run("https://a.invalid/s", {"https://b.invalid/s", "https://c.invalid/s"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "所有下载源均安装失败：\n"
            "https://a.invalid/s: e1\n\n"
            "https://b.invalid/s: e2\n\n"
            "https://c.invalid/s: e3\nmore");
  ASSERT_EQ(fake.messages.size(), 3u);  // the opening line and two switch reports
  EXPECT_EQ(fake.messages[1].rfind("当前下载源安装失败：https://a.invalid/s\ne1\n", 0), 0u);
  EXPECT_EQ(fake.messages[2],
            "当前下载源安装失败：https://b.invalid/s\ne2\n正在切换备用下载源：https://c.invalid/s");
}

TEST(InstallWithPackageIndexes, OnlyAttemptReturnsItsOwnError) {
  FakeInstall fake;
  fake.results = {qv::fail("uv failed", ErrorKind::notFound)};
  Status st = fake.run("  ", {""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "uv failed");
  EXPECT_TRUE(st.error().is(ErrorKind::notFound));
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].IndexURL, "");
  EXPECT_EQ(fake.messages, (Strings{"正在使用下载源（1/1）：默认下载源"}));
}

TEST(InstallWithPackageIndexes, WorksWithoutASink) {
  FakeInstall fake;
  fake.results = {qv::fail("e1"), qv::ok()};
  Status st = qv::installWithPackageIndexes(Context::background(), "https://a.invalid/s",
                                            {"https://b.invalid/s"}, nullptr, fake.step(), {});
  EXPECT_TRUE(st);
  EXPECT_EQ(fake.seen.size(), 2u);
}

TEST(InstallWithPackageIndexes, EndedContextStartsNoAttempt) {
  Ctx ctx = Context::withCancel(Context::background());
  ctx->cancel();
  FakeInstall fake;
  fake.results = {qv::ok()};
  Status st = fake.run("https://a.invalid/s", {}, {}, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("依赖安装已取消或超时: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled));
  EXPECT_TRUE(fake.seen.empty());

  Ctx late = Context::withDeadline(Context::background(), qv::Clock::now() - 1s);
  st = fake.run("https://a.invalid/s", {}, {}, late);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::deadlineExceeded));
  EXPECT_TRUE(fake.seen.empty());
}

TEST(InstallWithPackageIndexes, SuccessAsTheContextEndsIsACancellation) {
  Ctx ctx = Context::withCancel(Context::background());
  int calls = 0;
  Status st = qv::installWithPackageIndexes(
      ctx, "https://a.invalid/s", {"https://b.invalid/s"}, nullptr,
      [&](const packageIndexAttempt&) -> Status {
        ++calls;
        ctx->cancel();
        return qv::ok();
      },
      {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "依赖安装已取消或超时: " + ctx->err()->message());
  EXPECT_EQ(calls, 1);
}

// Cancelling from another thread while an attempt runs stops the fallback: the running
// step ends (as a killed installer would) and no further index is tried.
TEST(InstallWithPackageIndexes, CancelDuringAnAttemptStopsTheFallback) {
  Ctx ctx = Context::withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<int> calls{0};
  Status st;
  std::thread runner([&] {
    st = qv::installWithPackageIndexes(
        ctx, "https://a.invalid/s", {"https://b.invalid/s", "https://c.invalid/s"}, nullptr,
        [&](const packageIndexAttempt&) -> Status {
          ++calls;
          {
            std::lock_guard lock(mu);
            started = true;
          }
          cv.notify_all();
          if (!ctx->waitFor(30s)) return qv::ok();
          return qv::fail("installer killed");
        },
        {});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  ctx->cancel();
  runner.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::cancelled));
  EXPECT_EQ(st.error().message().rfind("依赖安装已取消或超时: ", 0), 0u);
  EXPECT_EQ(calls.load(), 1);
}

TEST(InstallWithPackageIndexes, CredentialsAppearInNoReport) {
  const std::string primary = "https://alice:s3cr3t-Pa55@a.invalid/simple";
  const std::string fallback = "https://ghp_T0KENVALUE@b.invalid/simple";
  FakeInstall fake;
  // Installers that echo what they were given, URL form and bare.
  fake.results = {
      qv::fail("401 Unauthorized for " + primary + "/quorvix/ (password s3cr3t-Pa55)"),
      qv::fail("failed: `" + fallback + "/quorvix/`, token ghp_T0KENVALUE rejected"),
  };
  Status st = fake.run(primary, {fallback});
  ASSERT_FALSE(st);

  // The installer itself still gets the full URLs.
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_EQ(fake.seen[0].IndexURL, primary);
  EXPECT_EQ(fake.seen[1].IndexURL, fallback);

  Strings texts = fake.messages;
  texts.push_back(st.error().message());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("s3cr3t-Pa55"), std::string::npos) << text;
    EXPECT_EQ(text.find("ghp_T0KENVALUE"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice:"), std::string::npos) << text;
  }
  EXPECT_NE(st.error().message().find("https://a.invalid/simple: 401 Unauthorized for "
                                      "https://a.invalid/simple/quorvix/ (password ***)"),
            std::string::npos)
      << st.error().message();

  // The single-attempt path returns the step's error, scrubbed all the same.
  FakeInstall single;
  single.results = {qv::fail("denied for " + primary, ErrorKind::timedOut)};
  st = single.run(primary, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "denied for https://a.invalid/simple");
  EXPECT_TRUE(st.error().is(ErrorKind::timedOut));
}

// ---------------------------------------------------------------- settings

TEST(PackageIndexStore, SetIndexesKeepsBlankPrimaryAndMirror) {
  qv::packageIndexStore store({"https://p.invalid/simple", {"https://f.invalid/simple"},
                               "https://m.invalid/cpython"});
  store.setIndexes("  ", {" https://g.invalid/simple ", ""}, "\t");
  EXPECT_EQ(store.indexes(),
            (qv::packageIndexSettings{"https://p.invalid/simple",
                                      {" https://g.invalid/simple ", ""},
                                      "https://m.invalid/cpython"}));
  store.setIndexes(" https://q.invalid/simple ", {}, " https://n.invalid/cpython ");
  EXPECT_EQ(store.indexes(), (qv::packageIndexSettings{"https://q.invalid/simple", {},
                                                       "https://n.invalid/cpython"}));
}

TEST(PackageIndexStore, StartsFromTheLauncherDefaults) {
  qv::packageIndexStore store;
  auto got = store.indexes();
  EXPECT_EQ(got, qv::defaultPackageIndexSettings());
  EXPECT_FALSE(got.indexURL.empty());
  EXPECT_FALSE(got.pythonInstallMirror.empty());
}

// ---------------------------------------------------------------- credentials

TEST(SplitURLCredentials, DecodesUserAndPassword) {
  auto c = qv::splitURLCredentials("https://al%40ice:p%3Ass@h.invalid:8080/simple?x=1");
  EXPECT_TRUE(c.present);
  EXPECT_EQ(c.url, "https://h.invalid:8080/simple?x=1");
  EXPECT_EQ(c.username, "al@ice");
  EXPECT_EQ(c.password, "p:ss");
  EXPECT_EQ(c.rawUserInfo, "al%40ice:p%3Ass");

  auto none = qv::splitURLCredentials("https://h.invalid/simple/@scope");
  EXPECT_FALSE(none.present);
  EXPECT_EQ(none.url, "https://h.invalid/simple/@scope");
}

TEST(MoveIndexCredentials, CredentialBearingIndexGoesToTheEnvironment) {
  const Strings args = {"--no-config", "pip",       "install",
                        "--python",    "/env/bin/python3",
                        "--index-url", "https://u:pw-secret@h.invalid/simple",
                        "--upgrade",   "quorvix"};
  auto got = qv::moveIndexCredentialsToEnvironment(args, qv::uvIndexEnvironment());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->arguments, (Strings{"--no-config", "pip", "install", "--python",
                                     "/env/bin/python3", "--upgrade", "quorvix"}));
  EXPECT_EQ(got->environment, (Strings{"UV_INDEX_URL=https://u:pw-secret@h.invalid/simple"}));
  EXPECT_EQ(got->display,
            (Strings{"--no-config", "pip", "install", "--python", "/env/bin/python3",
                     "--index-url", "https://h.invalid/simple", "--upgrade", "quorvix"}));
}

TEST(MoveIndexCredentials, PlainIndexesStayOnTheCommandLine) {
  const Strings args = {"install", "--index-url", "https://h.invalid/simple", "--find-links",
                        "./wheels", "pkg"};
  auto got = qv::moveIndexCredentialsToEnvironment(args, qv::pipIndexEnvironment());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->arguments, args);
  EXPECT_TRUE(got->environment.empty());
  EXPECT_EQ(got->display, args);
}

// The command line overrides the variable of the same option, so one credential-bearing
// value moves all values of its option, in order; other options stay.
TEST(MoveIndexCredentials, AListOptionMovesWhole) {
  const Strings args = {"install",
                        "--index-url", "https://plain.invalid/simple",
                        "--extra-index-url", "https://x.invalid/simple",
                        "--extra-index-url=https://tok3nvalue@y.invalid/simple",
                        "--find-links", "https://u:pw@l.invalid/a,b/",
                        "--find-links", "https://l.invalid/c",
                        "pkg"};
  auto uv = qv::moveIndexCredentialsToEnvironment(args, qv::uvIndexEnvironment());
  ASSERT_TRUE(uv) << uv.error().message();
  EXPECT_EQ(uv->arguments,
            (Strings{"install", "--index-url", "https://plain.invalid/simple", "pkg"}));
  EXPECT_EQ(uv->environment,
            (Strings{"UV_EXTRA_INDEX_URL=https://x.invalid/simple "
                     "https://tok3nvalue@y.invalid/simple",
                     "UV_FIND_LINKS=https://u:pw@l.invalid/a%2Cb/,https://l.invalid/c"}));
  EXPECT_EQ(uv->display[5], "--extra-index-url=https://y.invalid/simple");
  for (const auto& a : uv->display) {
    EXPECT_EQ(a.find("tok3nvalue"), std::string::npos) << a;
    EXPECT_EQ(a.find("pw@"), std::string::npos) << a;
  }

  auto pip = qv::moveIndexCredentialsToEnvironment(args, qv::pipIndexEnvironment());
  ASSERT_TRUE(pip) << pip.error().message();
  EXPECT_EQ(pip->arguments, uv->arguments);
  EXPECT_EQ(pip->environment,
            (Strings{"PIP_EXTRA_INDEX_URL=https://x.invalid/simple "
                     "https://tok3nvalue@y.invalid/simple",
                     "PIP_FIND_LINKS=https://u:pw@l.invalid/a,b/ https://l.invalid/c"}));
}

TEST(MoveIndexCredentials, LocalPathThatCannotJoinTheListIsRefused) {
  const Strings args = {"--find-links", "https://u:pw@l.invalid/links", "--find-links",
                        "/srv/wheels,old"};
  auto got = qv::moveIndexCredentialsToEnvironment(args, qv::uvIndexEnvironment());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().find("pw"), std::string::npos) << got.error().message();
  EXPECT_TRUE(qv::moveIndexCredentialsToEnvironment(args, qv::pipIndexEnvironment()));
}

TEST(CredentialScrubber, StripsURLFormsAndKnownSecrets) {
  qv::credentialScrubber scrubber({"https://bob:hunter2pass@a.invalid/simple",
                                   "https://TOKENVALUE123@b.invalid/simple",
                                   "https://al:ab@c.invalid/simple",
                                   "--index-url=https://u:zzzzzz@d.invalid/"});
  EXPECT_EQ(scrubber.scrub("GET https://bob:hunter2pass@a.invalid/simple/x/ failed"),
            "GET https://a.invalid/simple/x/ failed");
  EXPECT_EQ(scrubber.scrub("auth hunter2pass / TOKENVALUE123 / zzzzzz"), "auth *** / *** / ***");
  // Unknown URLs lose their user information too; a two-letter password is left in prose.
  EXPECT_EQ(scrubber.scrub("see 'http://x:y@other.invalid' and ab cab"),
            "see 'http://other.invalid' and ab cab");
  EXPECT_EQ(qv::credentialScrubber().scrub("plain text"), "plain text");
}

}  // namespace
