// Serves the embedded page tree on 127.0.0.1 so the browser suites can load it without the
// window. Prints "http://127.0.0.1:PORT/" once, then serves until stdin closes or SIGTERM.
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include "base/resources.h"

namespace {

using Poco::Net::HTTPResponse;

// The type comes from the text after the last dot of the resource name, dot included, compared
// case-sensitively. "frontend/dist/app.min.js" gives ".js", while "LICENSE" or "logo.PNG" falls
// through to application/octet-stream.
std::string contentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  // Browsers refuse a module script that does not come with a JavaScript type, so ".mjs" must not
  // reach the fallback.
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The resource name for a decoded request path, or empty when the path is not one we serve:
// "." and ".." segments, empty segments and backslashes are refused outright so no request
// can name anything outside the page tree.
std::string resourceFor(const std::string& path) {
  // The root is the one path ending in a slash that is served. Other folders get no index page.
  if (path == "/") return "frontend/dist/index.html";
  if (path.empty() || path.front() != '/' || path.back() == '/') return {};
  // The caller passes a decoded path, so %5C and %00 show up here as the characters themselves.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return {};
  // Index 1 skips the leading slash. For "/a/b.js" (size 7) the segments are [1,2) "a" and [3,7)
  // "b.js"; start then becomes 8 and the loop ends.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return {};
    start = end + 1;
  }
  // The path keeps its leading slash, which joins the two parts.
  return "frontend/dist" + path;
}

class PageHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& req,
                     Poco::Net::HTTPServerResponse& resp) override {
    // An exception, such as a client gone in the middle of a send, is logged and ends this request
    // without leaving the handler.
    try {
      const std::string& method = req.getMethod();
      if (method != "GET" && method != "HEAD") {
        resp.setStatusAndReason(HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
        resp.set("Allow", "GET, HEAD");
        resp.setContentLength(0);
        resp.send();
        return;
      }
      std::string name;
      try {
        // Poco::URI drops the query and decodes percent escapes, so "/app.js?v=2" looks up
        // "frontend/dist/app.js". A URI it cannot parse throws and ends as a 404.
        name = resourceFor(Poco::URI(req.getURI()).getPath());
      } catch (const Poco::Exception&) {
        name.clear();
      }
      // The optional keeps an absent resource apart from an empty one, which is served as 200 with
      // length 0.
      std::optional<std::string_view> found;
      if (!name.empty()) found = qv::resources::find(name);
      // Set before the branch, so the 404 is not cached either.
      resp.set("Cache-Control", "no-store");
      if (!found) {
        resp.setStatusAndReason(HTTPResponse::HTTP_NOT_FOUND);
        resp.setContentType("text/plain; charset=utf-8");
        resp.sendBuffer("not found\n", 10);
        return;
      }
      const std::string_view body = *found;
      resp.setStatusAndReason(HTTPResponse::HTTP_OK);
      resp.setContentType(contentType(name));
      // HEAD reports the length a GET would send, without the body.
      if (method == "HEAD") {
        resp.setContentLength(static_cast<std::streamsize>(body.size()));
        resp.send();
      } else {
        resp.sendBuffer(body.data(), body.size());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "serve_resources: %s\n", e.what());
    }
  }
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(
      const Poco::Net::HTTPServerRequest&) override {
    // The HTTP server owns the returned handler and deletes it after the request.
    return new PageHandler;
  }
};

}  // namespace

int stopPipe[2] = {-1, -1};

// Should a thread that does not block the signals take one (a library may start threads
// before main), it still ends the program cleanly instead of dying of it.
void onStopSignal(int) {
  // write() may be called from a signal handler. The pipe is non-blocking, so a full one cannot
  // hang the handler, and one unread byte is enough to stop.
  char one = 1;
  (void)!write(stopPipe[1], &one, 1);
}

int main() {
  // The pipe has to exist before the handlers are installed, because they write to it.
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("serve_resources: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // The server's threads inherit this mask, so the signals reach only the signalfd below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  int sfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sfd < 0) {
    std::perror("serve_resources: signalfd");
    return 1;
  }

  try {
    // Port 0 lets the kernel pick a free port, which is read back from the socket for the printed
    // address.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    // The parameters are reference counted and taken over by the server, so they are not deleted
    // here.
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    Poco::Net::HTTPServer server(new Factory, socket, params);
    server.start();

    std::printf("http://127.0.0.1:%u/\n", static_cast<unsigned>(socket.address().port()));
    // A piped stdout is fully buffered, so without the flush the reader would wait for the address
    // forever.
    std::fflush(stdout);

    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("serve_resources: poll");
        break;
      }
      // Readiness alone means stop, so neither the signalfd nor the pipe is read.
      if (fds[1].revents || fds[2].revents) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        char buf[256];
        // Input is read and dropped, since unread bytes would make poll return at once again. End
        // of file or a real error stops the server.
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;  // closed
      }
    }
    // Passing true aborts open connections, so a browser's kept-alive one does not delay the exit.
    server.stopAll(true);
  } catch (const Poco::Exception& e) {
    std::fprintf(stderr, "serve_resources: %s\n", e.displayText().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "serve_resources: %s\n", e.what());
    return 1;
  }
  close(sfd);
  return 0;
}
