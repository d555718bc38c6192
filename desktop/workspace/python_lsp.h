#pragma once
// The language-server bridge: the editor's WebSocket on "/lsp" relayed to a language server
// on its pipes, one session a project.
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace qv {

class developerService;

// What one editor message and one server frame may hold.
inline constexpr std::size_t lspMessageLimit = 8 * 1024 * 1024;
// The header lines of one server frame, their line ends included.
inline constexpr std::size_t lspHeaderLimit = 16 * 1024;
inline constexpr std::size_t lspReadBuffer = 4 * 1024;

// Reads a language server's output through a buffer of its own; never reads past what it
// is asked for by more than one buffer.
class lspFrameReader {
 public:
  explicit lspFrameReader(int fd, std::size_t bufferSize = lspReadBuffer);

  // One header line with its "\n" (a last line without one as it is); the end of input as
  // an error. A line that would pass limit bytes fails without being read whole.
  Result<std::string> line(std::size_t limit);
  // Exactly n bytes.
  Result<std::string> exactly(std::size_t n);

 private:
  Status fill();

  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// One frame's body: the header lines up to an empty one, "Content-Length" (in any case) as
// the length, then that many bytes, which must be JSON.
Result<std::string> readLSPFrame(lspFrameReader& reader);

// The handler of "/lsp": checks, upgrade, then the session until one side ends.
void pythonLSP(developerService& service, Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

// {rootUri, pythonPath} of a project, for the editor's client.
Result<json::Value> languageServerConfig(developerService& service, const std::string& project);

// The project's tool folder of the language server (empty: its own environment has one),
// prepared under dependencyMu.
Result<std::string> ensurePythonLanguageServer(developerService& service, const std::string& project,
                                               const std::string& folder, const std::string& python);

// "file://" and the absolute path, each byte a URL path cannot hold percent-encoded.
std::string fileURI(const std::string& absolutePath);

}  // namespace qv
