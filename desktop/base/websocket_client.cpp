#include "base/websocket_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qv::ws {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

Result<Endpoint> parseEndpoint(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (url.substr(0, scheme.size()) != scheme) return fail("WebSocket 地址必须以 wss:// 开头");
  std::string_view rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint e;
  e.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  e.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("WebSocket 地址的主机无效");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("WebSocket 地址的主机无效");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return fail("WebSocket 地址的端口无效");
  }
  if (host.empty() || host.find_first_of("@ \t\r\n") != std::string_view::npos) return fail("WebSocket 地址的主机无效");
  if (!port.empty()) {
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || n > 65535) return fail("WebSocket 地址的端口无效");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return fail("WebSocket 地址的端口无效");
  }
  e.host = std::string(host);
  e.port = port.empty() ? "443" : std::string(port);
  return e;
}

namespace {

std::string sslErrorText(const beast::error_code& ec, SSL* ssl) {
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

// Small writes waiting together go out in one TLS write of at most this many bytes.
constexpr std::size_t gatherLimit = 64 * 1024;

// One unfragmented text frame from the client, masked with key (RFC 6455, 5.2 and 5.3).
void appendMaskedText(std::string& out, std::string_view payload, const unsigned char* key) {
  const std::uint64_t n = payload.size();
  out.push_back(static_cast<char>(0x81));  // FIN, text
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t at = out.size();
  out.resize(at + n);
  char* dst = out.data() + at;
  // Eight bytes at a time: the key repeats every four, so it lines up with every word.
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  const std::uint64_t k8 = (static_cast<std::uint64_t>(k4) << 32) | k4;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, payload.data() + i, 8);
    w ^= k8;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(payload[i] ^ static_cast<char>(key[i & 3]));
}

struct PendingWrite {
  std::string data;
  std::optional<std::promise<Status>> done;  // when the writer waits for it
  bool lazy = false;                         // may wait up to eventGather for company
};

}  // namespace

// Between the WebSocket stream and TLS, so that every byte leaves in the order it was handed
// over and one TLS write is under way at a time. The client frames its own messages and hands
// them over with send; what the WebSocket stream writes itself (the upgrade request, a pong or
// close reply) is appended the same way and completes at once. Every call runs on the
// connection's strand.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t n = net::buffer_size(buffers);
          const std::size_t at = held_.size();
          held_.resize(at + n);
          net::buffer_copy(net::buffer(held_.data() + at, n), buffers);
          if (!sending_) pump();
          net::post(next_.get_executor(), beast::bind_front_handler(std::move(handler), failed_, n));
        },
        token, buffers);
  }

  // Appends framed bytes; done runs once they (and all before them) have gone out, or failed.
  // One send waits at a time.
  void send(std::string_view bytes, std::function<void(const beast::error_code&)> done) {
    held_.append(bytes);
    flushed_ = std::move(done);
    if (!sending_) pump();
  }

  // Runs f once what is held has gone out (a teardown must not overtake a close reply).
  void whenIdle(std::function<void()> f) {
    if (!sending_ && held_.empty()) return f();
    idle_ = std::move(f);
    if (!sending_) pump();
  }

 private:
  // Writes what is held, one TLS write at a time, then runs what waits for it.
  void pump() {
    if (failed_ || held_.empty()) {
      if (auto done = std::exchange(flushed_, nullptr)) net::post(next_.get_executor(), [done, ec = failed_] { done(ec); });
      held_.clear();
      if (auto f = std::exchange(idle_, nullptr)) f();
      return;
    }
    sending_ = true;
    out_.swap(held_);
    held_.clear();
    auto done = std::exchange(flushed_, nullptr);
    net::async_write(next_, net::buffer(out_), [this, done](const beast::error_code& ec, std::size_t) {
      sending_ = false;
      out_.clear();
      if (ec) failed_ = ec;
      if (done) done(ec);
      pump();
    });
  }

  Next next_;
  bool sending_ = false;
  std::string held_;
  std::string out_;
  std::function<void(const beast::error_code&)> flushed_;
  std::function<void()> idle_;
  beast::error_code failed_;  // once a write failed, the stream is dead
};

// A close reply of the WebSocket stream goes out before TLS and TCP are ended.
template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.whenIdle([role, &stream, h] {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(*h));
  });
}

struct Client::Impl {
  explicit Impl(const ClientOptions& o)
      : options(o), strand(net::make_strand(ioc)), tls(ssl::context::tls_client), ws(strand, tls), dialTimer(strand),
        writeTimer(strand), gatherTimer(strand), closeTimer(strand), resolver(strand), guard(net::make_work_guard(ioc)) {}

  ClientOptions options;
  net::io_context ioc{1};
  net::strand<net::io_context::executor_type> strand;
  ssl::context tls;
  websocket::stream<GatherStream<ssl::stream<tcp::socket>>> ws;
  net::steady_timer dialTimer;
  net::steady_timer writeTimer;
  net::steady_timer gatherTimer;
  net::steady_timer closeTimer;
  tcp::resolver resolver;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;

  ssl::stream<tcp::socket>& secure() { return ws.next_layer().next_layer(); }

  // Touched on the strand only.
  bool closed = false;
  bool timedOut = false;
  bool cancelled = false;
  std::deque<PendingWrite> writes;
  // The writes at the front of writes that are going out now, and their frames.
  std::size_t inFlight = 0;
  std::string framed;
  // Of the writes behind those: their bytes, how many are not lazy, and whether a wait for
  // more is on (its number tells a wait that was overtaken).
  std::size_t waitingBytes = 0;
  std::size_t waitingEager = 0;
  bool gathering = false;
  std::uint64_t gatherRound = 0;
  beast::flat_buffer buffer;
  std::atomic<int> fd{-1};
  // Bytes of writes handed over and not yet gone out (or failed).
  std::atomic<std::size_t> queued{0};

  // Writes handed over and not yet taken onto the strand; one drain is posted for all that
  // arrive meanwhile, so a stream of small writes does not wake the I/O thread for each.
  std::mutex inboxMu;
  std::vector<PendingWrite> inbox;
  bool drainPosted = false;

  void finish(PendingWrite& w, Status st) {
    queued -= w.data.size();
    if (w.done) w.done->set_value(std::move(st));
  }

  void drain() {
    std::vector<PendingWrite> arrived;
    {
      std::lock_guard lock(inboxMu);
      arrived.swap(inbox);
      drainPosted = false;
    }
    for (auto& w : arrived) {
      if (closed) {
        finish(w, fail("WebSocket 连接已关闭"));
        continue;
      }
      waitingBytes += w.data.size();
      if (!w.lazy) ++waitingEager;
      writes.push_back(std::move(w));
    }
    next();
  }

  // Starts the next write unless one is going out. Lazy writes alone, fewer than fill a
  // write, wait up to eventGather for more: a program printing line after line then costs a
  // few large writes, not one per line.
  void next() {
    if (closed || inFlight != 0 || writes.empty()) return;
    if (waitingEager == 0 && waitingBytes < gatherLimit) {
      if (gathering) return;
      gathering = true;
      gatherTimer.expires_after(eventGather);
      gatherTimer.async_wait([this, round = gatherRound](const beast::error_code& ec) {
        if (ec || round != gatherRound) return;
        gathering = false;
        ++gatherRound;
        if (!closed && inFlight == 0 && !writes.empty()) startWrite();
      });
      return;
    }
    if (gathering) {
      gathering = false;
      ++gatherRound;
      gatherTimer.cancel();
    }
    startWrite();
  }

  void shut() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    dialTimer.cancel();
    writeTimer.cancel();
    gatherTimer.cancel();
    closeTimer.cancel();
    resolver.cancel();
    auto& socket = beast::get_lowest_layer(ws);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    fd = -1;
    // Writes still queued never go out.
    while (writes.size() > inFlight) {
      finish(writes.back(), fail("WebSocket 连接已关闭"));
      writes.pop_back();
    }
    waitingBytes = waitingEager = 0;
  }

  // Sends the writes at the front: one alone, or several small ones together, framed here
  // into one buffer and written to TLS at once. One write limit covers the lot.
  void startWrite() {
    std::size_t bytes = 0;
    inFlight = 0;
    while (inFlight < writes.size() && (inFlight == 0 || bytes + writes[inFlight].data.size() <= gatherLimit)) {
      if (!writes[inFlight].lazy) --waitingEager;
      bytes += writes[inFlight++].data.size();
    }
    waitingBytes -= bytes;
    // A close frame of either side has been seen: no message may follow it.
    if (!ws.is_open()) return net::post(strand, [this] { wrote(websocket::error::closed); });
    std::vector<unsigned char> keys(4 * inFlight);
    if (RAND_bytes(keys.data(), static_cast<int>(keys.size())) != 1)
      return net::post(strand, [this] { wrote(net::error::no_memory); });
    framed.clear();
    framed.reserve(bytes + 14 * inFlight);
    for (std::size_t i = 0; i < inFlight; ++i) appendMaskedText(framed, writes[i].data, &keys[4 * i]);
    writeTimer.expires_after(options.writeLimit);
    writeTimer.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      timedOut = true;
      shut();
    });
    ws.next_layer().send(framed, [this](const beast::error_code& ec) { wrote(closed && !ec ? net::error::operation_aborted : ec); });
  }

  void wrote(const beast::error_code& ec) {
    writeTimer.cancel();
    for (std::size_t i = 0; i < inFlight; ++i) {
      if (ec) {
        std::string why = timedOut ? "write timed out after " + std::to_string(options.writeLimit.count()) + " ms"
                                   : ec.message();
        finish(writes.front(), fail("WebSocket write: " + why, timedOut ? ErrorKind::timedOut : ErrorKind::generic));
      } else {
        finish(writes.front(), ok());
      }
      writes.pop_front();
    }
    inFlight = 0;
    if (closed) {
      while (!writes.empty()) {
        finish(writes.front(), fail("WebSocket 连接已关闭"));
        writes.pop_front();
      }
    } else {
      next();
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  close();
  impl_->guard.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::shared_ptr<Client>> Client::dial(const Ctx& ctx, std::string_view url, const ClientOptions& options) {
  auto endpoint = parseEndpoint(url);
  if (!endpoint) return fail(endpoint.error());
  if (auto st = ctx->check(); !st) return fail(st.error());

  auto impl = std::make_unique<Impl>(options);
  Impl* s = impl.get();
  s->tls.set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  s->tls.set_default_verify_paths(ec);
  if (ec) return fail("TLS: 无法读取系统证书: " + ec.message());
  SSL_CTX_set_min_proto_version(s->tls.native_handle(), TLS1_2_VERSION);

  SSL* ssl = s->secure().native_handle();
  // The stream's SSL object exists already: what it must check is set on it, not only on
  // the context it was made from.
  s->secure().set_verify_mode(ssl::verify_peer);
  SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
  boost::system::error_code parseError;
  auto literal = net::ip::make_address(endpoint->host, parseError);
  if (parseError) {
    // SNI and the certificate's name must both be the host's.
    if (!SSL_set_tlsext_host_name(ssl, endpoint->host.c_str())) return fail("TLS: 无法设置服务器名称");
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!SSL_set1_host(ssl, endpoint->host.c_str())) return fail("TLS: 无法设置主机名校验");
  } else {
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), literal.to_string().c_str()))
      return fail("TLS: 无法设置地址校验");
  }

  s->ws.read_message_max(options.readMessageMax);
  s->ws.auto_fragment(false);
  s->ws.text(true);
  // No WebSocket-level timeouts or pings: the link keeps a connection until it ends.
  websocket::stream_base::timeout none;
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  s->ws.set_option(none);
  s->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));

  s->thread = std::thread([s] { s->ioc.run(); });
  std::unique_ptr<Client> client(new Client(std::move(impl)));

  std::promise<Status> done;
  auto finished = std::make_shared<bool>(false);
  auto finish = [s, &done, finished](Status st) {
    if (*finished) return;
    *finished = true;
    s->dialTimer.cancel();
    if (!st) s->shut();
    done.set_value(std::move(st));
  };
  auto hostText = endpoint->host;
  auto failed = [s, hostText](const std::string& step, const beast::error_code& ec) -> Status {
    if (s->timedOut) return fail("连接 " + hostText + " 超时", ErrorKind::timedOut);
    if (s->cancelled) return fail(cancelledError());
    return fail(step + ": " + ec.message());
  };

  Context::Subscription cancelWatch(ctx, [s] {
    net::post(s->strand, [s] {
      s->cancelled = true;
      s->shut();
    });
  });

  auto upgrade = std::make_shared<websocket::response_type>();
  net::post(s->strand, [&, s] {
    if (s->closed) return finish(fail(cancelledError()));
    s->dialTimer.expires_after(options.dialLimit);
    s->dialTimer.async_wait([s](const beast::error_code& ec) {
      if (ec) return;
      s->timedOut = true;
      s->shut();
    });
    s->resolver.async_resolve(endpoint->host, endpoint->port, [&, s](const beast::error_code& ec, tcp::resolver::results_type found) {
      if (ec || s->closed) return finish(failed("resolve " + endpoint->host, ec ? ec : net::error::operation_aborted));
      net::async_connect(beast::get_lowest_layer(s->ws), found, [&, s](const beast::error_code& ec, const tcp::endpoint&) {
        if (ec || s->closed) return finish(failed("connect " + endpoint->hostHeader, ec ? ec : net::error::operation_aborted));
        int fd = beast::get_lowest_layer(s->ws).native_handle();
        s->fd = fd;
        int on = 1, idle = keepAliveIdleSeconds, interval = keepAliveIntervalSeconds, probes = keepAliveProbes;
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        s->secure().async_handshake(ssl::stream_base::client, [&, s](const beast::error_code& ec) {
          if (ec || s->closed) {
            if (!ec || s->timedOut || s->cancelled) return finish(failed("TLS", ec ? ec : net::error::operation_aborted));
            return finish(fail("TLS: " + sslErrorText(ec, s->secure().native_handle())));
          }
          s->ws.async_handshake(*upgrade, endpoint->hostHeader, endpoint->path, [&, s](const beast::error_code& ec) {
            if (ec || s->closed) {
              if (ec == websocket::error::upgrade_declined)
                return finish(fail("WebSocket 握手被拒绝: HTTP " + std::to_string(upgrade->result_int())));
              return finish(failed("WebSocket 握手", ec ? ec : net::error::operation_aborted));
            }
            finish(ok());
          });
        });
      });
    });
  });
  Status st = done.get_future().get();
  if (!st) return fail(st.error());
  return std::shared_ptr<Client>(client.release());
}

Result<Message> Client::read() {
  Impl* s = impl_.get();
  std::promise<Result<Message>> done;
  net::post(s->strand, [s, &done] {
    if (s->closed) return done.set_value(fail("WebSocket 连接已关闭"));
    s->buffer.clear();
    s->ws.async_read(s->buffer, [s, &done](const beast::error_code& ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          auto reason = s->ws.reason();
          return done.set_value(fail("WebSocket closed by peer (" + std::to_string(reason.code) + ")"));
        }
        return done.set_value(fail("WebSocket read: " + ec.message()));
      }
      Message m;
      m.binary = s->ws.got_binary();
      m.data = beast::buffers_to_string(s->buffer.data());
      s->buffer.clear();
      done.set_value(std::move(m));
    });
  });
  return done.get_future().get();
}

namespace {

// Hands the messages to the strand. The writer waits until the last went out when it asked
// to, or when more than the queue limit is in flight with them.
Status post(Client::Impl* s, std::vector<std::string> texts, bool wait, bool lazy) {
  if (texts.empty()) return ok();
  std::size_t size = 0;
  for (const auto& t : texts) size += t.size();
  const std::size_t backlog = s->queued.fetch_add(size) + size;
  std::future<Status> done;
  bool wake = false;
  {
    std::lock_guard lock(s->inboxMu);
    for (auto& t : texts) s->inbox.push_back(PendingWrite{std::move(t), std::nullopt, lazy});
    if (wait || backlog > s->options.queueLimit) done = s->inbox.back().done.emplace().get_future();
    wake = !std::exchange(s->drainPosted, true);
  }
  if (wake) net::post(s->strand, [s] { s->drain(); });
  return done.valid() ? done.get() : ok();
}

std::vector<std::string> one(std::string text) {
  std::vector<std::string> v;
  v.push_back(std::move(text));
  return v;
}

}  // namespace

Status Client::writeText(std::string text) { return post(impl_.get(), one(std::move(text)), true, false); }

Status Client::queueText(std::string text) { return post(impl_.get(), one(std::move(text)), false, false); }

Status Client::queueEvents(std::vector<std::string> texts) { return post(impl_.get(), std::move(texts), false, true); }

void Client::close() {
  Impl* s = impl_.get();
  std::promise<void> done;
  net::post(s->strand, [s, &done] {
    s->shut();
    done.set_value();
  });
  done.get_future().wait();
}

void Client::closeNormally(std::chrono::milliseconds limit) {
  Impl* s = impl_.get();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  net::post(s->strand, [s, done, limit] {
    if (s->closed || !s->ws.is_open()) {
      s->shut();
      return done->set_value();
    }
    s->closeTimer.expires_after(limit);
    s->closeTimer.async_wait([s](const beast::error_code& ec) {
      if (!ec) s->shut();
    });
    // A read under way takes the peer's answer; the close completes with it.
    s->ws.async_close(websocket::close_code::normal, [s, done](const beast::error_code&) {
      s->shut();
      done->set_value();
    });
  });
  // The timer ends the close; this wait only guards against a strand that never ran it.
  if (ended.wait_for(limit + std::chrono::seconds(1)) != std::future_status::ready) close();
}

int Client::nativeHandle() const { return impl_->fd.load(); }

}  // namespace qv::ws
