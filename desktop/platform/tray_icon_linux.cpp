/*
 * Writes the icon bytes into a freshly made folder whose lifetime is tied to the returned object:
 * its destructor deletes both.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "base/files.h"
#include "platform/platform.h"
#include "platform/tray.h"

namespace fs = std::filesystem;

namespace qv::platform {

Result<std::unique_ptr<trayIconFolder>> trayIconFolder::create(const fs::path& parent, std::string_view png) {
  std::string templ = (parent / "quorvixstudio-tray-XXXXXX").string();
  // mkdtemp replaces the X's inside templ itself, so templ names the real folder afterwards.
  if (!::mkdtemp(templ.data())) return failWrap("加载托盘图标失败", systemError("创建托盘图标目录失败"));
  // From here on the folder goes with the object, on every way out.
  std::unique_ptr<trayIconFolder> folder(new trayIconFolder(templ));
  if (png.empty()) return fail("加载托盘图标失败: 程序图标缺失");
  fs::path file = folder->folder_ / (std::string(iconName) + ".png");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failWrap("加载托盘图标失败", systemError("写入托盘图标失败"));
  auto st = writeAll(fd, png, file.string());
  // close runs even after a failed write, but its error counts only if the write succeeded, so the
  // first failure is reported.
  if (::close(fd) != 0 && st) st = fail(systemError("写入托盘图标失败"));
  if (!st) return failWrap("加载托盘图标失败", st.error());
  return folder;
}

trayIconFolder::~trayIconFolder() {
  std::error_code ec;
  // With the error_code overload a failed removal is ignored instead of throwing from the
  // destructor.
  fs::remove_all(folder_, ec);
}

fs::path trayIconParent() {
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && dirExists(runtime)) return runtime;
  return tempDir();
}

}  // namespace qv::platform
