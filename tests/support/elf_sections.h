#pragma once
// The section table of an ELF64 little-endian file, read from its header (bytes appended
// after the sections, as an export appends its payload, do not matter).
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::testing {

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

qv::Result<std::vector<ElfSection>> elfSections(const std::string& path);

// The bytes of the named section; empty when there is none.
std::string elfSectionBytes(const std::string& path, const std::vector<ElfSection>& sections, const std::string& name);

}  // namespace qv::testing
