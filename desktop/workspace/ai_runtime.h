#pragma once
// The paired project's own Python environment, prepared before it runs, and the per-project
// runtime contexts through which a preparation task's end reaches the installs and run
// starts of the same project.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runtimes/python_environment.h"

namespace qv {

class developerService;

inline constexpr const char* aiRuntimeDefaultPython = "3.13";
inline constexpr const char* aiRuntimeReadFailed = "读取 Windows build.qv 失败";
inline constexpr const char* aiRuntimeBadVersion = "build.qv 的 Python 版本须为 3.10、3.11、3.12 或 3.13";
inline constexpr const char* aiRuntimeCreating = "为当前工程创建 Python ";
inline constexpr const char* aiRuntimeDependencies = "检查并安装 build.qv 工程依赖";
inline constexpr const char* aiRuntimeReady = "工程环境已就绪";
inline constexpr int aiRuntimeCreatingPercent = 5;
inline constexpr int aiRuntimeDependenciesPercent = 96;

// Makes sure the project has an environment of its build file's Python version with the SDK
// and the project's dependencies, under the service's createMu; what the developer service's
// ensureAIRuntime is bound to.
Status prepareAIRuntime(developerService& dev, const Ctx& ctx, const std::string& project,
                        const pythonProgress& progress);

// Where a project folder keeps its binding to an environment.
inline constexpr const char* aiBindingPath = ".quorvix/environment.json";
// The environment id a binding file names; its read or decode error.
Result<std::string> readBoundEnvironmentId(const std::string& bindingFile);

}  // namespace qv
