#pragma once
// Clients that misbehave on purpose, for the tests of a server's limits: one that asks and
// never reads its reply, one that upgrades to a WebSocket and never reads, and many idle
// WebSockets at once. Every socket is a plain loopback descriptor the test closes itself.
#include <chrono>
#include <string>
#include <vector>

namespace qv::testing {

// What a reader that stalls keeps for itself: the kernel holds no more than this of a reply
// on the client's side, so a larger reply soon fills the server's buffers too.
inline constexpr int stalledReceiveBuffer = 4096;

// A connection to 127.0.0.1:port with a small receive buffer that has sent request (whole,
// as given) and reads nothing; -1 when it could not connect or send.
int stalledRequest(int port, const std::string& request);

// The same for a WebSocket upgrade of target (the page's own Origin); it reads nothing at
// all, not even the 101 reply. -1 on failure.
int stalledWebSocket(int port, const std::string& target);

// Whether the reply to a stalled request has begun: some bytes wait to be read.
bool replyBegun(int fd, std::chrono::milliseconds limit);

// What the server's end of this loopback connection has queued and the client not yet taken
// (its send queue, from /proc/net/tcp); -1 when the connection is not listed. A reply larger
// than both ends' buffers shows that its sender is held inside that one send.
long long serverSendQueue(int fd);

// Reads (and drops) what the server still sends until it ends the connection or limit
// passes; the number of bytes read, or -1 when the connection was still open at the end.
long long drainUntilClosed(int fd, std::chrono::milliseconds limit);

// n WebSockets upgraded on target with the page's Origin, each reading nothing after its
// 101 reply; the descriptors of those the server upgraded (a refused one is closed and
// left out).
std::vector<int> idleWebSockets(int port, const std::string& target, int n);

// Closes every descriptor and empties the list.
void closeAll(std::vector<int>& fds);

}  // namespace qv::testing
