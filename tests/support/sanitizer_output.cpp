/*
 * Filters a sanitizer's warning lines out of captured text and leaves the other lines as they
 * were.
 */
#include "support/sanitizer_output.h"

#include <cctype>

namespace qv::testing {

bool sanitizerLine(std::string_view line) {
  if (line == "False positive error reports may follow" ||
      line == "For details see https://github.com/google/sanitizers/issues/189")
    return true;
  if (!line.starts_with("==")) return false;
  size_t i = 2;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  // At least one digit is needed: "==42==ERROR" matches, "====" does not.
  return i > 2 && line.substr(i).starts_with("==");
}

std::string withoutSanitizerLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Carries the line feed along, so a last line without one stays without.
    const std::string_view whole = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    if (!sanitizerLine(line)) out += whole;
    text.remove_prefix(whole.size());
  }
  return out;
}

}  // namespace qv::testing
