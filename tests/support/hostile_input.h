#pragma once
// Input a hostile or broken peer sends, made in a few lines per case: JSON nested deeper
// than any reader should follow, multipart bodies of many empty parts with long names
// (produced while they are read, never held whole), and the process's resident memory to
// bound what a reader keeps.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace qv::testing {

// depth arrays opened around inner and closed again: "[[[0]]]" for depth 3. With width > 1
// the innermost array holds width copies of inner, the shape that grows most when written
// with indentation.
std::string nestedJSON(std::size_t depth, std::string_view inner = "0", std::size_t width = 1);

// A multipart/form-data body of `parts` empty parts, each named by nameLength bytes, as
// plain fields or as file parts; the closing delimiter follows the last part.
struct EmptyPartsForm {
  std::size_t parts = 0;
  std::size_t nameLength = 0;
  bool files = false;
  std::string boundary = "----qvHostileBoundary";

  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
  // Every byte of the body, as it would arrive.
  std::uint64_t size() const;
  // The body generated piece by piece as it is read.
  std::unique_ptr<std::istream> stream() const;
};

// How many descriptors this process holds open now.
std::size_t openDescriptors();

// The resident size of this process now, in bytes (VmRSS).
std::size_t residentBytes();

// The largest resident size since the last reset (VmHWM). resetResidentPeak is false where
// the system does not let a process reset its own peak; the peak then counts from the start.
bool resetResidentPeak();
std::size_t residentPeakBytes();

// A memory budget of a test as this build holds it: under a sanitizer the same work keeps
// more resident (AddressSanitizer's shadow, redzones and quarantine of freed blocks,
// ThreadSanitizer's shadow), so the budget grows by a fixed factor; as it is otherwise.
std::size_t memoryBudget(std::size_t bytes);

}  // namespace qv::testing
