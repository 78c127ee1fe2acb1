// `wispen endpoint hooks status`: each selected target's status record, as
// text blocks in selection order or as one JSON object keyed by target.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/special_runtimes.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

namespace hooks = endpoint::hooks;

// The label of each target's status line.
const std::map<std::string_view, std::string_view>& StatusLabels() {
  static const std::map<std::string_view, std::string_view> labels = {
      {"claude", "Claude Code hooks"},
      {"cursor", "Cursor hooks"},
      {"codex", "Codex CLI hooks"},
      {"vscode", "VS Code hooks"},
      {"factory", "Factory hooks"},
      {"opencode", "opencode plugin"},
      {"kilo", "Kilo Code plugin"},
      {"openhands", "OpenHands hooks"},
      {"kiro", "Kiro hooks"},
      {"goose", "goose hooks"},
      {"kimi", "Kimi Code hooks"},
      {"cortex", "Cortex Code hooks"},
      {"auggie", "Auggie CLI hooks"},
      {"vibe", "Mistral Vibe hooks"},
      {"junie", "Junie CLI hooks"},
      {"crush", "Crush hooks"},
      {"dsh", "DeepSeek Harness hooks"},
      {"cline", "Cline plugin"},
      {"pi", "Pi extension"},
      {"omp", "Oh My Pi extension"},
      {"prime", "Prime Agent extension"},
      {"omo", "Senpi extension"},
      {"amp", "Amp plugin"},
      {"openclaw", "OpenClaw plugin"},
      {"grok", "Grok hooks"},
      {"qwen", "Qwen Code hooks"},
      {"muse", "Muse Code hooks"},
      {"hermes", "Hermes Agent hooks"},
      {"devin-cli", "Devin CLI hooks"},
      {"devin-desktop", "Devin Desktop hooks"},
      {"antigravity", "Antigravity hooks"},
  };
  return labels;
}

bool Flag(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->AsBool();
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

std::vector<std::string> Texts(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* m = v.Find(key);
  if (m == nullptr || !m->is_array()) return out;
  for (const json::Value& item : m->items()) {
    if (item.is_string()) out.push_back(item.text());
  }
  return out;
}

const char* TF(bool b) { return b ? "true" : "false"; }

hooks::DshBridgeRoute RouteFrom(const json::Value& v) {
  hooks::DshBridgeRoute r;
  r.Kind = Text(v, "kind");
  r.Name = Text(v, "name");
  r.Path = Text(v, "path");
  r.BridgePath = Text(v, "bridge_path");
  r.BridgeVersion = Text(v, "bridge_version");
  r.ProtocolVersion = Text(v, "protocol_version");
  r.Status = Text(v, "status");
  r.Detail = Text(v, "detail");
  return r;
}

// The bridge report a DeepSeek Harness record carries, read back from its
// JSON form so its summary is the one the report itself gives.
hooks::DshBridgeReport BridgeFrom(const json::Value& v) {
  hooks::DshBridgeReport r;
  r.DshVersion = Text(v, "dsh_version");
  r.DshVersionError = Text(v, "dsh_version_error");
  if (const json::Value* in = v.Find("install"); in != nullptr && in->is_object()) {
    r.Install = RouteFrom(*in);
  }
  for (auto [key, list] : {std::pair{"profiles", &r.Profiles}, {"path_mounts", &r.PathMounts}}) {
    const json::Value* m = v.Find(key);
    if (m == nullptr || !m->is_array()) continue;
    for (const json::Value& item : m->items()) list->push_back(RouteFrom(item));
  }
  r.Ready = Flag(v, "ready");
  return r;
}

// One target's block: its status line, the message and its extra lines.
std::string StatusBlock(const std::string& target, const json::Value& record) {
  const bool installed = Flag(record, "installed");
  const std::string path = Text(record, hookStatusPathKey(target));
  std::string out = std::string(StatusLabels().at(target)) + ": installed=" + TF(installed);
  if (target == "crush") {
    out += " state=" + Text(record, "state") + " path=" + path;
  } else if (target == "dsh") {
    out += std::string(" active=") + TF(Flag(record, "active")) + " path=" + path +
           " patch=" + Text(record, "patch_path");
  } else if (target == "muse") {
    out += " path=" + path + " settings=" + Text(record, "settings_path");
  } else {
    if ((target == "claude" || target == "antigravity") && Flag(record, "needs_reinstall")) {
      out += " needs_reinstall=true";
    }
    if (target == "goose" && Flag(record, "disabled")) out += " disabled=true";
    out += " path=" + path;
  }
  out += "\n" + Text(record, "message") + "\n";
  if (target == "openclaw") {
    for (const std::string& line : Texts(record, "config_advice")) out += line + "\n";
  } else if (target == "dsh" && !installed) {
    if (const json::Value* b = record.Find("bridge"); b != nullptr && b->is_object()) {
      out += BridgeFrom(*b).Summary() + "\n";
    }
  }
  return out;
}

Status runEndpointHooksStatus(cli::Command& c, const std::vector<std::string>&) {
  auto targets = hookTargets(c);
  if (!targets) return targets.error();
  runtimelog::config::Config cfg = loadOrDefaultConfig(c);
  const std::string& level = c.LookupFlag("level")->String();
  // --all installs every runtime but Claude Code, whose hooks come with the
  // endpoint install; the status still shows them when they are in place.
  if (c.LookupFlag("all")->Bool() &&
      std::find(targets->begin(), targets->end(), "claude") == targets->end() &&
      hooks::ClaudeHookStatus(level, cfg.log_path, cfg.user_mode).installed) {
    targets->insert(targets->begin(), "claude");
  }
  std::vector<std::string> order;
  std::map<std::string, json::Value> records;
  for (const std::string& t : *targets) {
    std::string name(sys::TrimSpace(t));
    if (name.empty()) continue;
    if (StatusLabels().find(name) == StatusLabels().end()) {
      return errors::Errorf("unsupported hook harness {}", textquote::Quote(t));
    }
    auto parsed = json::Parse(hookStatusRecord(name, level, cfg.log_path, cfg.user_mode));
    json::Value record = parsed ? std::move(*parsed) : json::Value::Object();
    if (records.find(name) == records.end()) order.push_back(name);
    records[name] = std::move(record);
  }
  cli::Writer& out = c.OutOrStdout();
  if (c.LookupFlag("json")->Bool()) {
    json::Value all = json::Value::Object();
    for (const auto& [name, record] : records) all.Set(name, record);
    out.Write(json::Encode(all, {.keep_value_order = true}) + "\n");
    return {};
  }
  for (const std::string& name : order) out.Write(StatusBlock(name, records.at(name)));
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewEndpointHooksStatusCommand() {
  auto c = std::make_unique<cli::Command>("status", "Show endpoint hook integration status");
  c->args = cli::ArbitraryArgs();
  c->silence_usage = true;
  addEndpointModeFlags(*c);
  c->Flags().String("harness", 0, "cursor", "Comma-separated hook harnesses");
  c->Flags().String("level", 0, "user", "Hook install level: user or project");
  c->Flags().Bool("json", 0, false, "Print status as JSON");
  c->Flags().Bool("all", 0, false, "Show all supported hook harnesses");
  c->run = runEndpointHooksStatus;
  return c;
}

}  // namespace wispen::cmd
