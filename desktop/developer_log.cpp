// The run log ring.
#include "developer.h"

#include "run_log_streams.h"

namespace qv {

// Keeps a bounded run log under mu and hands out snapshots of it. Appends go through
// appendRingLocked, which moves logStart forward by the number of lines dropped, so a line keeps
// its absolute number. Streams are woken and the hook called once the lock is released.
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
  // One lock covers all four fields, so logStart matches the first line of the copied log.
  std::lock_guard lock(mu);
  developerStatus s;
  s.running = cmd != nullptr;
  s.project = project;
  s.log = log;
  s.logStart = logStart;
  return s;
}

// Appends to the ring and drops what passes its limit from the front, in one move however
// many lines come; the caller holds mu.
void appendRingLocked(std::vector<std::string>& log, std::uint64_t& logStart,
                      const std::vector<std::string>& lines) {
  // With a limit of 3, two lines held at logStart 10 and five new ones, skip is 2 and drop is 2,
  // so logStart becomes 14.
  const size_t skip = lines.size() > developerLogLines ? lines.size() - developerLogLines : 0;
  logStart += skip;
  log.insert(log.end(), lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end());
  if (log.size() > developerLogLines) {
    const size_t drop = log.size() - developerLogLines;
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
    logStart += drop;
  }
}

void developerService::appendLog(const std::string& line) { appendLogLines({line}); }

void developerService::appendLogLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string owner;
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mu);
    appendRingLocked(log, logStart, lines);
    owner = project;
    // Owner and hook are copied under the lock, so the hook may call back into this service
    // without deadlocking on mu.
    hook = onLog;
  }
  logStreams->wake();
  if (hook)
    for (const auto& line : lines) hook(owner, line);
}

void developerService::appendProjectLog(const std::string& owner, const std::string& line) {
  std::function<void(const std::string&, const std::string&)> hook;
  {
    std::lock_guard lock(mu);
    // Checked under the same lock as the append, so a late line of another project cannot slip
    // into this log.
    if (project != owner) return;
    appendRingLocked(log, logStart, {line});
    hook = onLog;
  }
  logStreams->wake();
  if (hook) hook(owner, line);
}

void developerService::setLogOwner(const std::string& name) {
  std::lock_guard lock(mu);
  // While a command is set the owner stays as it is, and the call does nothing.
  if (!cmd) project = name;
}

}  // namespace qv
