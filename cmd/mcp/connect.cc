#include "cmd/mcp/connect.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "cmd/cmd_detail.h"
#include "cmd/endpoint_confirm.h"
#include "cmd/endpoint_install.h"
#include "cmd/intel/text.h"
#include "cmd/root.h"
#include "cmd/skills/skills.h"
#include "internal/endpoint/harness/targets.h"
#include "internal/morvellan/morvellan.h"
#include "internal/onboarding/signup.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace mc = mcpconnect;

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

constexpr std::string_view kHarnessHelp =
    "Harnesses to act on, comma-separated (default: every detected harness)";
constexpr std::string_view kURLHelp =
    "Wispen Cloud MCP URL (default: the URL recorded by wispen endpoint connect)";
// The four characters that open every token the product issues.
constexpr std::string_view kTokenPrefix = "wsp_";
constexpr auto kCheckTimeout = std::chrono::seconds(10);

using detail::joined;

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
    for (const auto& line : lines(item.NextStep(o))) out.Write(fmt::format("    {}\n", line));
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
  bool claude = false;
  for (const auto& item : items) {
    if (item.Err) continue;
    const bool a = writes(item);
    const bool p = item.action == mc::kPresent;
    if (a) added.push_back(item.target->DisplayName);
    if (p) already.push_back(item.target->DisplayName);
    if (item.action == mc::kManual) by_hand.push_back(item.target->DisplayName);
    if ((a || p) && item.target->Name == "claude_code") claude = true;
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
    } else if (claude) {
      out.Write(fmt::format("{}; sign in to {} once in each app (Claude Code: /mcp in a new "
                            "session).\n",
                            headline, mc::kServerName));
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

void addHarnessFlag(cli::Command& c) {
  c.Flags().StringSlice("harness", 0, {}, std::string(kHarnessHelp));
}

errors::Status runMCPConnect(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  const bool dry_run = flag(c, "dry-run").Bool();
  const bool yes = flag(c, "yes").Bool();
  if (std::string refusal = connectRefusal(dry_run, yes, c.InFd(), out); !refusal.empty()) {
    return Error(refusal);
  }
  return runConnectCloudMCP(context::Context::Background(), out, c.InFd(),
                            flag(c, "harness").StringSlice(), flag(c, "url").String(),
                            flag(c, "token-env").String(), dry_run, yes, flag(c, "force").Bool(),
                            false);
}

errors::Status runMCPDisconnect(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  auto home = mcpHome();
  if (!home) return home.error();
  const auto& names = flag(c, "harness").StringSlice();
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

bool sameShownURL(std::string_view a, std::string_view b) {
  auto clean = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return sys::EqualFold(clean(a), clean(b));
}

void printStatus(cli::Writer& out, const std::string& home, const std::string& url,
                 const std::string& check, const std::vector<const mc::Status*>& rows) {
  out.Write(fmt::format("Server name: {}\n", mc::kServerName));
  if (!url.empty()) {
    out.Write(fmt::format("Wispen Cloud MCP URL: {}\n", url));
  } else {
    out.Write("Wispen Cloud MCP URL: unknown (run `wispen endpoint connect`, or pass --url)\n");
  }
  if (!check.empty()) out.Write(fmt::format("URL check: {}\n", check));
  out.Write("\n");
  if (rows.empty()) {
    out.Write("No harness Wispen can connect was detected.\n");
    return;
  }
  std::vector<std::vector<std::string>> table{
      {"HARNESS", "CONFIGURED", "URL", "AUTH", "BY WISPEN", "FILE"}};
  for (const mc::Status* r : rows) {
    std::string configured = "no";
    if (r->Configured) {
      configured = (!url.empty() && !sameShownURL(r->URL, url)) ? "yes (other URL)" : "yes";
    }
    if (r->Auth == "manual") configured = "unknown";
    std::string file = displayPath(home, r->Path);
    if (!r->Configured && !r->Detail.empty()) file = r->Detail;
    table.push_back({r->target->DisplayName, configured, r->Configured ? r->URL : "-",
                     r->Auth.empty() ? "-" : r->Auth,
                     r->Configured ? (r->ByWispen ? "yes" : "no") : "-", file});
  }
  out.Write(alignedColumns(table));
  for (const mc::Status* r : rows) {
    if (r->Next.empty()) continue;
    out.Write("\n");
    if (r->Configured && !r->Detail.empty()) {
      out.Write(fmt::format("{}: {}.\n", r->target->DisplayName, r->Detail));
    } else {
      out.Write(fmt::format("{}:\n", r->target->DisplayName));
    }
    out.Write(r->Next + "\n");
  }
}

std::string statusJSON(const std::string& url, const std::string& check,
                       const std::vector<const mc::Status*>& rows) {
  json::WriteOptions wo;
  wo.indent = true;
  json::Writer w(wo);
  w.BeginObject();
  w.Key("server_name");
  w.String(mc::kServerName);
  if (!url.empty()) {
    w.Key("url");
    w.String(url);
  }
  if (!check.empty()) {
    w.Key("check");
    w.String(check);
  }
  w.Key("harnesses");
  if (rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const mc::Status* r : rows) {
      auto text = [&w](std::string_view key, const std::string& v) {
        if (v.empty()) return;
        w.Key(key);
        w.String(v);
      };
      w.BeginObject();
      w.Key("harness");
      w.String(r->target->Name);
      w.Key("display_name");
      w.String(r->target->DisplayName);
      text("path", r->Path);
      w.Key("configured");
      w.Bool(r->Configured);
      text("url", r->URL);
      text("auth", r->Auth);
      w.Key("written_by_wispen");
      w.Bool(r->ByWispen);
      text("detail", r->Detail);
      text("next_step", r->Next);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take() + "\n";
}

errors::Status runMCPStatus(cli::Command& c, const std::vector<std::string>&) {
  cli::Writer& out = c.OutOrStdout();
  auto home = mcpHome();
  if (!home) return home.error();
  const auto& names = flag(c, "harness").StringSlice();
  const bool check = flag(c, "check").Bool();
  auto sel = resolveMCPTargets(names);
  if (!sel) return sel.error();
  std::vector<const mc::Target*> targets = sel->targets;
  std::set<const mc::Target*> asked(targets.begin(), targets.end());
  if (names.empty()) {
    for (const auto& t : mc::Targets()) {
      if (t.Automatic && !asked.contains(&t)) targets.push_back(&t);
    }
  }
  mc::Options o;
  o.Home = *home;
  auto statuses = mc::Inspect(targets, o);
  if (!statuses) return statuses.error();

  std::string url;
  bool derived = false;
  std::string check_result;
  const std::string recorded = mc::RecordedURL(*home);
  auto resolved = mc::ResolveURL(flag(c, "url").String(), defaultMCPIngestURL());
  if (resolved) {
    url = resolved->first;
    derived = resolved->second;
    if (derived && !recorded.empty() && !check) {
      url = recorded;
      derived = false;
    }
  } else if (!recorded.empty()) {
    url = recorded;
  } else if (check) {
    check_result = "failed: " + resolved.error().Message();
  }
  if (check && !url.empty()) {
    auto checked = mc::CheckURL(context::Context::Background(), url, derived, kCheckTimeout);
    if (checked) {
      url = *checked;
      check_result = "ok";
    } else {
      check_result = "failed: " + checked.error().Message();
    }
  }
  std::vector<const mc::Status*> rows;
  for (const auto& s : *statuses) {
    if (asked.contains(s.target) || s.Configured) rows.push_back(&s);
  }
  if (flag(c, "json").Bool()) {
    out.Write(statusJSON(url, check_result, rows));
  } else {
    printStatus(out, *home, url, check_result, rows);
  }
  if (check && check_result != "ok") return Error("the MCP URL check failed");
  return {};
}

}  // namespace

const mc::Target* lookupMCPTarget(std::string_view name) {
  if (const mc::Target* t = mc::Lookup(name)) return t;
  if (auto found = endpoint::harness::normalizeEndpointTarget(name); found.found) {
    return mc::Lookup(found.name);
  }
  if (auto [canonical, ok] = endpoint::harness::normalizeHookTarget(name); ok) {
    return mc::Lookup(canonical);
  }
  return nullptr;
}

std::vector<std::string> mcpTargetNames() {
  std::vector<std::string> names;
  for (const auto& t : mc::Targets()) names.push_back(t.Aliases.front());
  std::sort(names.begin(), names.end());
  return names;
}

Result<mcpTargetSelection> resolveMCPTargets(const std::vector<std::string>& names) {
  mcpTargetSelection sel;
  if (!names.empty()) {
    std::vector<std::string> unknown;
    for (const auto& name : names) {
      if (sys::TrimSpace(name).empty()) continue;
      const mc::Target* t = lookupMCPTarget(name);
      if (t == nullptr) {
        unknown.push_back(name);
      } else if (std::find(sel.targets.begin(), sel.targets.end(), t) == sel.targets.end()) {
        sel.targets.push_back(t);
      }
    }
    if (!unknown.empty()) {
      return errors::Errorf("unknown harness {}; known: {}", joined(unknown, ", "),
                            joined(mcpTargetNames(), ", "));
    }
    return sel;
  }
  for (const auto& h : discoverHarnesses()) {
    if (!h.Detected) continue;
    const mc::Target* t = mc::Lookup(h.Name);
    if (t == nullptr) {
      sel.unsupported.push_back(h.DisplayName);
    } else if (std::find(sel.targets.begin(), sel.targets.end(), t) == sel.targets.end()) {
      sel.targets.push_back(t);
    }
  }
  return sel;
}

errors::Status validateTokenEnv(const std::string& name) {
  if (name.empty()) return {};
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  bool ok = !lower.starts_with(kTokenPrefix);
  const auto alpha = [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_';
  };
  if (!alpha(name.front())) ok = false;
  for (char ch : name) {
    if (!alpha(ch) && !(ch >= '0' && ch <= '9')) ok = false;
  }
  if (!ok) {
    return Error(
        "--token-env takes the name of an environment variable (for example WISPEN_MCP_TOKEN), not "
        "a token");
  }
  return {};
}

std::string defaultMCPIngestURL() {
  auto e = morvellan::LoadEnrollment(true);
  if (!e) return "";
  return e->IngestURL;
}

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
    auto checked = mc::CheckURL(ctx, url, resolved->second, kCheckTimeout);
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
  addHarnessFlag(*c);
  c->Flags().String("url", 0, "", std::string(kURLHelp));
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
  addHarnessFlag(*c);
  c->run = runMCPDisconnect;
  return c;
}

std::unique_ptr<cli::Command> NewMCPStatusCommand() {
  auto c = std::make_unique<cli::Command>("status", "Show where Wispen Cloud MCP is configured");
  c->args = cli::NoArgs();
  c->silence_usage = true;
  addHarnessFlag(*c);
  c->Flags().String("url", 0, "", std::string(kURLHelp));
  c->Flags().Bool("check", 0, false, "Also check the MCP URL against the server's resource metadata");
  c->Flags().Bool("json", 0, false, "Print status as JSON");
  c->run = runMCPStatus;
  return c;
}

}  // namespace wispen::cmd
