#pragma once
// The program's own file started as a helper of the studio: "<program> --quorvix-helper
// <mode> args...". The mode runs instead of the studio and its result is the exit code.
#include <optional>

#include "platform/platform.h"

namespace qv {

using platform::helperModeFlag;

// The helper's exit code when argv names a helper mode; nothing for an ordinary start.
std::optional<int> runHelperMode(int argc, char** argv);

}  // namespace qv
