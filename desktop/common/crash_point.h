#pragma once
// Named steps of the durable operations (a dataset import, a class re-numbering), where a
// test can stop the program dead: QUORVIX_CRASH_AT names the step at which the process kills
// itself with SIGKILL, and QUORVIX_CRASH_LOG names a file every step passed is appended to, one
// name a line. Neither is set in normal use, and then a step costs two getenv calls.
#include <string_view>

namespace qv {

inline constexpr const char* crashAtVariable = "QUORVIX_CRASH_AT";
inline constexpr const char* crashLogVariable = "QUORVIX_CRASH_LOG";

void crashPoint(std::string_view step);

}  // namespace qv
