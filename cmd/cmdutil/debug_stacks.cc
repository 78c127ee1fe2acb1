// The WISPEN_DEBUG_STACKS_AFTER timer of the root command (declared in
// cmd/root.h): a diagnostic for runs that hang. When it fires, the stacks of
// all threads (lib/sys/stacks.h) are written in one text.
#include <fmt/core.h>

#include "cmd/root.h"
#include "lib/sys/stacks.h"

namespace wispen::cmd {

namespace {

constexpr const char* kDebugStacksVariable = "WISPEN_DEBUG_STACKS_AFTER";

}  // namespace

bool startDebugStackTimer(cli::Writer& writer) {
  auto text = sys::Getenv(kDebugStacksVariable);
  if (!text) return false;
  auto after = cli::ParseDuration(sys::TrimSpace(*text));
  if (!after || after->count() <= 0) return false;
  std::chrono::nanoseconds wait = *after;
  cli::Writer* out = &writer;
  sys::DumpStacksAfter(wait, [wait, out](const std::string& dump) {
    out->Write(
        fmt::format("wispen: still running after {} ({}); stacks of all threads follow\n{}\n",
                    cli::FormatDuration(wait), kDebugStacksVariable, dump));
  });
  return true;
}

}  // namespace wispen::cmd
