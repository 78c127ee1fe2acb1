// What the runtimes' command rows (cmd/runtime_commands.h) share: the words
// of their example paths read from the descriptor at compile time, and the
// integration check over a discovery status.
#pragma once

#include <cstddef>
#include <string>

#include "cmd/runtime_commands.h"
#include "runtimes/catalog/descriptors.h"

namespace wispen::cmd {

// Runtime `r`'s descriptor at compile time, for the command words
// (sync_command, cloud_command, integration_command) its row's examples name.
constexpr const runtimes::catalog::Descriptor& RowDescriptor(runtimes::catalog::Runtime r) {
  return runtimes::catalog::kDescriptors[static_cast<size_t>(r)];
}

// An integration's check from the status `get_status(log_path)` its
// discovery reports (members LastEventObserved and Message).
template <auto get_status>
IntegrationCheck CheckDiscoveredStatus(const std::string& log_path) {
  const auto status = get_status(log_path);
  return {status.LastEventObserved, status.Message};
}

}  // namespace wispen::cmd
