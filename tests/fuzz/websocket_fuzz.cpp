// Frames a WebSocket client sends, read by the server's frame reader over a real connection
// and judged against RFC 6455 read here on its own: a message is what the frames say, and
// what the RFC has the server fail is failed.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/web_server.h"
#include "fuzz/fuzz.h"

using qv::web::ReadResult;

namespace {

constexpr size_t maxBytes = 4096;

struct Outcome {
  ReadResult result = ReadResult::failed;
  std::string message;
  bool binary = false;
};

std::mutex mu;
std::condition_variable cv;
std::optional<Outcome> outcome;

class Reader : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    auto s = qv::web::acceptWebSocket(req, resp);
    Outcome o;
    if (s) {
      o.result = qv::web::readMessage(*s, o.message, maxBytes, &o.binary);
      s->finish();
    }
    std::lock_guard lock(mu);
    outcome = std::move(o);
    cv.notify_all();
  }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Reader;
  }
};

int serverPort() {
  static Poco::Net::HTTPServer* server = nullptr;
  if (server) return server->port();
  server = [] {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(2);
    auto* s = new Poco::Net::HTTPServer(new Factory, socket, params);
    s->start();
    // Stopped before POCO's thread pool is destroyed at exit, which would wait for it.
    std::atexit([] { server->stopAll(true); });
    return s;
  }();
  return server->port();
}

// The RFC's reading of the bytes a client sent, up to the end of the first data message.
// either: the RFC leaves the verdict open (close codes registered after it).
enum class Verdict { message, fail, closed, incomplete, either };

struct Expected {
  Verdict verdict = Verdict::incomplete;
  std::string message;
  bool binary = false;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

Expected judge(std::string_view in) {
  Expected e;
  auto done = [&](Verdict v) {
    e.verdict = v;
    return e;
  };
  bool inMessage = false;
  size_t at = 0;
  auto need = [&](size_t n) { return in.size() - at >= n; };
  for (;;) {
    if (at == in.size()) return done(Verdict::closed);
    if (!need(2)) return e;
    const auto b0 = static_cast<unsigned char>(in[at]), b1 = static_cast<unsigned char>(in[at + 1]);
    at += 2;
    const bool fin = b0 & 0x80, masked = b1 & 0x80;
    const unsigned op = b0 & 0x0f;
    const bool control = op & 0x8;
    const bool knownOp = op == 0 || op == 1 || op == 2 || op == 8 || op == 9 || op == 10;
    uint64_t len = b1 & 0x7f;
    // What the head alone tells (5.2, 5.5, 5.1).
    if ((b0 & 0x70) || !knownOp || !masked || (control && (!fin || len > 125))) return done(Verdict::fail);
    if (len == 126 || len == 127) {
      const size_t n = len == 126 ? 2 : 8;
      if (!need(n)) return e;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[at + i]);
      at += n;
      if (len >> 63) return done(Verdict::fail);
    }
    if (!control && len > maxBytes - e.message.size()) return done(Verdict::fail);
    if (!need(4)) return e;
    const std::string_view mask = in.substr(at, 4);
    at += 4;
    if (!need(len)) return e;
    std::string payload(in.substr(at, len));
    at += len;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (op == 8) {
      // A close body is a code the RFC allows to be received and a UTF-8 reason (5.5.1, 7.4).
      if (payload.size() == 1) return done(Verdict::fail);
      if (payload.size() >= 2) {
        const unsigned code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        const bool allowed = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                             (code >= 3000 && code <= 4999);
        if (code >= 1012 && code <= 1014) return done(Verdict::either);
        if (!allowed || !utf8(std::string_view(payload).substr(2))) return done(Verdict::fail);
      }
      return done(Verdict::closed);
    }
    if (op == 9 || op == 10) continue;
    if ((op == 0) != inMessage) return done(Verdict::fail);
    if (op != 0) e.binary = op == 2;
    inMessage = true;
    e.message += payload;
    if (fin) {
      if (!e.binary && !utf8(e.message)) return done(Verdict::fail);
      return done(Verdict::message);
    }
  }
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = qv::fuzz::bytes(data, size);
  const int port = serverPort();
  {
    std::lock_guard lock(mu);
    outcome.reset();
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  FUZZ_CHECK(sendAll(fd,
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  FUZZ_CHECK(head.rfind("HTTP/1.1 101", 0) == 0);
  (void)sendAll(fd, in);
  ::shutdown(fd, SHUT_WR);

  std::unique_lock lock(mu);
  FUZZ_CHECK(cv.wait_for(lock, std::chrono::seconds(20), [] { return outcome.has_value(); }));
  const Outcome got = *outcome;
  lock.unlock();
  ::close(fd);

  const Expected want = judge(in);
  switch (want.verdict) {
    case Verdict::message:
      FUZZ_CHECK(got.result == ReadResult::message);
      FUZZ_CHECK(got.message == want.message);
      FUZZ_CHECK(got.binary == want.binary);
      break;
    case Verdict::fail: FUZZ_CHECK(got.result == ReadResult::failed); break;
    // A close frame is answered and ends the reading; the end of the stream ends it too.
    case Verdict::closed: FUZZ_CHECK(got.result == ReadResult::closed); break;
    // A stream that ends inside a frame, or a close code the RFC does not name: the session
    // ends either way.
    case Verdict::incomplete:
    case Verdict::either: FUZZ_CHECK(got.result == ReadResult::closed || got.result == ReadResult::failed); break;
  }
  return 0;
}
