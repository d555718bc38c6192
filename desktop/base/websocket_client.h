#pragma once
// A WebSocket client over TLS for a link with one blocking reader and any number of writers.
//
// Every operation of a connection runs on one strand of its own I/O thread: read, write and
// close may be called from any thread (OpenSSL must never see a read and a write at once).
// The peer is verified against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are
// honoured) with SNI and a host-name check; there is no proxy and no switch that skips the
// checks. The upgrade request carries Host and the WebSocket headers only. Pings and close
// frames of the peer are answered while a read runs. Small messages waiting together are
// framed back to back and leave in one TLS write.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::ws {

// One limit over TCP connect, TLS handshake and upgrade.
inline constexpr std::chrono::seconds dialLimit{10};
// A write that has not gone out by then closes the connection.
inline constexpr std::chrono::seconds writeLimit{30};
// The largest incoming message, counted over the reassembled message.
inline constexpr std::size_t readMessageMax = 25'165'824;
// The longest a lazy message waits for company before it is written.
inline constexpr std::chrono::milliseconds eventGather{2};
// Log events and the like may run ahead of the socket by this much before a writer waits.
inline constexpr std::size_t queueLimit = 4 * 1024 * 1024;
// TCP keep-alive, so a half-open connection ends: first probe after 60 s idle, then every
// 10 s, given up after 6 unanswered.
inline constexpr int keepAliveIdleSeconds = 60;
inline constexpr int keepAliveIntervalSeconds = 10;
inline constexpr int keepAliveProbes = 6;

struct ClientOptions {
  std::chrono::milliseconds dialLimit = ws::dialLimit;
  std::chrono::milliseconds writeLimit = ws::writeLimit;
  std::size_t readMessageMax = ws::readMessageMax;
  // Bytes queueText may leave in flight before it waits like writeText.
  std::size_t queueLimit = ws::queueLimit;
};

struct Message {
  bool binary = false;
  std::string data;
};

// The parts of a "wss://host[:port]/path" address.
struct Endpoint {
  std::string host;  // without brackets for an IPv6 literal
  std::string port;  // "443" when the address names none
  std::string hostHeader;  // host[:port] as written
  std::string path;        // "/" at least
};
Result<Endpoint> parseEndpoint(std::string_view url);

class Client {
 public:
  // Connects, verifies the peer and upgrades, all within options.dialLimit; ctx cancels the
  // attempt. A limit that passes gives an error of kind timedOut.
  static Result<std::shared_ptr<Client>> dial(const Ctx& ctx, std::string_view url, const ClientOptions& options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next message; blocks. One reader at a time. After close, or once the connection
  // failed, an error.
  Result<Message> read();
  // Writes one text message and waits until it went out, at most the write limit (which
  // closes the connection). Writes of several threads go out one after another.
  Status writeText(std::string text);
  // Writes one text message after those handed over before it, without waiting for it to go
  // out while less than the queue limit is in flight; past that it waits like writeText, so a
  // peer that stops reading still meets the write limit. A failure of an earlier queued write
  // shows as the closed connection.
  Status queueText(std::string text);
  // Several messages queued like queueText, in order, which may also wait up to eventGather
  // for more to leave with (events nobody waits on, such as a run's log lines). A write that
  // is not lazy takes every lazy one before it along at once.
  Status queueEvents(std::vector<std::string> texts);
  // Closes the TCP connection at once; a blocked read or write returns with an error.
  void close();
  // Sends a close frame with the normal code and ends the connection once the peer has
  // answered it, or when limit has passed, whichever comes first; then as close().
  void closeNormally(std::chrono::milliseconds limit);

  // The socket's descriptor (for inspecting its options), -1 once closed.
  int nativeHandle() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::ws
