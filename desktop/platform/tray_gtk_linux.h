#pragma once
#include <chrono>
#include <memory>

#include "platform/tray.h"

namespace qv::platform {

// An AppIndicator icon made and removed on the GTK main loop; one the panel has not taken
// within registerLimit is removed and reported.
std::unique_ptr<trayBackend> makeGtkTrayBackend(std::chrono::milliseconds registerLimit);

}  // namespace qv::platform
