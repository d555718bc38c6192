// The program file users run and exports copy, and its window module: no debug sections in
// them; the debug information in the file beside each that its .gnu_debuglink names.
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/elf_sections.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(ProgramFile, ShipsWithoutDebugSectionsAndLinksItsDebugFile) {
  for (const std::string name : {"quorvix-studio", "quorvix-gtk.so"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(QV_BINARY_DIR) + "/" + name;
    auto sections = qv::testing::elfSections(file);
    ASSERT_TRUE(sections) << sections.error().message();
    bool text = false;
    for (const auto& s : *sections) {
      EXPECT_FALSE(s.name.starts_with(".debug_") || s.name.starts_with(".zdebug_")) << s.name;
      text = text || s.name == ".text";
    }
    EXPECT_TRUE(text);

    // The link: the debug file's name, padding to four bytes, its CRC-32.
    std::string link = qv::testing::elfSectionBytes(file, *sections, ".gnu_debuglink");
    ASSERT_GE(link.size(), 8u);
    std::string target = link.c_str();
    EXPECT_EQ(target, name + ".debug");
    std::uint32_t crc = 0;
    for (int i = 0; i < 4; ++i) crc |= std::uint32_t{static_cast<unsigned char>(link[link.size() - 4 + i])} << (8 * i);
    const std::string debugFile = std::string(QV_BINARY_DIR) + "/" + target;
    std::string debug = qv::testing::readFile(debugFile);
    ASSERT_FALSE(debug.empty()) << debugFile;
    EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<const Bytef*>(debug.data()), static_cast<uInt>(debug.size())))
        << "the debug file is not this build's";
    auto debugSections = qv::testing::elfSections(debugFile);
    ASSERT_TRUE(debugSections) << debugSections.error().message();
    // The debug file holds the information itself (compressed or not), not a placeholder.
    auto info = std::find_if(debugSections->begin(), debugSections->end(),
                             [](const auto& s) { return s.name == ".debug_info"; });
    ASSERT_NE(info, debugSections->end());
    EXPECT_NE(info->type, 8u /* SHT_NOBITS */);
    EXPECT_GT(info->size, 0u);
  }
}

}  // namespace
