#include "internal/endpoint/harness/targets.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::endpoint::harness {

namespace {

struct CatalogueRow {
  std::string_view name;
  std::string_view kind;
  std::vector<std::string_view> endpoint_names;
  // Empty: none. kSame: the endpoint names.
  std::vector<std::string_view> hook_names;
  bool same = false;
};

const std::vector<CatalogueRow>& Catalogue() {
  static const std::vector<CatalogueRow> rows = {
      {"claude", kTargetOTLP, {"claude", "claude-code"}, {"claude", "claude-code"}},
      {"claude", kTargetHook, {"claude-hooks"}, {"claude-hooks"}},
      {"codex", kTargetOTLP, {"codex", "codex-cli"}, {"codex", "codex-cli"}},
      {"gemini", kTargetOTLP, {"gemini", "gemini-cli"}, {}},
      {"vscode", kTargetOTLP, {"vscode", "vs-code", "vscode-copilot"}, {"vscode", "vs-code"}},
      {"cursor", kTargetHook, {"cursor"}, {}, true},
      {"factory", kTargetHook, {"factory", "droid"}, {}, true},
      {"opencode", kTargetHook, {"opencode"}, {}, true},
      {"kilo", kTargetHook, {"kilo", "kilo-code", "kilocode"}, {}, true},
      {"cline", kTargetHook, {"cline"}, {}, true},
      {"pi", kTargetHook, {"pi", "pi-cli"}, {}, true},
      {"omp", kTargetHook, {"omp", "oh-my-pi", "ohmypi"}, {}, true},
      {"prime", kTargetHook, {"prime", "prime-agent", "primeagent"}, {}, true},
      {"omo", kTargetHook, {"omo", "omo-senpi"}, {}, true},
      {"amp", kTargetHook, {"amp", "ampcode", "amp-code", "amp-cli"}, {}, true},
      {"openhands", kTargetHook, {"openhands", "open-hands"}, {}, true},
      {"dsh", kTargetHook, {"dsh", "deepseek-harness", "deepseekharness"}, {}, true},
      {"kiro", kTargetHook, {"kiro", "kiro-ide", "kiro-cli", "kiro-code"}, {}, true},
      {"goose", kTargetHook, {"goose", "goose-cli"}, {}, true},
      {"kimi", kTargetHook, {"kimi", "kimi-code", "kimi-code-cli"}, {}, true},
      {"cortex", kTargetHook, {"cortex", "cortex-code", "snowflake-cortex-code"}, {}, true},
      {"auggie", kTargetHook, {"auggie", "auggie-cli"}, {}, true},
      {"vibe", kTargetHook, {"vibe", "mistral-vibe", "vibe-cli"}, {}, true},
      {"crush", kTargetHook, {"crush", "charm-crush"}, {}, true},
      {"junie", kTargetHook, {"junie", "junie-cli", "jetbrains-junie"}, {}, true},
      {"openclaw", kTargetHook, {"openclaw", "openclaw-gateway"}, {}, true},
      {"grok", kTargetHook, {"grok"}, {}, true},
      {"qwen", kTargetHook, {"qwen", "qwen-code"}, {}, true},
      {"muse", kTargetHook, {"muse", "muse-code"}, {}, true},
      {"hermes", kTargetHook, {"hermes", "hermes-agent"}, {}, true},
      {"antigravity", kTargetHook, {"antigravity", "antigravity-cli"}, {}, true},
      {"devin-cli", kTargetHook, {"devin", "devin-cli"}, {}, true},
      {"devin-desktop", kTargetHook, {"devin-desktop"}, {}, true},
  };
  return rows;
}

const std::vector<std::string_view>& HookNames(const CatalogueRow& row) {
  return row.same ? row.endpoint_names : row.hook_names;
}

// Built once from the catalogue.
const std::map<std::string, endpointTarget, std::less<>>& buildEndpointTargetLookup() {
  static const auto lookup = [] {
    std::map<std::string, endpointTarget, std::less<>> m;
    for (const CatalogueRow& row : Catalogue()) {
      for (std::string_view n : row.endpoint_names) {
        m.emplace(std::string(n), endpointTarget{std::string(row.name), std::string(row.kind)});
      }
    }
    return m;
  }();
  return lookup;
}

const std::map<std::string, std::string, std::less<>>& buildHookTargetLookup() {
  static const auto lookup = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const CatalogueRow& row : Catalogue()) {
      for (std::string_view n : HookNames(row)) m.emplace(std::string(n), std::string(row.name));
    }
    return m;
  }();
  return lookup;
}

struct AutoRow {
  std::vector<std::string_view> otlp;
  std::vector<std::string_view> hooks;
  std::string_view skip;
};

const std::map<std::string_view, AutoRow>& AutoTable() {
  static const std::map<std::string_view, AutoRow> table = {
      {"claude_code", {{"claude"}, {"claude"}, ""}},
      {"codex_cli", {{"codex"}, {"codex"}, ""}},
      {"gemini_cli", {{"gemini"}, {}, ""}},
      {"antigravity_cli", {{}, {"antigravity"}, ""}},
      {"copilot_cli",
       {{}, {}, "its OTLP endpoint is managed through the Copilot CLI launch environment"}},
      {"opencode", {{}, {"opencode"}, ""}},
      {"kilo_code", {{}, {"kilo"}, ""}},
      {"cline", {{}, {"cline"}, ""}},
      {"pi_cli", {{}, {"pi"}, ""}},
      {"omp", {{}, {"omp"}, ""}},
      {"openclaw", {{}, {"openclaw"}, ""}},
      {"grok", {{}, {"grok"}, ""}},
      {"prime_agent", {{}, {"prime"}, ""}},
      {"omo_senpi", {{}, {"omo"}, ""}},
      {"amp", {{}, {"amp"}, ""}},
      {"vercel_fx", {{}, {}, "collection is enabled by running `wispen endpoint fx sync`"}},
      {"zed_agent",
       {{},
        {},
        "Zed's built-in agent exposes no hook or OTLP surface; collection is enabled by running "
        "`wispen endpoint zed sync`"}},
      {"warp", {{}, {}, "collection is enabled by running `wispen endpoint warp sync`"}},
      {"deepseek_harness", {{}, {"dsh"}, ""}},
      {"qwen_code", {{}, {"qwen"}, ""}},
      {"kimi_code", {{}, {"kimi"}, ""}},
      {"cortex_code", {{}, {"cortex"}, ""}},
      {"auggie", {{}, {"auggie"}, ""}},
      {"mistral_vibe", {{}, {"vibe"}, ""}},
      {"junie_cli", {{}, {"junie"}, ""}},
      {"crush", {{}, {"crush"}, ""}},
      {"kiro", {{}, {"kiro"}, ""}},
      {"goose", {{}, {"goose"}, ""}},
      {"muse_code", {{}, {"muse"}, ""}},
      {"openhands",
       {{}, {}, "the CLI and GUI require project-level hooks installed from inside each repository"}},
      {"hermes", {{}, {"hermes"}, ""}},
      {"factory", {{}, {"factory"}, ""}},
      {"vscode", {{"vscode"}, {"vscode"}, ""}},
      {"cursor", {{}, {"cursor"}, ""}},
      {"devin-cli", {{}, {"devin-cli"}, ""}},
      {"devin-desktop", {{}, {"devin-desktop"}, ""}},
      {"claude_cowork", {{}, {}, "its OTLP endpoint requires Claude admin configuration"}},
  };
  return table;
}

void AddOnce(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

}  // namespace

std::string normalizeHarnessKey(std::string_view text) {
  std::string key(sys::TrimSpace(text));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return key;
}

FoundTarget normalizeEndpointTarget(std::string_view text) {
  std::string key = normalizeHarnessKey(text);
  if (key.empty()) return {};
  const auto& lookup = buildEndpointTargetLookup();
  auto it = lookup.find(key);
  if (it == lookup.end()) return {};
  return {it->second.Name, it->second.Kind, true};
}

std::pair<std::string, bool> normalizeHookTarget(std::string_view text) {
  std::string key = normalizeHarnessKey(text);
  if (key.empty()) return {"", false};
  const auto& lookup = buildHookTargetLookup();
  auto it = lookup.find(key);
  if (it == lookup.end()) return {"", false};
  return {it->second, true};
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = sys::TrimSpace(text.substr(start, end - start));
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> splitHarnessCSV(std::string_view text) {
  if (sys::TrimSpace(text).empty()) return {};
  return splitCSV(text);
}

std::string EncodeResolvedTargets(const ResolvedTargets& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("otlp");
  w.BeginArray();
  for (const std::string& n : r.otlp) w.String(n);
  w.EndArray();
  w.Key("hooks");
  w.BeginArray();
  for (const std::string& n : r.hooks) w.String(n);
  w.EndArray();
  w.Key("skipped");
  w.BeginArray();
  for (const skippedEndpointTarget& s : r.skipped) {
    w.BeginObject();
    w.Key("name");
    w.String(s.Name);
    w.Key("reason");
    w.String(s.Reason);
    w.EndObject();
  }
  w.EndArray();
  w.Key("auto");
  w.Bool(r.auto_selected);
  w.EndObject();
  return w.Take();
}

Result<ResolvedTargets> splitEndpointTargets(const std::vector<std::string>& names) {
  ResolvedTargets out;
  for (const std::string& item : names) {
    FoundTarget t = normalizeEndpointTarget(item);
    if (!t.found) {
      if (sys::TrimSpace(item).empty()) continue;
      return errors::Errorf("unsupported harness {}", textquote::Quote(item));
    }
    if (t.kind == kTargetHook) {
      AddOnce(out.hooks, t.name);
    } else {
      AddOnce(out.otlp, t.name);
      if (t.name == "claude" || t.name == "codex") AddOnce(out.hooks, t.name);
    }
  }
  return out;
}

Result<ResolvedTargets> resolveEndpointTargets(std::string_view selection,
                                               const std::vector<Harness>& harnesses) {
  std::vector<std::string> items = splitHarnessCSV(selection);
  if (items.size() == 1 && normalizeHarnessKey(items[0]) == "all") {
    ResolvedTargets out;
    for (const CatalogueRow& row : Catalogue()) {
      if (row.kind == kTargetOTLP) AddOnce(out.otlp, row.name);
      if (!HookNames(row).empty()) AddOnce(out.hooks, row.name);
    }
    return out;
  }
  if (items.size() == 1 && normalizeHarnessKey(items[0]) == "auto") {
    ResolvedTargets out;
    out.auto_selected = true;
    for (const Harness& h : harnesses) {
      if (!h.Detected) continue;
      auto it = AutoTable().find(h.Name);
      if (it == AutoTable().end()) {
        out.skipped.push_back({h.DisplayName, "no automatic installer is registered"});
        continue;
      }
      if (!it->second.skip.empty()) {
        out.skipped.push_back({h.DisplayName, std::string(it->second.skip)});
        continue;
      }
      for (std::string_view n : it->second.otlp) AddOnce(out.otlp, n);
      for (std::string_view n : it->second.hooks) AddOnce(out.hooks, n);
    }
    return out;
  }
  return splitEndpointTargets(items);
}

Result<std::vector<std::string>> canonicalHookTargets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& item : names) {
    auto [name, found] = normalizeHookTarget(item);
    if (!found) {
      if (sys::TrimSpace(item).empty()) continue;
      return errors::Errorf("unsupported hook harness {}", textquote::Quote(item));
    }
    AddOnce(out, name);
  }
  return out;
}

const std::vector<std::string>& HookTargetNames() {
  static const std::vector<std::string> names = {
      "claude", "cursor", "codex",  "vscode",      "factory",  "opencode",      "kilo",
      "openhands", "kiro", "goose", "kimi",        "cortex",   "auggie",        "vibe",
      "junie",  "crush",  "dsh",    "cline",       "pi",       "omp",           "prime",
      "omo",    "amp",    "openclaw", "grok",      "qwen",     "muse",          "hermes",
      "devin-cli", "devin-desktop", "antigravity"};
  return names;
}

std::vector<std::string> AllHookTargets(std::string_view level) {
  static const std::vector<std::string> all = {
      "cursor", "codex",  "vscode", "factory",  "opencode", "kilo", "openhands", "kiro",
      "goose",  "kimi",   "cortex", "auggie",   "vibe",     "junie", "crush",    "dsh",
      "cline",  "pi",     "omp",    "prime",    "omo",      "amp",   "openclaw", "grok",
      "qwen",   "muse",   "hermes", "devin-cli", "devin-desktop", "antigravity"};
  if (level != "project") return all;
  static const std::vector<std::string_view> user_only = {"hermes", "muse",  "dsh",  "kimi",
                                                          "junie",  "vibe",  "crush"};
  std::vector<std::string> out;
  for (const std::string& t : all) {
    if (std::find(user_only.begin(), user_only.end(), t) == user_only.end()) out.push_back(t);
  }
  return out;
}

}  // namespace wispen::endpoint::harness
