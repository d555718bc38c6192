#pragma once
#include <string>

namespace qv {

// The current local time as RFC 3339 with seconds ("2024-05-01T12:30:00+08:00", "Z" at UTC).
std::string rfc3339Now();

}  // namespace qv
