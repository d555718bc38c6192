#include <cstdio>

#include "base/log.h"
#include "base/resources.h"

int main() {
  // The start-up spine and the window come with the shell; until then the program only
  // proves that it carries its page tree.
  auto page = qv::resources::find("frontend/dist/index.html");
  if (!page) {
    std::fprintf(stderr, "QuorvixStudio: embedded page missing\n");
    return 1;
  }
  qv::log::info("QuorvixStudio 2.0.33: embedded page " + std::to_string(page->size()) + " bytes");
  return 0;
}
