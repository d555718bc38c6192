#pragma once
// HTTP spoken by hand over a loopback socket, for tests that need what a client library hides:
// replies to refused upgrades, half-sent requests, kept-alive connections read byte by byte.
#include <chrono>
#include <string>
#include <string_view>

namespace qv::testing {

struct RawReply {
  int status = 0;  // 0: no reply could be read
  std::string head;
  std::string body;
  bool closedEarly = false;  // the server closed before a status line
  // The first value of a header (name ignoring case); empty when absent.
  std::string header(const std::string& name) const;
};

// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

void sendAll(int fd, std::string_view text);

// Reads until the peer closes, a 101 head or a head and its announced body are in, or limit
// passes; then splits the reply.
RawReply readRawReply(int fd, std::chrono::milliseconds limit);

// A reply head without its Date line, for comparing replies made at different moments.
std::string withoutDate(const std::string& head);

// A kept-alive connection read one reply at a time: the head, then exactly the body its
// Content-Length announces (none for HEAD); what follows stays for the next reply. Each wait
// for bytes lasts at most 20 s; a status of -1 is bytes that begin no reply.
struct KeptAlive {
  int fd;
  std::string pending;
  RawReply next(bool head = false);
};

}  // namespace qv::testing
