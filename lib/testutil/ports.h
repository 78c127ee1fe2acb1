// Loopback ports for tests that start a server or a program of their own.
#pragma once

#include "lib/errors/errors.h"

namespace wispen::testutil {

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0 and
// closed again, so a program started next can take it.
int FreeLoopbackPort();

// Moves the calling thread, and every thread and process it starts from
// now on, into a network namespace of its own whose loopback interface is
// up and holds nothing else: a test of a fresh configuration, which names
// the default ports (4317, 4318, 13133), meets no server the machine runs.
// As root a plain network namespace; otherwise one owned by a new user
// namespace that maps the account to itself (the process must then be
// single-threaded). An error says why neither could be made.
Status EnterOwnNetwork();

}  // namespace wispen::testutil
