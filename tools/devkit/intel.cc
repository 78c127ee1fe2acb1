// devkit subcommands over the risk-index client, its tool arguments, the
// installed items, and launch-package naming.
#include <charconv>
#include <istream>
#include <ostream>
#include <set>

#include "internal/endpoint/inventory/inventory.h"
#include "internal/intel/intel.h"
#include "internal/intel/intel_json.h"
#include "internal/intelapi/intelapi.h"
#include "internal/intelapi/intelapi_json.h"
#include "internal/intelapi/tools.h"
#include "internal/launchpkg/launchpkg.h"
#include "internal/launchpkg/launchpkg_json.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

// The inventory records as the installed subcommand reads them.
struct ServerWire {
  std::string Runtime, SourceScope, ServerName;
  bool CommandPresent = false, URLPresent = false;
  std::string Package, PackageRegistry, PrivatePackage;
  json::Value Launch;
};
constexpr auto JsonFields(json::Tag<ServerWire>) {
  using S = ServerWire;
  return json::List{json::Field{"runtime", &S::Runtime},
                    json::Field{"source_scope", &S::SourceScope},
                    json::Field{"server_name", &S::ServerName},
                    json::Field{"command_present", &S::CommandPresent},
                    json::Field{"url_present", &S::URLPresent}, json::Field{"package", &S::Package},
                    json::Field{"package_registry", &S::PackageRegistry},
                    json::Field{"private_package", &S::PrivatePackage},
                    json::Field{"launch", &S::Launch}};
}
struct SkillWire {
  std::string Runtime, SourceScope, SkillName, ManifestPath;
  bool Exists = false;
  std::string IntelKey;
};
constexpr auto JsonFields(json::Tag<SkillWire>) {
  using S = SkillWire;
  return json::List{json::Field{"runtime", &S::Runtime},
                    json::Field{"source_scope", &S::SourceScope},
                    json::Field{"skill_name", &S::SkillName},
                    json::Field{"manifest_path", &S::ManifestPath},
                    json::Field{"exists", &S::Exists}, json::Field{"intel_key", &S::IntelKey}};
}
struct InventoryWire {
  std::vector<ServerWire> MCPServers;
  std::vector<SkillWire> Skills;
};
constexpr auto JsonFields(json::Tag<InventoryWire>) {
  return json::List{json::Field{"mcp_servers", &InventoryWire::MCPServers},
                    json::Field{"skills", &InventoryWire::Skills}};
}

struct InstalledOut {
  std::vector<intel::Installed> Items;
  std::vector<intel::Skipped> Skipped;
};
constexpr auto JsonFields(json::Tag<InstalledOut>) {
  return json::List{json::Field{"items", &InstalledOut::Items},
                    json::Field{"skipped", &InstalledOut::Skipped}};
}

struct ResolveIn {
  launchpkg::RegistryEnv Env;
  std::vector<launchpkg::Query> Queries;
};
constexpr auto JsonFields(json::Tag<ResolveIn>) {
  return json::List{json::Field{"env", &ResolveIn::Env}, json::Field{"queries", &ResolveIn::Queries}};
}

struct PackageOut {
  std::string Ref, Version;
  bool Private = false;
  bool Found = false;
};
constexpr auto JsonFields(json::Tag<PackageOut>) {
  return json::List{json::Field{"ref", &PackageOut::Ref}, json::Field{"version", &PackageOut::Version},
                    json::Field{"private", &PackageOut::Private}};
}
struct AnswerOut {
  PackageOut Package;
  bool OK = false;
};
constexpr auto JsonFields(json::Tag<AnswerOut>) {
  return json::List{json::Field{"package", &AnswerOut::Package}, json::Field{"ok", &AnswerOut::OK}};
}

struct ToolOut {
  std::string Name, Title, Description;
  std::map<std::string, json::Value> Properties;
  std::vector<std::string> Required;
};
constexpr auto JsonFields(json::Tag<ToolOut>) {
  using T = ToolOut;
  return json::List{json::Field{"name", &T::Name}, json::Field{"title", &T::Title},
                    json::Field{"description", &T::Description},
                    json::Field{"properties", &T::Properties}, json::Field{"required", &T::Required}};
}

struct LookupArgsOut {
  std::string Q, Kind;
  int64_t Limit = 0;
};
constexpr auto JsonFields(json::Tag<LookupArgsOut>) {
  return json::List{json::Field{"q", &LookupArgsOut::Q}, json::Field{"kind", &LookupArgsOut::Kind},
                    json::Field{"limit", &LookupArgsOut::Limit}};
}
struct ItemOut {
  std::string Q, Kind;
};
constexpr auto JsonFields(json::Tag<ItemOut>) {
  return json::List{json::Field{"q", &ItemOut::Q}, json::Field{"kind", &ItemOut::Kind}};
}
struct CheckArgsOut {
  std::vector<ItemOut> Artifacts;
};
constexpr auto JsonFields(json::Tag<CheckArgsOut>) {
  return json::List{json::Field{"artifacts", &CheckArgsOut::Artifacts}};
}

constexpr std::string_view kIntelUsage =
    "usage: intel base TEXT | lookup Q [--kind K] [--limit N] | artifact KEY | check < items | "
    "status | tools | args lookup|artifact|check < arguments | installed [--include-private] "
    "[--own-skill NAME]... < inventory";

template <class T>
Result<T> ReadJSON(std::istream& in) {
  T value;
  if (auto s = json::Unmarshal(ReadAll(in), value); !s) {
    return errors::Wrap(s.error(), "reading standard input");
  }
  return value;
}

Status RunClient(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  const std::string& op = args[0];
  std::vector<std::string> positional;
  std::string kind;
  int64_t limit = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (op == "lookup" && (a == "--kind" || a == "--limit")) {
      if (i + 1 >= args.size()) return errors::Errorf("{} needs a value", a);
      const std::string& v = args[++i];
      if (a == "--kind") {
        kind = v;
      } else {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), limit);
        if (ec != std::errc() || p != v.data() + v.size()) {
          return errors::Errorf("--limit must be a whole number, not \"{}\"", v);
        }
      }
    } else {
      positional.push_back(a);
    }
  }
  const size_t want = (op == "lookup" || op == "artifact") ? 1 : 0;
  if (positional.size() != want) return errors::New(std::string(kIntelUsage));
  std::vector<intelapi::CheckItem> items;
  if (op == "check") {
    auto parsed = ReadJSON<std::vector<intelapi::CheckItem>>(in);
    if (!parsed) return parsed.error();
    items = std::move(*parsed);
  }
  auto client = intel::New("wispen-devkit");
  if (!client) return client.error();
  const auto ctx = context::Context::Background();
  std::string raw;
  if (op == "lookup") {
    auto r = client->Lookup(ctx, positional[0], kind, limit);
    if (!r) return r.error();
    raw = std::move(r->Raw);
  } else if (op == "artifact") {
    auto r = client->Artifact(ctx, positional[0]);
    if (!r) return r.error();
    raw = std::move(r->Raw);
  } else if (op == "check") {
    auto r = client->Check(ctx, items);
    if (!r) return r.error();
    raw = std::move(r->Raw);
  } else {
    auto r = client->Status(ctx);
    if (!r) return r.error();
    raw = std::move(r->Raw);
  }
  out << raw;
  return {};
}

Status RunArgs(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() != 2) return errors::New(std::string(kIntelUsage));
  auto values = ReadJSON<std::map<std::string, json::Value>>(in);
  if (!values) return values.error();
  auto parsed = intelapi::ArgsFromMap(*values);
  if (!parsed) return parsed.error();
  if (args[1] == "lookup") {
    auto r = intelapi::ParseLookupArgs(*parsed);
    if (!r) return r.error();
    out << json::Marshal(LookupArgsOut{r->Q, r->Kind, r->Limit}) << '\n';
  } else if (args[1] == "artifact") {
    auto r = intelapi::ParseArtifactArgs(*parsed);
    if (!r) return r.error();
    std::map<std::string, std::string> key = {{"key", *r}};
    out << json::Marshal(key) << '\n';
  } else if (args[1] == "check") {
    auto r = intelapi::ParseCheckArgs(*parsed);
    if (!r) return r.error();
    CheckArgsOut o;
    for (const auto& item : *r) o.Artifacts.push_back({item.Q, item.Kind});
    out << json::Marshal(o) << '\n';
  } else {
    return errors::New(std::string(kIntelUsage));
  }
  return {};
}

Status RunInstalled(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  bool include = false;
  std::set<std::string> own;
  bool own_given = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--include-private") {
      include = true;
    } else if (args[i] == "--own-skill" && i + 1 < args.size()) {
      own.insert(args[++i]);
      own_given = true;
    } else {
      return errors::Errorf("unknown argument \"{}\"\n{}", args[i], kIntelUsage);
    }
  }
  endpoint::inventory::Result inv;
  if (auto st = ReadInstalledInventory(in, inv); !st) return st.error();
  auto [items, skipped] =
      intel::FromInventory(include, own_given ? intel::WispenSkill(own) : nullptr, inv);
  out << json::Marshal(InstalledOut{std::move(items), std::move(skipped)}) << '\n';
  return {};
}

}  // namespace

// The inventory form `intel installed` reads (also read by `packages servers`).
Status ReadInstalledInventory(std::istream& in, endpoint::inventory::Result& inv) {
  auto wire = ReadJSON<InventoryWire>(in);
  if (!wire) return wire.error();
  for (ServerWire& w : wire->MCPServers) {
    endpoint::inventory::MCPServer s;
    s.Runtime = std::move(w.Runtime);
    s.SourceScope = std::move(w.SourceScope);
    s.ServerName = std::move(w.ServerName);
    s.CommandPresent = w.CommandPresent;
    s.URLPresent = w.URLPresent;
    s.Package = std::move(w.Package);
    s.PackageRegistry = std::move(w.PackageRegistry);
    s.PrivatePackage = std::move(w.PrivatePackage);
    s.Launch = std::move(w.Launch);
    inv.MCPServers.push_back(std::move(s));
  }
  for (SkillWire& w : wire->Skills) {
    endpoint::inventory::Skill k;
    k.Runtime = std::move(w.Runtime);
    k.SourceScope = std::move(w.SourceScope);
    k.SkillName = std::move(w.SkillName);
    k.ManifestPath = std::move(w.ManifestPath);
    k.Exists = w.Exists;
    k.IntelKey = std::move(w.IntelKey);
    inv.Skills.push_back(std::move(k));
  }
  return {};
}

// intel base|lookup|artifact|check|status|tools|args|installed: see kIntelUsage.
Status RunIntel(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.empty()) return errors::New(std::string(kIntelUsage));
  const std::string& op = args[0];
  if (op == "base") {
    if (args.size() != 2) return errors::New(std::string(kIntelUsage));
    auto origin = intelapi::NormalizeBaseURL(args[1]);
    if (!origin) return origin.error();
    std::map<std::string, std::string> o = {{"origin", *origin}};
    out << json::Marshal(o) << '\n';
    return {};
  }
  if (op == "lookup" || op == "artifact" || op == "check" || op == "status") {
    return RunClient(args, in, out);
  }
  if (op == "tools") {
    std::vector<ToolOut> tools;
    for (auto& t : intelapi::Tools("intel_lookup", "intel_get_artifact", "intel_check")) {
      tools.push_back({t.Name, t.Title, t.Description, t.Properties, t.Required});
    }
    out << json::Marshal(tools) << '\n';
    return {};
  }
  if (op == "args") return RunArgs(args, in, out);
  if (op == "installed") return RunInstalled(args, in, out);
  return errors::New(std::string(kIntelUsage));
}

// launch from-command COMMAND [ARG]... | launch resolve < {"env","queries"}.
Status RunLaunch(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  constexpr std::string_view kUsage =
      "usage: launch from-command COMMAND [ARG]... | launch resolve < {\"env\":...,\"queries\":[...]}";
  if (args.empty()) return errors::New(std::string(kUsage));
  if (args[0] == "from-command" && args.size() >= 2) {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    auto pkg = launchpkg::FromCommand(args[1], rest);
    json::Writer w;
    w.BeginObject();
    w.Key("ref");
    w.String(pkg ? pkg->Ref : "");
    w.Key("version");
    w.String(pkg ? pkg->Version : "");
    w.Key("private");
    w.Bool(pkg && pkg->Private);
    w.Key("found");
    w.Bool(pkg.has_value());
    w.EndObject();
    out << w.Take() << '\n';
    return {};
  }
  if (args[0] == "resolve" && args.size() == 1) {
    auto request = ReadJSON<ResolveIn>(in);
    if (!request) return request.error();
    std::vector<AnswerOut> answers;
    for (const auto& a : launchpkg::ResolveAll(request->Env, request->Queries)) {
      answers.push_back({{a.package.Ref, a.package.Version, a.package.Private, a.OK}, a.OK});
    }
    out << json::Marshal(answers) << '\n';
    return {};
  }
  return errors::New(std::string(kUsage));
}

}  // namespace wispen::devkit
