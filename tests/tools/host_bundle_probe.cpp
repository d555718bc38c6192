// Runs the start-up host check on its own file and prints what came of it as one JSON line.
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "host_bundle.h"
#include "platform/platform.h"

int main() {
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
