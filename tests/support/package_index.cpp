/*
 * Runs a package index server as a child process and talks to it over loopback HTTP. The
 * constructor starts the child, waits for the first line it prints and keeps that line as the base
 * address; a non-empty address is what later calls take as the sign that the server is up.
 * Statistics and changes of behaviour then go through two HTTP routes. A failed start leaves an
 * error text behind and no address.
 */
#include "support/package_index.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/context.h"
#include "base/http_client.h"
#include "base/process.h"
#include "support/standin_process.h"
#include "support/temp_dir.h"

namespace qv::testing {

// Members go in reverse order, so the process handle is destroyed before the folder that holds its
// error log.
struct PackageIndex::Child {
  TempDir dir;
  Process process;
};

namespace {

std::string percentEncode(const std::string& s) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and %02X must see one byte: "a@b"
  // becomes "a%40b".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

PackageIndex::PackageIndex() : PackageIndex(Options{}) {}

PackageIndex::PackageIndex(const Options& options) : child_(std::make_unique<Child>()) {
  std::vector<std::string> args;
  if (options.sdk) args.push_back("--sdk");
  for (const auto& dir : options.wheelDirs) args.insert(args.end(), {"--wheels", dir});
  if (options.notFound) args.insert(args.end(), {"--mode", "404"});
  if (options.throttle > 0) args.insert(args.end(), {"--throttle", std::to_string(options.throttle)});
  const std::string errLog = (child_->dir / "server.err").string();
  auto started = startStandIn("index/server.py", args, errLog);
  if (!started) {
    error_ = started.error().message();
    return;
  }
  child_->process = std::move(*started);
  auto line = firstLine(child_->process, std::chrono::seconds(60));
  if (!line) {
    error_ = "the index printed no address: " + readFile(errLog);
    return;
  }
  if (line->rfind("http://127.0.0.1:", 0) != 0) {
    error_ = "the index did not start: " + *line + readFile(errLog);
    return;
  }
  // Must be set before control() is called, which refuses while started() is false.
  url_ = *line;
  // Credentials go in over the control route, so that no command line shows them.
  if (!options.auth.empty()) {
    // The first colon splits, so a password may hold colons: "u:p:q" is user "u" with password
    // "p:q". With no colon the whole text is the user.
    auto colon = options.auth.find(':');
    nlohmann::json auth = {{"user", options.auth.substr(0, colon)},
                           {"password", colon == std::string::npos ? "" : options.auth.substr(colon + 1)}};
    if (!control({{"auth", auth}})) {
      error_ = "the index refused the credentials";
      // An empty address makes started() false, although the child runs on until the destructor.
      url_.clear();
    }
  }
}

PackageIndex::~PackageIndex() { stopStandIn(child_->process); }

std::string PackageIndex::simpleURL(const std::string& user, const std::string& password) const {
  if (user.empty()) return url_ + "/simple";
  std::string rest = url_.substr(std::string("http://").size());
  return "http://" + percentEncode(user) + ":" + percentEncode(password) + "@" + rest + "/simple";
}

nlohmann::json PackageIndex::stats() const {
  if (!started()) return nullptr;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto r = HttpClient().fetch(ctx, HttpRequest::get(url_ + "/_stats"), 1 << 20);
  if (!r || r->status != 200) return nullptr;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

int PackageIndex::requests(const std::string& path, bool authorized) const {
  auto s = stats();
  const char* key = authorized ? "authorized" : "requests";
  // A path nobody asked for and a server that did not answer both give 0; check stats() for null
  // to tell them apart.
  if (!s.is_object() || !s.contains(key) || !s[key].contains(path)) return 0;
  return s[key][path].get<int>();
}

bool PackageIndex::control(const nlohmann::json& change) const {
  if (!started()) return false;
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto r = HttpClient().fetch(ctx, HttpRequest::postJSON(url_ + "/_control", change.dump()), 1 << 20);
  return r && r->status == 200;
}

}  // namespace qv::testing
