#pragma once
// What an update installer is on this operating system: the address it may come from, the
// file it is kept in, the check of its bytes, and how it is started with administrator
// rights.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform {

// "升级服务器未提供 HTTPS ... 安装包" and "下载内容不是有效的 ... 可执行文件" for this system.
extern const char* const installerAddressRefused;
extern const char* const installerNotExecutable;

// Whether the last path segment of an installer address names an installer of this system.
bool isInstallerFileName(std::string_view lastSegment);
// The name the verified installer of version code v is kept under.
std::string installerFileName(std::int64_t v);
// Mode of the kept installer.
inline constexpr unsigned installerFileMode = 0700;

// Checks the header of a finished download (open descriptor, whole file) for an executable
// this system runs; installerNotExecutable otherwise.
Status checkInstallerFile(int fd);

// Starts the installer at an absolute path with administrator rights and returns once it
// runs (or the user dismissed the prompt, "已取消管理员权限授权"). Goes through the hook
// when one is set.
Status startUpdateInstaller(const std::string& path);
using InstallerLauncher = std::function<Status(const std::string& absolutePath)>;
void setInstallerLauncherHook(InstallerLauncher hook);

// The helper mode "elevate": args are what follows the mode name.
int runElevateHelper(const std::vector<std::string>& args);

}  // namespace qv::platform
