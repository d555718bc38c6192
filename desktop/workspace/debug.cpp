/*
 * Joins an accepted WebSocket to the debugger's TCP port on loopback. The handler checks
 * authorization, reads the port under the service's lock and connects to the debugger before it
 * accepts the WebSocket, so a failure in any of these steps still gets a plain HTTP status. The
 * relay then runs one extra thread for debugger output, while the handler's own thread forwards
 * page messages. A relay count under the same lock decides which closing handler ends the leftover
 * adapter.
 */
#include "workspace/debug.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/web_server.h"
#include "workspace/developer.h"

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

namespace qv {

namespace {

// A blocking TCP connection to 127.0.0.1:port made within limit, or -1.
int connectLoopback(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A poll result of 1 says only that the attempt has finished. SO_ERROR tells how: a refused
    // connection also wakes the poll, but leaves err non-zero.
    connected = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  // The relay reads and writes with blocking calls, so the flag needed for the timed connect is
  // taken off again.
  if (!connected || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void proxyDAP(web::WebSocketSession& socket, int connection) {
  std::atomic<bool> debuggerEnded{false};
  std::thread fromDebugger([&] {
    std::string buf(dapReadBuffer, '\0');
    for (;;) {
      ssize_t n = ::recv(connection, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !socket.send(std::string_view(buf.data(), static_cast<size_t>(n)), WebSocket::FRAME_BINARY))
        break;
    }
    debuggerEnded = true;
  });

  std::string message;
  // A message that comes after the debugger's end ends the relay; asked after forwarding, the
  // end that message itself brought about would be taken for it.
  while (web::readMessage(socket, message, dapMessageLimit) == web::ReadResult::message) {
    if (debuggerEnded || !sendAll(connection, message)) break;
  }
  ::shutdown(connection, SHUT_RDWR);
  // The shutdown above wakes a recv that still blocks; without it this join could wait for ever.
  // The thread uses this function's locals by reference and must end before they do.
  fromDebugger.join();
}

void debugDAP(developerService& service, HTTPServerRequest& req, HTTPServerResponse& resp) {
  if (!service.webSocketAuthorized(req))
    return sendPlainError(resp, HTTPResponse::HTTP_UNAUTHORIZED, developerTokenInvalid);
  int port = 0;
  {
    std::lock_guard lock(service.mu);
    port = service.debugPort;
  }
  if (port == 0) return sendPlainError(resp, HTTPResponse::HTTP_CONFLICT, noDebuggingRun);
  int connection = connectLoopback(port, dapConnectLimit);
  if (connection < 0) return sendPlainError(resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, debuggerNotReady);
  auto socket = web::acceptWebSocket(req, resp);
  if (!socket) {
    ::close(connection);
    return;
  }
  {
    std::lock_guard lock(service.mu);
    ++service.debugRelays;
  }
  proxyDAP(*socket, connection);
  ::close(connection);
  socket->finish();
  // The last page of an ended debugging run is gone: so is the adapter it kept.
  std::string leftover;
  {
    std::lock_guard lock(service.mu);
    // With two relays open, the first to end takes the count from 2 to 1 and leaves the mark; the
    // second reaches 0 and takes it.
    if (--service.debugRelays == 0) leftover = std::exchange(service.debugLeftover, {});
  }
  endDebugAdapters(leftover);
}

}  // namespace qv
