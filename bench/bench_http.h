#pragma once
// One request to the developer service on loopback with the bearer token, for the
// benchmarks that time its routes.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <string>
#include <utility>

namespace qv::bench {

struct Http {
  int port;
  std::string token;
  // The status and the body.
  std::pair<int, std::string> send(const std::string& method, const std::string& target, const std::string& body = "",
                                   const std::string& type = "") {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(300, 0));
    Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.set("Authorization", "Bearer " + token);
    if (!type.empty()) {
      req.setContentType(type);
      req.setContentLength64(static_cast<Poco::Int64>(body.size()));
    }
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::string out;
    Poco::StreamCopier::copyToString(session.receiveResponse(resp), out);
    return {resp.getStatus(), out};
  }
};

}  // namespace qv::bench
