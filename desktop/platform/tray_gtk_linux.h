#pragma once
#include <memory>

#include "platform/tray.h"

namespace qv::platform {

// An AppIndicator icon made and removed on the GTK main loop. Its add waits for the panel to
// take the item for as long as it takes (a loaded panel may be slow), until cancelled.
std::unique_ptr<trayBackend> makeGtkTrayBackend();

}  // namespace qv::platform
