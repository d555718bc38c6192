#pragma once
// The language-server and debugger wheels that testing/index/build_tool_wheels.py packs from
// this machine's Debian packages, and the index stand-in serving them: what a suite needs to
// install both tools for real. The pins are the wheels' versions.
#include <memory>
#include <string>

#include "runtimes/python_tools.h"
#include "support/package_index.h"
#include "support/temp_dir.h"

namespace qv::testing {

class ToolWheelIndex {
 public:
  // With sdk, the index serves the SDK stand-in too.
  explicit ToolWheelIndex(bool sdk);

  // Why the tools cannot be served here; empty when they can.
  const std::string& skipReason() const { return skipReason_; }
  // The versions of the two tools' wheels.
  const qv::developmentToolPins& pins() const { return pins_; }
  // Only when skipReason() is empty.
  PackageIndex& index() { return *index_; }

 private:
  TempDir wheels_;
  qv::developmentToolPins pins_;
  std::string skipReason_;
  std::unique_ptr<PackageIndex> index_;
};

}  // namespace qv::testing
