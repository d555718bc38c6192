// Stops inside a step of an export that leaves files behind, for a test to kill it there:
//   leftover_probe work <temp folder>                  the export's work folder, made and locked
//   leftover_probe building <program> <payload> <out>  writing the exported file (a FIFO as the
//                                                      payload keeps it writing)
// It prints one line once it is there, then stays until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "common/leftovers.h"
#include "workspace/host_bundle.h"

namespace {

void waitForStdinEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "work" && argc == 3) {
    auto work = qv::exportWorkFolder::create(argv[2]);
    if (!work) {
      std::cout << "error " << work.error().message() << std::endl;
      return 1;
    }
    std::ofstream(work->path() + "/payload.zip") << "part of a payload";
    std::cout << work->path() << std::endl;
    waitForStdinEnd();
    return 0;
  }
  if (mode == "building" && argc == 5) {
    std::cout << "writing" << std::endl;
    auto out = qv::appendBundle(argv[2], argv[3], argv[4], "");
    std::cout << (out ? *out : "error " + out.error().message()) << std::endl;
    waitForStdinEnd();
    return out ? 0 : 1;
  }
  std::cerr << "usage: leftover_probe work <temp> | building <program> <payload> <output>\n";
  return 2;
}
