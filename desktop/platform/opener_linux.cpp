// The desktop opener: xdg-open (or the program QUORVIX_OPENER names), started without a
// shell. Its end is awaited for a short while: xdg-open that finds no way to open the target
// says so by its exit code, and that is a failure the user must see.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/shell.h"

namespace qv {

namespace {

// file:// address of an absolute path, every byte but the unreserved ones and "/" escaped.
std::string fileURI(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::mutex openerMu;
OpenerHook openerHook;
std::string redirectFolder;  // set by setRedirectFolder
std::string privateFolder;   // made on first need when none is set

// A secret in a URL must not reach a command line, where every local user can read it.
bool carriesSecret(const std::string& target) { return target.find("token=") != std::string::npos; }

std::string htmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string redirectPage(const std::string& url) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + htmlAttribute(url) + "\">\n"
         "<script>location.replace(" + json::write(json::Value(url)) + ");</script>\n"
         "</head><body></body></html>\n";
}

Status ensurePrivateFolder(const std::string& folder) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = folder.find('/', pos + 1);
    partial = folder.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir " + partial));
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return fail(systemError("stat " + folder));
  if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + folder);
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(systemError("chmod " + folder));
  return ok();
}

Result<std::string> redirectDir() {
  std::lock_guard lock(openerMu);
  if (!redirectFolder.empty()) {
    if (auto st = ensurePrivateFolder(redirectFolder); !st) return fail(st.error());
    return redirectFolder;
  }
  struct stat st{};
  if (!privateFolder.empty() && ::stat(privateFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return privateFolder;
  std::string tmpl = platform::tempDir() + "/quorvix-open-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(systemError("mkdtemp " + tmpl));
  privateFolder = tmpl;
  return privateFolder;
}

// Writes the redirect page for url and returns its file:// address.
Result<std::string> writeRedirect(const std::string& url) {
  auto dir = redirectDir();
  if (!dir) return fail(dir.error());
  std::string path = *dir + "/open-XXXXXX.html";
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return fail(systemError("create redirect file in " + *dir));
  ::fchmod(fd, 0600);
  if (auto st = writeAll(fd, redirectPage(url), path); !st) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(st.error());
  }
  if (::close(fd) != 0) {
    Error e = systemError("close " + path);
    ::unlink(path.c_str());
    return fail(e);
  }
  return fileURI(path);
}

// The last non-blank line the opener wrote to its error stream, read from the descriptor's start.
std::string lastLine(int fd) {
  std::string text;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 64 * 1024) text.erase(0, text.size() - 16 * 1024);
  }
  std::string last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(trimSpace(std::string_view(text).substr(start, end - start)));
    if (!line.empty()) last = std::move(line);
    start = end + 1;
  }
  return toValidUTF8(last);
}

}  // namespace

void setOpenerHook(OpenerHook hook) {
  std::lock_guard lock(openerMu);
  openerHook = std::move(hook);
}

void setRedirectFolder(const std::string& folder) {
  std::lock_guard lock(openerMu);
  redirectFolder = folder;
}

Status openWithDesktop(const std::string& target) {
  std::string what = target;
  if (carriesSecret(target)) {
    auto file = writeRedirect(target);
    if (!file) return failWrap("cannot open the address safely", file.error());
    what = *file;
  }
  OpenerHook hook;
  {
    std::lock_guard lock(openerMu);
    hook = openerHook;
  }
  if (hook) return hook(what);

  const char* custom = ::getenv("QUORVIX_OPENER");
  SpawnOptions spawn;
  spawn.program = custom && *custom ? custom : "xdg-open";
  spawn.args = {what};
  // Its error stream goes to an unnamed file, not a pipe: an opener still running when the
  // wait ends must not meet a closed pipe.
  const std::string tmp = platform::tempDir();
  int errFd = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (errFd >= 0) spawn.stdErr = Redirect::fd(errFd);
  auto child = Process::start(spawn);
  if (!child) {
    if (errFd >= 0) ::close(errFd);
    return failWrap("找不到打开程序 " + spawn.program, child.error());
  }
  // The opener may stay as long as the browser does: one still running after the check has
  // handed the target on, and the dropped handle reaps it later.
  auto ended = child->wait(Context::withTimeout(Context::background(), openerCheck), OnContextEnd::leave);
  std::string detail = errFd >= 0 && ended && !ended->success() ? lastLine(errFd) : std::string();
  if (errFd >= 0) ::close(errFd);
  if (!ended || ended->success()) return ok();
  std::string message = spawn.program + " 未能打开（" + ended->text() + "）";
  if (!detail.empty()) message += ": " + detail;
  return fail(message);
}

}  // namespace qv
