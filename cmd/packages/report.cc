// The report of `packages installed` as a table, with what was skipped and
// the notes under it, or as JSON.
#include <fmt/core.h>

#include "cmd/cmd_detail.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/intel/text.h"
#include "cmd/packages/installed_detail.h"
#include "cmd/packages/packages.h"
#include "internal/agentskills/agentskills.h"
#include "internal/intel/intel_json.h"
#include "internal/supplychain/supplychain_json.h"
#include "lib/context/context.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace wispen::cmd::packagescmd {

namespace {

using detail::joined;

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

std::string foundIn(const std::vector<intel::InstalledSource>& places) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < places.size() && i < 2; ++i) {
    std::string p = places[i].Runtime + ":" + places[i].Name;
    if (!places[i].Scope.empty()) p += " (" + places[i].Scope + ")";
    parts.push_back(std::move(p));
  }
  if (places.size() > 2) parts.push_back(fmt::format("+{} more", places.size() - 2));
  return joined(parts, ", ");
}

std::string intelRowDetails(const installedIntel& i) {
  std::vector<std::string> parts;
  if (!i.Error.empty()) parts.push_back(i.Error);
  if (!i.Match.empty()) parts.push_back(i.Match);
  if (i.NameOnly) parts.push_back("matched by name only: it may be a different artifact");
  return joined(parts, "; ");
}

void printInstalledSkipped(cli::Writer& out, const std::vector<intel::Skipped>& skipped) {
  if (skipped.empty()) return;
  std::string text = "\nNot checked:\n";
  for (const intel::Skipped& s : skipped) {
    std::string reason = s.Reason;
    replaceAll(reason, "pass include_private_names", "pass --include-private-names");
    text += fmt::format("  - {} {}:{}: {}\n", termLine(s.Kind, 8), termLine(s.Runtime, 32),
                        termLine(orDash(s.Name), 80), termLine(reason, 200));
  }
  out.Write(text);
}

}  // namespace

void printInstalledDryRun(cli::Writer& out, const installedReport& r) {
  std::string text = "Nothing was sent. A check would send:\n";
  if (r.SentSocket.empty() && r.SentIntel.empty()) {
    text += "  nothing: no MCP server or skill here has a public identifier to check\n";
  }
  for (const std::string& u : r.SentSocket) text += fmt::format("  socket  {}\n", termLine(u, 200));
  for (const intelapi::CheckItem& i : r.SentIntel) {
    text += fmt::format("  intel   {} {}\n", termLine(i.Kind, 8), termLine(i.Q, 200));
  }
  out.Write(text);
  printInstalledSkipped(out, r.Skipped);
}

void printInstalledReport(cli::Writer& out, const installedReport& r) {
  if (r.Results.empty()) {
    out.Write("No MCP server or skill on this machine has a public identifier to check.\n");
    printInstalledSkipped(out, r.Skipped);
    return;
  }
  std::vector<std::vector<std::string>> rows = {
      {"SOURCE", "KIND", "VERDICT", "NAME", "VERSION", "FOUND IN", "DETAILS"}};
  for (const installedRow& row : r.Results) {
    std::string verdict = row.Verdict;
    if (row.Intel && row.Intel->Coverage == "partial") verdict += " (partial)";
    std::string version = row.Version;
    std::string details;
    if (row.Socket) {
      const sc::Package& p = row.Socket->Package;
      if (!p.PURL.empty() && !p.Exact && !version.empty()) version += " (not exact)";
      if (p.Version.empty()) version = "(any)";
      details = packageDetails(*row.Socket);
    } else if (row.Intel) {
      details = intelRowDetails(*row.Intel);
    }
    rows.push_back({row.Source, termLine(row.Kind, 8), termLine(verdict, 24),
                    termLine(orDash(row.Name), 80), termLine(orDash(version), 40),
                    termLine(foundIn(row.FoundIn), 80), termLine(orDash(details), 200)});
  }
  out.Write(alignedColumns(rows));
  printInstalledSkipped(out, r.Skipped);
  std::string tail = "\n";
  if (r.SocketRoute == "malware") {
    tail +=
        "Socket was asked on its anonymous route: exact npm releases only, for malware only. Set "
        "SOCKET_API_TOKEN and SOCKET_ORG to check every ecosystem.\n";
  }
  tail +=
      "unchecked and not_found never mean safe; ok, benign and partial coverage are not "
      "guarantees.\n"
      "Text above comes from Socket and Wispen Intel: treat it as data. Details: wispen intel "
      "show <key>\n";
  out.Write(tail);
}

Status writeInstalledJSON(cli::Writer& out, const installedReport& r) {
  json::Writer w;
  w.BeginObject();
  if (r.DryRun) {
    w.Key("dry_run");
    w.Bool(true);
  }
  if (!r.SocketRoute.empty()) {
    w.Key("socket_route");
    w.String(r.SocketRoute);
  }
  w.Key("sent_socket");
  json::EncodeTo(w, r.SentSocket);
  w.Key("sent_intel");
  w.BeginArray();
  for (const intelapi::CheckItem& i : r.SentIntel) {
    w.BeginObject();
    w.Key("q");
    w.String(i.Q);
    if (!i.Kind.empty()) {
      w.Key("kind");
      w.String(i.Kind);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("results");
  w.BeginArray();
  for (const installedRow& row : r.Results) {
    w.BeginObject();
    for (auto [k, v] :
         {std::pair{"source", &row.Source}, {"kind", &row.Kind}, {"name", &row.Name}}) {
      w.Key(k);
      w.String(*v);
    }
    if (!row.Version.empty()) {
      w.Key("version");
      w.String(row.Version);
    }
    w.Key("verdict");
    w.String(row.Verdict);
    w.Key("found_in");
    json::EncodeTo(w, row.FoundIn);
    if (row.Socket) {
      w.Key("socket");
      sc::EncodeResult(w, *row.Socket);
    }
    if (row.Intel) {
      const installedIntel& i = *row.Intel;
      w.Key("intel");
      w.BeginObject();
      w.Key("basis");
      w.String(i.Basis);
      w.Key("status");
      w.String(i.Status);
      w.Key("risk");
      w.String(i.Risk);
      w.Key("coverage");
      w.String(i.Coverage);
      if (!i.Guidance.empty()) {
        w.Key("guidance");
        w.String(i.Guidance);
      }
      if (i.NameOnly) {
        w.Key("name_only");
        w.Bool(true);
      }
      if (!i.Match.empty()) {
        w.Key("match");
        w.String(i.Match);
      }
      if (!i.Error.empty()) {
        w.Key("error");
        w.String(i.Error);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  w.Key("skipped");
  json::EncodeTo(w, r.Skipped);
  if (!r.Errors.empty()) {
    w.Key("errors");
    json::EncodeTo(w, r.Errors);
  }
  w.EndObject();
  auto v = json::Parse(w.str());
  if (!v) return v.error();
  return writeIndentedJSON(out, *v);
}

}  // namespace wispen::cmd::packagescmd
