// The desktop opener: xdg-open (or the program QUORVIX_OPENER names), started without a
// shell and left to run on its own.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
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
  // The opener may stay as long as the browser does; the dropped handle reaps it.
  auto child = Process::start(spawn);
  if (!child) return failWrap("cannot start " + spawn.program, child.error());
  return ok();
}

}  // namespace qv
