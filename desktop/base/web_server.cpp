#include "base/web_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <ostream>
#include <streambuf>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"

namespace qv::web {
namespace {

using Poco::Net::WebSocket;

// POCO's own poll makes an epoll set for every call (four system calls); the keep-alive wait
// before each request needs one poll(). Each request also asks for both addresses, which
// never change on a connected socket: they are kept from the accept.
// The bytes a connection has received since the start of the request head being read, so
// that a handler can see a header as it arrived: POCO's parser trims and decodes values.
// Between heads only a tail is kept, enough for what the session has buffered and not yet
// parsed (never more than its 4 KiB buffer).
class HeadCapture {
 public:
  void received(const char* data, size_t n) {
    std::lock_guard lock(mu_);
    if (heading_ && !overflow_) {
      if (buf_.size() + n <= kHeadCaptureLimit) {
        buf_.append(data, n);
        total_ += n;
        return;
      }
      overflow_ = true;  // this head is not kept whole; the tail still is, for the next one
    }
    if (n >= kTailKeep) {
      buf_.assign(data + n - kTailKeep, kTailKeep);
      base_ = total_ + n - kTailKeep;
    } else {
      buf_.append(data, n);
      if (buf_.size() > 2 * kTailKeep) {
        const size_t drop = buf_.size() - kTailKeep;
        buf_.erase(0, drop);
        base_ += drop;
      }
    }
    total_ += n;
  }

  // The head that ends where all but the last `unparsed` received bytes end; nothing when
  // it was not kept whole. Until the next begin() only a tail is kept.
  std::optional<std::string> head(size_t unparsed) {
    std::lock_guard lock(mu_);
    std::optional<std::string> out;
    const uint64_t end = total_ - std::min<uint64_t>(unparsed, total_);
    if (heading_ && !overflow_ && end >= base_ && end - base_ <= buf_.size()) out = buf_.substr(0, end - base_);
    heading_ = false;
    overflow_ = false;
    return out;
  }

  // The next head starts where all but the last `unparsed` received bytes end.
  void begin(size_t unparsed) {
    std::lock_guard lock(mu_);
    const uint64_t start = total_ - std::min<uint64_t>(unparsed, total_);
    heading_ = true;
    overflow_ = false;
    if (start < base_ || start - base_ > buf_.size()) {
      overflow_ = true;  // its first bytes are gone
      buf_.clear();
      base_ = total_;
      return;
    }
    buf_.erase(0, start - base_);
    base_ = start;
  }

 private:
  // Far above what a browser sends in one head; a larger one is refused with 431.
  static constexpr size_t kHeadCaptureLimit = 64 * 1024;
  static constexpr size_t kTailKeep = 8 * 1024;
  std::mutex mu_;
  std::string buf_;
  uint64_t base_ = 0;   // the stream offset of buf_[0]
  uint64_t total_ = 0;  // bytes received so far
  bool heading_ = true;
  bool overflow_ = false;
};

class AcceptedSocketImpl : public Poco::Net::StreamSocketImpl {
 public:
  AcceptedSocketImpl(int fd, const Poco::Net::SocketAddress& peer)
      : StreamSocketImpl(fd), peer_(peer), local_(StreamSocketImpl::address()) {}
  AcceptedSocketImpl(int fd, const Poco::Net::SocketAddress& peer, const Poco::Net::SocketAddress& local)
      : StreamSocketImpl(fd), peer_(peer), local_(local) {}

  Poco::Net::SocketAddress address() override { return local_; }
  Poco::Net::SocketAddress peerAddress() override { return peer_; }

  using StreamSocketImpl::receiveBytes;
  int receiveBytes(void* buffer, int length, int flags) override {
    int n;
    if (givenAt_ < given_.size() && length > 0) {
      n = static_cast<int>(std::min(static_cast<size_t>(length), given_.size() - givenAt_));
      std::memcpy(buffer, given_.data() + givenAt_, static_cast<size_t>(n));
      if (!(flags & MSG_PEEK)) givenAt_ += static_cast<size_t>(n);
    } else {
      n = StreamSocketImpl::receiveBytes(buffer, length, flags);
    }
    if (n > 0 && !(flags & MSG_PEEK)) capture.received(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
  }

  // Bytes an event loop read off the socket: they are received again first, as if unread.
  void giveBack(std::string bytes) {
    given_ = std::move(bytes);
    givenAt_ = 0;
  }

  // The next wait for a request hands the connection to the server's event loops instead
  // (nothing: it waits here as usual). Only between requests, when nothing is left unparsed.
  void parkAtNextWait(Server::State* state, uint64_t id) {
    parkIn_ = state;
    parkId_ = id;
  }
  // Whether a wait handed the connection away: this object no longer owns the descriptor.
  bool parked() const { return parked_; }
  // Gives up the descriptor without closing it.
  int release() {
    const int fd = sockfd();
    reset();
    return fd;
  }
  const Poco::Net::SocketAddress& peer() const { return peer_; }
  const Poco::Net::SocketAddress& local() const { return local_; }

  HeadCapture capture;

  bool poll(const Poco::Timespan& timeout, int mode) override {
    if ((mode & SELECT_READ) && givenAt_ < given_.size()) return true;
    if ((mode & SELECT_READ) && parkIn_) {
      if (park(*std::exchange(parkIn_, nullptr), parkId_)) {
        parked_ = true;
        return false;  // the session ends here; the loop has the connection
      }
    }
    const int fd = sockfd();
    if (fd < 0) throw Poco::Net::InvalidSocketException();
    pollfd p{fd, 0, 0};
    if (mode & SELECT_READ) p.events |= POLLIN;
    if (mode & SELECT_WRITE) p.events |= POLLOUT;
    if (mode & SELECT_ERROR) p.events |= POLLPRI;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto ms = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max());
      int rc = ::poll(&p, 1, static_cast<int>(ms));
      if (rc >= 0) return rc > 0;
      if (errno != EINTR) error();
    }
  }

 private:
  bool park(Server::State& state, uint64_t id);

  const Poco::Net::SocketAddress peer_;
  const Poco::Net::SocketAddress local_;
  std::string given_;
  size_t givenAt_ = 0;
  Server::State* parkIn_ = nullptr;
  uint64_t parkId_ = 0;
  bool parked_ = false;
};

class CloexecServerSocketImpl : public Poco::Net::ServerSocketImpl {
 public:
  Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& client) override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd;
    do fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) error();
    // Replies and events are small frames that must go at once, not wait for an ACK.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client = Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&addr), len);
    return new AcceptedSocketImpl(fd, client);
  }

 protected:
  void init(int af) override {
    int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) error();
    reset(fd);
  }
};

// ---------------------------------------------------------------- strict WebSocket

// POCO's frame reader takes frames that RFC 6455 has the server fail: unmasked ones, RSV bits
// without an extension, unknown opcodes, control frames that are fragmented or too long, and
// a first byte of zero, which it reads as the peer's end while the frame's payload is left to
// be read as the next head. This reader checks each head before it reads the payload.
class StrictWebSocketImpl : public Poco::Net::WebSocketImpl {
 public:
  using WebSocketImpl::WebSocketImpl;

  enum class Frame { ok, ended, malformed, tooBig };
  // One frame: its first byte and its payload, unmasked. ended: the stream closed before a
  // head began. A data frame longer than limit is tooBig, its payload left unread.
  Frame readFrame(unsigned char& first, std::string& payload, size_t limit) {
    unsigned char head[2];
    if (receiveNBytes(head, 2) <= 0) return Frame::ended;
    first = head[0];
    const unsigned opcode = first & 0x0f;
    const bool control = opcode & 0x08;
    if (first & 0x70) return Frame::malformed;  // no extension was agreed
    if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
      return Frame::malformed;
    if (!(head[1] & 0x80)) return Frame::malformed;  // a client masks every frame
    uint64_t length = head[1] & 0x7f;
    if (control && (!(first & 0x80) || length > 125)) return Frame::malformed;
    if (length == 126 || length == 127) {
      unsigned char ext[8];
      const int n = length == 126 ? 2 : 8;
      receiveExactly(ext, n);
      length = 0;
      for (int i = 0; i < n; ++i) length = length << 8 | ext[i];
      if (length >> 63) return Frame::malformed;
    }
    if (!control && length > limit) return Frame::tooBig;
    unsigned char mask[4];
    receiveExactly(mask, 4);
    payload.resize(static_cast<size_t>(length));
    if (length > 0) receiveExactly(payload.data(), payload.size());
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return Frame::ok;
  }

 private:
  // Within a frame the stream may not end.
  void receiveExactly(void* to, size_t n) {
    auto* at = static_cast<char*>(to);
    while (n > 0) {
      const int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
      if (receiveNBytes(at, chunk) != chunk) throw Poco::IOException("incomplete frame");
      at += chunk;
      n -= static_cast<size_t>(chunk);
    }
  }
};

// Close codes a peer may send (RFC 6455 7.4 and the IANA registry); the rest are protocol
// errors.
bool validCloseCode(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The server side of the opening handshake, with our frame reader behind it.
WebSocket acceptStrict(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
  using Poco::Net::WebSocketException;
  if (!request.hasToken("Connection", "upgrade") || Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
    throw WebSocketException("No WebSocket handshake", WebSocket::WS_ERR_NO_HANDSHAKE);
  if (request.get("Sec-WebSocket-Version", "") != WebSocket::WEBSOCKET_VERSION)
    throw WebSocketException("Unsupported WebSocket version", WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
  std::string key = Poco::trim(request.get("Sec-WebSocket-Key", ""));
  if (key.empty()) throw WebSocketException("Missing Sec-WebSocket-Key", WebSocket::WS_ERR_HANDSHAKE_NO_KEY);

  Poco::SHA1Engine sha1;
  sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  const auto& digest = sha1.digest();
  response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
  response.set("Upgrade", "websocket");
  response.set("Connection", "Upgrade");
  response.set("Sec-WebSocket-Accept",
               crypto::base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
  response.setContentLength(Poco::Net::HTTPResponse::UNKNOWN_CONTENT_LENGTH);
  response.send().flush();

  auto& impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl&>(request);
  Poco::Net::StreamSocket detached = impl.detachSocket();
  auto* strict =
      new StrictWebSocketImpl(static_cast<Poco::Net::StreamSocketImpl*>(detached.impl()), impl.session(), false);
  return WebSocket(Poco::Net::StreamSocket(strict));
}

// ---------------------------------------------------------------- guarded server

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// What the peer has taken of the sent bytes: the kernel's queue still holds the rest. Counted
// this way, progress does not depend on how much the send buffer took at first or when it
// says it has room again.
size_t takenOf(int fd, size_t sent) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return sent;
  return sent - std::min(sent, static_cast<size_t>(queued));
}

// A reply's progress against the send-rate floor: in every window from its start it must
// have taken at least the floor's worth of bytes more, or it is given up; so is one that
// takes nothing for the stall limit (when there is one).
class RateFloor {
 public:
  RateFloor(size_t bytesPerSecond, std::chrono::milliseconds window, std::chrono::milliseconds stall)
      : perWindow_(bytesPerSecond * static_cast<size_t>(window.count()) / 1000), window_(window), stall_(stall),
        checkpoint_(Clock::now()), progress_(checkpoint_) {}
  // False once a window has passed with too little taken, or the stall limit with nothing.
  bool keepsUp(size_t sent, Clock::time_point now) {
    if (sent != lastSent_) {
      lastSent_ = sent;
      progress_ = now;
    } else if (stall_.count() > 0 && now >= progress_ + stall_) {
      return false;
    }
    if (window_.count() <= 0 || now < checkpoint_ + window_) return true;
    const bool ok = sent - atCheckpoint_ >= perWindow_;
    checkpoint_ = now;
    atCheckpoint_ = sent;
    return ok;
  }
  // When keepsUp must be asked next.
  Clock::time_point next() const {
    Clock::time_point at = window_.count() <= 0 ? kNoDeadline : checkpoint_ + window_;
    if (stall_.count() > 0) at = std::min(at, progress_ + stall_);
    return at;
  }

 private:
  size_t perWindow_;
  std::chrono::milliseconds window_, stall_;
  Clock::time_point checkpoint_, progress_;
  size_t atCheckpoint_ = 0, lastSent_ = 0;
};

// Writes all of body to fd; false when it cannot.
bool writeAll(int fd, std::string_view body) {
  for (size_t at = 0; at < body.size();) {
    ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A copy of body in an unlinked file of the temporary folder, open for reading only. On a disk
// file system its pages come in large folios where the kernel has them, so sendfile hands a
// few large pieces to the socket per reply (and the reader copies them out in as few); shared
// memory, a memfd's, keeps to 4 KiB pages unless the system is set otherwise. -1 when none.
int unlinkedCopy(std::string_view body) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp && *tmp ? tmp : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!writeAll(fd, body)) {
    ::close(fd);
    return -1;
  }
  // No descriptor that could change the bytes outlives the copy's making.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return ro;
}

// The same in a memfd, sealed against any change.
int sealedCopy(std::string_view body) {
  int fd = ::memfd_create("qv-page-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!writeAll(fd, body) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// File copies of embedded files, made on first use and kept for the program's life: sendfile
// takes their pages as they are, where a send of the bytes copies them from user memory first.
// -1 when none could be made (the bytes are sent then).
int embeddedFile(std::string_view body) {
  static std::shared_mutex mu;
  static auto* files = new std::map<const char*, std::pair<size_t, int>>;
  auto known = [&]() -> int {
    auto it = files->find(body.data());
    return it != files->end() && it->second.first == body.size() ? it->second.second : -1;
  };
  {
    std::shared_lock lock(mu);
    if (int fd = known(); fd >= 0) return fd;
  }
  std::lock_guard lock(mu);
  if (int fd = known(); fd >= 0) return fd;
  int fd = unlinkedCopy(body);
  if (fd < 0) fd = sealedCopy(body);
  if (fd < 0) return -1;
  (*files)[body.data()] = {body.size(), fd};
  return fd;
}

// What is left of a reply: a part of its head (copied), then its body (which outlives the
// server), from memory or, where it has one, from its sealed file.
struct ReplyRest {
  std::string head;
  std::string_view body;
  int file = -1;
  off_t fileAt = 0;  // where body begins in file
  size_t sent = 0;
  bool empty() const { return head.empty() && body.empty(); }
  // Sends what the socket takes now; false when the peer is gone.
  bool pump(int fd) {
    while (!empty()) {
      if (file >= 0 && head.empty()) {
        off_t at = fileAt;
        const size_t asked = std::min<size_t>(body.size(), 1 << 30);
        ssize_t n = ::sendfile(fd, file, &at, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
        fileAt += n;
        body.remove_prefix(static_cast<size_t>(n));
        // A short send means the send buffer is full: asking again would only say so.
        if (static_cast<size_t>(n) < asked) return true;
        continue;
      }
      if (file >= 0) {
        // The head alone, held back to go out with the file's first bytes.
        ssize_t n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
        const bool shortSend = static_cast<size_t>(n) < head.size();
        head.erase(0, static_cast<size_t>(n));
        if (shortSend) return true;
        continue;
      }
      iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr msg{};
      msg.msg_iov = head.empty() ? parts + 1 : parts;
      msg.msg_iovlen = head.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      auto taken = static_cast<size_t>(n);
      sent += taken;
      const bool shortSend = taken < head.size() + body.size();
      const size_t fromHead = std::min(taken, head.size());
      head.erase(0, fromHead);
      body.remove_prefix(taken - fromHead);
      if (shortSend) return true;
    }
    return true;
  }
};

// Replies handed off their connection's worker: one thread sends them all as their sockets
// take bytes, holds each to the rate floor, and closes the connection after the reply. A peer
// that reads slowly then holds a descriptor and a send buffer, no worker and no place.
class ReplySender {
 public:
  static constexpr size_t kMaxReplies = 1024;
  // After its reply a connection waits this long for the peer's end, reading what it sends:
  // closing on unread bytes would reset the connection under the reply.
  static constexpr std::chrono::milliseconds kLinger{5000};
  // The send buffer of a handed-off socket: what a slow reader can make the kernel keep.
  static constexpr int kSendBuffer = 256 * 1024;

  ReplySender() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~ReplySender() { stop(); }

  bool hasRoom() {
    std::lock_guard lock(mu_);
    return !stopping_ && count_ < kMaxReplies;
  }

  // False when full or stopping; the socket is then closed.
  bool take(Poco::Net::StreamSocket socket, ReplyRest rest, RateFloor floor) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || count_ >= kMaxReplies) return false;
      ++count_;
      const int fd = socket.impl()->sockfd();
      int size = kSendBuffer;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      incoming_.push_back(Job{std::move(socket), fd, std::move(rest), floor, kNoDeadline});
    }
    wake();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  struct Job {
    Poco::Net::StreamSocket socket;
    int fd;
    ReplyRest rest;
    RateFloor floor;
    Clock::time_point lingerUntil;  // set once the reply is sent
  };

  void wake() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // A reply given up on: what the kernel still holds of it goes too, or a peer that reads
  // slowly would go on reading it long after.
  static void abort(Job& j) {
    linger none{1, 0};
    (void)::setsockopt(j.fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    end(j);
  }

  static void end(Job& j) {
    try {
      j.socket.close();
    } catch (const Poco::Exception&) {
    }
  }

  void run() {
    std::vector<Job> jobs;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        for (auto& j : incoming_) jobs.push_back(std::move(j));
        incoming_.clear();
      }
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      Clock::time_point next = kNoDeadline;
      for (auto& j : jobs) {
        const bool lingering = j.lingerUntil != kNoDeadline;
        fds.push_back(pollfd{j.fd, static_cast<short>(lingering ? POLLIN : POLLOUT), 0});
        next = std::min(next, lingering ? j.lingerUntil : j.floor.next());
      }
      int timeout = -1;
      if (next != kNoDeadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      const auto now = Clock::now();
      size_t kept = 0;
      for (size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        const short ev = fds[i + 1].revents;
        bool done = false;
        if (j.lingerUntil == kNoDeadline) {
          if (((ev & (POLLOUT | POLLERR | POLLHUP)) && !j.rest.pump(j.fd)) || !j.floor.keepsUp(takenOf(j.fd, j.rest.sent), now)) {
            abort(j);
            continue;
          }
          if (j.rest.empty()) {
            (void)::shutdown(j.fd, SHUT_WR);
            j.lingerUntil = now + kLinger;
          }
        }
        if (!done && j.lingerUntil != kNoDeadline) {
          if (ev & (POLLIN | POLLERR | POLLHUP)) {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(j.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) done = true;
          }
          if (now >= j.lingerUntil) done = true;
        }
        if (done) {
          end(j);
          continue;
        }
        if (kept != i) jobs[kept] = std::move(j);
        ++kept;
      }
      const size_t ended = jobs.size() - kept;
      jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(kept), jobs.end());
      if (ended > 0) {
        std::lock_guard lock(mu_);
        count_ -= ended;
      }
    }
    std::lock_guard lock(mu_);
    for (auto& j : jobs) end(j);
    for (auto& j : incoming_) end(j);
    incoming_.clear();
    count_ = 0;
  }

  std::mutex mu_;
  std::vector<Job> incoming_;
  size_t count_ = 0;
  bool stopping_ = false;
  int wake_ = -1;
  std::thread thread_;
};

class EventLoops;

}  // namespace

// Every connection of a Server, with its deadline; a reaper thread shuts down the sockets of
// those past it.
struct Server::State {
  ServerLimits limits;
  Poco::Net::HTTPRequestHandlerFactory::Ptr handlers;

  // Strangers have not proved the token; a connection on probation was let in beyond their
  // budget only to show its first request.
  enum class Kind { stranger, probation, proven };
  struct Entry {
    Poco::Net::StreamSocket socket;
    Clock::time_point deadline = kNoDeadline;  // none while a request is being handled
    Clock::time_point waitingSince;
    Kind kind = Kind::stranger;
    bool closing = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable gone;  // an entry left
  std::map<uint64_t, Entry> entries;
  uint64_t nextId = 0;
  int open = 0;       // strangers not being closed
  int probation = 0;  // on probation, not being closed
  int proven = 0;
  bool stopping = false;
  // When the reaper wakes next by itself: a later deadline needs no wake-up, which keeps
  // it asleep through the two deadline changes of every request.
  Clock::time_point scheduled = kNoDeadline;
  // Set by drain: no new connections, none kept alive after its request.
  std::atomic<bool> draining{false};
  std::thread reaper;
  ReplySender sender;
  // Where kept-alive connections wait for their next request when limits.quick answers some;
  // none without it.
  std::shared_ptr<EventLoops> loops;
  // Hands a connection from a loop back to a worker; false when none takes it.
  std::function<bool(Poco::Net::StreamSocket, uint64_t)> resume;

  // Must hold mu; what the entry counts against leaves its count.
  void uncount(const Entry& e) {
    if (e.kind == Kind::stranger) --open;
    else if (e.kind == Kind::probation) --probation;
  }

  // Must hold mu.
  void closeLocked(Entry& e) {
    if (e.closing) return;
    e.closing = true;
    e.deadline = kNoDeadline;
    uncount(e);
    gone.notify_all();
    try {
      e.socket.shutdown();
    } catch (const Poco::Exception&) {
    }
  }

  // Must hold mu: of the given kind, the one that has waited longest for its next request.
  Entry* oldestWaiting(Kind kind) {
    Entry* oldest = nullptr;
    for (auto& [id, e] : entries)
      if (e.kind == kind && !e.closing && e.deadline != kNoDeadline && (!oldest || e.waitingSince < oldest->waitingSince))
        oldest = &e;
    return oldest;
  }

  // The id of a new connection, or 0 when it is refused.
  uint64_t admit(const Poco::Net::StreamSocket& socket) {
    std::lock_guard lock(mu);
    if (stopping || draining) return 0;
    Kind kind = Kind::stranger;
    if (open >= limits.openConnections) {
      // Make room by the stranger that has waited longest; one inside a request stays, and
      // the newcomer may still show its request on probation.
      if (Entry* oldest = oldestWaiting(Kind::stranger)) {
        closeLocked(*oldest);
      } else {
        if (limits.probationConnections <= 0) return 0;
        kind = Kind::probation;
        if (probation >= limits.probationConnections) {
          Entry* oldest = oldestWaiting(Kind::probation);
          if (!oldest) return 0;
          closeLocked(*oldest);
        }
      }
    }
    uint64_t id = ++nextId;
    Entry e;
    e.socket = socket;
    e.kind = kind;
    e.waitingSince = Clock::now();
    e.deadline = e.waitingSince + limits.headerTimeout;
    const Clock::time_point deadline = e.deadline;
    entries.emplace(id, std::move(e));
    if (kind == Kind::stranger) ++open;
    else ++probation;
    if (deadline < scheduled) cv.notify_all();
    return id;
  }

  void remove(uint64_t id) {
    {
      std::lock_guard lock(mu);
      auto it = entries.find(id);
      if (it == entries.end()) return;
      if (it->second.kind == Kind::proven) --proven;
      else if (!it->second.closing) uncount(it->second);
      entries.erase(it);
    }
    gone.notify_all();
  }

  // Must hold mu; nothing for a proven or closing connection.
  Entry* waitingEntry(uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end() || it->second.kind == Kind::proven || it->second.closing) return nullptr;
    return &it->second;
  }

  void setDeadline(uint64_t id, Clock::duration within) {
    std::lock_guard lock(mu);
    if (Entry* e = waitingEntry(id)) {
      e->waitingSince = Clock::now();
      e->deadline = within == Clock::duration::max() ? kNoDeadline : e->waitingSince + within;
      if (e->deadline < scheduled) cv.notify_all();
    }
  }

  // Must hold mu.
  bool markProvenLocked(uint64_t id) {
    Entry* e = waitingEntry(id);
    if (!e) {
      auto it = entries.find(id);
      return it != entries.end() && it->second.kind == Kind::proven;
    }
    if (proven >= limits.provenConnections) return false;
    uncount(*e);
    e->kind = Kind::proven;
    e->deadline = kNoDeadline;
    ++proven;
    return true;
  }

  bool markProven(uint64_t id) {
    bool proved;
    {
      std::lock_guard lock(mu);
      proved = markProvenLocked(id);
    }
    gone.notify_all();  // a stranger's place may have come free
    return proved;
  }

  // Once a request's head is in: whether the connection may have it handled. One that proved
  // the token takes a place among the proven; one on probation that did not is served only
  // when a stranger's place has come free meanwhile.
  bool mayServe(uint64_t id, bool provedToken) {
    std::unique_lock lock(mu);
    if (provedToken) (void)markProvenLocked(id);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.kind != Kind::probation || it->second.closing) return true;
    // Strangers' replies leave their workers soon (workerSendTime): a place may come free.
    const auto until = Clock::now() + limits.probationWait;
    gone.wait_until(lock, until, [&] {
      auto e = entries.find(id);
      return open < limits.openConnections || stopping || draining || e == entries.end() || e->second.closing;
    });
    it = entries.find(id);
    if (it == entries.end() || it->second.closing || open >= limits.openConnections) return false;
    --probation;
    ++open;
    it->second.kind = Kind::stranger;
    return true;
  }

  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      Clock::time_point next = kNoDeadline, now = Clock::now();
      for (auto& [id, e] : entries) {
        if (e.deadline <= now) closeLocked(e);
        else if (e.deadline < next) next = e.deadline;
      }
      scheduled = next;
      if (next == kNoDeadline) cv.wait(lock);
      else cv.wait_until(lock, next);
    }
  }

  void drainAll();

  // The connection, between requests, moves to a loop with a socket object of its own: its
  // entry keeps its place and deadline. False when it is closing or the server stops.
  bool park(uint64_t id, AcceptedSocketImpl& impl);

  size_t count() {
    std::lock_guard lock(mu);
    return entries.size();
  }

  void stopAll();

  // Waits until every connection has ended, at most until the deadline.
  bool waitGone(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return gone.wait_until(lock, deadline, [&] { return entries.empty(); });
  }
};

namespace {

// Small files go with their head in one call; copying them costs less than a second one.
constexpr size_t kFileSendMinimum = 64 * 1024;

// The Date header's value, made once a second on each thread.
std::string_view httpDate() {
  thread_local time_t madeAt = -1;
  thread_local char text[40];
  const time_t now = ::time(nullptr);
  if (now != madeAt) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    ::gmtime_r(&now, &t);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday % 7], t.tm_mday,
                  months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    madeAt = now;
  }
  return text;
}

// The head POCO writes for the same reply on a kept-alive connection.
std::string quickHead(const QuickReply& reply, size_t contentLength) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += std::to_string(static_cast<int>(reply.status));
  h += ' ';
  h += Poco::Net::HTTPResponse::getReasonForStatus(reply.status);
  h += "\r\nDate: ";
  h += httpDate();
  h += "\r\nConnection: Keep-Alive\r\n";
  for (const auto& [name, value] : reply.fields) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  h += "Content-Length: ";
  h += std::to_string(contentLength);
  h += "\r\n\r\n";
  return h;
}

// Kept-alive connections waiting for their next request, a few loop threads over epoll
// instead of a worker thread each. A request the quick responder answers is answered on the
// loop; the first one it does not, and all that follow, go back to a worker with the bytes
// read so far given back. Each connection keeps its entry: the reaper's shutdown, a
// newcomer's eviction and drain reach it there, and the loop sees its socket end.
class EventLoops {
 public:
  EventLoops(Server::State& state, int count) : state_(state) {
    for (int i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->ep = ::epoll_create1(EPOLL_CLOEXEC);
      loop->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (loop->ep < 0 || loop->wake < 0) {
        if (loop->ep >= 0) ::close(loop->ep);
        if (loop->wake >= 0) ::close(loop->wake);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      (void)::epoll_ctl(loop->ep, EPOLL_CTL_ADD, loop->wake, &ev);
      loops_.push_back(std::move(loop));
    }
    for (auto& loop : loops_) loop->thread = std::thread([this, l = loop.get()] { run(*l); });
  }
  ~EventLoops() { stop(); }

  bool empty() const { return loops_.empty(); }

  // The loop takes over socket (a parked connection's own) from here.
  void add(uint64_t id, Poco::Net::StreamSocket socket) {
    Loop& loop = *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
    {
      std::lock_guard lock(loop.mu);
      if (!loop.ended) {
        loop.incoming.emplace_back(id, std::move(socket));
        signal(loop);
        return;
      }
    }
    // Parked as the server stopped: its loop is gone.
    drop(id, socket);
  }

  // Connections waiting for a request end; one whose reply is under way ends after it.
  void drain() {
    for (auto& loop : loops_) {
      loop->draining = true;
      signal(*loop);
    }
  }

  // Every connection ends; returns once the loops have.
  void stop() {
    for (auto& loop : loops_) {
      loop->stopping = true;
      signal(*loop);
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
      if (loop->ep >= 0) ::close(loop->ep);
      if (loop->wake >= 0) ::close(loop->wake);
      loop->ep = loop->wake = -1;
    }
  }

 private:
  // A head the loop reads at most; a longer one goes to a worker (which refuses it past 64 KiB).
  static constexpr size_t kHeadLimit = 16 * 1024;

  struct Conn {
    uint64_t id = 0;
    Poco::Net::StreamSocket socket;
    AcceptedSocketImpl* impl = nullptr;
    int fd = -1;
    std::string in;  // read and not yet answered
    Clock::time_point idleUntil = kNoDeadline;
    // A reply the socket did not take at once.
    bool sending = false;
    ReplyRest rest;
    std::optional<RateFloor> floor;
    Clock::time_point handOffAt = kNoDeadline;
    bool gone = false;
  };

  struct Loop {
    int ep = -1, wake = -1;
    std::thread thread;
    std::mutex mu;
    std::vector<std::pair<uint64_t, Poco::Net::StreamSocket>> incoming;
    bool ended = false;  // under mu: the thread takes no more
    std::atomic<bool> draining{false}, stopping{false};
    std::vector<std::unique_ptr<Conn>> conns;
    Clock::time_point nextScan = kNoDeadline;
  };

  // A connection no loop took: its entry goes first, so nothing shuts down a reused descriptor.
  void drop(uint64_t id, Poco::Net::StreamSocket& socket) {
    state_.remove(id);
    try {
      socket.close();
    } catch (const Poco::Exception&) {
    }
  }

  static void signal(Loop& loop) {
    const uint64_t one = 1;
    if (loop.wake >= 0) (void)!::write(loop.wake, &one, sizeof one);
  }

  static void watch(Loop& loop, Conn& c, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    (void)::epoll_ctl(loop.ep, op, c.fd, &ev);
  }

  static void at(Loop& loop, Clock::time_point when) { loop.nextScan = std::min(loop.nextScan, when); }

  // The connection ends: its entry first, so nothing shuts down a descriptor that is reused.
  void end(Loop& loop, Conn& c) {
    if (c.gone) return;
    c.gone = true;
    (void)::epoll_ctl(loop.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    state_.remove(c.id);
    try {
      c.socket.close();
    } catch (const Poco::Exception&) {
    }
  }

  // Given up: what the kernel still holds of the reply goes too.
  void abort(Loop& loop, Conn& c) {
    linger none{1, 0};
    (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
    end(loop, c);
  }

  // Back to a worker, blocking again as POCO expects, with what was read and not answered.
  void resume(Loop& loop, Conn& c) {
    c.gone = true;
    (void)::epoll_ctl(loop.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    const int flags = ::fcntl(c.fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    c.impl->giveBack(std::move(c.in));
    if (loop.stopping || !state_.resume || !state_.resume(c.socket, c.id)) {
      c.gone = false;
      end(loop, c);
    }
  }

  void adopt(Loop& loop, uint64_t id, Poco::Net::StreamSocket socket) {
    auto c = std::make_unique<Conn>();
    c->id = id;
    c->impl = dynamic_cast<AcceptedSocketImpl*>(socket.impl());
    c->fd = socket.impl()->sockfd();
    c->socket = std::move(socket);
    if (!c->impl || c->fd < 0 || loop.draining) {
      loop.conns.push_back(std::move(c));
      return end(loop, *loop.conns.back());
    }
    const int flags = ::fcntl(c->fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
    c->idleUntil = Clock::now() + state_.limits.keepAliveTimeout;
    at(loop, c->idleUntil);
    watch(loop, *c, EPOLLIN, EPOLL_CTL_ADD);
    loop.conns.push_back(std::move(c));
  }

  // Answers the whole heads that c has read, in order, until one is not for the loop.
  void serve(Loop& loop, Conn& c) {
    while (!c.sending && !c.gone) {
      if (loop.draining) return end(loop, c);
      const size_t headEnd = c.in.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        if (c.in.size() > kHeadLimit) return resume(loop, c);
        // A head begun waits under the entry's deadline; an idle connection under keep-alive.
        if (c.in.empty()) {
          c.idleUntil = Clock::now() + state_.limits.keepAliveTimeout;
          at(loop, c.idleUntil);
        } else {
          c.idleUntil = kNoDeadline;
        }
        return;
      }
      const std::string_view head = std::string_view(c.in).substr(0, headEnd + 4);
      std::optional<QuickReply> reply;
      auto request = readQuickRequest(head);
      if (request) {
        try {
          reply = state_.limits.quick(*request);
        } catch (const std::exception&) {
          reply.reset();
        }
      }
      if (!reply) return resume(loop, c);
      const bool noBody = reply->status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED;
      c.rest = ReplyRest{};
      c.rest.head = quickHead(*reply, noBody ? 0 : reply->body.size());
      if (!noBody && !request->head) {
        c.rest.body = reply->body;
        if (reply->life == BodyLife::embedded && reply->body.size() >= kFileSendMinimum)
          c.rest.file = embeddedFile(reply->body);
      }
      c.in.erase(0, headEnd + 4);
      if (!c.rest.pump(c.fd)) return abort(loop, c);
      if (!c.rest.empty()) {
        // The rest goes as the socket takes it, held to the floor; the entry is inside a
        // request meanwhile.
        const auto now = Clock::now();
        c.sending = true;
        c.floor.emplace(state_.limits.sendRateFloor, state_.limits.sendRateWindow, state_.limits.sendTimeout);
        c.handOffAt = now + state_.limits.workerSendTime;
        state_.setDeadline(c.id, Clock::duration::max());
        watch(loop, c, EPOLLOUT, EPOLL_CTL_MOD);
        at(loop, std::min(c.floor->next(), c.handOffAt));
        return;
      }
      state_.setDeadline(c.id, state_.limits.keepAliveTimeout + state_.limits.headerTimeout);
    }
  }

  void replied(Loop& loop, Conn& c) {
    c.sending = false;
    c.floor.reset();
    c.rest = ReplyRest{};
    c.handOffAt = kNoDeadline;
    state_.setDeadline(c.id, state_.limits.keepAliveTimeout + state_.limits.headerTimeout);
    watch(loop, c, EPOLLIN, EPOLL_CTL_MOD);
    serve(loop, c);
  }

  void onEvent(Loop& loop, Conn& c, uint32_t events) {
    if (c.gone) return;
    if (c.sending) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      if (!c.rest.pump(c.fd)) return abort(loop, c);
      if (c.rest.empty()) replied(loop, c);
      return;
    }
    char buf[16384];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return end(loop, c);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      return end(loop, c);
    }
    c.in.append(buf, static_cast<size_t>(n));
    serve(loop, c);
  }

  // The time limits: keep-alive for idle connections, the floor and the hand-off for replies.
  void scan(Loop& loop, Clock::time_point now) {
    loop.nextScan = kNoDeadline;
    for (auto& cp : loop.conns) {
      Conn& c = *cp;
      if (c.gone) continue;
      if (c.sending) {
        if (now >= c.floor->next() && !c.floor->keepsUp(takenOf(c.fd, c.rest.sent), now)) {
          abort(loop, c);
          continue;
        }
        if (now >= c.handOffAt) {
          c.handOffAt = kNoDeadline;
          if (state_.sender.hasRoom()) {
            // The sender ends the connection after the reply, as for a worker's.
            c.gone = true;
            (void)::epoll_ctl(loop.ep, EPOLL_CTL_DEL, c.fd, nullptr);
            state_.remove(c.id);
            (void)state_.sender.take(std::move(c.socket), std::move(c.rest), *c.floor);
            continue;
          }
        }
        at(loop, std::min(c.floor->next(), c.handOffAt));
      } else if (c.in.empty()) {
        if (now >= c.idleUntil) {
          end(loop, c);
          continue;
        }
        at(loop, c.idleUntil);
      }
    }
  }

  void sweep(Loop& loop) {
    std::erase_if(loop.conns, [](const std::unique_ptr<Conn>& c) { return c->gone; });
  }

  void run(Loop& loop) {
    epoll_event events[64];
    for (;;) {
      int timeout = -1;
      if (loop.nextScan != kNoDeadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(loop.nextScan - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
      }
      const int n = ::epoll_wait(loop.ep, events, 64, timeout);
      if (n < 0 && errno != EINTR) break;
      bool woken = false;
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) woken = true;
        else onEvent(loop, *static_cast<Conn*>(events[i].data.ptr), events[i].events);
      }
      if (woken) {
        uint64_t count;
        (void)!::read(loop.wake, &count, sizeof count);
        std::vector<std::pair<uint64_t, Poco::Net::StreamSocket>> taken;
        {
          std::lock_guard lock(loop.mu);
          taken.swap(loop.incoming);
        }
        for (auto& [id, socket] : taken) adopt(loop, id, std::move(socket));
        if (loop.stopping) break;
        if (loop.draining)
          for (auto& c : loop.conns)
            if (!c->sending) end(loop, *c);
      }
      const auto now = Clock::now();
      if (now >= loop.nextScan) scan(loop, now);
      sweep(loop);
    }
    for (auto& c : loop.conns) end(loop, *c);
    loop.conns.clear();
    std::lock_guard lock(loop.mu);
    loop.ended = true;
    for (auto& [id, socket] : loop.incoming) drop(id, socket);
    loop.incoming.clear();
  }

  Server::State& state_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

bool AcceptedSocketImpl::park(Server::State& state, uint64_t id) { return state.park(id, *this); }

}  // namespace

void Server::State::drainAll() {
  {
    std::lock_guard lock(mu);
    draining = true;
    for (auto& [id, e] : entries)
      if (e.kind != Kind::proven && e.deadline != kNoDeadline) closeLocked(e);
    cv.notify_all();
  }
  if (loops) loops->drain();
}

bool Server::State::park(uint64_t id, AcceptedSocketImpl& impl) {
  if (!loops) return false;
  Poco::Net::StreamSocket socket;
  {
    std::lock_guard lock(mu);
    if (stopping || draining) return false;
    auto it = entries.find(id);
    if (it == entries.end() || it->second.closing) return false;
    socket = Poco::Net::StreamSocket(new AcceptedSocketImpl(impl.release(), impl.peer(), impl.local()));
    it->second.socket = socket;
  }
  loops->add(id, std::move(socket));
  return true;
}

void Server::State::stopAll() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& [id, e] : entries) closeLocked(e);
    cv.notify_all();
  }
  // Before the sender: a loop may still hand it a reply.
  if (loops) loops->stop();
  sender.stop();
}

namespace {

// The connection the current thread serves, for the handler-side calls.
thread_local Server::State* tlServer = nullptr;
thread_local uint64_t tlConnection = 0;
// The head of the request this thread handles, as it arrived; nothing when not known.
thread_local std::optional<std::string> tlHead;

AcceptedSocketImpl* acceptedImpl(const Poco::Net::HTTPServerRequest& req) {
  auto* impl = dynamic_cast<const Poco::Net::HTTPServerRequestImpl*>(&req);
  if (!impl) return nullptr;
  return dynamic_cast<AcceptedSocketImpl*>(const_cast<Poco::Net::HTTPServerRequestImpl*>(impl)->socket().impl());
}

// POCO keeps the count of buffered bytes to the session's subclasses; a pointer to the
// member, taken here, reads it for any session.
struct SessionBuffer : Poco::Net::HTTPSession {
  static int of(const Poco::Net::HTTPSession& s) { return (s.*&SessionBuffer::buffered)(); }
};

// How many received bytes the request's session holds and has not parsed yet.
size_t unparsed(const Poco::Net::HTTPServerRequest& req) {
  auto* impl = dynamic_cast<const Poco::Net::HTTPServerRequestImpl*>(&req);
  if (!impl) return 0;
  return static_cast<size_t>(SessionBuffer::of(const_cast<Poco::Net::HTTPServerRequestImpl*>(impl)->session()));
}

// What is left of a body after its reply is taken in, up to this much and for this long,
// before the connection goes on: unread, it would be parsed as the next request, and closing
// on it unread resets the connection under a reply the client may not have read yet.
constexpr Poco::Int64 kLeftoverBodyBytes = 1024 * 1024;
constexpr std::chrono::milliseconds kLeftoverBodyTime{2000};

// After the reply: the rest of the request's body is read and dropped; when it does not end
// within the bounds the connection ends instead of taking a next request.
void settleBody(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req);
  // An upgraded socket has left the session; a body without a length ends with the connection.
  if (!impl || !acceptedImpl(req)) return;
  if (!req.getChunkedTransferEncoding() && !(req.hasContentLength() && req.getContentLength64() > 0)) return;
  Poco::Net::StreamSocket& socket = impl->socket();
  bool ended = false;
  try {
    const Poco::Timespan kept = socket.getReceiveTimeout();
    const auto until = Clock::now() + kLeftoverBodyTime;
    std::istream& in = req.stream();
    char buf[16384];
    Poco::Int64 taken = 0;
    while (taken <= kLeftoverBodyBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      socket.setReceiveTimeout(Poco::Timespan(left.count()));
      in.read(buf, sizeof buf);
      taken += in.gcount();
      if (in.eof()) {
        ended = !in.bad();
        break;
      }
      if (!in) break;
    }
    socket.setReceiveTimeout(kept);
  } catch (const Poco::Exception&) {
  } catch (const std::exception&) {
  }
  if (!ended) resp.setKeepAlive(false);
}

class GuardedHandler : public Poco::Net::HTTPRequestHandler {
 public:
  GuardedHandler(Server::State& state, Poco::Net::HTTPRequestHandler* inner) : state_(state), inner_(inner) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    struct Ended {
      Poco::Net::HTTPServerRequest& req;
      ~Ended() {
        tlHead.reset();
        // The next head starts after what this request read; an upgraded socket has no next.
        if (auto* impl = acceptedImpl(req)) impl->capture.begin(unparsed(req));
      }
    } ended{req};
    inner_->handleRequest(req, resp);
    settleBody(req, resp);
    if (state_.draining) resp.setKeepAlive(false);
    state_.setDeadline(tlConnection, state_.limits.keepAliveTimeout + state_.limits.headerTimeout);
    // Its next request is awaited on an event loop, not on this worker.
    if (state_.loops && resp.getKeepAlive() && unparsed(req) == 0)
      if (auto* impl = acceptedImpl(req)) impl->parkAtNextWait(&state_, tlConnection);
  }

 private:
  Server::State& state_;
  std::unique_ptr<Poco::Net::HTTPRequestHandler> inner_;
};

// The answer to a connection let in on probation whose request did not earn it a place.
class BusyHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& resp) override {
    tlHead.reset();
    resp.setKeepAlive(false);
    try {
      sendPlain(resp, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "503 service unavailable\n");
    } catch (const Poco::Exception&) {
    }
  }
};

// A head larger than the capture keeps: its headers could not be read as sent, so it is
// refused rather than served on the parser's trimmed values.
class HeadTooLargeHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& resp) override {
    resp.setKeepAlive(false);
    try {
      sendPlain(resp, Poco::Net::HTTPResponse::HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                "431 request header fields too large\n");
    } catch (const Poco::Exception&) {
    }
  }
};

// Called once a request's headers are complete: its deadline is lifted while it is handled.
class GuardedHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit GuardedHandlerFactory(Server::State& state) : state_(state) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& req) override {
    state_.setDeadline(tlConnection, Clock::duration::max());
    tlHead.reset();
    if (auto* impl = acceptedImpl(req)) {
      impl->parkAtNextWait(nullptr, 0);
      tlHead = impl->capture.head(unparsed(req));
      if (!tlHead) return new HeadTooLargeHandler;
    }
    const bool proved = state_.limits.proves && state_.limits.proves(req);
    if (!state_.mayServe(tlConnection, proved)) return new BusyHandler;
    Poco::Net::HTTPRequestHandler* inner = state_.handlers->createRequestHandler(req);
    if (!inner) return nullptr;
    return new GuardedHandler(state_, inner);
  }
  void stopConnections() {
    const bool abort = true;
    serverStopped(this, abort);
  }

 private:
  Server::State& state_;
};

class GuardedConnection : public Poco::Net::HTTPServerConnection {
 public:
  GuardedConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                    Poco::Net::HTTPRequestHandlerFactory::Ptr factory, std::shared_ptr<Server::State> state, uint64_t id)
      : HTTPServerConnection(socket, std::move(params), std::move(factory)), state_(std::move(state)), id_(id) {}

  void run() override {
    tlServer = state_.get();
    tlConnection = id_;
    try {
      HTTPServerConnection::run();
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }

 private:
  void finish() {
    tlServer = nullptr;
    tlConnection = 0;
    tlHead.reset();
    // A parked connection lives on in its loop.
    auto* impl = dynamic_cast<AcceptedSocketImpl*>(socket().impl());
    if (!impl || !impl->parked()) state_->remove(id_);
  }
  std::shared_ptr<Server::State> state_;
  uint64_t id_;
};

// A connection back from an event loop, run by a worker of its own.
class ResumedConnection : public Poco::Runnable {
 public:
  explicit ResumedConnection(GuardedConnection* connection) : connection_(connection) {}
  void run() override {
    try {
      connection_->run();
    } catch (const Poco::Exception&) {
    } catch (const std::exception&) {
    }
    delete this;
  }

 private:
  std::unique_ptr<GuardedConnection> connection_;
};

// A connection turned away: its socket is closed as soon as it is dropped.
class RefusedConnection : public Poco::Net::TCPServerConnection {
 public:
  using TCPServerConnection::TCPServerConnection;
  void run() override {}
};

class GuardedConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
 public:
  GuardedConnectionFactory(std::shared_ptr<Server::State> state, Poco::Net::HTTPServerParams::Ptr params,
                           Poco::SharedPtr<GuardedHandlerFactory> handlers)
      : state_(std::move(state)), params_(std::move(params)), handlers_(std::move(handlers)) {}

  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    uint64_t id = state_->admit(socket);
    if (id == 0) return new RefusedConnection(socket);
    if (state_->limits.sendTimeout.count() > 0) {
      // Each send, the whole-reply one included, gives up once the peer has taken nothing for
      // this long, and the connection ends with it.
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(state_->limits.sendTimeout.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>(state_->limits.sendTimeout.count() % 1000 * 1000);
      (void)::setsockopt(socket.impl()->sockfd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return new GuardedConnection(socket, params_, handlers_, state_, id);
  }

 private:
  std::shared_ptr<Server::State> state_;
  Poco::Net::HTTPServerParams::Ptr params_;
  Poco::SharedPtr<GuardedHandlerFactory> handlers_;
};

// Loop threads at most: each serves many connections.
constexpr int kMaxEventLoops = 4;

Poco::Timespan span(std::chrono::milliseconds ms) { return Poco::Timespan(std::chrono::microseconds(ms).count()); }

}  // namespace

struct Server::Run {
  Poco::ThreadPool pool;
  // For connections back from the event loops: never more than there are entries.
  Poco::ThreadPool resumed;
  Poco::SharedPtr<GuardedHandlerFactory> handlers;
  std::unique_ptr<Poco::Net::TCPServer> tcp;
  bool stopped = false;
  explicit Run(int threads) : pool(2, threads + 2, 1), resumed(1, threads + 2, 1) {}
};

Server::Server(const Poco::Net::ServerSocket& socket, Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
               ServerLimits limits)
    : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->handlers = std::move(handlers);
  const int threads = limits.openConnections + limits.provenConnections + std::max(0, limits.probationConnections);
  run_ = std::make_unique<Run>(threads);
  run_->handlers = new GuardedHandlerFactory(*state_);

  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(threads);
  // Queued connections wait for a worker without holding one; the guard decides on each
  // as soon as a worker takes it, so the queue drains quickly.
  params->setMaxQueued(limits.queuedConnections > 0 ? limits.queuedConnections : 4 * threads);
  params->setTimeout(span(limits.receiveTimeout));
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(span(limits.keepAliveTimeout));
  // An idle dispatcher thread can miss the stop wake-up and sleeps out its idle time
  // before it notices; keep that short so that stopping never stalls on it.
  params->setThreadIdleTime(Poco::Timespan(1, 0));
  run_->tcp = std::make_unique<Poco::Net::TCPServer>(
      new GuardedConnectionFactory(state_, params, run_->handlers), run_->pool, socket, params);
  if (limits.quick) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    state_->loops = std::make_shared<EventLoops>(*state_, std::clamp(usable, 1, kMaxEventLoops));
    if (state_->loops->empty()) state_->loops.reset();
    std::weak_ptr<State> weak = state_;
    state_->resume = [weak, params, run = run_.get()](Poco::Net::StreamSocket socket, uint64_t id) {
      auto st = weak.lock();
      if (!st) return false;
      auto* job = new ResumedConnection(new GuardedConnection(socket, params, run->handlers, st, id));
      try {
        run->resumed.start(*job);
        return true;
      } catch (const Poco::Exception&) {
        delete job;
        return false;
      }
    };
  }
  state_->reaper = std::thread([st = state_] { st->reap(); });
}

Server::~Server() { stop(); }

void Server::start() { run_->tcp->start(); }

void Server::drain() {
  if (!run_ || run_->stopped) return;
  try {
    run_->tcp->stop();
  } catch (const Poco::Exception& e) {
    log::info("web server: draining: " + e.displayText());
  }
  state_->drainAll();
}

size_t Server::connections() const { return state_->count(); }

void Server::stop() { (void)stopWithin(std::nullopt); }

bool Server::stopWithin(std::optional<std::chrono::milliseconds> limit) {
  if (!run_ || run_->stopped) return true;
  run_->stopped = true;
  try {
    run_->tcp->stop();
  } catch (const Poco::Exception& e) {
    log::info("web server: stopping: " + e.displayText());
  }
  run_->handlers->stopConnections();
  state_->stopAll();
  bool ended = true;
  if (limit) ended = state_->waitGone(Clock::now() + *limit);
  if (ended) {
    run_->pool.joinAll();
    run_->resumed.joinAll();
  } else {
    // Handlers that neither end with their sockets nor with their contexts keep their
    // threads; the pool and the dispatcher they run on are left to them, never destroyed
    // under them. Only a quitting program stops this way.
    static std::mutex abandonedMu;
    static std::vector<std::unique_ptr<Run>>* abandoned = new std::vector<std::unique_ptr<Run>>;
    std::lock_guard lock(abandonedMu);
    abandoned->push_back(std::move(run_));
    log::info("web server: stopped without waiting for " + std::to_string(state_->count()) + " busy connections");
  }
  if (state_->reaper.joinable()) state_->reaper.join();
  return ended;
}

void expectProofWithin(std::chrono::milliseconds within) {
  if (tlServer) tlServer->setDeadline(tlConnection, within);
}

bool markProven() { return tlServer && tlServer->markProven(tlConnection); }

std::optional<std::string_view> requestHeadAsSent() {
  if (!tlHead) return std::nullopt;
  return std::string_view(*tlHead);
}

std::vector<std::string> headersAsSent(std::string_view head, std::string_view name) {
  // Past the request line, each line "name:" value; a line that begins with a blank or a
  // tab continues the one before (obsolete folding), and its break stays in the value.
  std::vector<std::string> values;
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const size_t start = at + 1;
    size_t end = head.find('\n', start);
    while (end != std::string_view::npos && end + 1 < head.size() && (head[end + 1] == ' ' || head[end + 1] == '\t'))
      end = head.find('\n', end + 1);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Poco::icompare(std::string(line.substr(0, colon)), std::string(name)) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      values.emplace_back(value);
    }
    at = end;
  }
  return values;
}

std::optional<std::string> headerAsSent(std::string_view head, std::string_view name) {
  auto values = headersAsSent(head, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

HeadAsSent::HeadAsSent(std::string head) : kept_(std::exchange(tlHead, std::move(head))) {}
HeadAsSent::~HeadAsSent() { tlHead = std::move(kept_); }

std::optional<QuickRequest> readQuickRequest(std::string_view head) {
  QuickRequest q;
  if (head.starts_with("GET ")) {
    head.remove_prefix(4);
  } else if (head.starts_with("HEAD ")) {
    q.head = true;
    head.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (!head.ends_with("\r\n\r\n")) return std::nullopt;
  auto nextLine = [&head]() -> std::optional<std::string_view> {
    const size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    return line;
  };
  auto line = nextLine();
  constexpr std::string_view version = " HTTP/1.1";
  if (!line || !line->ends_with(version)) return std::nullopt;
  q.target = line->substr(0, line->size() - version.size());
  // A query may carry the token, which only the handlers check.
  constexpr size_t kTarget = 16 * 1024;
  if (q.target.empty() || q.target[0] != '/' || q.target.size() > kTarget) return std::nullopt;
  for (char c : q.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '?') return std::nullopt;
  // The parser's own limits: a head past them is the handlers' to refuse.
  constexpr size_t kFields = 100, kName = 256, kValue = 8192;
  bool tagged = false;
  for (size_t fields = 0;; ++fields) {
    line = nextLine();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    if (fields >= kFields) return std::nullopt;
    const size_t colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > kName) return std::nullopt;
    const std::string_view name = line->substr(0, colon);
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
        return std::nullopt;
    std::string_view value = line->substr(colon + 1);
    if (value.size() > kValue) return std::nullopt;
    for (char c : value)
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return std::nullopt;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    auto is = [&name](std::string_view other) {
      return name.size() == other.size() && std::equal(name.begin(), name.end(), other.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    };
    if (is("If-None-Match")) {
      if (tagged) return std::nullopt;
      tagged = true;
      q.ifNoneMatch = value;
    } else if (is("Content-Length") || is("Transfer-Encoding") || is("Connection") || is("Upgrade") ||
               is("Expect") || is("Authorization") || is("Cookie")) {
      return std::nullopt;
    }
  }
  return head.empty() ? std::optional<QuickRequest>(q) : std::nullopt;
}

CloexecServerSocket::CloexecServerSocket() : Poco::Net::ServerSocket(new CloexecServerSocketImpl, true) {}

std::optional<std::string> decodeTreePath(std::string_view target) {
  std::string raw(target.substr(0, target.find_first_of("?#")));
  if (raw.empty() || raw[0] != '/') return std::nullopt;
  std::string path;
  try {
    Poco::URI::decode(raw, path);
  } catch (const Poco::Exception&) {
    return std::nullopt;
  }
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  std::string rel = path.substr(1);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view seg(rel.data() + start, end - start);
    if (seg == ".." || seg == ".") return std::nullopt;
    start = end + 1;
  }
  return rel;
}

namespace {

// An ostream target that appends to a string the caller keeps.
class appendBuf : public std::streambuf {
 public:
  explicit appendBuf(std::string& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string& out_;
};

}  // namespace

void sendWhole(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, std::string_view body,
               BodyLife life) {
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req);
  resp.setChunkedTransferEncoding(false);
  resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
  if (!impl) {
    if (req.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) resp.send();
    else resp.sendBuffer(body.data(), body.size());
    return;
  }
  if (req.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) body = {};
  ReplyRest rest;
  {
    appendBuf buf(rest.head);
    std::ostream out(&buf);
    resp.write(out);
  }
  rest.body = body;
  const int fd = impl->socket().impl()->sockfd();
  if (life == BodyLife::embedded && body.size() >= kFileSendMinimum) rest.file = embeddedFile(body);
  // sendfile waits on a blocking socket; the loop below waits in poll instead.
  struct Blocking {
    int fd, flags;
    bool keep = true;
    ~Blocking() {
      if (keep && flags >= 0) (void)::fcntl(fd, F_SETFL, flags);
    }
  } blocking{fd, rest.file >= 0 ? ::fcntl(fd, F_GETFL) : -1};
  if (blocking.flags >= 0) (void)::fcntl(fd, F_SETFL, blocking.flags | O_NONBLOCK);
  const ServerLimits defaults;
  const ServerLimits& limits = tlServer ? tlServer->limits : defaults;
  RateFloor floor(limits.sendRateFloor, limits.sendRateWindow, limits.sendTimeout);
  // A reply the peer takes at once is sent here; one it takes slowly leaves the worker after
  // a moment, for the sender, when its body outlives this call.
  const auto handOffAt = Clock::now() + limits.workerSendTime;
  bool mayHandOff = life != BodyLife::call && tlServer && acceptedImpl(req);
  for (;;) {
    if (!rest.pump(fd)) break;
    if (rest.empty()) return;
    const auto now = Clock::now();
    // Asking the kernel what is still queued costs a call: a reply in its first moment is only
    // checked when the floor is due to decide; one that lasts is checked at every wake.
    if ((now >= floor.next() || now >= handOffAt) && !floor.keepsUp(takenOf(fd, rest.sent), now)) break;
    if (mayHandOff && now >= handOffAt) {
      if (tlServer->sender.hasRoom()) {
        // The connection ends after this reply: its next request would race the rest of it.
        resp.setKeepAlive(false);
        blocking.keep = false;  // the sender waits in poll too
        (void)tlServer->sender.take(impl->detachSocket(), std::move(rest), floor);
        return;
      }
      mayHandOff = false;  // every place there is taken: this worker goes on, held to the floor
    }
    // Each wait ends at the next check: the floor's window, or the hand-off.
    Clock::time_point wakeAt = floor.next();
    if (mayHandOff) wakeAt = std::min(wakeAt, handOffAt);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 1, 60'000))) < 0 && errno != EINTR) break;
  }
  // Gone or too slow: the rest of the reply cannot follow, and what the kernel holds of it
  // goes with the connection's close.
  resp.setKeepAlive(false);
  linger none{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &none, sizeof none);
  try {
    impl->socket().shutdown();
  } catch (const Poco::Exception&) {
  }
}

void sendQuickReply(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, const QuickReply& reply) {
  resp.setStatusAndReason(reply.status);
  for (const auto& [name, value] : reply.fields) resp.set(name, value);
  if (reply.status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED) {
    resp.setContentLength(0);
    resp.send();
    return;
  }
  sendWhole(req, resp, reply.body, reply.life);
}

void leaveBodyUnread(Poco::Net::HTTPServerRequest& req) { req.response().setKeepAlive(false); }

void sendPlain(Poco::Net::HTTPServerResponse& resp, Poco::Net::HTTPResponse::HTTPStatus status,
               const std::string& body) {
  resp.setStatusAndReason(status);
  resp.setContentType("text/plain; charset=utf-8");
  resp.set("Cache-Control", "no-store");
  resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
  resp.sendBuffer(body.data(), body.size());
}

WebSocketSession::WebSocketSession(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
    : ws_(acceptStrict(request, response)), fd_(ws_.impl()->sockfd()) {}

bool WebSocketSession::send(std::string_view text, int flags) {
  return withSendLock([&] { return sendLocked(text, flags); });
}

bool WebSocketSession::sendLocked(std::string_view text, int flags) {
  try {
    return ws_.sendFrame(text.data(), static_cast<int>(text.size()), flags) >= 0;
  } catch (const Poco::Exception&) {
    return false;
  }
}

void WebSocketSession::close(Poco::UInt16 code, std::chrono::steady_clock::time_point sendBy) {
  // A send that is merely under way (a welcome just written, an event) ends in a moment; only
  // one a peer holds up is failed.
  std::unique_lock sending(sendMu_, std::defer_lock);
  (void)sending.try_lock_until(sendBy);
  std::lock_guard state(stateMu_);
  if (released_) return;
  if (!closing_.exchange(true)) {
    if (sending) {
      // The close frame goes only where the socket takes it at once: a peer that has
      // stopped reading must not hold the one who closes.
      const unsigned char frame[4] = {0x88, 2, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
      (void)::send(fd_, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      // A send is under way, held up by the peer; ending the sending side fails it at once.
      (void)::shutdown(fd_, SHUT_WR);
    }
  }
  (void)::shutdown(fd_, SHUT_RD);
}

void WebSocketSession::abort() {
  std::lock_guard state(stateMu_);
  closing_ = true;
  if (!released_) (void)::shutdown(fd_, SHUT_RDWR);
}

void WebSocketSession::finish() {
  // After the senders: nothing may write to a descriptor that could be reused.
  std::lock_guard sending(sendMu_);
  std::lock_guard state(stateMu_);
  closing_ = true;
  released_ = true;
  try {
    ws_.close();
  } catch (const Poco::Exception&) {
  }
}

std::shared_ptr<WebSocketSession> acceptWebSocket(Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response) {
  try {
    return std::make_shared<WebSocketSession>(request, response);
  } catch (const Poco::Exception&) {
    if (!response.sent()) sendPlain(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "not a WebSocket handshake\n");
    return nullptr;
  }
}

ReadResult readMessage(WebSocketSession& s, std::string& out, size_t maxBytes, bool* binary) {
  out.clear();
  auto* impl = dynamic_cast<StrictWebSocketImpl*>(s.socket().impl());
  if (!impl) return ReadResult::failed;
  auto fail = [&](Poco::UInt16 code) {
    s.close(code);
    return ReadResult::failed;
  };
  bool inMessage = false, text = false;
  std::string payload;
  try {
    for (;;) {
      unsigned char first = 0;
      switch (impl->readFrame(first, payload, maxBytes - out.size())) {
        case StrictWebSocketImpl::Frame::ended:
          return ReadResult::closed;
        case StrictWebSocketImpl::Frame::malformed:
          return fail(WebSocket::WS_PROTOCOL_ERROR);
        case StrictWebSocketImpl::Frame::tooBig:
          return fail(WebSocket::WS_PAYLOAD_TOO_BIG);
        case StrictWebSocketImpl::Frame::ok:
          break;
      }
      const unsigned opcode = first & 0x0f;
      if (opcode == WebSocket::FRAME_OP_CLOSE) {
        if (payload.size() == 1) return fail(WebSocket::WS_PROTOCOL_ERROR);
        if (payload.size() >= 2) {
          const unsigned code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
          if (!validCloseCode(code)) return fail(WebSocket::WS_PROTOCOL_ERROR);
          if (!isValidUTF8(std::string_view(payload).substr(2))) return fail(WebSocket::WS_MALFORMED_PAYLOAD);
        }
        s.close(WebSocket::WS_NORMAL_CLOSE);
        return ReadResult::closed;
      }
      if (opcode == WebSocket::FRAME_OP_PING) {
        s.send(payload, int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PONG));
        continue;
      }
      if (opcode == WebSocket::FRAME_OP_PONG) continue;
      if ((opcode == WebSocket::FRAME_OP_CONT) != inMessage) return fail(WebSocket::WS_PROTOCOL_ERROR);
      if (!inMessage) {
        inMessage = true;
        text = opcode == WebSocket::FRAME_OP_TEXT;
        if (binary) *binary = !text;
      }
      out += payload;
      if (first & WebSocket::FRAME_FLAG_FIN) {
        // Checked whole: a character may be split between fragments.
        if (text && !isValidUTF8(out)) return fail(WebSocket::WS_MALFORMED_PAYLOAD);
        return ReadResult::message;
      }
    }
  } catch (const Poco::TimeoutException&) {
    return ReadResult::timedOut;
  } catch (const Poco::Exception&) {
    return ReadResult::failed;
  }
}

}  // namespace qv::web
