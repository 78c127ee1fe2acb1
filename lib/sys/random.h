// A random number for names that must not collide (temporary files, job
// labels): not for secrets.
#pragma once

#include <cstdint>

namespace wispen::sys {

// The next number of this thread's generator (64 bits, seeded once per
// thread from the system's random device). The generator's state is
// allocated on the thread's first call, so a program that never asks keeps
// no 2.5 KiB of thread-local storage per thread for it.
uint64_t ThreadRandom();

}  // namespace wispen::sys
