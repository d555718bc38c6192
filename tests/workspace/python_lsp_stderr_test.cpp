// A language server's standard error: the failures the editor is told about, once, and a
// reader that drains everything and ends even while the pipe is still held open.
#include "workspace/python_lsp_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

// What pylsp writes when its completion library cannot handle the interpreter.
const std::string hookFailure =
    "2026-12-17 04:00:52,170 UTC - WARNING - pylsp.config.config - Failed to load hook pylsp_completions: "
    "Python version 3.13 is currently not supported.";

TEST(LanguageServerFailure, NamesTheFeatureAndKeepsTheServersReason) {
  struct Case {
    std::string line;
    std::optional<std::string> text;
  } cases[] = {
      {hookFailure, "Python 语言服务无法提供补全: Python version 3.13 is currently not supported."},
      {"... - WARNING - pylsp.config.config - Failed to load hook pylsp_hover: no grammar",
       "Python 语言服务无法提供悬停提示: no grammar"},
      {"Failed to load hook pylsp_folding_range: boom", "Python 语言服务无法提供pylsp_folding_range: boom"},
      // The traceback after it, other log lines, a hook without a reason: nothing.
      {"NotImplementedError: Python version 3.13 is currently not supported.", std::nullopt},
      {"2026-12-17 04:00:52,170 UTC - INFO - pylsp.python_lsp - Starting", std::nullopt},
      {"Failed to load hook pylsp_hover:   ", std::nullopt},
      {"Failed to load hook pylsp_hover", std::nullopt},
      {"", std::nullopt},
  };
  for (auto c : cases) {
    // An interpreter the parser cannot read gets what to do, even without known versions.
    if (c.text && c.text->find("is currently not supported") != std::string::npos)
      *c.text += " 请在环境菜单中为工程换用较早 Python 版本的环境。";
    EXPECT_EQ(qv::languageServerFailure(c.line), c.text) << c.line;
  }

  // With the versions the server here can read, the text names them; other reasons stay bare.
  EXPECT_EQ(qv::languageServerFailure(hookFailure, {"3.10", "3.11", "3.12"}),
            "Python 语言服务无法提供补全: Python version 3.13 is currently not supported. "
            "本机的语言服务可为 Python 3.10、3.11、3.12 补全：请在环境菜单中为工程换用其中一个版本的环境。");
  EXPECT_EQ(qv::languageServerFailure("Failed to load hook pylsp_hover: no grammar", {"3.11"}),
            "Python 语言服务无法提供悬停提示: no grammar");

  // A reason of any bytes comes out as valid UTF-8 of bounded length.
  std::string reason(10000, 'x');
  reason[3] = '\xff';
  for (int i = 0; i < 400; ++i) reason += "中";
  auto text = qv::languageServerFailure("Failed to load hook pylsp_hover: " + reason);
  ASSERT_TRUE(text);
  EXPECT_TRUE(qv::isValidUTF8(*text));
  EXPECT_LE(text->size(), std::string("Python 语言服务无法提供悬停提示: …").size() + qv::languageServerReasonLimit);
}

TEST(LanguageServerFailure, TheNoticeIsAShowMessageOfTypeError) {
  auto m = nlohmann::json::parse(qv::languageServerNotice("Python 语言服务无法提供补全: <b>x</b>"));
  EXPECT_EQ(m["jsonrpc"], "2.0");
  EXPECT_EQ(m["method"], "window/showMessage");
  EXPECT_EQ(m["params"]["type"], 1);
  EXPECT_EQ(m["params"]["message"], "Python 语言服务无法提供补全: <b>x</b>");
  EXPECT_FALSE(m.contains("id"));
}

class StderrPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bool write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void closeWriter() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::vector<std::string> told() {
    std::lock_guard lock(mu);
    return texts;
  }
  std::function<void(const std::string&)> recorder() {
    return [this](const std::string& t) {
      std::lock_guard lock(mu);
      texts.push_back(t);
    };
  }

  int fds[2] = {-1, -1};
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST_F(StderrPipe, TellsTheFirstFailureOnceAndDrainsTheRest) {
  qv::languageServerStderr reader(fds[0], recorder());
  // Far more than a pipe holds: a reader that stopped reading would block this writer.
  std::string traceback;
  for (int i = 0; i < 20000; ++i) traceback += "  File \"/x/jedi/api/__init__.py\", line 119, in __init__\n";
  ASSERT_TRUE(write("INFO starting\n" + hookFailure + "\n" + traceback));
  ASSERT_TRUE(write("... - Failed to load hook pylsp_hover: Python version 3.13 is currently not supported.\n" + traceback));
  closeWriter();
  EXPECT_TRUE(qv::testing::eventually([&] { return !told().empty(); }, 60s));
  reader.finish();
  EXPECT_EQ(told(), std::vector<std::string>{"Python 语言服务无法提供补全: Python version 3.13 is currently not supported. "
                                              "请在环境菜单中为工程换用较早 Python 版本的环境。"});
}

TEST(CompletingPythonVersions, AreTheSupportedVersionsWhoseGrammarTheParserCarries) {
  qv::testing::TempDir dir;
  EXPECT_TRUE(qv::completingPythonVersions("").empty());
  EXPECT_TRUE(qv::completingPythonVersions(dir.path().string()).empty());
  // Versions the studio does not offer and a folder named like a grammar do not count.
  for (const char* name : {"grammar36.txt", "grammar310.txt", "grammar312.txt", "grammar314.txt"})
    dir.write(std::string("parso/python/") + name, "");
  std::filesystem::create_directories(dir.path() / "parso/python/grammar311.txt");
  EXPECT_EQ(qv::completingPythonVersions(dir.path().string()), (std::vector<std::string>{"3.10", "3.12"}));
}

TEST_F(StderrPipe, FinishEndsTheReaderWhileTheWriterStillHoldsThePipe) {
  std::atomic<bool> finished{false};
  {
    qv::languageServerStderr reader(fds[0], recorder());
    ASSERT_TRUE(write("partial line without an end"));
    std::thread end([&] {
      reader.finish();
      finished = true;
    });
    EXPECT_TRUE(qv::testing::eventually([&] { return finished.load(); }, 60s));
    end.join();
  }
  EXPECT_TRUE(told().empty());
}

}  // namespace
