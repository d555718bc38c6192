#pragma once
// An AI link paired with the AI service stand-in over real TLS on loopback, bound to a
// developer service: for the suites that drive the link's project requests.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/connection.h"
#include "support/ai_standin.h"
#include "support/scoped_env.h"
#include "workspace/developer.h"

namespace qv::testing {

class PairedLink {
 public:
  using Event = AIStandIn::Event;
  static constexpr const char* projectId = "p1";

  // The stand-in keeps its certificates in folder; the link's state file goes there too.
  PairedLink(const std::filesystem::path& folder, std::shared_ptr<developerService> dev,
             aiConnectionOptions options = {});
  ~PairedLink();

  // Empty when paired, else why not.
  const std::string& error() const { return error_; }
  AIStandIn& peer() { return peer_; }
  aiConnection& link() { return *link_; }
  std::string localName() const;

  // Sends a request with the paired project's id added and gives its answer's body.
  Event request(const std::string& method, Event params = Event::object(),
                std::chrono::milliseconds bound = std::chrono::seconds(60));
  // The result of an answer that succeeded, else null (with the error text in failure).
  static Event result(const Event& answer);
  static std::string failure(const Event& answer);
  // The "project.log" messages received so far, in order.
  std::vector<std::string> logLines();
  // Polls "project.task" until its state is no longer "running".
  Event waitTask(const std::string& taskId, std::chrono::milliseconds bound);

 private:
  AIStandIn peer_;
  ScopedEnv trust_;
  std::shared_ptr<developerService> dev_;
  std::shared_ptr<aiConnection> link_;
  std::string error_;
  int next_ = 0;
};

}  // namespace qv::testing
