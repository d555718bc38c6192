/*
 * Builds the workspace service and connects URL prefixes to the functions that answer them.
 * newDeveloperService creates the core, mounts the page, API, language-server, debugger and log
 * routes, and fills in the hooks for dependencies and the AI runtime. mountAndroidAPI is a
 * separate step that first repairs datasets and then adds three more prefixes under "/api/".
 */
#include "workspace/routes.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "workspace/ai_runtime.h"
#include "workspace/android/compat.h"
#include "workspace/android/log.h"
#include "workspace/debug.h"
#include "workspace/project_dependencies.h"
#include "workspace/python_lsp.h"
#include "workspace/yolo/yolo.h"

namespace qv {

using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

std::shared_ptr<developerService> newDeveloperService(const std::string& projectsRoot,
                                                      const std::string& serviceRuntime,
                                                      developerServiceOptions options) {
  auto s = newDeveloperCore(projectsRoot, serviceRuntime, std::move(options));
  // The handlers are kept by the service itself, so they hold a plain pointer; a shared_ptr in
  // them would keep the service alive for good.
  developerService* raw = s.get();
  s->handle("/", [raw](HTTPServerRequest& req, HTTPServerResponse& resp) { raw->page(req, resp); });
  s->routes().handleQuick("/", [raw](const web::QuickRequest& q) { return raw->pageReply(q.target); });
  for (const char* prefix : {"/website/", "/assets/"}) {
    s->handle(prefix, [raw](HTTPServerRequest& req, HTTPServerResponse& resp) { raw->staticFiles(req, resp); });
    s->routes().handleQuick(prefix, [raw](const web::QuickRequest& q) { return raw->staticReply(q.target, q.ifNoneMatch); });
  }
  s->handle("/api/", [raw](HTTPServerRequest& req, HTTPServerResponse& resp) { raw->api(req, resp); });
  s->handle("/lsp", [raw](HTTPServerRequest& req, HTTPServerResponse& resp) { pythonLSP(*raw, req, resp); });
  s->handle("/dap/", [raw](HTTPServerRequest& req, HTTPServerResponse& resp) { debugDAP(*raw, req, resp); });
  s->handle("/log/", [raw](HTTPServerRequest& req, HTTPServerResponse& resp) { androidLog(*raw, req, resp); });
  bindDependencyHooks(*s);
  // runEntry calls this hook before it starts an AI project; with the hook unset, such a run
  // fails.
  s->ensureAIRuntime = [raw](const Ctx& ctx, const std::string& project, const pythonProgress& progress) {
    return prepareAIRuntime(*raw, ctx, project, progress);
  };
  return s;
}

// The handlers keep a reference to service, so it must outlive its routes.
void mountAndroidAPI(developerService& service) {
  // Datasets left half-imported or half-renumbered by a killed studio are whole again before
  // the first request.
  recoverYoloDatasets(service);
  for (const char* prefix : {"/api/model/", "/api/file/", "/api/tool/"})
    service.handle(prefix, [&service](HTTPServerRequest& req, HTTPServerResponse& resp) { androidAPI(service, req, resp); });
}

}  // namespace qv
