#pragma once
#include <memory>

#include "platform/tray.h"

namespace qv::platform {

// An AppIndicator icon made and removed on the GTK main loop.
std::unique_ptr<trayBackend> makeGtkTrayBackend();

}  // namespace qv::platform
