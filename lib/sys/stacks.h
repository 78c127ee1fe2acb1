// The backtraces of every thread of this process, for runs that hang: each
// thread is asked (by a real-time signal) to record its own stack, and the
// asking thread writes them all in one text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace wispen::sys {

// The most text CaptureThreadStacks returns.
inline constexpr size_t kMaxStackDump = 64u << 20;

// One block per thread of /proc/self/task: "thread TID (NAME)[ main|
// SELF_LABEL]:" then one "  FRAME" line per frame (symbol text, else the
// address). A thread that does not answer within about 200 ms, or a signal
// handler that cannot be installed, is a "  (stack not captured...)" line.
// Cut at `max_bytes`. Takes over SIGRTMIN+3 for the call; one call at a time.
std::string CaptureThreadStacks(std::string_view self_label, size_t max_bytes = kMaxStackDump);

// Starts a detached thread that sleeps `after`, then calls `sink` once with
// CaptureThreadStacks(" timer"). `sink` runs on that thread, so what it
// touches must outlive the process's other threads.
void DumpStacksAfter(std::chrono::nanoseconds after, std::function<void(const std::string&)> sink);

}  // namespace wispen::sys
