/*
 * Carries JSON messages between an editor's WebSocket and a "pylsp" child process, which speaks in
 * frames of header lines and a body. The request is checked, and the project folder, interpreter
 * and tool folder are found, before the upgrade, so those failures still go out as plain HTTP
 * replies. After it two threads share one session: toServer adds the header to editor messages,
 * while the handler's own thread strips it from server output through lspFrameReader and
 * readLSPFrame. When either loop ends it stops the session, and the handler then joins and closes
 * the parts in a fixed order.
 */
#include "workspace/python_lsp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/web_server.h"
#include "workspace/developer.h"
#include "workspace/project_dependencies.h"
#include "workspace/python_lsp_stderr.h"

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

namespace qv {

namespace {

constexpr const char* projectMissing = "工程不存在";

// The project folder itself, not a link to one: a linked folder would let the server (and
// rope's refactorings) write outside the projects.
bool realProjectFolder(const std::string& path) {
  // lstat describes the link itself, so a link to a folder is not S_ISDIR here; stat would follow
  // it and accept it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- frames

lspFrameReader::lspFrameReader(int fd, std::size_t bufferSize) : fd_(fd), buf_(bufferSize, '\0') {}

// Overwrites the buffer from its start, so it may run only once pos_ has reached end_; unread
// bytes would be lost otherwise. The end of input is the error text "EOF", which line() compares
// word for word.
Status lspFrameReader::fill() {
  pos_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      return ok();
    }
    if (n == 0) return fail("EOF");
    if (errno != EINTR) return fail(systemError("read"));
  }
}

Result<std::string> lspFrameReader::line(std::size_t limit) {
  std::string out;
  for (;;) {
    if (pos_ == end_) {
      if (auto st = fill(); !st) {
        // Input that ends without "\n" still yields its last piece. The next call starts with an
        // empty out and gets the "EOF" error.
        if (!out.empty() && st.error().message() == "EOF") return out;
        return fail(st.error());
      }
    }
    std::string_view avail(buf_.data() + pos_, end_ - pos_);
    size_t nl = avail.find('\n');
    size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    // Tested before the append, so out never grows past limit. With 4096-byte buffers and a limit
    // of 16384, four full buffers without a "\n" fit and the next byte fails.
    if (out.size() + take > limit) return fail("LSP header exceeds limit");
    out.append(avail.substr(0, take));
    pos_ += take;
    if (nl != std::string_view::npos) return out;
  }
}

// Uses up what line() left in the buffer, then reads the rest directly. For n = 5000 with 1000
// bytes buffered, 1000 are copied and at most 4000 are asked for. If more than n bytes are
// buffered, the surplus stays for the next frame's header.
Result<std::string> lspFrameReader::exactly(std::size_t n) {
  std::string out;
  out.reserve(n);
  size_t buffered = std::min(n, end_ - pos_);
  out.append(buf_.data() + pos_, buffered);
  pos_ += buffered;
  // A large body goes straight into its string, not through the buffer.
  while (out.size() < n) {
    size_t have = out.size();
    out.resize(n);
    ssize_t got = ::read(fd_, out.data() + have, n - have);
    if (got > 0) {
      out.resize(have + static_cast<size_t>(got));
      continue;
    }
    // Back to the bytes really received: after EINTR the loop goes round again and takes
    // out.size() as its position.
    out.resize(have);
    if (got == 0) return fail("unexpected EOF");
    if (errno != EINTR) return fail(systemError("read"));
  }
  return out;
}

Result<std::string> readLSPFrame(lspFrameReader& reader) {
  std::optional<long long> length;
  size_t total = 0;
  for (;;) {
    // The header lines share one limit: after a line of 100 bytes the next may take lspHeaderLimit
    // - 100. line() never returns more than it was allowed, so the subtraction cannot wrap.
    auto line = reader.line(lspHeaderLimit - total);
    if (!line) return fail(line.error());
    total += line->size();
    std::string_view text = trimSpace(*line);
    if (text.empty()) break;
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    if (Poco::icompare(std::string(trimSpace(text.substr(0, colon))), "Content-Length") != 0) continue;
    std::string_view value = trimSpace(text.substr(colon + 1));
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The number must fill the whole value: "12x" stops early and fails. "-5" parses here and is
    // refused by the range check below. If the header is repeated, the last one counts.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      return fail("invalid LSP content length header: \"" + std::string(value) + "\"");
    length = n;
  }
  // Checked before exactly() reserves memory for the body, so a missing, negative or oversized
  // length costs no allocation. A length of exactly lspMessageLimit passes.
  if (!length || *length < 0 || *length > static_cast<long long>(lspMessageLimit))
    return fail("invalid LSP content length");
  auto body = reader.exactly(static_cast<size_t>(*length));
  if (!body) return body;
  // Only the syntax is tested; the body goes on byte for byte as the server wrote it. A length of
  // 0 ends here, since empty text is not JSON.
  if (!nlohmann::json::accept(*body)) return fail("invalid LSP JSON payload");
  return body;
}

// ---------------------------------------------------------------- configuration

std::string fileURI(const std::string& absolutePath) {
  // A path may hold the sub-delimiters, ":" and "@" as they are; "?", "#" and "%" never.
  std::string out = "file://";
  if (!absolutePath.starts_with('/')) out += '/';
  return out + percentEncode(absolutePath, "!$&'()*+,;=:@/");
}

Result<json::Value> languageServerConfig(developerService& service, const std::string& project) {
  auto folder = service.projectPath(project);
  if (!folder) return fail(folder.error());
  if (!realProjectFolder(*folder)) return fail(projectMissing);
  std::error_code ec;
  fs::path absolute = fs::absolute(*folder, ec);
  if (ec) return fail(systemError("abs " + *folder, ec.value()));
  auto python = service.pythonForProject(project);
  if (!python) return fail(python.error());
  json::Value out = json::Value::object();
  // The normal form is worked out from the text alone, without following links:
  // "/data/./projects/a" becomes "/data/projects/a".
  out["rootUri"] = fileURI(absolute.lexically_normal().string());
  out["pythonPath"] = *python;
  return out;
}

Result<std::string> ensurePythonLanguageServer(developerService& service, const std::string& project,
                                               const std::string& folder, const std::string& python) {
  std::lock_guard deps(service.dependencyMu);
  // Taken only while nothing runs: a running project's output keeps its owner.
  service.setLogOwner(project);
  auto tool = service.isolateLanguageServer(project, folder, python);
  if (!tool) {
    service.appendProjectLog(project, "准备独立 Python 语言服务失败: " + tool.error().message());
    return failWrap("准备独立 Python 语言服务失败", tool.error());
  }
  // Asked even after a successful preparation, and still under dependencyMu, so no other holder of
  // that lock changes the folder between the two steps.
  if (!pythonLanguageServerReady(python, *tool, service.programEnviron(), service.developmentTools->pins()))
    return fail("独立 Python 语言服务安装后仍不可用");
  return *tool;
}

// ---------------------------------------------------------------- the bridge

void pythonLSP(developerService& service, HTTPServerRequest& req, HTTPServerResponse& resp) {
  if (req.getMethod() != HTTPServerRequest::HTTP_GET || !service.webSocketAuthorized(req))
    return sendPlainError(resp, HTTPResponse::HTTP_UNAUTHORIZED, developerTokenInvalid);
  const std::string project = firstQueryValue(req, "project");
  auto folder = service.projectPath(project);
  if (!folder) return sendPlainError(resp, HTTPResponse::HTTP_BAD_REQUEST, folder.error().message());
  if (!realProjectFolder(*folder)) return sendPlainError(resp, HTTPResponse::HTTP_NOT_FOUND, projectMissing);
  auto python = service.pythonForProject(project);
  if (!python) return sendPlainError(resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, python.error().message());
  // Done ahead of the upgrade, while a failure can still be answered with a status and a message.
  auto tool = ensurePythonLanguageServer(service, project, *folder, *python);
  if (!tool) return sendPlainError(resp, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, tool.error().message());

  auto conn = web::acceptWebSocket(req, resp);
  if (!conn) return;
  // "-u" keeps Python from holding back output in its own buffer. Standard error has a separate
  // pipe because log text mixed into standard output would break the framing.
  auto started = Process::start({.program = *python,
                                 .args = {"-u", "-m", "pylsp"},
                                 .env = pythonToolEnv(service.programEnviron(), service.sdkSource, {*tool}),
                                 .dir = *folder,
                                 .stdIn = Redirect::pipe(),
                                 .stdOut = Redirect::pipe(),
                                 .stdErr = Redirect::pipe()});
  if (!started) {
    log::info("language server: start failed: " + started.error().message());
    conn->close(WebSocket::WS_UNEXPECTED_CONDITION);
    conn->finish();
    return;
  }

  auto session = std::make_shared<pythonLSPSession>();
  session->cmd = std::make_shared<Process>(std::move(*started));
  session->conn = conn;
  service.registerLanguageServer(project, session);
  // A feature the server cannot serve (its completion library refusing the interpreter) is
  // only in its log: the editor is told once.
  languageServerStderr serverLog(session->cmd->stderrFd(),
                                 [conn](const std::string& text) { conn->send(languageServerNotice(text)); },
                                 completingPythonVersions(*tool));

  std::thread toServer([session] {
    std::string message;
    for (;;) {
      bool binary = false;
      if (web::readMessage(*session->conn, message, lspMessageLimit, &binary) != web::ReadResult::message) break;
      // A binary message is dropped and the session goes on; only text is relayed.
      if (binary) continue;
      // Header and body in one write: the server wakes once per message, not once for the
      // header and again for the body.
      std::string frame = "Content-Length: " + std::to_string(message.size()) + "\r\n\r\n";
      // The length counts bytes, not characters: "{}" is sent as "Content-Length: 2", an empty
      // line and the two bytes.
      frame += message;
      if (!session->cmd->writeStdin(frame)) break;
    }
    // The handler's loop may still be waiting for server output, so this side has to stop the
    // session, not just leave.
    session->stop();
  });

  lspFrameReader reader(session->cmd->stdoutFd());
  for (;;) {
    auto body = readLSPFrame(reader);
    if (!body || !conn->send(*body)) break;
  }

  service.unregisterLanguageServer(project, session);
  session->stop();
  // Joined before closeStdin(), because that thread writes to the same pipe.
  toServer.join();
  session->cmd->closeStdin();
  (void)session->cmd->wait(Context::background());
  // The log reader's callback sends on conn, so its thread must be over before conn->finish().
  serverLog.finish();
  session->doneSignal->set_value();
  conn->finish();
}

}  // namespace qv
