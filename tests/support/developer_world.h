#pragma once
// A developer service over a fresh data folder whose environment manager makes real
// environments (uv substitute, this machine's CPython builds, the SDK stand-in from the
// package index stand-in on loopback) without development tools. The service is not
// started: the project operations need no listener. Environments are made on first use and
// kept for the test program.
#include <map>
#include <memory>
#include <string>

#include "support/package_index.h"
#include "support/temp_dir.h"
#include "workspace/developer.h"

namespace qv::testing {

class DeveloperWorld {
 public:
  explicit DeveloperWorld(developerServiceOptions options = {});

  // Empty when the world can be used, else why not (no index, no interpreter).
  std::string unusable() const;

  developerService& service() const { return *service_; }
  const std::shared_ptr<developerService>& shared() const { return service_; }
  const TempDir& dir() const { return dir_; }
  std::string projectsRoot() const { return (dir_.path() / "projects").string(); }

  // The id of an environment of the version, made now unless one is listed already.
  std::string environment(const std::string& version);

  // Makes a folder with the files a project needs to be listed (build.qv with the content).
  std::string makeProject(const std::string& name, const std::string& buildFile) const;

 private:
  TempDir dir_;
  PackageIndex index_;
  std::shared_ptr<developerService> service_;
  std::map<std::string, std::string> made_;
};

}  // namespace qv::testing
