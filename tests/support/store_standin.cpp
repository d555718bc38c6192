#include "support/store_standin.h"

#include <poll.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http_client.h"

namespace qv::testing {

namespace {

constexpr auto kBound = std::chrono::seconds(10);
constexpr int kStartMs = 30000;

}  // namespace

StoreStandIn::StoreStandIn() {
  qv::SpawnOptions o;
  o.program = "/usr/bin/python3";
  o.args = {std::string(QV_SOURCE_DIR) + "/testing/store/store_server.py"};
  o.stdIn = qv::Redirect::pipe();
  o.stdOut = qv::Redirect::pipe();
  auto p = qv::Process::start(o);
  if (!p) {
    error_ = p.error().message();
    return;
  }
  proc_ = std::move(*p);
  // Its first line is its address, printed once it listens.
  pollfd pfd{proc_.stdoutFd(), POLLIN, 0};
  if (::poll(&pfd, 1, kStartMs) == 1) {
    qv::LineReader r(proc_.stdoutFd());
    if (auto line = r.next()) url_ = *line;
  }
  if (url_.empty()) error_ = "the store stand-in printed no address within 30 s";
}

StoreStandIn::~StoreStandIn() {
  if (!proc_.valid()) return;
  proc_.closeStdin();
  (void)proc_.wait(qv::Context::withTimeout(qv::Context::background(), kBound));
}

bool StoreStandIn::control(const std::string& body) {
  qv::HttpClient client;
  auto r = client.fetch(qv::Context::withTimeout(qv::Context::background(), kBound),
                        qv::HttpRequest::postJSON(url_ + "/_control", body), 1 << 20);
  return r && r->status == 200;
}

int StoreStandIn::requests(const std::string& path) {
  qv::HttpClient client;
  auto r = client.fetch(qv::Context::withTimeout(qv::Context::background(), kBound),
                        qv::HttpRequest::get(url_ + "/_stats"), 1 << 20);
  if (!r || r->status != 200) return -1;
  auto stats = nlohmann::json::parse(r->body, nullptr, false);
  if (!stats.is_object() || !stats["paths"].is_object()) return -1;
  return stats["paths"].value(path, 0);
}

}  // namespace qv::testing
