/*
 * Picks a helper by the second argument and runs it in place of the studio. Once the helper flag
 * is seen a code is always returned, 2 for a missing or unknown mode, so a mistyped helper call
 * never counts as an ordinary start.
 */
#include "common/helper_modes.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/python_job.h"
#include "platform/update_installer.h"

namespace qv {

namespace {

struct HelperMode {
  std::string_view name;
  int (*run)(const std::vector<std::string>& args);
};

constexpr HelperMode modes[] = {
    {"elevate", platform::runElevateHelper},
    {jobHelperMode, runJobHelper},
    {jobServerMode, runJobServer},
};

}  // namespace

std::optional<int> runHelperMode(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != helperModeFlag) return std::nullopt;
  if (argc < 3) {
    std::fprintf(stderr, "%s: no helper mode given\n", argv[0]);
    return 2;
  }
  std::string_view name = argv[2];
  // The mode's own name is left out: "elevate x" passes only "x".
  std::vector<std::string> args(argv + 3, argv + argc);
  for (const auto& mode : modes)
    if (mode.name == name) return mode.run(args);
  std::fprintf(stderr, "%s: unknown helper mode %s\n", argv[0], argv[2]);
  return 2;
}

}  // namespace qv
