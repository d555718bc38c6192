/*
 * Fills one constant table with the GTK shell, display check, window lister and tray functions,
 * and exports its address under an unmangled C name for dlsym to find.
 */
#include "platform/gtk_module.h"
#include "platform/shell_gtk_linux.h"
#include "platform/tray_gtk_linux.h"

namespace {

std::shared_ptr<qv::DesktopShell> makeShell() { return qv::makeGtkShell(); }
qv::platform::TopLevelWindowLister windowLister() { return qv::platform::gtkTopLevelWindowLister(); }

const qv::platform::GtkModule module{makeShell, qv::gtkDisplayAvailable, windowLister,
                                     qv::platform::makeGtkTrayBackend};

}  // namespace

extern "C" const qv::platform::GtkModule* quorvix_gtk_module() { return &module; }
