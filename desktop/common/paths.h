#pragma once
// The base folder (the one holding the portable runtime python_env), the service runtime,
// the user data folder and the launcher configuration <base>/python_env/config.json.
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

struct launcherConfig {
  std::string appId;                            // "app_id"
  std::string indexURL;                         // "index_url"
  std::vector<std::string> fallbackIndexURLs;   // "fallback_index_urls"
  std::string pythonInstallMirror;              // "python_install_mirror"
  int timeout = 30;                             // "timeout", seconds
  std::string aiServiceHost;                    // "ai_service_host": "host" or "host:port", no default
};

// The defaults every launcher configuration starts from.
launcherConfig defaultLauncherConfig();

// The first folder in or above $QUORVIX_HOME, the working folder or the program's folder
// (at most 8 levels per root) that holds python_env with an interpreter.
Result<std::string> findBaseDir();
// The first runtime below base that has an interpreter and the SDK's store client; empty
// when there is none.
std::string findServiceRuntime(const std::string& base);
// <base>/user_data when writable, else the per-user folder (moving the earlier one).
Result<std::string> userDataDir(const std::string& base);
bool canWriteDir(const std::string& folder);
// Never fails: missing or broken files leave the defaults.
launcherConfig readLauncherConfig(const std::string& runtimeDir);

// The store client's package folder inside an SDK installation, relative to site-packages.
inline constexpr const char* sdkStoreClientPackage = "quorvix/windows/store";

}  // namespace qv
