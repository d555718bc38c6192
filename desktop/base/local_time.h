#pragma once
#include <ctime>
#include <string>

namespace qv {

// The current local time in a strftime format (a result of at most 63 characters).
std::string localTimeText(const char* format);

// The current local time as RFC 3339 with seconds ("2024-05-01T12:30:00+08:00", "Z" at UTC).
std::string rfc3339Now();
// The same form for a given moment.
std::string rfc3339At(std::time_t when);

}  // namespace qv
