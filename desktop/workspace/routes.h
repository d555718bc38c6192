#pragma once
// The top of the workspace service: the one place that knows every route family and mounts
// it on the core (developer.h). A new family adds its handler to its own file and one line
// here; the core never names a family.
#include <memory>
#include <string>

#include "workspace/developer.h"

namespace qv {

// The service over projectsRoot (<data>/projects) with the service runtime's interpreter as
// default, its own route families mounted: the landing page and static pages, the workspace
// API (/api/), the language server (/lsp), the debugger (/dap/) and the run log (/log/), with
// the hooks their work needs (dependency sync, AI runtime preparation). Nothing is created or
// tested yet.
std::shared_ptr<developerService> newDeveloperService(const std::string& projectsRoot,
                                                      const std::string& serviceRuntime,
                                                      developerServiceOptions options = {});

// The Android-compatible API under /api/model/, /api/file/ and /api/tool/, after the
// datasets a killed studio left half-written are whole again; before start.
void mountAndroidAPI(developerService& service);

}  // namespace qv
