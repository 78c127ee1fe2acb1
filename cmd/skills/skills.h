// `wispen skills`: installs and removes the embedded Agent Skills for the
// current user, and the skill steps of `endpoint install` and `endpoint
// repair` (refreshing skills already present, installing them when the
// onboarding chose them) and of the cloud MCP registration it offers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentskills/agentskills.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewSkillsCommand();

// The current user's home directory; "could not find the home directory: %w".
Result<std::string> mcpHome();
// "-" for an empty path; "~" joined with the path relative to `home` when it
// lies inside it; otherwise the path unchanged.
std::string displayPath(const std::string& home, const std::string& path);

// Writes the skill results: errors at once, then per root the written,
// already-current and foreign lines. "%d skill(s) could not be written" when
// any result carries an error.
Status reportSkills(cli::Writer& out, const std::string& home,
                    const std::vector<agentskills::Result>& results, const std::string& verb);
// `skills install` without the root refusal: every skill into every root.
Status installAgentSkills(cli::Writer& out);
// `skills uninstall` without the root refusal.
Status runSkillsUninstall(cli::Writer& out);
// Brings skills already installed up to date in a user-mode, non-root run;
// errors become "wispen: could not update ..." lines on `err`. Never fails.
void refreshAgentSkills(cli::Writer& err, bool user_mode);
// The onboarding's skill install: nothing unless `wanted`; the report on
// `out`; a failure is a warning on `err`.
void installAgentSkillsFromOnboarding(cli::Writer& out, cli::Writer& err, bool wanted);

// The cloud MCP registration (runtimes, address, token variable, dry-run,
// yes, force, quiet): the `mcp connect` flow without its refusal and
// without a prompt to answer (quiet is its summary form).
Status defaultConnectCloudMCP(const context::Context& ctx, cli::Writer& out,
                              const std::vector<std::string>& runtimes, const std::string& address,
                              const std::string& token_env, bool dry_run, bool yes, bool force,
                              bool quiet);
inline std::function<Status(const context::Context&, cli::Writer&, const std::vector<std::string>&,
                            const std::string&, const std::string&, bool, bool, bool, bool)>
    connectCloudMCP = defaultConnectCloudMCP;
// Registers cloud MCP for the onboarding: an empty line first unless quiet,
// default targets, confirmed in advance; a failure is a warning on `err`.
void connectCloudMCPFromOnboarding(cli::Writer& out, cli::Writer& err, bool quiet);

}  // namespace wispen::cmd
