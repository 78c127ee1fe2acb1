// Loopback ports for tests that start a server or a program of their own.
#pragma once

namespace wispen::testutil {

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0 and
// closed again, so a program started next can take it.
int FreeLoopbackPort();

}  // namespace wispen::testutil
