/*
 * Gives a test its own folder through mkdtemp, removes it with the object, and reads and writes
 * whole files. It also looks up pyenv interpreters by version.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so afterwards tmpl holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing over an entry that cannot be
  // removed.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  // The stream closes on return, so the content is written out before the caller uses the path.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string TempDir::read(const std::string& rel) const { return readFile(path_ / rel); }

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string pyenvPython(const std::string& version) {
  const char* home = getenv("HOME");
  std::filesystem::path root = std::filesystem::path(getenv("PYENV_ROOT") ? getenv("PYENV_ROOT")
                                                     : (home ? std::string(home) + "/.pyenv" : "/root/.pyenv")) /
                               "versions";
  std::error_code ec;
  std::string best;
  // When the versions folder is missing, ec is set and the loop has no rounds, which gives the
  // empty result.
  for (auto& e : std::filesystem::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    // The added dot ends the version part: "3.1" matches 3.1.5 but not 3.12.4.
    if (name.rfind(version + ".", 0) == 0 && std::filesystem::exists(e.path() / "bin/python3"))
      if (best.empty() || name > best) best = name;
  }
  return best.empty() ? std::string() : (root / best / "bin/python3").string();
}

}  // namespace qv::testing
