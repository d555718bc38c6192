#pragma once
// The store stand-in (testing/store/store_server.py) on a random loopback port for the suites
// that need a store: started by the constructor, ended by closing its standard input.
#include <string>

#include "base/process.h"

namespace qv::testing {

class StoreStandIn {
 public:
  StoreStandIn();
  ~StoreStandIn();
  StoreStandIn(const StoreStandIn&) = delete;
  StoreStandIn& operator=(const StoreStandIn&) = delete;

  // "http://127.0.0.1:PORT", empty when it did not start (error() says why).
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

  // POST /_control with the JSON body; false when the store refused it.
  bool control(const std::string& body);
  // Requests answered for the path (without the query) as /_stats counts them; -1 when the
  // counts cannot be read.
  int requests(const std::string& path);

 private:
  qv::Process proc_;
  std::string url_;
  std::string error_;
};

}  // namespace qv::testing
