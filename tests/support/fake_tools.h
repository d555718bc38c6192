#pragma once
// What the bridge suites share: an interpreter that sees none of the system's packages, a
// development tool folder filled with a fake of the pinned tool, and a free loopback port.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv::testing {

// A venv without pip at where, on Debian's interpreter; its interpreter, or empty (with a
// test failure) when it could not be made.
std::string isolatedPython(const std::filesystem::path& where);

// Writes a fake distribution into a tool folder: each (path, content) file below it, and
// "<distName>-<version>.dist-info/METADATA" naming metadataName at version.
void writeFakeTool(const std::filesystem::path& folder, const std::string& distName,
                   const std::string& metadataName, const std::string& version,
                   const std::vector<std::pair<std::string, std::string>>& files);

// A suite whose tests share one isolated interpreter, made before its first test.
class IsolatedPythonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static inline std::unique_ptr<TempDir> venvDir;
  static inline std::string python;
};

// A loopback port nothing listens on just now.
int freeLoopbackPort();

}  // namespace qv::testing
