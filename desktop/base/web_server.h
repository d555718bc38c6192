#pragma once
// Pieces both of the studio's HTTP servers share (the loopback shell and the developer
// service): a listener whose sockets never leak into child processes, a server that idle
// or slow peers cannot fill, the mapping of a request path onto a static tree, and a
// WebSocket session with one sender at a time that holds clients to RFC 6455.
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::web {

// A listening socket opened close-on-exec, whose accepted connections are close-on-exec too
// (POCO opens both without it).
class CloexecServerSocket : public Poco::Net::ServerSocket {
 public:
  CloexecServerSocket();
};

// Whether a body stays valid after the handler returns: until the server stops (a slow
// reply of it can then leave its worker), or for the program's life, never changing (the
// embedded files: a large one is also sent with sendfile from a read-only file copy).
enum class BodyLife { call, server, embedded };

// A GET or HEAD without a body, read by a Server's event loop off a kept-alive connection.
struct QuickRequest {
  bool head = false;  // HEAD, else GET
  std::string_view target;
  // The value of the one If-None-Match header, without the blanks around it; "" when absent.
  std::string_view ifNoneMatch;
};

// A reply made from a QuickRequest alone. On the wire: the status line, Date, Connection,
// the fields in this order, Content-Length, then the body (none for HEAD). A 304 has no body
// and says Content-Length: 0.
struct QuickReply {
  Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK;
  std::vector<std::pair<const char*, std::string>> fields;
  std::string_view body;
  BodyLife life = BodyLife::server;
};

// The request a head (request line to empty line, as sent) asks for, when the event loop may
// answer it: GET or HEAD of a path without a query, HTTP/1.1, plain CRLF lines, no body, no
// Connection, Upgrade, Expect, Authorization or Cookie header, at most one If-None-Match.
// Nothing for any other head: the handlers take it.
std::optional<QuickRequest> readQuickRequest(std::string_view head);

// What a Server lets its peers hold. Every local peer is 127.0.0.1, so nothing is counted
// per address: connections that have not proved the token share one budget, and those
// that have keep workers of their own.
struct ServerLimits {
  // Connections that have not proved the token, at most. When all are taken, the one that
  // has waited longest for its next request (or its proof) is closed to let a new one in;
  // when all are inside requests, a newcomer may still come in on probation (below).
  int openConnections = 64;
  // Further connections kept for those that proved the token (markProven).
  int provenConnections = 32;
  // From accepting a connection, and from the end of each of its requests, until the next
  // request's headers are complete.
  std::chrono::milliseconds headerTimeout{3000};
  // How long a kept-alive connection may wait for its next request (counted before the
  // header time-out of that request).
  std::chrono::milliseconds keepAliveTimeout{5000};
  // The longest wait for one read of a request body.
  std::chrono::milliseconds receiveTimeout{15000};
  // Accepted connections waiting for a worker; 0: four per worker.
  int queuedConnections = 0;
  // Connections let in beyond the strangers' budget while every one of it is inside a
  // request, only to show their first request: one that proves the token (proves) is served
  // among the proven; any other is answered 503 and closed unless a stranger's place comes
  // free within probationWait. When all are taken, the one waiting longest for its head
  // makes room. 0: none; the newcomer is turned away at once.
  int probationConnections = 0;
  // How long such a newcomer's request waits for a stranger's place to come free before the
  // 503.
  std::chrono::milliseconds probationWait{3000};
  // Whether a request carries the token, asked once its head is complete (the head as sent
  // is readable then, see requestHeadAsSent). None: only markProven proves a connection.
  std::function<bool(const Poco::Net::HTTPServerRequest&)> proves;
  // How long one send may wait without the peer taking a byte; the connection then ends.
  // 0: no limit.
  std::chrono::milliseconds sendTimeout{0};
  // A whole reply (sendWhole) must go at least this fast, averaged over each window from its
  // start, or its connection ends: a browser on the LAN takes megabytes a second, so only a
  // peer that holds a reply on purpose falls below. A window of 0: no floor.
  size_t sendRateFloor = 8 * 1024;
  std::chrono::milliseconds sendRateWindow{10'000};
  // How long a whole reply whose body outlives the server may keep its worker; the rest is
  // then sent by the server's sender thread and the connection ends after it.
  std::chrono::milliseconds workerSendTime{1'000};
  // Answers what it can from a QuickRequest, with the bytes the handlers would send (Date
  // aside); nothing sends the request to the handlers. With it, a kept-alive connection waits
  // for its next request on one of a few event loops instead of a worker, and those requests
  // are answered there. None: every connection keeps its worker.
  std::function<std::optional<QuickReply>(const QuickRequest&)> quick;
};

// An HTTP server over POCO's that keeps idle connections from holding its workers: header
// time-outs are counted from the connection's start, not from each byte, and connections
// without the token are capped apart from those with it.
class Server {
 public:
  // socket must be bound and listening; serving begins with start().
  Server(const Poco::Net::ServerSocket& socket, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
         ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start();
  // Stops accepting and closes the connections waiting for their next request; a request
  // being handled is answered, then its connection closes. stop() ends what is left.
  void drain();
  // Stops accepting, aborts every connection and waits for their threads. Idempotent.
  void stop();
  // The same, but waits at most limit for the connections to end: a handler that ends
  // neither with its socket nor otherwise keeps its thread, and what it runs on stays
  // allocated for it. False when some were left running.
  bool stopWithin(std::optional<std::chrono::milliseconds> limit);
  // Connections admitted and not yet ended.
  size_t connections() const;

  struct State;

 private:
  struct Run;
  std::shared_ptr<State> state_;
  std::unique_ptr<Run> run_;
};

// For a request handler of a Server, on its own thread: the connection must prove the token
// (a WebSocket's hello) within this time from now, or it is closed. Nothing elsewhere.
void expectProofWithin(std::chrono::milliseconds within);
// The connection has proved the token: no deadline applies to it any more, and it holds one
// of the connections kept for such peers. False when all of those are taken; the caller
// then refuses it.
bool markProven();

// The head of the request the calling thread handles (or is asked to prove), as the client
// sent it, from its request line to the empty line; nothing on a thread that handles no
// request of a Server. A Server refuses a head over 64 KiB (431), so its handlers have it.
std::optional<std::string_view> requestHeadAsSent();
// The first value of the header (name compared without letter case) in a head as sent:
// after the colon and the blanks that follow it, up to the line end, with nothing trimmed
// from its end and nothing decoded; a folded value keeps its line breaks. Nothing when the
// header is absent.
std::optional<std::string> headerAsSent(std::string_view head, std::string_view name);
// Every value of the header in a head as sent, in order, each read as headerAsSent reads one.
std::vector<std::string> headersAsSent(std::string_view head, std::string_view name);

// For a request read without a Server (a fuzz target, say): while it lives, head is what
// requestHeadAsSent gives on this thread, as a Server's handler would have it.
class HeadAsSent {
 public:
  explicit HeadAsSent(std::string head);
  ~HeadAsSent();
  HeadAsSent(const HeadAsSent&) = delete;
  HeadAsSent& operator=(const HeadAsSent&) = delete;

 private:
  std::optional<std::string> kept_;
};

// A request target made into a path inside a static tree: the part before "?" or "#",
// percent-decoded, without its leading "/". "" names the tree's start. Nothing when the
// target does not begin with "/", does not decode, or holds NUL, "\", "." or ".." segments.
std::optional<std::string> decodeTreePath(std::string_view target);

// Sends the reply whole: the head as the response holds it, then body (left out for HEAD),
// in one system call where the socket takes it. POCO's own senders push a body through a
// small stream buffer, one system call for each few kilobytes. A peer that takes the reply
// slower than the send-rate floor, or not at all, loses the connection; nothing is thrown.
// On a Server, a body that lives as long as the server and is not taken within the worker
// send time goes on from the server's sender, and the connection ends after it.
void sendWhole(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, std::string_view body,
               BodyLife life = BodyLife::call);

// Sends reply as the event loop would for the same request (Date aside).
void sendQuickReply(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, const QuickReply& reply);

// For a handler that stops reading a request's body before its end (too large, say), before
// it replies: the reply says "Connection: close" and the connection ends after it. Whatever
// its handler leaves of a body, a Server reads in and drops after the reply (a little, for a
// moment), so that it is never taken for the next request nor resets the reply by closing.
void leaveBodyUnread(Poco::Net::HTTPServerRequest& req);

// A plain-text reply that is never cached.
void sendPlain(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& body);

// One accepted WebSocket. POCO's WebSocket may not send from two threads at once, so every
// send goes through one lock; close, abort and finish may come from any thread, and close
// and abort never wait for a send that a peer holds up.
class WebSocketSession {
 public:
  // Completes the handshake; throws POCO's exception when the request is not one. Read
  // frames through readMessage, which holds the client to RFC 6455.
  WebSocketSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

  Poco::Net::WebSocket& socket() { return ws_; }

  bool send(std::string_view text, int flags = Poco::Net::WebSocket::FRAME_TEXT);
  // Runs fn under the send lock unless the session is closing; fn may call sendLocked.
  template <class Fn>
  bool withSendLock(Fn&& fn) {
    std::lock_guard lock(sendMu_);
    if (closing_) return false;
    return fn();
  }
  bool sendLocked(std::string_view text, int flags = Poco::Net::WebSocket::FRAME_TEXT);

  // Sends the close frame once, if the socket takes it at once, and wakes the reader. A send
  // in progress is waited for until sendBy (by default not at all); one still going then fails.
  void close(Poco::UInt16 code, std::chrono::steady_clock::time_point sendBy = {});
  // After a failed send: no close frame (it could stall as long again), just end it.
  void abort();
  // The reader is done with the socket; waits for a send in progress (which the send limit
  // or close ends).
  void finish();

 private:
  Poco::Net::WebSocket ws_;
  const int fd_;
  std::timed_mutex sendMu_;  // taken before stateMu_ where both are
  // Guards the descriptor's lifetime against close and abort; never held while sending.
  std::mutex stateMu_;
  std::atomic<bool> closing_{false};
  bool released_ = false;  // finish closed the descriptor
};

// Completes the handshake of request, or answers 400 and gives nothing when it is not one.
std::shared_ptr<WebSocketSession> acceptWebSocket(Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response);

enum class ReadResult { message, closed, timedOut, failed };

// Reads one whole data message of at most maxBytes into out; pings are answered and pongs
// skipped on the way. A close frame is answered and reported as closed. A frame RFC 6455 has
// the server fail ends the session here, with its close code sent: 1002 for an unmasked or
// malformed frame (RSV bits, unknown opcode, a continuation with no message begun, a new
// message inside a fragmented one, a fragmented or long control frame, a bad close code), 1007
// for a text message or close reason that is not UTF-8, 1009 for a message over maxBytes
// (refused from its frame's head). With binary, it tells whether the message was a binary one.
ReadResult readMessage(WebSocketSession& s, std::string& out, size_t maxBytes, bool* binary = nullptr);

}  // namespace qv::web
