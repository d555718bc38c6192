/*
 * Runs the store server script as a child and talks to it over HTTP. The constructor takes the
 * base address from the child's first output line; control() and requests() append their own paths
 * to it, each with a new client and a 10 s bound.
 */
#include "support/store_standin.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http_client.h"
#include "support/standin_process.h"

namespace qv::testing {

namespace {

constexpr auto kBound = std::chrono::seconds(10);
constexpr auto kStart = std::chrono::seconds(30);

}  // namespace

StoreStandIn::StoreStandIn() {
  auto p = startStandIn("store/store_server.py");
  if (!p) {
    error_ = p.error().message();
    return;
  }
  // Stored before the line is read, so the destructor also ends a child that never printed its
  // address.
  proc_ = std::move(*p);
  // Its first line is its address, printed once it listens.
  url_ = firstLine(proc_, kStart).value_or("");
  if (url_.empty()) error_ = "the store stand-in printed no address within 30 s";
}

StoreStandIn::~StoreStandIn() { stopStandIn(proc_, kBound); }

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
  // The false turns parse exceptions off; malformed JSON becomes a discarded value, which
  // is_object() rejects.
  auto stats = nlohmann::json::parse(r->body, nullptr, false);
  if (!stats.is_object() || !stats["paths"].is_object()) return -1;
  // A path with no entry counts as 0, which keeps -1 for counts that could not be read.
  return stats["paths"].value(path, 0);
}

}  // namespace qv::testing
