#include "cmd/mcp/connect.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint/install/confirm.h"
#include "cmd/endpoint/install/install.h"
#include "cmd/intel/text.h"
#include "cmd/mcp/connect_detail.h"
#include "cmd/root.h"
#include "cmd/skills/skills.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/morvellan/morvellan.h"
#include "internal/onboarding/signup.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace mc = mcpconnect;

namespace mcpcmd {

const cli::Flag& flag(const cli::Command& c, std::string_view name) { return *c.LookupFlag(name); }

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void addHarnessFlag(cli::Command& c) {
  c.Flags().StringSlice("harness", 0, {}, std::string(kHarnessHelp));
}

}  // namespace mcpcmd

namespace {

constexpr std::string_view kConnectLongHelp =
    "Register the Wispen Cloud MCP server, as \"wispen-managed\", in every detected harness that\n"
    "supports it: Claude Code, Codex CLI, Cursor, VS Code, Gemini CLI, OpenCode and Oh My Pi.\n"
    "\n"
    "By default only the URL is written, and each harness signs in with OAuth the first time it\n"
    "connects. With --token-env, each config references an environment variable holding a "
    "personal\n"
    "MCP token instead; the token itself is never written. Harnesses without confirmed MCP OAuth\n"
    "support get the steps to add the server by hand.\n"
    "\n"
    "The URL is --url, or the Wispen Cloud URL recorded by `wispen endpoint connect`. It is\n"
    "checked against the server's OAuth resource metadata before anything is written; that check "
    "is\n"
    "this command's only network request. Every changed file is backed up first, and\n"
    "`wispen mcp disconnect` removes exactly what connect added.";

using detail::joined;

// One line of the answer (up to and including "\n"), read a byte at a time so
// nothing after it is taken from the input.
bool readAnswer(int fd) {
  std::string line;
  char c = 0;
  while (fd >= 0) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n' || line.size() >= 4096) break;
  }
  std::istringstream in(line);
  return confirmNo(in);
}

std::string connectRefusal(bool dry_run, bool yes, int in_fd, const cli::Writer& out) {
  if (isSuperuser()) {
    return "wispen mcp connect configures one person's harnesses; run it as that user, not as root";
  }
  if (!dry_run && !yes) {
    if (onboarding::IsCIEnvironment(onboarding::ProcessEnv)) {
      return "wispen mcp connect does not run in CI without --yes";
    }
    const bool dumb = sys::EqualFold(sys::TrimSpace(sys::GetenvOr("TERM")), "dumb");
    if (dumb || !isTerminal(in_fd) || !isTerminal(out.Fd())) {
      return "wispen mcp connect needs a terminal to confirm the changes; pass --yes to write "
             "without asking, or --dry-run to see the plan";
    }
  }
  return "";
}

bool writes(const mc::Item& item) { return item.Writes(); }

void printPlan(cli::Writer& out, const std::string& home, const std::vector<mc::Item>& items) {
  std::vector<std::vector<std::string>> rows{{"HARNESS", "FILE", "ACTION", "AUTH", "NOTE"}};
  for (const auto& item : items) {
    if (item.action == mc::kManual) continue;
    std::string auth = (item.action == mc::kSkip || item.action == mc::kConflict) ? "-" : item.Auth;
    std::string note = item.Detail;
    if (!item.Method.empty() && item.Method != "file" && writes(item)) {
      note = std::string(sys::TrimSpace("via " + item.Method + " " + item.Detail));
    }
    rows.push_back({item.target->DisplayName, displayPath(home, item.Path), item.action, auth, note});
  }
  out.Write(alignedColumns(rows));
}

void printManual(cli::Writer& out, const std::vector<mc::Item>& items, const mc::Options& o) {
  if (std::none_of(items.begin(), items.end(),
                   [](const mc::Item& i) { return i.action == mc::kManual; })) {
    return;
  }
  out.Write(
      "\nAdd by hand (Wispen writes nothing for these; they have no confirmed MCP OAuth "
      "support):\n");
  for (const auto& item : items) {
    if (item.action != mc::kManual) continue;
    out.Write(fmt::format("\n  {}\n", item.target->DisplayName));
    for (const auto& line : mcpcmd::lines(item.NextStep(o))) out.Write(fmt::format("    {}\n", line));
  }
}

void printUnsupported(cli::Writer& out, const std::vector<std::string>& names) {
  if (names.empty()) return;
  out.Write(fmt::format(
      "\nNot connected (Wispen does not know how these configure MCP servers): {}\n",
      joined(names, ", ")));
}

void printNextSteps(cli::Writer& out, const std::vector<mc::Item>& items, const mc::Options& o) {
  std::vector<std::string> steps;
  for (const auto& item : items) {
    if (item.Err) continue;
    if (!writes(item) && item.action != mc::kPresent) continue;
    steps.push_back(fmt::format("  {}: {}", item.target->DisplayName, item.NextStep(o)));
  }
  if (steps.empty()) return;
  out.Write("\nNext steps:\n");
  for (const auto& s : steps) out.Write(s + "\n");
  if (!o.TokenEnv.empty()) {
    out.Write(fmt::format(
        "  Create a token at {} and export it as {}, then restart any running harness.\n",
        mc::AccessLocation(), o.TokenEnv));
  } else {
    out.Write("  Restart any harness that is already running so it loads the new server.\n");
  }
}

void printMCPSummary(cli::Writer& out, const std::vector<mc::Item>& items, const mc::Options& o) {
  std::vector<std::string> added, already, by_hand;
  std::string hint;
  for (const auto& item : items) {
    if (item.Err) continue;
    const bool a = writes(item);
    const bool p = item.action == mc::kPresent;
    if (a) added.push_back(item.target->DisplayName);
    if (p) already.push_back(item.target->DisplayName);
    if (item.action == mc::kManual) by_hand.push_back(item.target->DisplayName);
    if ((a || p) && hint.empty()) hint = item.target->signInHint;
  }
  std::string headline;
  if (!added.empty()) {
    headline = "Wispen Cloud MCP added to " + joined(added, ", ");
    if (!already.empty()) headline += " (already in " + joined(already, ", ") + ")";
  } else if (!already.empty()) {
    headline = "Wispen Cloud MCP is already set up in " + joined(already, ", ");
  }
  if (!headline.empty()) {
    if (!o.TokenEnv.empty()) {
      out.Write(fmt::format("{}; each reads a personal MCP token from ${}.\n", headline, o.TokenEnv));
    } else if (!hint.empty()) {
      out.Write(fmt::format("{}; sign in to {} once in each app ({}).\n", headline,
                            mc::kServerName, hint));
    } else {
      out.Write(fmt::format("{}; sign in to {} once in each app.\n", headline, mc::kServerName));
    }
  } else if (by_hand.empty()) {
    out.Write("Wispen Cloud MCP was not added to any app; run `wispen mcp connect` to see why.\n");
  }
  if (!by_hand.empty()) {
    out.Write(fmt::format(
        "To use Wispen Cloud MCP in {}, add it by hand: `wispen mcp connect --dry-run` prints the "
        "steps.\n",
        joined(by_hand, ", ")));
  }
}

std::string verb(std::string_view action) {
  if (action == mc::kAdd) return "added to";
  if (action == mc::kUpdate) return "updated in";
  return "replaced in";
}

errors::Status runMCPConnect(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  const bool dry_run = mcpcmd::flag(c, "dry-run").Bool();
  const bool yes = mcpcmd::flag(c, "yes").Bool();
  if (std::string refusal = connectRefusal(dry_run, yes, c.InFd(), out); !refusal.empty()) {
    return Error(refusal);
  }
  return runConnectCloudMCP(context::Context::Background(), out, c.InFd(),
                            mcpcmd::flag(c, "harness").StringSlice(), mcpcmd::flag(c, "url").String(),
                            mcpcmd::flag(c, "token-env").String(), dry_run, yes, mcpcmd::flag(c, "force").Bool(),
                            false);
}

errors::Status runMCPDisconnect(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  auto home = mcpHome();
  if (!home) return home.error();
  const auto& names = mcpcmd::flag(c, "harness").StringSlice();
  std::vector<const mc::Target*> targets;
  if (names.empty()) {
    for (const auto& t : mc::Targets()) targets.push_back(&t);
  } else {
    auto sel = resolveMCPTargets(names);
    if (!sel) return sel.error();
    targets = sel->targets;
  }
  mc::Options o;
  o.Home = *home;
  auto items = mc::Disconnect(context::Context::Background(), targets, o);
  if (!items) return items.error();
  bool printed = false;
  std::vector<std::string> failed;
  for (const auto& item : *items) {
    const std::string& name = item.target->DisplayName;
    if (item.Err) {
      out.Write(fmt::format("✗ {}: {}\n", name, *item.Err));
      failed.push_back(name);
      printed = true;
    } else if (item.action == mc::kRemove) {
      out.Write(fmt::format("✓ {}: {} ({})\n", name, item.Detail, displayPath(*home, item.Path)));
      printed = true;
    } else if (item.action == mc::kAbsent && !item.Path.empty() &&
               item.Detail != "nothing written by Wispen") {
      out.Write(fmt::format("- {}: {} ({})\n", name, item.Detail, displayPath(*home, item.Path)));
      printed = true;
    }
  }
  if (!printed) {
    out.Write("Nothing to remove: no Wispen Cloud MCP entry written by Wispen was found.\n");
  }
  if (!failed.empty()) return errors::Errorf("could not disconnect {}", joined(failed, ", "));
  return {};
}

}  // namespace

errors::Status runConnectCloudMCP(const context::Context& ctx, cli::Writer& out, int in_fd,
                                  const std::vector<std::string>& names, const std::string& url_flag,
                                  const std::string& token_env, bool dry_run, bool yes, bool force,
                                  bool summary) {
  if (auto st = validateTokenEnv(token_env); !st) return st;
  auto home = mcpHome();
  if (!home) return home.error();
  auto sel = resolveMCPTargets(names);
  if (!sel) return sel.error();
  auto resolved = mc::ResolveURL(url_flag, defaultMCPIngestURL());
  if (!resolved) {
    return errors::Errorf("{} (Wispen Cloud serves MCP at {})", resolved.error(),
                          mc::CloudMCPAddress());
  }
  std::string url = resolved->first;
  std::string state = "not checked (--dry-run)";
  if (!dry_run) {
    auto checked = mc::CheckURL(ctx, url, resolved->second, mcpcmd::kCheckTimeout);
    if (!checked) {
      return errors::Wrap(checked.error(), "the MCP URL check failed, so nothing was written");
    }
    url = *checked;
    state = "checked";
  }
  if (sel->targets.empty()) {
    if (summary) {
      out.Write(
          "Wispen Cloud MCP was not added: no app it supports was detected. Run `wispen mcp "
          "connect --harness <name>` to add one.\n");
    } else {
      out.Write("No harness Wispen can connect was detected. Pass --harness to name one.\n");
      printUnsupported(out, sel->unsupported);
    }
    return {};
  }
  mc::Options o;
  o.Home = *home;
  o.URL = url;
  o.TokenEnv = token_env;
  o.Force = force;
  auto plan = mc::Plan(sel->targets, o);
  if (!plan) return plan.error();
  if (!summary) {
    out.Write(fmt::format("Wispen Cloud MCP: {} ({})\n", url, state));
    out.Write(fmt::format("Server name: {}\n", mc::kServerName));
    if (!token_env.empty()) {
      out.Write(fmt::format(
          "Auth: a personal MCP token read from ${}; Wispen writes only the variable's name\n",
          token_env));
    } else {
      out.Write("Auth: OAuth; Wispen writes only the URL, and each harness signs in on first use\n");
    }
    out.Write("\n");
    printPlan(out, *home, *plan);
    printManual(out, *plan, o);
    printUnsupported(out, sel->unsupported);
  }
  const auto changes = std::count_if(plan->begin(), plan->end(), writes);
  if (dry_run) {
    out.Write("\nDry run: nothing was written.\n");
    return {};
  }
  if (changes == 0) {
    if (summary) {
      printMCPSummary(out, *plan, o);
    } else {
      out.Write("\nNothing to change.\n");
      printNextSteps(out, *plan, o);
    }
    return {};
  }
  if (!yes) {
    out.Write(fmt::format(
        "\nWrite {} change(s)? Each changed file is backed up first. [y/N] ", changes));
    if (!readAnswer(in_fd)) {
      out.Write("Nothing was written.\n");
      return {};
    }
  }
  auto applied = mc::Apply(ctx, std::move(*plan), o);
  if (!applied) return applied.error();
  if (!summary) out.Write("\n");
  std::vector<std::string> failed;
  for (const auto& item : *applied) {
    if (!writes(item)) continue;
    if (item.Err) {
      out.Write(fmt::format("✗ {}: {}\n", item.target->DisplayName, *item.Err));
      failed.push_back(item.target->DisplayName);
    } else if (!summary) {
      out.Write(fmt::format("✓ {}: {} {}\n", item.target->DisplayName, verb(item.action),
                            displayPath(*home, item.Path)));
    }
  }
  if (summary) {
    printMCPSummary(out, *applied, o);
  } else {
    printNextSteps(out, *applied, o);
  }
  if (!failed.empty()) return errors::Errorf("could not connect {}", joined(failed, ", "));
  return {};
}

std::unique_ptr<cli::Command> NewMCPConnectCommand() {
  auto c = std::make_unique<cli::Command>(
      "connect", "Register Wispen Cloud MCP in the harnesses on this machine");
  c->long_help = std::string(kConnectLongHelp);
  c->args = cli::NoArgs();
  c->silence_usage = true;
  mcpcmd::addHarnessFlag(*c);
  c->Flags().String("url", 0, "", std::string(mcpcmd::kURLHelp));
  c->Flags().String("token-env", 0, "",
                    "Reference a personal MCP token in this environment variable instead of using "
                    "OAuth");
  c->Flags().Bool("dry-run", 0, false, "Show the plan without checking the URL or writing anything");
  c->Flags().Bool("yes", 0, false, "Write without asking");
  c->Flags().Bool("force", 0, false, "Replace a wispen-managed entry that Wispen did not write");
  c->run = runMCPConnect;
  return c;
}

std::unique_ptr<cli::Command> NewMCPDisconnectCommand() {
  auto c = std::make_unique<cli::Command>("disconnect",
                                          "Remove the Wispen Cloud MCP entries that connect wrote");
  c->args = cli::NoArgs();
  c->silence_usage = true;
  mcpcmd::addHarnessFlag(*c);
  c->run = runMCPDisconnect;
  return c;
}

}  // namespace wispen::cmd
