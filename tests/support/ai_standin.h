#pragma once
// The AI service stand-in (testing/ai/ai_server.py) for the suites of the AI link: started by
// the constructor with its certificates in a folder of the caller's, ended by closing its
// standard input. Its reports are collected by a reader thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"

namespace qv::testing {

class AIStandIn {
 public:
  using Event = nlohmann::json;
  using Match = std::function<bool(const Event&)>;

  explicit AIStandIn(const std::filesystem::path& certificateFolder);
  ~AIStandIn();
  AIStandIn(const AIStandIn&) = delete;
  AIStandIn& operator=(const AIStandIn&) = delete;

  bool ready() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "localhost:PORT", the value of ai_service_host.
  std::string host() const { return "localhost:" + std::to_string(port_); }
  const std::string& caFile() const { return ca_; }

  // Sends one command and waits for its answer: the done report, or nothing on an error
  // report or when none came within the bound.
  std::optional<Event> command(Event cmd, std::chrono::milliseconds bound = std::chrono::seconds(60));

  // The first report at index from or later that matches, waiting for it at most bound;
  // at tells where it was.
  std::optional<Event> waitFor(const Match& match, size_t from = 0,
                               std::chrono::milliseconds bound = std::chrono::seconds(30), size_t* at = nullptr);
  // Every report so far that matches.
  std::vector<Event> all(const Match& match) const;
  size_t size() const;

  // Matchers of common reports.
  static Match event(const std::string& name);
  // A message whose text is JSON with this "type".
  static Match messageOfType(const std::string& type);
  // The parsed text of a message report (null when it is not JSON).
  static Event body(const Event& message);

 private:
  void readReports();

  qv::Process proc_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool ended_ = false;
  int seq_ = 0;
  int port_ = 0;
  std::string ca_;
  std::string error_;
};

}  // namespace qv::testing
