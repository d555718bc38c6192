// The run log ring and the per-project runtime contexts.
#include "developer.h"

namespace qv {

nlohmann::ordered_json developerStatus::toJSON() const {
  nlohmann::ordered_json j;
  j["running"] = running;
  j["project"] = project;
  j["log"] = nlohmann::ordered_json::array();
  for (const auto& line : log) j["log"].push_back(line);
  j["logStart"] = logStart;
  return j;
}

developerStatus developerService::status() const {
  std::lock_guard lock(mu);
  developerStatus s;
  s.running = cmd != nullptr;
  s.project = project;
  s.log = log;
  s.logStart = logStart;
  return s;
}

void developerService::appendLog(const std::string& line) {
  std::string owner;
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mu);
    log.push_back(line);
    if (log.size() > developerLogLines) {
      const size_t drop = log.size() - developerLogLines;
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
      logStart += drop;
    }
    owner = project;
    hook = onLog;
  }
  if (hook) hook(owner, line);
}

Ctx developerService::projectRuntimeContext(const std::string& name) const {
  std::lock_guard lock(runtimeContextMu);
  if (auto it = runtimeContexts.find(name); it != runtimeContexts.end() && it->second) return it->second;
  return Context::background();
}

void developerService::setProjectRuntimeContext(const std::string& name, const Ctx& ctx) {
  std::lock_guard lock(runtimeContextMu);
  if (ctx) runtimeContexts[name] = ctx;
  else runtimeContexts.erase(name);
}

std::string developerService::projectSDKSource(const std::string& name) const {
  return isAIProjectName(name) ? std::string() : sdkSource;
}

}  // namespace qv
