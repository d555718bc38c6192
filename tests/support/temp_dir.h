#pragma once
// A fresh folder per test, removed afterwards.
#include <filesystem>
#include <string>

namespace qv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes a file below the folder (parents created) and returns its path.
  std::filesystem::path write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// The interpreter of a pyenv CPython build of the version ("3.12"), or empty when this
// machine has none.
std::string pyenvPython(const std::string& version);

}  // namespace qv::testing
