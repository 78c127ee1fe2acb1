// `wispen mcp status`: where the Wispen Cloud MCP entry is configured, and
// optionally whether its URL answers as the server's resource.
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
#include "cmd/mcp/connect.h"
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

namespace {

using detail::joined;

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

}  // namespace mcpcmd

std::unique_ptr<cli::Command> NewMCPStatusCommand() {
  auto c = std::make_unique<cli::Command>("status", "Show where Wispen Cloud MCP is configured");
  c->args = cli::NoArgs();
  c->silence_usage = true;
  mcpcmd::addHarnessFlag(*c);
  c->Flags().String("url", 0, "", std::string(mcpcmd::kURLHelp));
  c->Flags().Bool("check", 0, false,
                  "Also check the MCP URL against the server's resource metadata");
  c->Flags().Bool("json", 0, false, "Print status as JSON");
  c->run = mcpcmd::runMCPStatus;
  return c;
}

}  // namespace wispen::cmd
