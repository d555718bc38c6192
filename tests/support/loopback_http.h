#pragma once
// A small HTTP(S) server on 127.0.0.1 (random port) for tests. Handlers are registered per path
// (the query is not part of the match); every request is recorded. The destructor ends slow
// handlers at once and waits for every connection thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
class HTTPServerResponse;
}  // namespace Net
}  // namespace Poco

namespace qv::testing {

class LoopbackHttp {
 public:
  struct Request {
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header (name ignoring case); empty when absent.
    std::string header(const std::string& name) const;
  };
  using Handler = std::function<void(const Request&, Poco::Net::HTTPServerResponse&)>;

  // PEM files of the server's certificate and key, for an https server.
  struct Tls {
    std::string certificateFile;
    std::string privateKeyFile;
  };

  LoopbackHttp();
  explicit LoopbackHttp(const std::optional<Tls>& tls);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // False (and a test failure added) when the server could not start.
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path ("https://" when serving TLS).
  std::string url(const std::string& path) const;

  // Registers (or replaces) the handler of a path. Unknown paths get 404.
  void on(const std::string& path, Handler handler);

  // Requests seen for a path, and in total.
  int count(const std::string& path) const;
  int total() const;
  // Connections taken up by the server, whatever was (or was not) said on them.
  int connections() const;
  std::optional<Request> last(const std::string& path) const;

  // Waits up to d; false as soon as the server is stopping (for handlers that pace output).
  bool pause(std::chrono::milliseconds d);

  // Ready-made handlers.
  static Handler text(int status, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {});
  static Handler redirect(std::string location, int status = 302,
                          std::vector<std::pair<std::string, std::string>> headers = {});
  // The pieces one by one, each flushed, with `gap` between them (cut short when the server
  // stops). announcedLength < 0 sends the body chunked; otherwise that Content-Length (which
  // may exceed the pieces, for a body that stalls or ends early).
  Handler paced(std::vector<std::string> pieces, std::chrono::milliseconds gap,
                std::int64_t announcedLength);
  // Sends `first`, announces `announcedLength`, then sends nothing more until the server stops.
  Handler stall(std::string first, std::int64_t announcedLength);
  // A chunked body that never ends: 64 KiB pieces as fast as the client takes them, until it
  // goes away or the server stops.
  Handler endless();

 private:
  class Factory;
  class RequestHandler;
  void handle(Request request, Poco::Net::HTTPServerResponse& response);

  std::unique_ptr<Poco::ThreadPool> pool_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  bool tls_ = false;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> counts_;
  std::map<std::string, Request> last_;
  int total_ = 0;
};

}  // namespace qv::testing
