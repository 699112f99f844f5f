#pragma once

// Ports on the loopback address, for the servers the tests start.

namespace korvantis::testing {

// A port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

// True when something accepts a TCP connection on 127.0.0.1 at this port.
bool AcceptsConnections(int port);

}  // namespace korvantis::testing
