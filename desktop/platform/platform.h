#pragma once
// What the rest of the program asks of the operating system: its own path, the per-user
// folders, and the file layout of a Python runtime. Callers use these names only; each
// operating system supplies its own implementation file.
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// Full path of the running program file.
Result<std::string> programPath();
// The first argument that starts the program's own file as a helper of the studio
// ("<program> --quorvix-helper <mode> args...") instead of the studio itself.
inline constexpr const char* helperModeFlag = "--quorvix-helper";

// Per-user folders. Each fails (a notFound error) when the environment does not say where
// the folder is, so a caller that has alternatives can skip it.
Result<std::string> userCacheDir();   // the user's cache folder
Result<std::string> userConfigDir();  // the user's configuration folder
// The root that holds per-user program data: the LOCALAPPDATA variable when it is set
// (surrounding blanks removed), otherwise the user's configuration folder.
Result<std::string> localAppDataDir();
// The root below which exported programs unpack their bundles ("QuorvixApps"): the
// LOCALAPPDATA variable when it is set, otherwise the user's data folder ($XDG_DATA_HOME or
// ~/.local/share), since a bundle's runtime and its app's data are user data.
Result<std::string> appBundlesRootDir();
// The folder for temporary files; always known.
std::string tempDir();

// Layout of a Python runtime or virtual environment rooted at runtimeDir.
std::string pythonExecutable(const std::string& runtimeDir);
std::string scriptsDir(const std::string& runtimeDir);
// version is "3.11"; anything after the minor number ("3.11.4") is ignored.
std::string sitePackagesDir(const std::string& runtimeDir, std::string_view version);
// The site-packages folder of a runtime whose version is not known; with several, the one
// of the highest version. A notFound error when there is none.
Result<std::string> findSitePackagesDir(const std::string& runtimeDir);

// Joins the entries of PYTHONPATH.
extern const char pythonPathSeparator;
// Appended to the file name of an exported program.
extern const std::string_view executableSuffix;

}  // namespace qv::platform
