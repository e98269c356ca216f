// SPDX-License-Identifier: MIT
// A loopback TCP port for a server a test or bench starts.
#pragma once

#include <cstdint>

namespace testsupport {

// A port on 127.0.0.1 that nobody listens on: bound, read back, closed.
// Another program may take it before the caller's server does; tests live
// with that small race.
uint16_t free_port();

// Whether something listens on the loopback TCP port (from /proc/net/tcp,
// without connecting: a connection could count as a call to the server).
bool listening(uint16_t port);

}  // namespace testsupport
