#pragma once
// The SDK's desktop tools, started for a project from the workspace: each runs on its own
// in the project's environment, its output appended to one shared log.
#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qv {

class developerService;

// The end of the log a failed start reports.
inline constexpr std::size_t sdkToolTailLimit = 4000;

// Starts the tool ("windows", "inspector" or "colors") for the project: {started, tool, pid}.
Result<json::Value> launchSDKTool(developerService& service, const std::string& project, const std::string& tool);

// The last limit bytes of text at most, begun at a character boundary.
std::string utf8Tail(std::string_view text, std::size_t limit);

}  // namespace qv
