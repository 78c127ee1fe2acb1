// devkit subcommands over the supply-chain check: package URLs, the check of
// one command line, server launch packages and recorded installs.
#include <cstdlib>
#include <istream>
#include <ostream>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/supplychain/purl.h"
#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_json.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

constexpr std::string_view kPackagesUsage =
    "usage: packages purl ECOSYSTEM SPEC NAME VERSION SOURCE REGISTRY | check [--cwd DIR | "
    "--dir-unknown] [--fail-on L] [--fail-on-vuln S] [--strict] LINE | servers < inventory | "
    "recorded < lines";

struct RecordedLine {
  std::string Line, Dir, CallID, Time, Harness, Session;
};
constexpr auto JsonFields(json::Tag<RecordedLine>) {
  using R = RecordedLine;
  return json::List{json::Field{"line", &R::Line},       json::Field{"dir", &R::Dir},
                    json::Field{"call_id", &R::CallID},  json::Field{"time", &R::Time},
                    json::Field{"harness", &R::Harness}, json::Field{"session", &R::Session}};
}

Status RunPurl(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 7) return errors::New(std::string(kPackagesUsage));
  morvellanobserve::shellcmd::PackageInstall install{args[1], args[2], args[3],
                                                     args[4], args[5], args[6]};
  supplychain::PURLResult r = supplychain::PURL(install);
  json::Writer w;
  w.BeginObject();
  w.Key("purl");
  w.String(r.URL);
  w.Key("exact");
  w.Bool(r.Exact);
  w.Key("made");
  w.Bool(r.Made);
  w.EndObject();
  out << w.Take() << '\n';
  return {};
}

Status RunCheck(std::span<const std::string> args, std::ostream& out) {
  std::optional<std::string> cwd;
  bool dir_unknown = false, strict = false;
  std::string fail_on, fail_on_vuln;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", a);
      return args[++i];
    };
    if (a == "--cwd" || a == "--fail-on" || a == "--fail-on-vuln") {
      auto v = value();
      if (!v) return v.error();
      if (a == "--cwd") cwd = *v;
      if (a == "--fail-on") fail_on = *v;
      if (a == "--fail-on-vuln") fail_on_vuln = *v;
    } else if (a == "--dir-unknown") {
      dir_unknown = true;
    } else if (a == "--strict") {
      strict = true;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 1 || (cwd && dir_unknown)) return errors::New(std::string(kPackagesUsage));
  supplychain::Gate gate;
  auto level = supplychain::ParseLevel(fail_on);
  if (!level) return level.error();
  auto severity = supplychain::ParseSeverity(fail_on_vuln);
  if (!severity) return severity.error();
  gate = {*level, *severity, strict};

  supplychain::Environment env = supplychain::CurrentEnvironment();
  if (cwd) env.Registries.WorkingDir = *cwd;
  env.DirUnknown = dir_unknown;
  auto [packages, incomplete] = supplychain::FromLine(positional[0], env);
  auto client = supplychain::socketapi::New(supplychain::socketapi::ConfigFromEnv([](std::string_view name) {
                                   const char* v = std::getenv(std::string(name).c_str());
                                   return v == nullptr ? std::string() : std::string(v);
                                 }),
                                 "wispen-devkit");
  if (!client) return client.error();
  auto checked = supplychain::Check(context::Context::Background(), *client, packages);
  if (!checked) return checked.error();
  json::Writer w;
  w.BeginObject();
  w.Key("route");
  w.String(checked->Route);
  w.Key("incomplete");
  w.Bool(incomplete);
  w.Key("results");
  w.BeginArray();
  for (const supplychain::Result& r : checked->Results) supplychain::EncodeResult(w, r);
  w.EndArray();
  w.Key("failures");
  w.BeginArray();
  for (const supplychain::Result& r : checked->Results) w.String(gate.Fails(r));
  w.EndArray();
  w.EndObject();
  out << w.Take() << '\n';
  return {};
}

Status RunServers(std::istream& in, std::ostream& out) {
  endpoint::inventory::Result inv;
  if (auto st = ReadInstalledInventory(in, inv); !st) return st.error();
  json::Writer w;
  w.BeginArray();
  for (const supplychain::ServerPackage& p : supplychain::ServerPackages(inv)) {
    supplychain::EncodeServerPackage(w, p);
  }
  w.EndArray();
  out << w.Take() << '\n';
  return {};
}

Status RunRecorded(std::istream& in, std::ostream& out) {
  supplychain::Recorder recorder(supplychain::CurrentEnvironment());
  std::string text;
  int n = 0;
  while (std::getline(in, text)) {
    ++n;
    if (sys::TrimSpace(text).empty()) continue;
    RecordedLine line;
    if (auto st = json::Unmarshal(text, line); !st) return errors::Wrap(st.error(), "line {}", n);
    auto when = sys::ParseRFC3339(line.Time);
    if (!when) return errors::Errorf("line {}: time must be an RFC 3339 time, not \"{}\"", n, line.Time);
    recorder.Add(line.Line, line.Dir, line.CallID, *when, line.Harness, line.Session);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("commands");
  w.Int(recorder.Commands);
  w.Key("incomplete_commands");
  w.Int(recorder.IncompleteCommands);
  w.Key("recorded");
  w.BeginArray();
  for (const supplychain::Recorded& r : recorder.Recorded()) {
    w.BeginObject();
    w.Key("package");
    json::EncodeTo(w, r.Package);
    w.Key("installs");
    w.Int(r.Installs);
    w.Key("first");
    json::EncodeTo(w, r.First);
    w.Key("last");
    json::EncodeTo(w, r.Last);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  out << w.Take() << '\n';
  return {};
}

}  // namespace

// packages purl|check|servers|recorded: see kPackagesUsage.
Status RunPackages(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty()) return errors::New(std::string(kPackagesUsage));
  if (args[0] == "purl") return RunPurl(args, out);
  if (args[0] == "check") return RunCheck(args, out);
  if (args[0] == "servers" && args.size() == 1) return RunServers(in, out);
  if (args[0] == "recorded" && args.size() == 1) return RunRecorded(in, out);
  return errors::New(std::string(kPackagesUsage));
}

}  // namespace wispen::devkit
