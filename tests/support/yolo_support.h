#pragma once
// A developer service with the Android-style API on loopback over a fresh data folder, and
// the dataset folders the YOLO suites work in.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "workspace/developer.h"

namespace qv::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // The envelope's "data" when "code" is 1, else null.
  nlohmann::json data() const;
  // The envelope's "msg" when "code" is 0, else empty.
  std::string message() const;
};

class YoloService {
 public:
  // serviceRuntime: the folder whose bin/python3 is the projects' default interpreter.
  explicit YoloService(developerServiceOptions options = {}, const std::string& serviceRuntime = "");
  ~YoloService();

  developerService& service() { return *service_; }
  const TempDir& dir() const { return dir_; }
  // <data>/yolo/labels/<name>
  std::filesystem::path dataset(const std::string& name) const;

  // GET of target (path and query) with the bearer token.
  HttpReply get(const std::string& target) const;
  // POST of a body of the content type.
  HttpReply post(const std::string& target, const std::string& body, const std::string& type) const;

 private:
  TempDir dir_;
  std::shared_ptr<developerService> service_;
};

// Every value percent-encoded, for query strings.
std::string queryValue(const std::string& text);

}  // namespace qv::testing
