// Runs the start-up host check on its own file and prints what came of it as one JSON line.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "workspace/host_bundle.h"

int main() {
  // With QV_PROBE_STOP_UNPACKING a first start stops after its first file until its standard
  // input ends, for a test to kill it there.
  if (std::getenv("QV_PROBE_STOP_UNPACKING"))
    qv::hostExtractEntryHook = [](const std::string& written) {
      std::cout << "unpacking " << written << std::endl;
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      std::_Exit(3);
    };
  nlohmann::json out;
  auto self = qv::platform::programPath();
  auto host = self ? qv::prepareEmbeddedHost(*self) : qv::Result<std::optional<qv::embeddedHost>>(qv::fail(self.error()));
  if (!host) {
    out["error"] = host.error().message();
  } else if (*host) {
    out["mode"] = (*host)->manifest.mode;
    out["folder"] = (*host)->folder;
    out["unpacked"] = (*host)->unpacked;
  }
  const char* home = std::getenv("QUORVIX_HOME");
  out["home"] = home ? home : "";
  std::cout << out.dump() << std::endl;
  return 0;
}
