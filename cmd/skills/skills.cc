// `wispen skills install` and `wispen skills uninstall`, and the skill steps
// of the endpoint install.
#include "cmd/skills/skills.h"

#include <fmt/core.h>

#include <filesystem>
#include <map>

#include "cmd/mcp/connect.h"
#include "cmd/root.h"
#include "pkg/morvellanobserve/accounthome/accounthome.h"

namespace wispen::cmd {

namespace fs = std::filesystem;

Result<std::string> mcpHome() {
  auto home = morvellanobserve::accounthome::Lookup();
  if (!home) return errors::Wrap(home.error(), "could not find the home directory");
  return *home;
}

std::string displayPath(const std::string& home, const std::string& path) {
  if (path.empty()) return "-";
  if (!home.empty()) {
    fs::path h = fs::path(home).lexically_normal();
    fs::path p = fs::path(path).lexically_normal();
    fs::path rel = p.lexically_relative(h);
    if (!rel.empty() && *rel.begin() != "..") {
      if (rel == ".") return "~";
      return (fs::path("~") / rel).string();
    }
  }
  return path;
}

Status reportSkills(cli::Writer& out, const std::string& home,
                    const std::vector<agentskills::Result>& results, const std::string& verb) {
  struct Summary {
    std::vector<std::string> written, current, skipped;
  };
  std::vector<std::string> order;
  std::map<std::string, Summary> roots;
  int failed = 0;
  for (const auto& r : results) {
    if (!roots.contains(r.Root)) {
      order.push_back(r.Root);
      roots[r.Root];
    }
    if (r.Err) {
      out.Write(fmt::format("Wispen agent skills: {} in {}: {}\n", r.Skill,
                            displayPath(home, r.Root), *r.Err));
      ++failed;
      continue;
    }
    Summary& s = roots[r.Root];
    if (r.Action == "add" || r.Action == "update" || r.Action == "remove") {
      s.written.push_back(r.Skill);
    } else if (r.Action == "present") {
      s.current.push_back(r.Skill);
    } else if (r.Action == "skip") {
      s.skipped.push_back(r.Skill);
    }
  }
  for (const auto& root : order) {
    const Summary& s = roots[root];
    std::string shown = displayPath(home, root);
    if (!s.written.empty()) {
      out.Write(fmt::format("Wispen agent skills: {} {} {}\n", s.written.size(), verb, shown));
    }
    if (!s.current.empty()) {
      out.Write(fmt::format("Wispen agent skills: {} already current in {}\n", s.current.size(),
                            shown));
    }
    for (const auto& name : s.skipped) {
      out.Write(fmt::format(
          "Wispen agent skills: {} in {} was not written by Wispen; left as is\n", name, shown));
    }
  }
  if (failed > 0) return Error(fmt::format("{} skill(s) could not be written", failed));
  return {};
}

Status installAgentSkills(cli::Writer& out) {
  auto home = mcpHome();
  if (!home) return home.error();
  auto results = agentskills::apply(agentskills::Roots(*home), false);
  return reportSkills(out, *home, results, "installed in");
}

Status runSkillsUninstall(cli::Writer& out) {
  auto home = mcpHome();
  if (!home) return home.error();
  auto results = agentskills::Uninstall(agentskills::Roots(*home));
  if (results.empty()) {
    out.Write("No Wispen agent skills installed by Wispen.\n");
    return {};
  }
  return reportSkills(out, *home, results, "removed from");
}

void refreshAgentSkills(cli::Writer& err, bool user_mode) {
  if (!user_mode || isSuperuser()) return;
  auto home = mcpHome();
  if (!home) return;
  for (const auto& r : agentskills::apply(agentskills::Roots(*home), true)) {
    if (r.Err) {
      err.Write(fmt::format("wispen: could not update the {} skill in {}: {}\n", r.Skill,
                            displayPath(*home, r.Root), *r.Err));
    }
  }
}

void installAgentSkillsFromOnboarding(cli::Writer& out, cli::Writer& err, bool wanted) {
  if (!wanted) return;
  if (auto st = installAgentSkills(out); !st) {
    err.Write(fmt::format(
        "wispen: the Wispen agent skills were not installed ({}). Run `wispen skills install` to "
        "try again.\n",
        st.error()));
  }
}

Status defaultConnectCloudMCP(const context::Context& ctx, cli::Writer& out,
                              const std::vector<std::string>& runtimes, const std::string& address,
                              const std::string& token_env, bool dry_run, bool yes, bool force,
                              bool quiet) {
  return runConnectCloudMCP(ctx, out, -1, runtimes, address, token_env, dry_run, yes, force,
                            quiet);
}

void connectCloudMCPFromOnboarding(cli::Writer& out, cli::Writer& err, bool quiet) {
  if (!quiet) out.Write("\n");
  if (auto st = connectCloudMCP(context::Context::Background(), out, {}, "", "", false, true,
                                false, quiet);
      !st) {
    err.Write(fmt::format(
        "wispen: Wispen Cloud MCP was not registered ({}). Run `wispen mcp connect` to try "
        "again.\n",
        st.error()));
  }
}

namespace {

Status RefuseRoot(std::string_view command) {
  if (!isSuperuser()) return {};
  return Error(fmt::format("{} configures one person's agents; run it as that user, not as root",
                           command));
}

std::unique_ptr<cli::Command> Leaf(std::string use, std::string short_help, cli::RunFunc run) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help));
  c->args = cli::NoArgs();
  c->silence_usage = true;
  c->run = std::move(run);
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsCommand() {
  auto group = std::make_unique<cli::Command>(
      "skills", "Install the Wispen Agent Skills for every project");
  group->long_help =
      "Install the Wispen Agent Skills for every project on this machine.\n"
      "\n"
      "The skills go to ~/.agents/skills, which Codex CLI, Gemini CLI, OpenCode, Pi and other "
      "runtimes\n"
      "read, and to ~/.claude/skills when Claude Code is set up. A skill directory of the same "
      "name that\n"
      "Wispen did not write is left alone.";
  group->AddCommand(Leaf("install", "Install or update the Wispen Agent Skills",
                         [](cli::Command& c, const std::vector<std::string>&) -> Status {
                           if (auto st = RefuseRoot("wispen skills install"); !st) return st;
                           return installAgentSkills(c.OutOrStdout());
                         }));
  group->AddCommand(Leaf("uninstall", "Remove the Wispen Agent Skills Wispen installed",
                         [](cli::Command& c, const std::vector<std::string>&) -> Status {
                           if (auto st = RefuseRoot("wispen skills uninstall"); !st) return st;
                           return runSkillsUninstall(c.OutOrStdout());
                         }));
  return group;
}

}  // namespace wispen::cmd
