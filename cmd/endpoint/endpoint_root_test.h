// Test support for the endpoint commands' tests, included by test sources
// only.
#pragma once

#include <memory>

#include "cmd/commands.h"
#include "lib/cli/cli.h"

namespace wispen::cmd {

// A command tree of `wispen endpoint ...` whose output goes to `out` and
// `err`, both emptied first.
inline std::unique_ptr<cli::Command> EndpointTestRoot(cli::StringWriter& out, cli::StringWriter& err) {
  out.clear();
  err.clear();
  auto root = std::make_unique<cli::Command>("wispen", "test root");
  root->AddCommand(NewEndpointCommand());
  root->SetOut(&out);
  root->SetErr(&err);
  return root;
}

}  // namespace wispen::cmd
