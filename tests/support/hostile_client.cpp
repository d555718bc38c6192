/*
 * Plays difficult HTTP and WebSocket clients over raw sockets, so a test decides exactly what is
 * read and when. The stalled clients shrink their receive buffer, send a request and hand the
 * descriptor over unread; the test can then poll it, look up the server's queue or drain it. Idle
 * WebSockets differ in that their upgrade reply is read first. Descriptors returned belong to the
 * caller.
 */
#include "support/hostile_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/ports.h"
#include "support/raw_http.h"

namespace qv::testing {

namespace {

int connectSmall(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, so the window announced in the handshake is small already.
  int small = stalledReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take just part of the text, hence the loop. MSG_NOSIGNAL makes a connection the server
// has closed an error return instead of a SIGPIPE that would end the test process.
bool sendWhole(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Origin is built from the same host and port as Host, so the request looks like one from the
// server's own page.
std::string upgradeRequest(int port, const std::string& target) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

}  // namespace

int stalledRequest(int port, const std::string& request) {
  int fd = connectSmall(port);
  // A failed connect skips this block, and its -1 is returned below as it is.
  if (fd >= 0 && !sendWhole(fd, request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int stalledWebSocket(int port, const std::string& target) { return stalledRequest(port, upgradeRequest(port, target)); }

bool replyBegun(int fd, std::chrono::milliseconds limit) {
  // poll leaves the bytes in the socket, so asking does not end the stall.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

long long serverSendQueue(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  // The server's end: its local address is our peer, its remote one us.
  char want[64];
  std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                local.sin_addr.s_addr, ntohs(local.sin_port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from + " " + to != want) continue;
    // The field holds the send and receive queues in hex, split by a colon: "00001000:00000000"
    // gives 4096.
    return std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

long long drainUntilClosed(int fd, std::chrono::milliseconds limit) {
  long long got = 0;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew each round from one fixed end, so a server that trickles
    // bytes cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return -1;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;  // an end or a reset: either way the server let it go
    got += n;
  }
}

// Connections are made one after another, and a failed one is not retried, so the result may hold
// fewer than n.
std::vector<int> idleWebSockets(int port, const std::string& target, int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) continue;
    sendAll(fd, upgradeRequest(port, target));
    RawReply r = readRawReply(fd, std::chrono::seconds(30));
    if (r.status != 101) {
      ::close(fd);
      continue;
    }
    out.push_back(fd);
  }
  return out;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  // Emptied so that a second call cannot close descriptor numbers the process has since reused.
  fds.clear();
}

}  // namespace qv::testing
