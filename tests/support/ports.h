#pragma once
// Whether a loopback port is free to take again.

namespace qv::testing {

// Binds and listens on 127.0.0.1:port (with SO_REUSEADDR, as servers do) and lets it go.
bool loopbackPortBinds(int port);

}  // namespace qv::testing
