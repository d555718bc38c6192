/*
 * Runs a developer service inside the test process and talks to it over real HTTP on loopback. The
 * constructor mounts the Android API and starts the service; get and post then open a new session
 * per request and return an HttpReply, whose data and message unpack the JSON envelope.
 */
#include "support/yolo_support.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include "workspace/android/compat.h"
#include "workspace/android/http.h"
#include "workspace/routes.h"

namespace fs = std::filesystem;

namespace qv::testing {

nlohmann::json HttpReply::data() const {
  auto j = json();
  // The defaults differ on purpose of the two readers: without a "code", 0 here and 1 in message()
  // make the reply count as neither success nor failure.
  if (j.is_object() && j.value("code", 0) == 1) return j["data"];
  return nullptr;
}

std::string HttpReply::message() const {
  auto j = json();
  if (j.is_object() && j.value("code", 1) == 0 && j["msg"].is_string()) return j["msg"];
  return "";
}

YoloService::YoloService(developerServiceOptions options, const std::string& serviceRuntime) {
  fs::create_directories(dir_ / "projects");
  options.host = "127.0.0.1";
  // Port 0 lets the system choose a free port; requests ask the service for the actual one.
  options.port = 0;
  service_ = newDeveloperService((dir_ / "projects").string(), serviceRuntime, std::move(options));
  service_->exportBaseDir = (dir_ / "base").string();
  mountAndroidAPI(*service_);
  // A failed start is recorded as a test failure, but construction still completes.
  if (auto st = service_->start(); !st) ADD_FAILURE() << "service: " << st.error().message();
}

YoloService::~YoloService() { service_->close(); }

fs::path YoloService::dataset(const std::string& name) const { return dir_ / "yolo" / "labels" / name; }

// An empty content type is what makes post send a GET.
HttpReply YoloService::get(const std::string& target) const { return post(target, "", ""); }

HttpReply YoloService::post(const std::string& target, const std::string& body, const std::string& type) const {
  HttpReply r;
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service_->port()));
    session.setTimeout(Poco::Timespan(300, 0));
    Poco::Net::HTTPRequest req(type.empty() ? "GET" : "POST", target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + service_->token);
    if (!type.empty()) {
      req.setContentType(type);
      req.setContentLength64(static_cast<Poco::Int64>(body.size()));
    }
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    r.status = resp.getStatus();
    for (const auto& [k, v] : resp) {
      std::string key = k;
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header name that repeats keeps only its last value.
      r.headers[key] = v;
    }
    Poco::StreamCopier::copyToString(in, r.body);
  } catch (const Poco::Exception& e) {
    // The exception stops here and fails the test; status stays 0 if no response head arrived.
    ADD_FAILURE() << target << ": " << e.displayText();
  }
  return r;
}

std::string queryValue(const std::string& text) { return percentEncodeName(text); }

}  // namespace qv::testing
