#pragma once
// Whether a loopback port is free to take again.

#include <netinet/in.h>

namespace qv::testing {

// 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

// Binds and listens on 127.0.0.1:port (with SO_REUSEADDR, as servers do) and lets it go.
bool loopbackPortBinds(int port);

}  // namespace qv::testing
