#pragma once
// The GTK window lives in a module of its own (quorvix-gtk.so beside the program), loaded only
// when the window is wanted: GTK and WebKit cost a headless studio most of its start-up time
// and memory.
#include <memory>

#include "base/error.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/window_system.h"

namespace qv::platform {

struct GtkModule {
  std::shared_ptr<DesktopShell> (*makeShell)();
  bool (*displayAvailable)();
  TopLevelWindowLister (*windowLister)();
  // The notification-area icon of a GTK session.
  std::unique_ptr<trayBackend> (*makeTray)();
};

// Loads the module from the program's folder, else from fallbackFolder when given (an
// exported program carries it in its bundle).
Result<const GtkModule*> loadGtkModule(const std::string& fallbackFolder = "");

}  // namespace qv::platform

extern "C" const qv::platform::GtkModule* quorvix_gtk_module();
