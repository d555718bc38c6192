#pragma once
// What a language server writes to its standard error: read to its end so the server never
// stalls on a full pipe, and the first feature it reports as failed told to the editor.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

// The most of a server's reason that goes into the editor's text.
inline constexpr std::size_t languageServerReasonLimit = 600;

// The editor's text for a server log line that says one of its features failed (the
// server's "Failed to load hook <feature>: <reason>"), e.g. "Python 语言服务无法提供补全:
// Python version 3.13 is currently not supported."; nothing for any other line. When the
// reason is an interpreter the server cannot read, the text ends with what to do, naming the
// versions in completing (those the server here can read).
std::optional<std::string> languageServerFailure(std::string_view logLine,
                                                 const std::vector<std::string>& completing = {});

// The supported Python versions whose grammar the parser under toolFolder (an isolated
// language-server folder) carries; empty when it carries none or the folder is not known.
std::vector<std::string> completingPythonVersions(const std::string& toolFolder);

// A "window/showMessage" notification of type error carrying text.
std::string languageServerNotice(const std::string& text);

// Reads fd line by line on a thread of its own and calls tell with the first failure it
// finds; later failures are only read. finish() ends the reading (also while another
// process still holds the pipe open) and waits for the thread.
class languageServerStderr {
 public:
  languageServerStderr(int fd, std::function<void(const std::string&)> tell,
                       std::vector<std::string> completing = {});
  ~languageServerStderr();
  languageServerStderr(const languageServerStderr&) = delete;
  languageServerStderr& operator=(const languageServerStderr&) = delete;

  void finish();

 private:
  int stop_ = -1;
  std::thread reader_;
};

}  // namespace qv
