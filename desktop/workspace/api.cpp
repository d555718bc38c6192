// The workspace API: the JSON interface of the project workspace page under "/api/".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/crypto.h"
#include "base/files.h"
#include "base/web_server.h"
#include "workspace/developer.h"
#include "workspace/python_lsp.h"
#include "workspace/sdk_tools.h"

namespace fs = std::filesystem;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace qv {

void workspaceRequest::bind(json::Reader& r) {
  r.field("id", id);
  r.field("alias", alias);
  r.field("name", name);
  r.field("pythonVersion", pythonVersion);
  r.field("environmentId", environmentId);
  r.field("project", project);
  r.field("path", path);
  r.field("content", content);
  r.field("expectedHash", expectedHash);
  r.field("tool", tool);
}

namespace {

constexpr const char* fileTooLarge = "文件超过 2 MB";
constexpr const char* fileGone = "文件已在外部删除，请刷新文件";
constexpr const char* fileChanged = "文件已被其他来源修改，请刷新后再保存";
constexpr const char* entryFileKept = "不能删除工程入口文件";
constexpr const char* stopBeforeBinding = "请先停止工程再切换 Python 环境";
constexpr const char* unsupportedRequest = "不支持的请求";

// What one operation sees of its request.
struct apiCall {
  const HTTPServerRequest& req;
  const workspaceRequest& body;
  std::string query(const std::string& key) const { return firstQueryValue(req, key); }
};

using apiResult = Result<json::Value>;

template <class T>
json::Value listJSON(const std::vector<T>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item.toJSON());
  return out;
}

bool sameHexIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The examination refuses anything but a regular file before it is opened, and the open
// itself neither follows a link nor blocks, so a FIFO put there is answered at once while
// filesMu is held.
apiResult readWorkspaceFile(developerService& s, const apiCall& call) {
  auto path = s.filePath(call.query("project"), call.query("path"));
  if (!path) return fail(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return fail(systemError("stat " + *path));
  if (!S_ISREG(st.st_mode)) return fail("read " + *path + ": not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > workspaceFileLimit) return fail(fileTooLarge);
  std::string bytes;
  Status read = readOwnFileChunks(*path, [&](std::string_view chunk) -> Status {
    if (chunk.size() > workspaceFileLimit - bytes.size()) return fail(fileTooLarge);
    bytes.append(chunk);
    return ok();
  });
  if (!read) return fail(read.error());
  json::Value reply = json::Value::object();
  // The writer shows invalid UTF-8 as U+FFFD; the digest covers the bytes as stored.
  reply["content"] = bytes;
  reply["hash"] = crypto::sha256Hex(bytes);
  return reply;
}

// The digest of the file as it is now, read as the page's copy was.
Result<std::string> currentDigest(const std::string& path) {
  crypto::Hasher hasher(crypto::Digest::sha256);
  Status read = readOwnFileChunks(path, [&](std::string_view chunk) -> Status {
    hasher.update(chunk);
    return ok();
  });
  if (!read) return fail(read.error());
  return hasher.hexDigest();
}

// Runs under filesMu from the conflict check to the rename, so nothing changes the file in
// between through the service.
apiResult saveWorkspaceFile(developerService& s, const apiCall& call) {
  const workspaceRequest& b = call.body;
  auto path = s.filePath(b.project, b.path);
  if (!path) return fail(path.error());
  if (b.content.size() > workspaceFileLimit) return fail(fileTooLarge);
  if (!b.expectedHash.empty()) {
    auto digest = currentDigest(*path);
    if (!digest) return fail(fileGone);
    if (!sameHexIgnoringCase(*digest, b.expectedHash)) return fail(fileChanged);
  }
  // A replaced file keeps its mode (a script stays executable); a new one is private.
  mode_t mode = 0600;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (auto saved = saveDeveloperFile(*path, b.content, mode); !saved) return fail(saved.error());
  json::Value reply = json::Value::object();
  reply["saved"] = true;
  reply["hash"] = crypto::sha256Hex(b.content);
  return reply;
}

apiResult deleteWorkspaceFile(developerService& s, const apiCall& call) {
  std::string rel = call.query("path");
  auto path = s.filePath(call.query("project"), rel);
  if (!path) return fail(path.error());
  // Only the project's own entry files: the same names deeper down are ordinary files.
  if (rel == "main.py" || rel == "__init__.py") return fail(entryFileKept);
  if (std::remove(path->c_str()) != 0) return fail(systemError("remove " + *path));
  return json::Value{{"deleted", true}};
}

apiResult bindWorkspaceEnvironment(developerService& s, const apiCall& call) {
  const workspaceRequest& b = call.body;
  {
    // The running project, not the log owner: dependency and language-server work move the
    // owner while another project runs.
    std::lock_guard lock(s.mu);
    if (s.cmd && s.runProject == b.project) return fail(stopBeforeBinding);
  }
  if (auto bound = s.bindProjectEnvironment(b.project, b.environmentId); !bound) return fail(bound.error());
  return json::Value{{"environmentId", b.environmentId}};
}

apiResult createWorkspaceProject(developerService& s, const apiCall& call) {
  const workspaceRequest& b = call.body;
  if (auto made = s.createProjectWithProgress(b.name, b.pythonVersion, b.environmentId, nullptr); !made)
    return fail(made.error());
  // The project exists from here on, even when its environment cannot be read back.
  auto env = s.projectEnvironment(b.name);
  if (!env) return fail(env.error());
  json::Value reply = json::Value::object();
  reply["name"] = b.name;
  reply["environment"] = env->toJSON();
  return reply;
}

template <class T>
apiResult reply(const Result<T>& r) {
  if (!r) return fail(r.error());
  return r->toJSON();
}

template <class T>
apiResult replyList(const Result<std::vector<T>>& r) {
  if (!r) return fail(r.error());
  return listJSON(*r);
}

struct apiRoute {
  std::string_view path;
  std::string_view method;
  // Holds filesMu for the rest of the request (the file routes hold it from before the
  // route is looked up).
  bool filesLock;
  apiResult (*run)(developerService& s, const apiCall& call);
};

// Both answer with the run state as it is once the call is done.
apiResult runWorkspaceProject(developerService& s, const apiCall& call) {
  if (auto started = s.runEntry(call.body.project, false, false); !started) return fail(started.error());
  return s.status().toJSON();
}

apiResult stopWorkspaceProject(developerService& s, const apiCall&) {
  if (auto stopped = s.stop(); !stopped) return fail(stopped.error());
  return s.status().toJSON();
}

const apiRoute apiRoutes[] = {
    {"/api/run", "POST", false, runWorkspaceProject},
    {"/api/stop", "POST", false, stopWorkspaceProject},
    {"/api/status", "GET", false, [](developerService& s, const apiCall&) -> apiResult { return s.status().toJSON(); }},
    {"/api/file", "GET", true, readWorkspaceFile},
    {"/api/file", "PUT", true, saveWorkspaceFile},
    {"/api/file", "POST", true, saveWorkspaceFile},
    {"/api/file", "DELETE", true, deleteWorkspaceFile},
    {"/api/files", "GET", true,
     [](developerService& s, const apiCall& c) { return replyList(s.files(c.query("project"))); }},
    {"/api/projects", "GET", true, [](developerService& s, const apiCall&) { return replyList(s.projects()); }},
    {"/api/projects", "POST", false, createWorkspaceProject},
    {"/api/projects", "DELETE", true,
     [](developerService& s, const apiCall& c) -> apiResult {
       if (auto gone = s.deleteProject(c.query("name")); !gone) return fail(gone.error());
       return json::Value{{"deleted", true}};
     }},
    {"/api/project-creations", "POST", false,
     [](developerService& s, const apiCall& c) {
       return reply(s.startProjectCreation(c.body.name, c.body.pythonVersion, c.body.environmentId));
     }},
    {"/api/project-creations", "GET", false,
     [](developerService& s, const apiCall& c) { return reply(s.creationStatus(c.query("id"))); }},
    {"/api/project/environment", "GET", false,
     [](developerService& s, const apiCall& c) { return reply(s.projectEnvironment(c.query("project"))); }},
    {"/api/project/environment", "POST", true, bindWorkspaceEnvironment},
    {"/api/environments", "GET", false, [](developerService& s, const apiCall&) { return replyList(s.envs->list()); }},
    {"/api/environments", "PUT", false,
     [](developerService& s, const apiCall& c) { return reply(s.envs->setAlias(c.body.id, c.body.alias)); }},
    {"/api/environments", "POST", false,
     [](developerService& s, const apiCall& c) { return reply(s.envs->createWithProgress(c.body.pythonVersion, nullptr)); }},
    {"/api/env-creations", "POST", false,
     [](developerService& s, const apiCall& c) { return reply(s.startEnvironmentCreation(c.body.pythonVersion)); }},
    {"/api/env-creations", "GET", false,
     [](developerService& s, const apiCall& c) { return reply(s.environmentCreationStatus(c.query("id"))); }},
    {"/api/sdk-tool", "POST", false,
     [](developerService& s, const apiCall& c) { return launchSDKTool(s, c.body.project, c.body.tool); }},
    {"/api/lsp/config", "GET", false,
     [](developerService& s, const apiCall& c) { return languageServerConfig(s, c.query("project")); }},
};

}  // namespace

void developerService::api(HTTPServerRequest& req, HTTPServerResponse& resp) {
  if (!bearerAuthorized(req)) {
    sendError(resp, HTTPResponse::HTTP_UNAUTHORIZED, developerTokenInvalid);
    return;
  }
  const std::string& method = req.getMethod();
  workspaceRequest body;
  // Every body is read before the path is looked at, so a bad one is refused on any path.
  if (method != "GET" && method != "DELETE") {
    if (auto decoded = decodeBody(req, [&](json::Reader& r) { body.bind(r); }); !decoded) {
      sendError(resp, HTTPResponse::HTTP_BAD_REQUEST, decoded.error());
      return;
    }
  }
  std::string_view path = req.getURI();
  path = path.substr(0, path.find('?'));

  std::unique_lock files(filesMu, std::defer_lock);
  if (path == "/api/file" || path == "/api/files") files.lock();

  bool known = false;
  const apiRoute* route = nullptr;
  if (path.size() >= 8 && path.size() <= 24) {
    for (const auto& r : apiRoutes) {
      if (r.path != path) continue;
      known = true;
      if (r.method == method) route = &r;
    }
  }
  if (!known) {
    web::sendPlain(resp, HTTPResponse::HTTP_NOT_FOUND, "404 page not found\n");
    return;
  }
  if (!route) {
    sendError(resp, HTTPResponse::HTTP_BAD_REQUEST, unsupportedRequest);
    return;
  }
  if (route->filesLock && !files.owns_lock()) files.lock();
  apiResult result = route->run(*this, apiCall{req, body});
  if (!result) sendError(resp, HTTPResponse::HTTP_BAD_REQUEST, result.error());
  else sendJSON(resp, HTTPResponse::HTTP_OK, *result);
}

}  // namespace qv
