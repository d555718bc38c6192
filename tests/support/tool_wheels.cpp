/*
 * Has a Python script build wheels into a temporary folder, reads the two tools' versions from the
 * file names, then starts a package index over that folder. A step that fails fills skipReason_,
 * and one before the index leaves index_ null, so tests consult skipReason() before index().
 */
#include "support/tool_wheels.h"

#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "base/process.h"
#include "support/program.h"

namespace fs = std::filesystem;

namespace qv::testing {

ToolWheelIndex::ToolWheelIndex(bool sdk) {
  SpawnOptions o;
  o.program = debianPython();
  o.args = {std::string(QV_SOURCE_DIR) + "/testing/index/build_tool_wheels.py", wheels_.str()};
  // Merged so that the skip reasons below include what the script wrote to standard error.
  o.stdErr = Redirect::toStdout();
  auto built = run(Context::withTimeout(Context::background(), std::chrono::minutes(2)), o);
  if (!built || !built->status.success()) {
    skipReason_ = "tool wheels not built: " + (built ? built->out : built.error().message());
    return;
  }
  // The versions, from the wheels' names.
  bool languageServer = false, debugger = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(wheels_.path(), ec)) {
    std::string name = entry.path().filename().string();
    auto take = [&](const std::string& prefix, std::string& pin, bool& found) {
      if (!name.starts_with(prefix)) return;
      // For debugpy-1.8.0-py3-none-any.whl the prefix has 8 characters and "-py3-" starts at 13,
      // so the pin is the 5 characters "1.8.0".
      pin = name.substr(prefix.size(), name.find("-py3-") - prefix.size());
      found = true;
    };
    take("python_lsp_server-", pins_.languageServer, languageServer);
    take("debugpy-", pins_.debugger, debugger);
  }
  if (!languageServer || !debugger) {
    skipReason_ = "python3-pylsp or python3-debugpy is not installed: " + built->out;
    return;
  }
  // wheels_ is declared before index_ and so destroyed after it: the folder outlives the index
  // serving it.
  index_ = std::make_unique<PackageIndex>(PackageIndex::Options{sdk, {wheels_.str()}});
  if (!index_->started()) skipReason_ = "index stand-in: " + index_->error();
}

}  // namespace qv::testing
