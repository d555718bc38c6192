#pragma once
// What the fuzz targets share: a check that stops the run (libFuzzer keeps the input), and a
// private folder for the targets that touch files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::qv::fuzz::failed(#cond, __FILE__, __LINE__))

namespace qv::fuzz {

[[noreturn]] void failed(const char* what, const char* file, int line);

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own, made at the first call and removed at exit.
const std::filesystem::path& scratch();

// An empty folder below scratch() for one input (what the last input left is removed).
std::filesystem::path freshFolder(const std::string& name);

// Every name below root, folders included, as paths relative to it, sorted.
std::vector<std::string> treeOf(const std::filesystem::path& root);

// Whether path, made lexically normal, is root or below it.
bool lexicallyInside(const std::filesystem::path& root, const std::filesystem::path& path);

// Splits the input at its first line feed: a header line and the rest.
std::pair<std::string_view, std::string_view> firstLine(std::string_view in);

}  // namespace qv::fuzz
