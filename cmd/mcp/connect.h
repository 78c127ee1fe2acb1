// `wispen mcp connect|disconnect|status`: registering the Wispen Cloud MCP
// server as "wispen-managed" in the harnesses on this machine, removing what
// connect wrote, and showing where it is configured. The file work is the
// mcpconnect engine's; this layer chooses targets, settles the URL, asks,
// and prints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/mcpconnect/mcpconnect.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewMCPConnectCommand();
std::unique_ptr<cli::Command> NewMCPDisconnectCommand();
std::unique_ptr<cli::Command> NewMCPStatusCommand();

// The whole connect flow (harness names, URL, token variable, dry-run, yes,
// force, summary); the answer to the prompt is read from `in_fd`. Summary
// is the onboarding's short form.
errors::Status runConnectCloudMCP(const context::Context& ctx, cli::Writer& out, int in_fd,
                                  const std::vector<std::string>& names, const std::string& url,
                                  const std::string& token_env, bool dry_run, bool yes, bool force,
                                  bool summary);

// The targets for names (or the detected harnesses without names), and the
// display names of detected harnesses no target serves; "unknown harness %s;
// known: %s".
struct mcpTargetSelection {
  std::vector<const mcpconnect::Target*> targets;
  std::vector<std::string> unsupported;
};
Result<mcpTargetSelection> resolveMCPTargets(const std::vector<std::string>& names);
const mcpconnect::Target* lookupMCPTarget(std::string_view name);
// The first alias of every target in byte order.
std::vector<std::string> mcpTargetNames();
// "--token-env takes the name of an environment variable ..." for a name
// that is no variable name or that looks like a token.
errors::Status validateTokenEnv(const std::string& name);
// The ingest URL of this user's cloud enrolment, or "".
std::string defaultMCPIngestURL();

}  // namespace wispen::cmd
