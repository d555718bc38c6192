/*
 * Drains a language server's standard error on a separate thread and turns the first reported
 * feature failure into a message for the editor. languageServerStderr feeds each line to
 * languageServerFailure until one matches, hands that text to its callback, and from then on only
 * reads. completingPythonVersions supplies the versions named in the advice, and
 * languageServerNotice wraps a text as a JSON-RPC notification. An eventfd lets finish() wake the
 * thread when the pipe itself does not end.
 */
#include "workspace/python_lsp_stderr.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/python_child.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view failedHook = "Failed to load hook ";
// The parser's words for an interpreter whose grammar it does not carry.
constexpr std::string_view unreadableInterpreter = "is currently not supported";
// A traceback follows each failure; its lines are read, not kept.
constexpr std::size_t stderrLineLimit = 64 * 1024;

// The features the editor asks for, by the server's name for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> features{{
    {"pylsp_completions", "补全"},
    {"pylsp_hover", "悬停提示"},
    {"pylsp_signature_help", "参数提示"},
    {"pylsp_code_actions", "代码操作"},
    {"pylsp_lint", "代码检查"},
    {"pylsp_definitions", "跳转到定义"},
}};

std::string utf8Head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Bytes of the form 10xxxxxx continue a character, so the cut moves back to where one starts.
  // "a补全" is 1 + 3 + 3 bytes: a limit of 5 falls inside the last character and keeps 4 bytes. The
  // "…" comes on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace

std::vector<std::string> completingPythonVersions(const std::string& toolFolder) {
  std::vector<std::string> out;
  if (toolFolder.empty()) return out;
  for (const auto& version : supportedPythonVersions) {
    std::string digits = version;
    // The grammar files are named without the dot: "3.13" is looked up as "grammar313.txt".
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::error_code ec;
    if (fs::is_regular_file(fs::path(toolFolder) / "parso" / "python" / ("grammar" + digits + ".txt"), ec))
      out.push_back(version);
  }
  return out;
}

std::optional<std::string> languageServerFailure(std::string_view logLine, const std::vector<std::string>& completing) {
  // Searched for anywhere in the line, so a logger's prefix before it does no harm.
  const std::size_t at = logLine.find(failedHook);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = logLine.substr(at + failedHook.size());
  // The first colon ends the hook's name; later ones belong to the reason.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hook = trimSpace(rest.substr(0, colon));
  const std::string_view reason = trimSpace(rest.substr(colon + 1));
  if (hook.empty() || reason.empty()) return std::nullopt;
  // A hook outside the features table is shown under its own name.
  std::string feature = toValidUTF8(hook);
  for (const auto& [name, words] : features)
    if (hook == name) feature = std::string(words);
  std::string text = "Python 语言服务无法提供" + feature + ": " + utf8Head(toValidUTF8(reason), languageServerReasonLimit);
  // Looks in the whole reason, not the shortened text, so the advice is added even if these words
  // were cut off.
  if (reason.find(unreadableInterpreter) == std::string_view::npos) return text;
  if (completing.empty()) return text + " 请在环境菜单中为工程换用较早 Python 版本的环境。";
  std::string versions;
  for (const auto& v : completing) versions += (versions.empty() ? "" : "、") + v;
  return text + " 本机的语言服务可为 Python " + versions + " 补全：请在环境菜单中为工程换用其中一个版本的环境。";
}

std::string languageServerNotice(const std::string& text) {
  json::Value params = json::Value::object();
  params["type"] = 1;
  params["message"] = text;
  json::Value m = json::Value::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "window/showMessage";
  m["params"] = std::move(params);
  return json::write(m);
}

// The thread gets copies of what it needs and does not touch this object. tell runs on that
// thread. If eventfd fails, stop_ is negative and reading ends only with the pipe.
languageServerStderr::languageServerStderr(int fd, std::function<void(const std::string&)> tell,
                                           std::vector<std::string> completing)
    : stop_(::eventfd(0, EFD_CLOEXEC)) {
  reader_ = std::thread([fd, stop = stop_, tell = std::move(tell), completing = std::move(completing)] {
    LineReader lines(fd, stderrLineLimit);
    if (stop >= 0) lines.stopOn(stop);
    bool told = false;
    while (auto line = lines.next()) {
      if (told) continue;
      if (auto failure = languageServerFailure(*line, completing)) {
        told = true;
        tell(*failure);
      }
    }
  });
}

// The eventfd is closed only after the join, since the thread may still be waiting on it. Setting
// stop_ to -1 makes a second call, such as the destructor's, do nothing.
void languageServerStderr::finish() {
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (stop_ >= 0) ::close(stop_);
  stop_ = -1;
}

languageServerStderr::~languageServerStderr() { finish(); }

}  // namespace qv
