/*
 * Runs a Poco HTTP or HTTPS server inside the test process. For each request the factory makes a
 * RequestHandler, which copies the request into a plain struct and passes it to
 * LoopbackHttp::handle; that records it and calls the handler registered for its path. Handlers
 * run on pool threads, so the maps, counters and stop flag share one mutex. Slow handlers wait
 * through pause, which the destructor interrupts before it joins the threads.
 */
#include "support/loopback_http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <mutex>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>

namespace qv::testing {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

void closeOnExec(int fd) {
  // The flags are read first so that the others are kept when FD_CLOEXEC is added.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// Translates one Poco request for the owner. Exceptions end here, so a broken connection does not
// reach Poco's connection thread as an error.
class LoopbackHttp::RequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit RequestHandler(LoopbackHttp* owner) : owner_(owner) {}

  void handleRequest(HTTPServerRequest& req, HTTPServerResponse& resp) override {
    try {
      // Poco accepts without SOCK_CLOEXEC; keep children a test starts off this socket.
      if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req))
        closeOnExec(impl->socket().impl()->sockfd());
      Request r;
      r.method = req.getMethod();
      const std::string& uri = req.getURI();
      auto q = uri.find('?');
      // "/a?x=1" splits into "/a" and "x=1". Without a "?" the position is npos, and substr takes
      // the whole URI.
      r.path = uri.substr(0, q);
      if (q != std::string::npos) r.query = uri.substr(q + 1);
      for (auto& [k, v] : req) r.headers.emplace_back(k, v);
      // The body is read to its end before the handler runs, so a request is recorded and answered
      // after its upload.
      Poco::StreamCopier::copyToString(req.stream(), r.body);
      owner_->handle(std::move(r), resp);
    } catch (const Poco::Exception&) {
      // The client went away mid-response: nothing to do.
    } catch (const std::exception&) {
    }
  }

 private:
  LoopbackHttp* owner_;
};

// Poco takes ownership of the handlers returned here and deletes each after its request, hence the
// bare new.
class LoopbackHttp::Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(LoopbackHttp* owner) : owner_(owner) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new RequestHandler(owner_);
  }

 private:
  LoopbackHttp* owner_;
};

std::string LoopbackHttp::Request::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

LoopbackHttp::LoopbackHttp() : LoopbackHttp(std::nullopt) {}

LoopbackHttp::LoopbackHttp(const std::optional<Tls>& tls) : tls_(tls.has_value()) {
  try {
    // Port 0 lets the system pick a free one; the number is read back once the server runs.
    Poco::Net::SocketAddress address("127.0.0.1", 0);
    Poco::Net::ServerSocket socket;
    if (tls) {
      // Poco's SSL setup is process-wide, so it runs once however many TLS servers the tests
      // create.
      static std::once_flag sslInit;
      std::call_once(sslInit, [] { Poco::Net::initializeSSL(); });
      Poco::Net::Context::Ptr context = new Poco::Net::Context(
          Poco::Net::Context::SERVER_USE, tls->privateKeyFile, tls->certificateFile, "",
          Poco::Net::Context::VERIFY_NONE);
      socket = Poco::Net::SecureServerSocket(address, 64, context);
    } else {
      socket = Poco::Net::ServerSocket(address);
    }
    // Copies of a Poco socket share one implementation, so this descriptor stays open through the
    // server's copy after the local socket is gone. The destructor needs it to wake the acceptor.
    listenFd_ = socket.impl()->sockfd();
    closeOnExec(listenFd_);
    auto* params = new Poco::Net::HTTPServerParams;
    // Without keep-alive a connection carries one request at most, so its thread is free again
    // after the reply.
    params->setKeepAlive(false);
    params->setMaxThreads(16);
    pool_ = std::make_unique<Poco::ThreadPool>(2, 32);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(this), *pool_, socket, params);
    server_->start();
    // Set last: if anything above throws, the port stays 0 and started() is false.
    port_ = socket.address().port();
  } catch (const Poco::Exception& e) {
    ADD_FAILURE() << "loopback HTTP server: " << e.displayText();
    server_.reset();
  }
}

LoopbackHttp::~LoopbackHttp() {
  {
    // Set under the mutex, so a handler in pause cannot check the flag, miss the notification and
    // then sleep its full time.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Poco's acceptor looks at its stop flag every 250 ms; a shut-down listening socket wakes
  // it at once instead.
  if (server_ && listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  try {
    // Handlers use this object's members, so their threads must finish before any member goes. The
    // server is destroyed before the pool because it holds a reference to it.
    if (server_) server_->stopAll(true);
    if (pool_) pool_->joinAll();
  } catch (const Poco::Exception&) {
  }
  server_.reset();
  pool_.reset();
}

std::string LoopbackHttp::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// A request already running keeps its own copy of the handler; a replacement takes effect from the
// next one.
void LoopbackHttp::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

int LoopbackHttp::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int LoopbackHttp::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

// The server is null when it failed to start, which counts as no connections.
int LoopbackHttp::connections() const { return server_ ? server_->totalConnections() : 0; }

std::optional<LoopbackHttp::Request> LoopbackHttp::last(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(path);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

// True when the full time has passed. The lock is released while waiting, so other requests go on;
// a wait of zero is a plain check of the stop flag.
bool LoopbackHttp::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

// The handler is copied out and called after the lock is released: pause takes the same mutex,
// which is not recursive, and a slow handler would otherwise hold up all other requests. Recording
// comes first, so a client that has its reply finds the request counted.
void LoopbackHttp::handle(Request request, HTTPServerResponse& response) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    ++total_;
    ++counts_[request.path];
    last_[request.path] = request;
    auto it = handlers_.find(request.path);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) handler = text(404, "not found");
  handler(request, response);
}

LoopbackHttp::Handler LoopbackHttp::text(int status, std::string body,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  // The values are captured by copy because the handler may run many times, on several threads at
  // once; the lambda does not change them.
  return [status, body = std::move(body), headers = std::move(headers)](
             const Request&, HTTPServerResponse& resp) {
    resp.setStatusAndReason(static_cast<HTTPResponse::HTTPStatus>(status));
    // set replaces an earlier value, so of two headers with the same name the last one is sent.
    for (auto& [k, v] : headers) resp.set(k, v);
    resp.setContentLength64(static_cast<Poco::Int64>(body.size()));
    resp.send() << body;
  };
}

LoopbackHttp::Handler LoopbackHttp::redirect(
    std::string location, int status, std::vector<std::pair<std::string, std::string>> headers) {
  // Added last, so it wins over a Location among the given headers.
  headers.emplace_back("Location", std::move(location));
  return text(status, "moved", std::move(headers));
}

// The handler captures this server for pause, so it must not be used after the server is
// destroyed; the same holds for stall and endless.
LoopbackHttp::Handler LoopbackHttp::paced(std::vector<std::string> pieces,
                                          std::chrono::milliseconds gap,
                                          std::int64_t announcedLength) {
  return [this, pieces = std::move(pieces), gap, announcedLength](const Request&,
                                                                  HTTPServerResponse& resp) {
    resp.setStatusAndReason(HTTPResponse::HTTP_OK);
    resp.setContentType("application/octet-stream");
    if (announcedLength < 0)
      resp.setChunkedTransferEncoding(true);
    else
      resp.setContentLength64(announcedLength);
    std::ostream& out = resp.send();
    // Pushes out the headers, so the client can see the reply begin before the first piece.
    out.flush();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // No wait before the first piece: three pieces with a gap of 100 ms take about 200 ms. A gap
      // of zero skips pause altogether.
      if (i > 0 && gap.count() > 0 && !pause(gap)) return;
      out << pieces[i];
      out.flush();
      // The stream goes bad once the client has gone, and the remaining pieces are dropped.
      if (!out.good()) return;
    }
  };
}

LoopbackHttp::Handler LoopbackHttp::stall(std::string first, std::int64_t announcedLength) {
  return [this, first = std::move(first), announcedLength](const Request&,
                                                           HTTPServerResponse& resp) {
    resp.setStatusAndReason(HTTPResponse::HTTP_OK);
    resp.setContentType("application/octet-stream");
    resp.setContentLength64(announcedLength);
    std::ostream& out = resp.send();
    out << first;
    out.flush();
    // Keeps the connection open, and one pool thread with it, until the server stops or the hour
    // is over.
    pause(std::chrono::hours(1));
  };
}

LoopbackHttp::Handler LoopbackHttp::endless() {
  return [this](const Request&, HTTPServerResponse& resp) {
    resp.setStatusAndReason(HTTPResponse::HTTP_OK);
    resp.setContentType("application/octet-stream");
    resp.setChunkedTransferEncoding(true);
    std::ostream& out = resp.send();
    const std::string piece(64 * 1024, 'e');
    // The zero wait just asks whether the server is stopping, so the loop ends on that or on a
    // failed write.
    while (out.good() && pause(std::chrono::milliseconds(0))) {
      out << piece;
      out.flush();
    }
  };
}

}  // namespace qv::testing
