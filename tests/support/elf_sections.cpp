/*
 * Reads an ELF file's section headers straight from disk. elfSections checks the file header,
 * reads the whole table in one go, and fills in the names in a second pass, once the string
 * table's own entry is known. elfSectionBytes then opens the file anew and reads one section by
 * the offset and size found there.
 */
#include "support/elf_sections.h"

#include <cstring>
#include <fstream>

namespace qv::testing {

namespace {

// memcpy, because an offset into the string need not be aligned for T. A field that would run past
// the end reads as zero.
template <typename T>
T at(const std::string& bytes, size_t offset) {
  T v{};
  if (offset + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// A missing file or one that ends early gives a shorter string rather than an error, so callers
// compare the size they got.
std::string readRange(const std::string& path, std::uint64_t offset, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

}  // namespace

qv::Result<std::vector<ElfSection>> elfSections(const std::string& path) {
  std::string header = readRange(path, 0, 64);
  if (header.size() < 64 || header.compare(0, 4, "\x7f" "ELF") != 0 || header[4] != 2 || header[5] != 1)
    return qv::fail(path + ": not an ELF64 little-endian file");
  auto shoff = at<std::uint64_t>(header, 0x28);
  auto shentsize = at<std::uint16_t>(header, 0x3A);
  auto shnum = at<std::uint16_t>(header, 0x3C);
  auto shstrndx = at<std::uint16_t>(header, 0x3E);
  // The second test also turns away a table of zero entries, so sections[shstrndx] below exists.
  if (shentsize < 64 || shstrndx >= shnum) return qv::fail(path + ": no section table");
  std::string table = readRange(path, shoff, std::uint64_t{shentsize} * shnum);
  if (table.size() != std::uint64_t{shentsize} * shnum) return qv::fail(path + ": section table cut off");
  std::vector<ElfSection> sections;
  std::vector<std::uint32_t> nameAt;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    size_t base = size_t{i} * shentsize;
    nameAt.push_back(at<std::uint32_t>(table, base));
    sections.push_back({"", at<std::uint32_t>(table, base + 4), at<std::uint64_t>(table, base + 0x18),
                        at<std::uint64_t>(table, base + 0x20)});
  }
  std::string names = readRange(path, sections[shstrndx].offset, sections[shstrndx].size);
  // A name runs from its offset to the next NUL: in "\0.text\0.data\0" offset 7 gives ".data". An
  // offset past the table leaves the name empty.
  for (size_t i = 0; i < sections.size(); ++i)
    if (nameAt[i] < names.size()) sections[i].name = names.c_str() + nameAt[i];
  return sections;
}

std::string elfSectionBytes(const std::string& path, const std::vector<ElfSection>& sections, const std::string& name) {
  for (const auto& s : sections)
    if (s.name == name) return readRange(path, s.offset, s.size);
  return "";
}

}  // namespace qv::testing
