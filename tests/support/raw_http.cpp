/*
 * Speaks HTTP over a plain loopback socket and splits what comes back into status, head and body.
 * One reader takes a single reply and counts everything received after the head as body; the other
 * keeps surplus bytes in a buffer for its next call. Both look for the blank line that ends the
 * head and measure the body by Content-Length, so chunked bodies are not decoded.
 */
#include "support/raw_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "support/ports.h"

namespace qv::testing {

namespace {

std::string lowered(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RawReply::header(const std::string& name) const {
  // The leading CRLF ties the match to the start of a line, so "Length" does not find
  // "Content-Length". Lowering keeps every offset, so a position in the lowered copy also fits the
  // original.
  std::string key = "\r\n" + lowered(name) + ":";
  auto at = lowered(head).find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  // The last header has no CRLF after it in a stored head; end is then npos and substr stops at
  // the end of the text.
  auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

RawReply readRawReply(int fd, std::chrono::milliseconds limit) {
  std::string all;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the loop look at its deadline even when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    // A kept-alive connection stays open: stop once the head and its announced body are in.
    auto headEnd = all.find("\r\n\r\n");
    if (headEnd == std::string::npos) continue;
    if (all.starts_with("HTTP/1.1 101")) break;
    RawReply sofar;
    sofar.head = all.substr(0, headEnd);
    std::string length = sofar.header("Content-Length");
    // The 4 is the blank line: 154 bytes with headEnd at 100 hold 50 of the body.
    if (!length.empty() && all.size() - headEnd - 4 >= std::stoul(length)) break;
  }
  RawReply r;
  auto end = all.find("\r\n\r\n");
  // Also reached when the limit passes before the head is complete.
  if (!all.starts_with("HTTP/") || end == std::string::npos) {
    r.closedEarly = true;
    return r;
  }
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  r.status = std::stoi(all.substr(9, 3));
  return r;
}

std::string withoutDate(const std::string& head) {
  std::string out;
  for (size_t at = 0; at < head.size();) {
    // min turns npos into the text's size, so the last line is handled too and gets a CRLF like
    // the others.
    const size_t end = std::min(head.find("\r\n", at), head.size());
    if (head.compare(at, 6, "Date: ") != 0) out += head.substr(at, end - at) + "\r\n";
    at = end + 2;
  }
  return out;
}

RawReply KeptAlive::next(bool head) {
  RawReply r;
  char buf[8192];
  // npos means that no head has been taken yet; afterwards it is the body's length.
  size_t want = std::string::npos;
  for (;;) {
    if (want == std::string::npos) {
      if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
        r.head = pending.substr(0, end);
        pending.erase(0, end + 4);
        if (!r.head.starts_with("HTTP/1.1 ")) {
          r.status = -1;  // not a reply: bytes of another one's body
          return r;
        }
        r.status = std::stoi(r.head.substr(9, 3));
        const std::string length = r.header("Content-Length");
        // A reply to HEAD may announce a length but carries no body; waiting for it would stall.
        want = head || length.empty() ? 0 : std::stoul(length);
      }
    }
    if (want != std::string::npos && pending.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  if (want == std::string::npos) return r;
  // After a close or a timeout this is the part of the body that came.
  r.body = pending.substr(0, want);
  pending.erase(0, want);
  return r;
}

}  // namespace qv::testing
