// The run-log WebSocket. Each stream has two threads: the request's own, which writes, and a
// reader. The writer sleeps on one signal that appendLog, the reader's end and the service's
// close all raise, so nothing it must act on can slip between two waits.
#include "workspace/android/log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/web_server.h"
#include "workspace/developer.h"

namespace qv {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

bool androidLogIsError(std::string_view line) {
  if (line.find("错误") != std::string_view::npos) return true;
  // Only ASCII letters lower-case to the letters of "error", so bytes will do.
  constexpr std::string_view word = "error";
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i + word.size() <= line.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && (line[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

std::string androidLogMessage(const std::string& module, const std::string& line, const std::string& time) {
  json::Value msg;
  msg["module"] = module;
  msg["msg"] = line + "\n";
  msg["time"] = time;
  msg["type"] = androidLogIsError(line) ? "e" : "i";
  return json::write(msg);
}

// ---------------------------------------------------------------- the handler

namespace {

// A page that vanished without a word (sleep, a pulled cable) is found by the kernel's
// probes rather than never.
void keepAlive(WebSocket& ws) {
  try {
    ws.setKeepAlive(true);
    ws.setOption(IPPROTO_TCP, TCP_KEEPIDLE, 30);
    ws.setOption(IPPROTO_TCP, TCP_KEEPINTVL, 10);
    ws.setOption(IPPROTO_TCP, TCP_KEEPCNT, 3);
  } catch (const Poco::Exception&) {
  }
}

void readUntilEnd(androidLogStreams& streams, androidLogStreams::stream& s) {
  std::string text;
  for (;;) {
    web::ReadResult r = web::readMessage(*s.session, text, androidLogReadLimit);
    if (r == web::ReadResult::message) continue;  // nothing a page says matters here
    if (r == web::ReadResult::failed) s.session->close(WebSocket::WS_PROTOCOL_ERROR);
    break;
  }
  streams.end(s);
}

}  // namespace

void androidLog(developerService& service, HTTPServerRequest& req, HTTPServerResponse& resp) {
  if (!service.webSocketAuthorized(req))
    return sendPlainError(resp, HTTPResponse::HTTP_UNAUTHORIZED, developerTokenInvalid);

  std::shared_ptr<web::WebSocketSession> session;
  try {
    session = std::make_shared<web::WebSocketSession>(req, resp);
  } catch (const Poco::Exception& e) {
    if (!resp.sent()) {
      resp.setKeepAlive(false);
      web::sendPlain(resp, HTTPResponse::HTTP_BAD_REQUEST, "Bad Request: " + e.message() + "\n");
    }
    return;
  }
  WebSocket& ws = session->socket();
  try {
    ws.setMaxPayloadSize(static_cast<int>(androidLogReadLimit));
    ws.setReceiveTimeout(Poco::Timespan(0));
    const auto sendLimit = std::chrono::duration_cast<std::chrono::microseconds>(service.options().replySendTimeout);
    ws.setSendTimeout(Poco::Timespan(sendLimit.count()));
  } catch (const Poco::Exception&) {
  }
  keepAlive(ws);

  androidLogStreams& streams = *service.logStreams;
  auto s = streams.open(session);
  if (!s) {
    session->abort();
    session->finish();
    return;
  }

  std::thread reader;
  try {
    reader = std::thread([&streams, s] { readUntilEnd(streams, *s); });
  } catch (const std::system_error&) {
    log::info("run log: no thread to read a page's stream");
    streams.end(*s);
  }

  const auto tick = service.options().logTick;
  std::uint64_t cursor = 0;
  std::uint64_t seen = streams.changes();
  for (bool sending = true; sending;) {
    developerStatus st = service.status();
    const std::uint64_t first = st.logStart, end = first + st.log.size();
    // Lines that left the ring are skipped; a cleared log is sent from its new start.
    if (cursor < first || cursor > end) cursor = first;
    if (cursor < end) {
      const std::string time = localTimeText("%H:%M:%S");
      for (size_t i = static_cast<size_t>(cursor - first); i < st.log.size() && sending; ++i)
        sending = session->send(androidLogMessage(st.project, st.log[i], time));
    }
    cursor = end;
    if (sending) sending = streams.wait(*s, seen, tick);
  }

  // Wakes the reader if it still waits (a failed write), then lets the socket go.
  session->abort();
  if (reader.joinable()) reader.join();
  streams.close(s);
  session->finish();
}

}  // namespace qv
