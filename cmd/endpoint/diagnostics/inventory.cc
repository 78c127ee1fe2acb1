#include "cmd/endpoint/diagnostics/inventory.h"

#include <fmt/chrono.h>

#include <chrono>
#include <string_view>

#include "cmd/endpoint/diagnostics/diagnostics.h"
#include "cmd/endpoint/flags.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/status.h"
#include "internal/endpoint/inventory/inventory_json.h"
#include "internal/endpoint/harness/native_config.h"
#include "internal/endpoint/inventory/records.h"
#include "lib/textquote/textquote.h"
#include "lib/json/mapping.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace inv = endpoint::inventory;

namespace {

std::string InventoryTime(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// The text of a member of an encoded status record ("null" when absent).
std::string StatusMember(const std::string& status_json, std::string_view key) {
  auto raw = json::MemberRaw(status_json, key);
  if (!raw || !raw->has_value()) return "null";
  return **raw;
}

}  // namespace

std::string EncodeInventoryResult(const inventoryResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("generated_at");
  w.String(r.GeneratedAt);
  w.Key("runtime_log");
  w.Raw(endpoint::lifecycle::EncodeRuntimeLogSource(r.RuntimeLog));
  w.Key("config_path");
  w.String(r.ConfigPath);
  w.Key("log_path");
  w.String(r.LogPath);
  w.Key("harnesses");
  if (r.Harnesses) {
    w.Raw(endpoint::harness::EncodeHarnesses(*r.Harnesses));
  } else {
    w.Null();
  }
  if (!r.Hooks.empty()) {
    w.Key("hooks");
    w.Raw(EncodeHookStatusMap(r.Hooks));
  }
  w.Key("destinations");
  w.Raw(r.DestinationsJSON);
  w.Key("last_event_observed");
  w.Bool(r.LastEventObserved);
  if (!r.Scan.Configs.empty()) {
    w.Key("configs");
    w.Raw(json::Marshal(r.Scan.Configs));
  }
  if (!r.Scan.MCPServers.empty()) {
    w.Key("mcp_servers");
    w.Raw(json::Marshal(r.Scan.MCPServers));
  }
  if (!r.Scan.Skills.empty()) {
    w.Key("skills");
    w.Raw(json::Marshal(r.Scan.Skills));
  }
  w.Key("user_scope");
  w.Raw(json::Marshal(r.Scan.UserScope));
  w.EndObject();
  return w.Take();
}

void filterInventoryDefaults(inventoryResult& r) {
  if (r.Harnesses) {
    std::vector<endpoint::harness::Harness> detected;
    for (auto& h : *r.Harnesses) {
      if (h.Detected) detected.push_back(std::move(h));
    }
    r.Harnesses = std::move(detected);
  }
  inv::KeepExisting(r.Scan);
}

void filterInventorySections(inventoryResult& r, const inventorySections& s) {
  if (!s.Any()) return;
  r.Harnesses.reset();
  if (!s.Hooks) r.Hooks.clear();
  inv::KeepSections(r.Scan, s);
}

std::string printInventoryContent(const inv::CapturedContent& content) {
  std::string out = fmt::format("  --- content ({} bytes, redactions={}, truncated={}) ---\n",
                                content.Bytes, content.RedactedCount, content.Truncated);
  size_t start = 0;
  while (true) {
    size_t nl = content.Text.find('\n', start);
    std::string_view piece =
        std::string_view(content.Text)
            .substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A captured file (a skill, a settings file) is anyone's text: its
    // controls are shown escaped, its lines and tabs kept.
    out += "  ";
    out += textquote::EscapeControlLines(piece);
    out += "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += "  --- end content ---\n";
  return out;
}

std::string printInventoryDefinition(const json::Value& definition) {
  if (definition.kind() != json::Kind::kObject || definition.size() == 0) return "";
  json::WriteOptions options;
  options.indent = true;
  std::string text = json::Encode(definition, options);
  std::string indented;
  for (char ch : text) {
    indented.push_back(ch);
    if (ch == '\n') indented += "  ";
  }
  // JSON leaves C1 and bidi controls as they are; the text form escapes them.
  return "  --- definition ---\n  " + textquote::EscapeControlLines(indented) + "\n  --- end definition ---\n";
}

Status writeInventoryEvents(const runtimelog::config::Config& cfg, const inv::Result& result) {
  const heartbeatSettings settings = heartbeatSettingsOf(cfg);
  const inv::Result filtered = inv::FilterByRuntimes(settings.Runtimes, result);
  const std::string digest = inv::SnapshotDigest(filtered);
  auto [outcome, st] = writeInventorySnapshotEvents(settings.Runtimes, settings.MaxContentBytes,
                                                    "manual", true, cfg, filtered, digest, "");
  return st;
}

Status runEndpointInventory(cli::Command& c, const std::vector<std::string>&) {
  const bool user_mode = selectedUserMode();
  const bool json_out = c.LookupFlag("json")->Bool();
  const bool all = storedBool("all");
  inventorySections sections;
  sections.MCP = storedBool("inventory.mcp");
  sections.Skills = storedBool("inventory.skills");
  sections.Hooks = storedBool("inventory.hooks");
  const bool contents = storedBool("inventory.contents");

  endpoint::lifecycle::EndpointStatus status = getEndpointStatus(user_mode, selectedLogPath());
  const runtimelog::config::Config cfg =
      loadConfigForMode(status.RuntimeLog.EffectiveUserMode, status.LogPath);
  // Without --all, the hooks of the runtimes a user's repair configures.
  auto targets = inventoryHookTargets(
      all, sections.Hooks,
      endpoint::harness::DefaultUserConfigList(runtimes::catalog::kHooks), "user");
  if (!targets) return targets.error();

  inv::ScanOptions options;
  const heartbeatSettings settings = heartbeatSettingsOf(cfg);
  options.IncludeContents = settings.IncludeContents || contents;
  if (settings.MaxContentBytes > 0) options.MaxContentBytes = settings.MaxContentBytes;
  const inv::Result scan = inv::Scan(options);

  inventoryResult r;
  r.GeneratedAt = InventoryTime(sys::Now());
  r.Hooks = hookStatusesWithConfig(*targets, cfg, "user");
  r.RuntimeLog = status.RuntimeLog;
  r.ConfigPath = status.ConfigPath;
  r.LogPath = status.LogPath;
  r.Harnesses = status.Harnesses;
  r.DestinationsJSON =
      StatusMember(endpoint::lifecycle::EncodeEndpointStatus(status), "destinations");
  r.LastEventObserved = !status.LastEvent.empty();
  r.Scan = scan;

  cli::Writer& out = c.OutOrStdout();
  // Names, paths and packages come from settings files that agents and
  // installers write.
  auto shown = [&](std::string_view t) { return cli::ShownText(out, t); };
  if (json_out) {
    if (!all) filterInventoryDefaults(r);
    filterInventorySections(r, sections);
    out.Print("{}\n", EncodeInventoryResult(r));
  } else {
    if (!sections.Any()) {
      out.Print("Config: {}\n", shown(r.ConfigPath));
      out.Print("Runtime log: {}\n", shown(r.LogPath));
      for (const auto& h : status.Harnesses) {
        if (!all && !h.Detected) continue;
        out.Print("Harness: {} detected={} telemetry={}\n", h.DisplayName, h.Detected,
                  h.TelemetryStatus);
      }
    }
    if (!sections.Any() || sections.Hooks) {
      for (const auto& t : *targets) {
        auto it = r.Hooks.find(t);
        if (it == r.Hooks.end()) continue;
        out.Print("Hook: {} status={} installed={}\n", t, it->second.Status, it->second.Installed);
      }
    }
    for (const auto& cf : scan.Configs) {
      if (!all && !cf.Exists) continue;
      if (sections.Any() && !inv::KeepConfigInSections(cf, sections)) continue;
      out.Print("Config: {} scope={} status={} mcp_servers={} path={}\n", cf.Runtime, cf.Scope,
                cf.ParserStatus, cf.MCPServerCount, shown(cf.Path.empty() ? cf.PathHash : cf.Path));
      if (cf.Content) out.Write(printInventoryContent(*cf.Content));
    }
    if (!sections.Any() || sections.MCP) {
      for (const auto& s : scan.MCPServers) {
        std::string line =
            fmt::format("MCP: {} {} scope={} transport={} command_present={} args={} env_keys={}",
                        s.Runtime, shown(s.ServerName.empty() ? s.ServerNameHash : s.ServerName),
                        s.SourceScope, shown(s.Transport), s.CommandPresent, s.ArgsCount, s.EnvKeyCount);
        if (!s.PackageRegistry.empty()) line += " package_registry=" + shown(s.PackageRegistry);
        if (!s.Package.empty()) line += " package=" + shown(s.Package);
        out.Print("{}\n", line);
        out.Write(printInventoryDefinition(s.Definition));
      }
    }
    if (!sections.Any() || sections.Skills) {
      for (const auto& s : scan.Skills) {
        if (!all && !s.Exists) continue;
        const std::string& where = !s.ManifestPath.empty() ? s.ManifestPath
                                   : !s.RootPath.empty()   ? s.RootPath
                                                           : s.ManifestPathHash;
        std::string line = fmt::format("Skill: {} {} scope={} status={} path={}", s.Runtime,
                                       shown(s.SkillName.empty() ? s.SkillNameHash : s.SkillName),
                                       s.SourceScope, s.ParserStatus, shown(where));
        if (!s.IntelKey.empty()) line += " intel_key=" + shown(s.IntelKey);
        out.Print("{}\n", line);
        if (s.Content) out.Write(printInventoryContent(*s.Content));
      }
    }
  }
  if (storedBool("inventory.write-event")) return writeInventoryEvents(cfg, scan);
  return {};
}

}  // namespace wispen::cmd
