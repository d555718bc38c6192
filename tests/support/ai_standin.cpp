#include "support/ai_standin.h"

#include "base/context.h"
#include "support/standin_process.h"

namespace qv::testing {

namespace {
constexpr auto kStartBound = std::chrono::seconds(60);
constexpr auto kStopBound = std::chrono::seconds(10);
}  // namespace

AIStandIn::AIStandIn(const std::filesystem::path& certificateFolder) {
  auto p = startStandIn("ai/ai_server.py", {"--dir", certificateFolder.string()});
  if (!p) {
    error_ = p.error().message();
    return;
  }
  proc_ = std::move(*p);
  // Has to run before the wait for "ready", because only this thread fills events_; proc_ must be
  // in place before it starts.
  reader_ = std::thread([this] { readReports(); });
  auto ready = waitFor(event("ready"), 0, kStartBound);
  if (!ready) {
    error_ = "the AI stand-in reported no start within 60 s";
    return;
  }
  ca_ = (*ready)["ca"].get<std::string>();
  port_ = (*ready)["port"].get<int>();
}

AIStandIn::~AIStandIn() {
  // Stopping comes before the join: the reader leaves its loop when the process's output ends. It
  // is not joinable if the process never started.
  stopStandIn(proc_, kStopBound);
  if (reader_.joinable()) reader_.join();
}

void AIStandIn::readReports() {
  qv::LineReader r(proc_.stdoutFd());
  while (auto line = r.next()) {
    auto e = nlohmann::json::parse(*line, nullptr, false);
    if (e.is_discarded()) continue;
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Set under the lock so that a waiter cannot miss it and sit out its whole bound after the
  // output has ended.
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<AIStandIn::Event> AIStandIn::command(Event cmd, std::chrono::milliseconds bound) {
  int seq;
  size_t from;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
    // The start index is read before the command is written, so even an immediate answer lies at
    // or after it.
    from = events_.size();
  }
  cmd["seq"] = seq;
  if (!proc_.writeStdin(cmd.dump() + "\n")) return std::nullopt;
  auto answer = waitFor(
      [seq](const Event& e) {
        // If command 3 ran out of time, its late "done" still carries seq 3 and is not taken for
        // the answer to command 4.
        return (e.value("event", "") == "done" || e.value("event", "") == "error") && e.value("seq", 0) == seq;
      },
      from, bound);
  if (!answer || (*answer)["event"] != "done") return std::nullopt;
  return answer;
}

std::optional<AIStandIn::Event> AIStandIn::waitFor(const Match& match, size_t from, std::chrono::milliseconds bound,
                                                   size_t* at) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + bound;
  size_t i = from;
  while (true) {
    // The index survives each wakeup, so no event is tested twice. The matcher runs with mu_ held
    // and must not call size(), all() or waitFor().
    for (; i < events_.size(); ++i) {
      if (match(events_[i])) {
        if (at) *at = i;
        return events_[i];
      }
    }
    if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The reader may have added events while the timed-out wait was getting the lock back, so
      // the rest is searched once more before giving up.
      for (; i < events_.size(); ++i)
        if (match(events_[i])) {
          if (at) *at = i;
          return events_[i];
        }
      return std::nullopt;
    }
  }
}

std::vector<AIStandIn::Event> AIStandIn::all(const Match& match) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (match(e)) out.push_back(e);
  return out;
}

size_t AIStandIn::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

AIStandIn::Match AIStandIn::event(const std::string& name) {
  return [name](const Event& e) { return e.value("event", "") == name; };
}

AIStandIn::Event AIStandIn::body(const Event& message) {
  if (!message.contains("text")) return nullptr;
  auto v = nlohmann::json::parse(message["text"].get<std::string>(), nullptr, false);
  return v.is_discarded() ? Event(nullptr) : v;
}

AIStandIn::Match AIStandIn::messageOfType(const std::string& type) {
  return [type](const Event& e) {
    if (e.value("event", "") != "message") return false;
    auto b = body(e);
    return b.is_object() && b.value("type", "") == type;
  };
}

}  // namespace qv::testing
