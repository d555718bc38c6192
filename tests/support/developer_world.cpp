/*
 * Sets up a developer service over a temporary folder, points its package lookups at a local index
 * and remembers the environments it makes by version. Construction goes through even when the
 * index did not start, so callers ask unusable() first.
 */
#include "support/developer_world.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "workspace/routes.h"

namespace fs = std::filesystem;

namespace qv::testing {

DeveloperWorld::DeveloperWorld(developerServiceOptions options) {
  // Environment creation would otherwise install the language server and debugger.
  if (!options.environments.developmentTools)
    options.environments.developmentTools = [](const Ctx&, const std::string&, const std::string&,
                                               const packageIndexSink&) -> Result<std::string> {
      return std::string();
    };
  service_ = newDeveloperService(projectsRoot(), "", std::move(options));
  if (index_.started())
    service_->envs->setIndexes(index_.simpleURL(), {}, "file://" + dir_.str() + "/no-mirror");
}

std::string DeveloperWorld::unusable() const {
  if (!index_.started()) return "package index stand-in: " + index_.error();
  return {};
}

std::string DeveloperWorld::environment(const std::string& version) {
  // A remembered id counts only while the service still knows it; after a removal the environment
  // is made anew.
  if (auto it = made_.find(version); it != made_.end() && service_->envs->environmentForID(it->second))
    return it->second;
  auto env = service_->envs->create(version);
  if (!env) {
    ADD_FAILURE() << "environment " << version << ": " << env.error().message();
    return {};
  }
  // Only a success is remembered, so a failed version is tried again on the next call.
  return made_[version] = env->ID;
}

std::string DeveloperWorld::makeProject(const std::string& name, const std::string& buildFile) const {
  fs::path folder = fs::path(projectsRoot()) / name;
  fs::create_directories(folder);
  // This path is relative to dir_ and must name the same folder as projectsRoot().
  dir_.write("projects/" + name + "/build.qv", buildFile);
  return folder.string();
}

}  // namespace qv::testing
