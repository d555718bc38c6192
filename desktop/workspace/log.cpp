// The run log ring.
#include "workspace/developer.h"

#include "workspace/run_log_streams.h"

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
  // The lines and logStart are copied under one lock so they match: line i of the copy has the
  // running number logStart + i.
  std::lock_guard lock(mu);
  developerStatus s;
  s.running = cmd != nullptr;
  s.project = project;
  s.log.assign(log.begin(), log.end());
  s.logStart = logStart;
  return s;
}

// Appends to the ring and drops what passes its limit from its front; the caller holds mu.
void appendRingLocked(std::deque<std::string>& log, std::uint64_t& logStart,
                      const std::vector<std::string>& lines) {
  // Lines that would be dropped at once are never inserted, but still counted: with a limit of 5,
  // 8 new lines give a skip of 3, and logStart grows by 3, then by one for each old line dropped.
  const size_t skip = lines.size() > developerLogLines ? lines.size() - developerLogLines : 0;
  logStart += skip;
  log.insert(log.end(), lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
  while (log.size() > developerLogLines) {
    log.pop_front();
    ++logStart;
  }
}

void developerService::appendLog(const std::string& line) { appendLogLines({line}); }

void developerService::appendLogLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string owner;
  decltype(onLog) hook;
  {
    std::lock_guard lock(mu);
    appendRingLocked(log, logStart, lines);
    owner = project;
    // Copied under the lock and called after it is released, so the hook may call back into the
    // service without a deadlock.
    hook = onLog;
  }
  logStreams->wake();
  if (hook) hook(owner, lines);
}

void developerService::appendProjectLog(const std::string& owner, const std::string& line) {
  decltype(onLog) hook;
  {
    std::lock_guard lock(mu);
    // Late lines of a project that no longer owns the log are dropped.
    if (project != owner) return;
    appendRingLocked(log, logStart, {line});
    hook = onLog;
  }
  logStreams->wake();
  if (hook) hook(owner, std::span(&line, 1));
}

void developerService::setLogOwner(const std::string& name) {
  std::lock_guard lock(mu);
  // While a command runs, the log keeps its owner.
  if (!cmd) project = name;
}

}  // namespace qv
