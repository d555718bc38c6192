#include <gtest/gtest.h>

#include <dirent.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using qv::testing::eventually;

// Keeps the permission bits plus setuid, setgid and sticky. A failed stat gives 0, which matches
// neither 0600 nor 0700, so a missing path fails the mode checks.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// GLib undoes the percent-encoding and returns a string the caller must free. A URI it can't
// convert gives an empty path, which callers check for.
std::string pathOfFileURI(const std::string& uri) {
  gchar* p = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  if (!p) return {};
  std::string out(p);
  g_free(p);
  return out;
}

// The ampersand entity comes last so that text is unescaped only once: "&amp;lt;" becomes "&lt;"
// and not "<". Advancing by the size of the replacement keeps a pass from rescanning what it just
// wrote.
std::string htmlUnescape(std::string s) {
  const std::pair<std::string, std::string> entities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (auto& [from, to] : entities)
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// Where the page's two redirects lead: the meta refresh and the script.
struct Redirects {
  std::string meta;
  std::string script;
};

// A redirect that is absent or malformed leaves its field empty, so comparing it with the expected
// address fails.
Redirects redirectsOf(const std::string& page) {
  Redirects r;
  const std::string metaStart = "content=\"0;url=";
  if (auto a = page.find(metaStart); a != std::string::npos) {
    // The value ends at the first raw quote, so a quote inside the address must be escaped in the
    // page or the result comes out cut short.
    auto b = page.find('"', a + metaStart.size());
    if (b != std::string::npos) r.meta = htmlUnescape(page.substr(a + metaStart.size(), b - a - metaStart.size()));
  }
  const std::string scriptStart = "location.replace(";
  if (auto a = page.find(scriptStart); a != std::string::npos) {
    auto b = page.find(");</script>", a);
    if (b != std::string::npos) {
      // The script's argument is read as a JSON string literal, which undoes its escapes. With
      // exceptions turned off, bad input yields a discarded value that is_string rejects.
      auto lit = nlohmann::json::parse(page.substr(a + scriptStart.size(), b - a - scriptStart.size()), nullptr, false);
      if (lit.is_string()) r.script = lit.get<std::string>();
    }
  }
  return r;
}

// Children of this process that ended and were never waited for.
int zombieChildren() {
  int n = 0;
  std::string self = std::to_string(getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string stat = qv::testing::readFile(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the search is
    // for the last one. From "42 (a) b) Z 7", skipping two characters past it leaves "Z 7": state,
    // then parent pid.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++n;
  }
  return n;
}

class Opener : public ::testing::Test {
 protected:
  // Neither level of this path exists yet, so a test can tell whether a redirect was written by
  // looking for the folder.
  void SetUp() override { qv::setRedirectFolder((tmp_ / "redirect/private").string()); }
  void TearDown() override {
    // The recording hook captures this fixture, so it must be gone before the fixture is
    // destroyed.
    qv::setOpenerHook(nullptr);
    qv::setRedirectFolder("");
  }
  // Records what reaches the hook.
  void recordWithHook() {
    qv::setOpenerHook([this](const std::string& target) -> qv::Status {
      seen_.push_back(target);
      return qv::ok();
    });
  }

  qv::testing::ScopedEnv opener_{"QUORVIX_OPENER", std::nullopt};
  qv::testing::TempDir tmp_;
  std::vector<std::string> seen_;
};

}  // namespace

TEST_F(Opener, SecretAddressesGoThroughAPrivateRedirectFile) {
  // The token appears both in a fragment and in a query, and the second address holds all five
  // characters that htmlUnescape restores.
  const std::string cases[] = {
      "http://127.0.0.1:4567/#token=abc123def",
      "http://127.0.0.1:4567/index.html?x=1&y=\"2\"#token=s3cr3t<b>'",
      "http://localhost:9/page?token=qq77",
  };
  recordWithHook();
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    // Each address must reach the hook exactly once, so the count starts afresh.
    seen_.clear();
    ASSERT_TRUE(qv::openWithDesktop(url));
    ASSERT_EQ(seen_.size(), 1u);
    const std::string& target = seen_[0];
    EXPECT_EQ(target.rfind("file://", 0), 0u) << target;
    EXPECT_EQ(target.find("token="), std::string::npos) << "the secret reached the opener: " << target;

    fs::path file = pathOfFileURI(target);
    ASSERT_FALSE(file.empty()) << target;
    EXPECT_EQ(file.parent_path(), tmp_ / "redirect/private");
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(modeOf(file), 0600);
    auto r = redirectsOf(qv::testing::readFile(file));
    EXPECT_EQ(r.meta, url);
    EXPECT_EQ(r.script, url);
  }
  EXPECT_EQ(modeOf(tmp_ / "redirect/private"), 0700);
}

TEST_F(Opener, PlainTargetsPassUnchanged) {
  recordWithHook();
  const std::vector<std::string> cases = {"https://example.com/a?b=c#frag", "/tmp/some folder/项目"};
  for (const auto& target : cases) ASSERT_TRUE(qv::openWithDesktop(target));
  EXPECT_EQ(seen_, cases);
  // Checks the parent folder, so even an empty private folder left behind would fail.
  EXPECT_FALSE(fs::exists(tmp_ / "redirect")) << "a redirect file was written for a plain target";
}

TEST_F(Opener, HookResultIsReturned) {
  qv::setOpenerHook([](const std::string&) -> qv::Status { return qv::fail("no browser here"); });
  auto st = qv::openWithDesktop("https://example.com/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no browser here");
}

TEST_F(Opener, WithoutAFolderTheRedirectGoesToAPrivateTemporaryOne) {
  qv::setRedirectFolder("");
  recordWithHook();
  ASSERT_TRUE(qv::openWithDesktop("http://127.0.0.1:1/#token=zz"));
  ASSERT_EQ(seen_.size(), 1u);
  fs::path file = pathOfFileURI(seen_[0]);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(modeOf(file.parent_path()), 0700);
  struct stat st{};
  // The mode alone does not show who owns the folder, so the owner is compared as well.
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  std::error_code ec;
  // This folder is not the one the fixture set up, so the test deletes it. The error code keeps a
  // failed removal from throwing.
  fs::remove_all(file.parent_path(), ec);
}

TEST_F(Opener, UnusableRedirectFolderFailsWithoutLeakingTheAddress) {
  // A file where the folder must be (root ignores modes).
  tmp_.write("blocked", "x");
  qv::setRedirectFolder((tmp_ / "blocked/inner").string());
  recordWithHook();
  auto st = qv::openWithDesktop("http://127.0.0.1:1/#token=leak");
  EXPECT_FALSE(st);
  // The streamed message is evaluated only when the expectation fails, so seen_[0] is not read
  // while the vector is empty.
  EXPECT_TRUE(seen_.empty()) << "the opener ran anyway: " << seen_[0];
}

TEST_F(Opener, OpenerProgramFromTheEnvironmentGetsTheTarget) {
  fs::path out = tmp_ / "seen";
  // Writes the argument count, a newline and the first argument. Renaming the finished file into
  // place means that once it exists its content is complete.
  fs::path script = tmp_.write("record.sh",
                               "#!/bin/sh\n"
                               "printf '%s\\n%s' \"$#\" \"$1\" > '" + out.string() + ".tmp'\n"
                               "mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  setenv("QUORVIX_OPENER", script.c_str(), 1);

  struct Case {
    std::string target;
    bool secret;
  };
  const Case cases[] = {{"https://example.com/x?y=1", false}, {"http://127.0.0.1:7/#token=topsecret", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Without this, the second case would find the first case's output and not wait for its own.
    fs::remove(out);
    ASSERT_TRUE(qv::openWithDesktop(c.target));
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }, 20s)) << "the opener program did not run";
    std::string got = qv::testing::readFile(out);
    // For the plain case the text is "1", a newline and the address, so nl is 1 and the argument
    // starts at index 2.
    auto nl = got.find('\n');
    ASSERT_NE(nl, std::string::npos) << got;
    EXPECT_EQ(got.substr(0, nl), "1") << "not exactly one argument";
    std::string arg = got.substr(nl + 1);
    if (c.secret) {
      EXPECT_EQ(arg.find("topsecret"), std::string::npos) << arg;
      auto r = redirectsOf(qv::testing::readFile(pathOfFileURI(arg)));
      EXPECT_EQ(r.script, c.target);
    } else {
      EXPECT_EQ(arg, c.target);
    }
  }
  // Polls because a child may be collected some time after the call has returned.
  EXPECT_TRUE(eventually([] { return zombieChildren() == 0; }, 20s)) << "an opener child was never reaped";
}

// An opener that finds no way to open the target ends non-zero: that is the call's failure,
// with its last error line, not a success because it started.
TEST_F(Opener, AnOpenerEndingNonZeroIsAFailureWithItsLastErrorLine) {
  // The script ends its error output with a blank line, so the expected message shows that the
  // last line with text is used, not the literal last one.
  fs::path failing = tmp_.write("failing.sh",
                                "#!/bin/sh\n"
                                "echo 'first line' >&2\n"
                                "echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                                "echo >&2\n"
                                "exit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  setenv("QUORVIX_OPENER", failing.c_str(), 1);
  auto st = qv::openWithDesktop("/srv/apps/1001");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), failing.string() + " 未能打开（exit status 3）: xdg-open: no method available for opening '/srv/apps/1001'");

  // With nothing on stderr, the message must stop after the exit status, with no colon or trailing
  // text.
  fs::path silent = tmp_.write("silent.sh", "#!/bin/sh\nexit 4\n");
  fs::permissions(silent, fs::perms::owner_all);
  setenv("QUORVIX_OPENER", silent.c_str(), 1);
  st = qv::openWithDesktop("/srv/apps/1001");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), silent.string() + " 未能打开（exit status 4）");
}

TEST_F(Opener, MissingOpenerProgramIsAnError) {
  setenv("QUORVIX_OPENER", (tmp_ / "no-such-opener").c_str(), 1);
  auto st = qv::openWithDesktop("https://example.com/");
  ASSERT_FALSE(st);
  // Only the program's name is required in the message, leaving the rest of the wording free.
  EXPECT_NE(st.error().message().find("no-such-opener"), std::string::npos) << st.error().message();
}
