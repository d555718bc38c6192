#pragma once
// The package index stand-in (testing/index/server.py) as a child of the test: a PEP 503
// simple index on 127.0.0.1 with a random port, serving the SDK stand-in wheel and any
// folders of wheels given. Stopped when the object goes (its stdin closed, then killed if
// it lingers).
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::testing {

class PackageIndex {
 public:
  struct Options {
    bool sdk = true;                       // build and serve quorvix-1.3.36-py3-none-any.whl
    std::vector<std::string> wheelDirs{};  // further folders of wheels
    bool notFound = false;                 // answer 404 to everything
    std::string auth{};                    // "user:password": require HTTP Basic auth (set
                                           // through /_control, never on a command line)
    long throttle = 0;                     // file downloads at most this many bytes per second
  };

  PackageIndex();
  explicit PackageIndex(const Options& options);
  ~PackageIndex();
  PackageIndex(const PackageIndex&) = delete;
  PackageIndex& operator=(const PackageIndex&) = delete;

  // False (with the reason in error()) when the server did not come up.
  bool started() const { return !url_.empty(); }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  // "http://127.0.0.1:PORT/simple", or with user info when user is given (both
  // percent-encoded).
  std::string simpleURL(const std::string& user = {}, const std::string& password = {}) const;

  // GET /_stats: {"requests": {path: n}, "authorized": {path: n}, "denied": n, ...};
  // null when the server cannot be asked.
  nlohmann::json stats() const;
  // Requests of one path so far (only those with valid credentials when authorized).
  int requests(const std::string& path, bool authorized = false) const;
  // POST /_control with a change ({"mode": "404"}, {"auth": null}, {"throttle": 1000},
  // {"reset_stats": true}, {"wheels": [dir]}); false when refused.
  bool control(const nlohmann::json& change) const;

 private:
  struct Child;
  std::unique_ptr<Child> child_;
  std::string url_;
  std::string error_;
};

}  // namespace qv::testing
