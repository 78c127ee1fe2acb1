// The fixed table of candidate configuration files per runtime, and the
// inspection of one candidate.
#include <filesystem>

#include "runtimes/claude/store/locations.h"
#include "runtimes/cline/store/store.h"
#include "runtimes/codex/store/store.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/settings_runtimes.h"
#include "internal/endpoint/inventory/inventory_detail.h"
#include "runtimes/hermes/store/homes.h"
#include "lib/homepath/homepath.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/runtime_helpers.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/opencode/discover/discover.h"

namespace wispen::endpoint::inventory::detail {
namespace {

using Rows = std::vector<candidate>;

// A variable trimmed of white space; "" when unset or blank.
std::string Env(const char* name) { return std::string(sys::TrimSpace(sys::GetenvOr(name))); }

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : joinPath({abs.string()});
}

void Add(Rows& rows, std::string_view runtime, std::string path, std::string_view scope,
         std::string_view format, std::string_view kind, bool vol = false) {
  rows.push_back({std::string(runtime), std::move(path), std::string(scope), std::string(format),
                  std::string(kind), vol});
}

// A directory from a variable (a leading "~" expanded against the home), or
// nullopt when the expansion fails.
std::optional<std::string> Expanded(const std::string& value, const std::string& home) {
  auto e = homepath::ExpandTilde(value, home);
  if (!e) return std::nullopt;
  return *e;
}

void claudeCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (std::string state = claudesession::StateFile(h); !state.empty()) {
    Add(r, "claude_code", state, "user", "json", "native_config", true);
  }
  if (std::string c = morvellanobserve::ClaudeConfigDir(h); !c.empty()) {
    Add(r, "claude_code", joinPath({c, "settings.json"}), "user", "json", "native_config");
  }
  Add(r, "claude_code", joinPath({w, ".claude/settings.json"}), "project", "json", "native_config");
  Add(r, "claude_code", "/Library/Application Support/ClaudeCode/managed-settings.json", "managed",
      "json", "managed_config");
}

void codexCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (auto x = codexsession::HomeDir(h)) {
    Add(r, "codex_cli", joinPath({*x, "config.toml"}), "user", "toml", "native_config");
    Add(r, "codex_cli", joinPath({*x, "hooks.json"}), "user", "json", "hook_config");
  }
  Add(r, "codex_cli", joinPath({w, ".codex/config.toml"}), "project", "toml", "native_config");
  Add(r, "codex_cli", joinPath({w, ".codex/hooks.json"}), "project", "json", "hook_config");
}

void cursorCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "cursor", joinPath({h, ".cursor/mcp.json"}), "user", "json", "native_config");
  Add(r, "cursor", joinPath({w, ".cursor/mcp.json"}), "project", "json", "native_config");
  Add(r, "cursor", joinPath({h, ".cursor/hooks.json"}), "user", "json", "hook_config");
  Add(r, "cursor", joinPath({w, ".cursor/hooks.json"}), "project", "json", "hook_config");
}

void geminiCandidates(Rows& r, const std::string& h, const std::string&) {
  Add(r, "gemini_cli", joinPath({runtimes::gemini::discover::GeminiSettingsPath(h)}), "user", "json", "native_config");
}

void antigravityCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "antigravity_cli", joinPath({h, ".gemini/config/hooks.json"}), "user", "json",
      "hook_config");
  Add(r, "antigravity_cli", joinPath({w, ".agents/hooks.json"}), "project", "json", "hook_config");
}

void vscodeCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "vscode", vscodeUserSettingsPath(h), "user", "json", "native_config");
  Add(r, "vscode", joinPath({w, ".vscode/settings.json"}), "project", "json", "native_config");
  Add(r, "vscode", joinPath({h, ".copilot/hooks/wispen.json"}), "user", "json", "hook_config");
  Add(r, "vscode", joinPath({w, ".github/hooks/wispen.json"}), "project", "json", "hook_config");
}

void factoryCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "factory", shellProfilePath(h), "user", "metadata_only", "profile");
  Add(r, "factory", joinPath({h, ".factory/settings.json"}), "user", "json", "hook_config");
  Add(r, "factory", joinPath({w, ".factory/settings.json"}), "project", "json", "hook_config");
}

void copilotCandidates(Rows& r, const std::string& h, const std::string&) {
  Add(r, "copilot_cli", shellProfilePath(h), "user", "metadata_only", "profile");
}

void opencodeCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (auto o = runtimes::opencode::discover::OpenCodeConfigDir(h)) {
    Add(r, "opencode", joinPath({*o, "plugins/wispen.ts"}), "user", "metadata_only", "plugin");
  }
  Add(r, "opencode", joinPath({w, ".opencode/plugins/wispen.ts"}), "project", "metadata_only",
      "plugin");
}

// KILO_CONFIG_DIR (line endings cut), else XDG_CONFIG_HOME/kilo, else
// home/.config/kilo, each made absolute; nothing without any of them.
std::optional<std::string> kiloConfigDir(const std::string& h) {
  std::string v = sys::GetenvOr("KILO_CONFIG_DIR");
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
  if (!v.empty()) return Absolute(v);
  if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); !x.empty()) {
    return joinPath({Absolute(x), "kilo"});
  }
  if (sys::TrimSpace(h).empty()) return std::nullopt;
  return joinPath({h, ".config/kilo"});
}

void kiloCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (auto k = kiloConfigDir(h)) {
    Add(r, "kilo_code", joinPath({*k, "plugin/wispen.ts"}), "user", "metadata_only", "plugin");
  }
  Add(r, "kilo_code", joinPath({w, ".kilo/plugin/wispen.ts"}), "project", "metadata_only", "plugin");
}

void clineCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (std::string l = clinesession::ClineDir(h); !l.empty()) {
    Add(r, "cline", joinPath({l, "plugins/wispen.ts"}), "user", "metadata_only", "plugin");
  }
  Add(r, "cline", joinPath({w, ".cline/plugins/wispen.ts"}), "project", "metadata_only", "plugin");
}

void piCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::optional<std::string> agent = joinPath({h, ".pi/agent"});
    if (std::string v = Env("PI_CODING_AGENT_DIR"); !v.empty()) agent = Expanded(v, h);
    if (agent) {
      Add(r, "pi_cli", joinPath({*agent, "extensions/wispen.ts"}), "user", "metadata_only",
          "plugin");
    }
  }
  Add(r, "pi_cli", joinPath({w, ".pi/extensions/wispen.ts"}), "project", "metadata_only", "plugin");
}

// An Oh My Pi profile name; nullopt for none ("" or "default"), an error
// text for a name that is refused.
std::optional<std::string> ompProfile(const std::string& raw, bool* invalid) {
  std::string name(sys::TrimSpace(raw));
  *invalid = false;
  if (name.empty() || name == "default") return std::nullopt;
  bool ok = name != "." && name != ".." && !name.ends_with(".") && name.size() <= 64;
  if (ok) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    ok = alnum(name[0]);
    for (char c : name) ok = ok && (alnum(c) || c == '.' || c == '_' || c == '-');
  }
  if (ok) {
    std::string upper = name.substr(0, name.find('.'));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
        (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '0' && upper[3] <= '9')) {
      ok = false;
    }
  }
  if (!ok) {
    *invalid = true;
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> ompAgentDir(const std::string& h) {
  std::string folder = sys::GetenvOr("PI_CONFIG_DIR");
  if (folder.empty()) folder = ".omp";
  bool invalid = false;
  std::optional<std::string> profile;
  if (auto omp = sys::Getenv("OMP_PROFILE")) {
    profile = ompProfile(*omp, &invalid);
  } else {
    profile = ompProfile(sys::GetenvOr("PI_PROFILE"), &invalid);
  }
  if (invalid) return std::nullopt;
  if (!profile) {
    if (std::string agent = sys::GetenvOr("PI_CODING_AGENT_DIR"); !agent.empty()) {
      bool pi_invalid = false;
      auto pi = ompProfile(sys::GetenvOr("PI_PROFILE"), &pi_invalid);
      if (pi_invalid || !pi || h.empty()) return Absolute(agent);
      if (joinPath({agent}) != joinPath({h, folder, "profiles", *pi, "agent"})) {
        return Absolute(agent);
      }
    }
  }
  if (h.empty()) return std::nullopt;
  if (profile) return joinPath({h, folder, "profiles", *profile, "agent"});
  return joinPath({h, folder, "agent"});
}

void ompCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    if (auto agent = ompAgentDir(h)) {
      Add(r, "omp", joinPath({*agent, "extensions/wispen.ts"}), "user", "metadata_only", "plugin");
    }
  }
  Add(r, "omp", joinPath({w, ".omp/extensions/wispen.ts"}), "project", "metadata_only", "plugin");
}

void openClawCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::string s = Env("OPENCLAW_STATE_DIR");
    if (s.empty()) s = joinPath({h, ".openclaw"});
    Add(r, "openclaw_gateway", joinPath({s, "extensions/wispen-endpoint/wispen.js"}), "user",
        "metadata_only", "plugin");
  }
  Add(r, "openclaw_gateway", joinPath({w, ".openclaw/extensions/wispen-endpoint/wispen.js"}),
      "project", "metadata_only", "plugin");
}

void primeCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::optional<std::string> p = joinPath({h, ".prime/agent"});
    if (std::string v = sys::GetenvOr("PRIME_AGENT_CODING_AGENT_DIR"); !v.empty()) {
      p = Expanded(v, h);
    }
    if (p) {
      Add(r, "prime_agent", joinPath({*p, "extensions/wispen.ts"}), "user", "metadata_only",
          "plugin");
    }
  }
  Add(r, "prime_agent", joinPath({w, ".prime/agent/extensions/wispen.ts"}), "project",
      "metadata_only", "plugin");
}

void omoCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::optional<std::string> dir = joinPath({h, ".omo/agent"});
    for (const char* name : {"OMO_CODING_AGENT_DIR", "SENPI_CODING_AGENT_DIR", "PI_CODING_AGENT_DIR"}) {
      auto v = sys::Getenv(name);
      if (!v) continue;
      if (!v->empty()) dir = Expanded(*v, h);
      break;
    }
    if (dir) {
      Add(r, "omo_senpi", joinPath({*dir, "extensions/wispen.ts"}), "user", "metadata_only",
          "plugin");
    }
  }
  Add(r, "omo_senpi", joinPath({w, ".omo/agent/extensions/wispen.ts"}), "project", "metadata_only",
      "plugin");
}

void ampCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (!h.empty()) {
    std::string a = joinPath({h, ".config"});
    if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); !x.empty()) {
      if (auto e = Expanded(x, h); e && IsAbs(*e)) a = *e;
    }
    Add(r, "amp", joinPath({a, "amp/plugins/wispen.ts"}), "user", "metadata_only", "plugin");
  }
  Add(r, "amp", joinPath({w, ".amp/plugins/wispen.ts"}), "project", "metadata_only", "plugin");
}

void hermesCandidates(Rows& r, const std::string& h, const std::string&) {
  hermessession::ResolvedHome resolved = hermessession::resolveHome(h);
  if (resolved.profile_home.empty()) return;
  Add(r, "hermes", joinPath({resolved.profile_home, "config.yaml"}), "user", "yaml",
      "native_config");
}

void devinCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "devin-cli", joinPath({h, ".config/devin/config.json"}), "user", "json", "native_config");
  Add(r, "devin-cli", joinPath({w, ".devin/hooks.v1.json"}), "project", "json", "hook_config");
  Add(r, "devin-desktop", joinPath({h, ".codeium/windsurf/hooks.json"}), "user", "json",
      "hook_config");
  Add(r, "devin-desktop", joinPath({w, ".windsurf/hooks.json"}), "project", "json", "hook_config");
}

void grokCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "grok", joinPath({h, ".grok/hooks/wispen-endpoint.json"}), "user", "json", "hook_config");
  Add(r, "grok", joinPath({w, ".grok/hooks/wispen-endpoint.json"}), "project", "json",
      "hook_config");
}

void qwenCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (auto q = hooks::QwenSettingsPathForHome(hooks::Level(hooks::kLevelUser), h)) {
    Add(r, "qwen_code", joinPath({q->string()}), "user", "json", "hook_config");
  }
  Add(r, "qwen_code", joinPath({w, ".qwen/settings.json"}), "project", "json", "hook_config");
}

void museCandidates(Rows& r, const std::string& h, const std::string&) {
  const std::string m = museConfigDir(h);
  Add(r, "muse_code", joinPath({m, "wispen-endpoint-hooks.json"}), "user", "json", "hook_config");
  Add(r, "muse_code", joinPath({m, "settings.json"}), "user", "json", "hook_config");
}

std::string DirOr(const char* var, const std::string& h, std::string_view fallback) {
  std::string v = Env(var);
  return v.empty() ? joinPath({h, fallback}) : v;
}

void openHandsCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "openhands", joinPath({DirOr("OH_PERSISTENCE_DIR", h, ".openhands"), "hooks.json"}), "user",
      "json", "hook_config");
  Add(r, "openhands", joinPath({w, ".openhands/hooks.json"}), "project", "json", "hook_config");
}

void kiroCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "kiro", joinPath({DirOr("KIRO_HOME", h, ".kiro"), "hooks/wispen-endpoint.json"}), "user",
      "json", "hook_config");
  Add(r, "kiro", joinPath({w, ".kiro/hooks/wispen-endpoint.json"}), "project", "json",
      "hook_config");
}

void gooseCandidates(Rows& r, const std::string& h, const std::string& w) {
  std::string y;
  if (std::string root = sys::GetenvOr("GOOSE_PATH_ROOT"); IsAbs(root)) {
    y = joinPath({root});
  } else {
    y = h;
  }
  if (!sys::TrimSpace(y).empty()) {
    Add(r, "goose", joinPath({y, ".agents/plugins/wispen-endpoint/hooks/hooks.json"}), "user",
        "json", "hook_config");
  }
  Add(r, "goose", joinPath({w, ".agents/plugins/wispen-endpoint/hooks/hooks.json"}), "project",
      "json", "hook_config");
}

void dshCandidates(Rows& r, const std::string& h, const std::string&) {
  const std::string d = DirOr("DSH_HOME", h, ".dsh");
  Add(r, "deepseek_harness", joinPath({d, "wispen-endpoint-hooks.json"}), "user", "json",
      "hook_config");
  Add(r, "deepseek_harness", joinPath({d, "cordis.patch.yml"}), "user", "yaml", "hook_config");
  const std::string profiles = joinPath({d, "profiles"});
  auto entries = readDirPath(profiles);
  if (!entries) return;
  for (const sessionfs::DirEntry& e : *entries) {
    const std::string dir = joinPath({profiles, e.name});
    auto info = statPath(dir);
    if (!info || !info->IsDir()) continue;
    const std::string patch = joinPath({dir, "cordis.patch.yml"});
    if (!statPath(patch)) continue;
    Add(r, "deepseek_harness", patch, "user", "yaml", "hook_config");
  }
}

void kimiCandidates(Rows& r, const std::string& h, const std::string&) {
  Add(r, "kimi_code", joinPath({DirOr("KIMI_CODE_HOME", h, ".kimi-code"), "config.toml"}), "user",
      "toml", "native_config");
}

void cortexCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (auto t = hooks::CortexHomeDirForHome(h)) {
    Add(r, "cortex_code", joinPath({*t, "hooks.json"}), "user", "json", "hook_config");
  }
  Add(r, "cortex_code", joinPath({w, ".cortex/settings.json"}), "project", "json", "hook_config");
}

void auggieCandidates(Rows& r, const std::string& h, const std::string& w) {
  if (auto e = hooks::AuggieAgentDirForHome(h)) {
    Add(r, "auggie", joinPath({*e, "settings.json"}), "user", "json", "native_config");
  }
  Add(r, "auggie", joinPath({w, ".augment/settings.json"}), "project", "json", "native_config");
}

void vibeCandidates(Rows& r, const std::string& h, const std::string&) {
  Add(r, "mistral_vibe", joinPath({DirOr("VIBE_HOME", h, ".vibe"), "hooks.toml"}), "user", "toml",
      "native_config");
}

void junieCandidates(Rows& r, const std::string& h, const std::string&) {
  if (auto j = hooks::JunieHomeDirForHome(h)) {
    Add(r, "junie_cli", joinPath({*j, "config.json"}), "user", "json", "native_config");
  }
}

void fxCandidates(Rows& r, const std::string& h, const std::string& w) {
  Add(r, "vercel_fx", joinPath({h, ".fx/settings.json"}), "user", "json", "native_config");
  Add(r, "vercel_fx", joinPath({h, ".fx/mcp.json"}), "user", "json", "native_config");
  Add(r, "vercel_fx", joinPath({w, ".mcp.json"}), "project", "json", "native_config");
}

}  // namespace

std::string vscodeUserSettingsPath(const std::string& home) {
  // Linux keeps VS Code's user data under the XDG configuration folder.
  if (std::string x = sys::GetenvOr("XDG_CONFIG_HOME"); IsAbs(x)) {
    return joinPath({x, "Code/User/settings.json"});
  }
  return joinPath({home, ".config/Code/User/settings.json"});
}

std::string shellProfilePath(const std::string& home) {
  std::string shell = sys::GetenvOr("SHELL");
  while (!shell.empty() && shell.back() == '/') shell.pop_back();
  if (auto slash = shell.rfind('/'); slash != std::string::npos) shell = shell.substr(slash + 1);
  if (shell == "zsh") return joinPath({home, ".zshrc"});
  if (shell == "bash") return joinPath({home, ".bash_profile"});
  return joinPath({home, ".profile"});
}

std::string museConfigDir(const std::string& home) {
  if (auto x = sys::Getenv("XDG_CONFIG_HOME"); x && !x->empty()) return joinPath({*x, "muse"});
  return joinPath({home, ".config/muse"});
}

std::vector<candidate> candidates(const std::string& home, const std::string& working_dir) {
  Rows rows;
  using Builder = void (*)(Rows&, const std::string&, const std::string&);
  static constexpr Builder kBuilders[] = {
      claudeCandidates,   codexCandidates,    cursorCandidates,    geminiCandidates,
      antigravityCandidates, vscodeCandidates, factoryCandidates,  copilotCandidates,
      opencodeCandidates, kiloCandidates,     clineCandidates,     piCandidates,
      ompCandidates,      openClawCandidates, primeCandidates,     omoCandidates,
      ampCandidates,      hermesCandidates,   devinCandidates,     grokCandidates,
      qwenCandidates,     museCandidates,     openHandsCandidates, kiroCandidates,
      gooseCandidates,    dshCandidates,      kimiCandidates,      cortexCandidates,
      auggieCandidates,   vibeCandidates,     junieCandidates,     fxCandidates,
  };
  for (Builder b : kBuilders) b(rows, home, working_dir);
  Rows out;
  std::set<std::string> seen;
  for (candidate& c : rows) {
    std::string key = c.runtime;
    key += '\0';
    key += c.path;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::set<std::string>> runtimeSet(const std::vector<std::string>& runtimes) {
  std::set<std::string> set;
  for (const std::string& r : runtimes) {
    std::string_view t = sys::TrimSpace(r);
    if (!t.empty()) set.emplace(t);
  }
  if (set.empty()) return std::nullopt;
  return set;
}

std::vector<candidate> filterCandidates(std::vector<candidate> rows,
                                        const std::vector<std::string>& runtimes) {
  auto set = runtimeSet(runtimes);
  if (!set) return rows;
  std::erase_if(rows, [&](const candidate& c) { return !set->contains(c.runtime); });
  return rows;
}

std::pair<std::vector<MCPServer>, Config> inspectCandidate(const contentOptions& options,
                                                           const candidate& row) {
  Config c;
  c.Runtime = row.runtime;
  c.Path = row.path;
  c.PathHash = hashString(row.path);
  c.Scope = row.scope;
  c.ConfigKind = row.kind;
  c.ParserMode = row.format;
  c.Redaction = options.mode;
  c.Volatile = row.volatile_;
  c.ParserStatus = "not_found";
  auto info = statPath(row.path);
  if (!info) {
    c.Reason = errReason(info.error());
    if (!isNotExist(info.error())) c.ParserStatus = "unreadable";
    return {{}, std::move(c)};
  }
  c.Exists = true;
  c.ModifiedAt = formatTime(info->mod_time);
  if (info->IsDir()) {
    c.ParserStatus = "unsupported";
    c.Reason = "path is a directory";
    return {{}, std::move(c)};
  }
  auto bytes = readFilePath(row.path);
  if (!bytes) {
    c.ParserStatus = "unreadable";
    c.Reason = errReason(bytes.error());
    return {{}, std::move(c)};
  }
  c.Readable = true;
  c.FileSHA256 = hashBytes(*bytes);
  c.WispenManaged = wispenManaged(*bytes, row);
  if (options.include) c.Content = captureContent(*bytes, options.limit());
  auto servers = parseMCPServers(*bytes, options, row);
  if (!servers) {
    c.ParserStatus = "parse_failed";
    c.Reason = servers.error().Message();
    return {{}, std::move(c)};
  }
  c.MCPServerCount = static_cast<int64_t>(servers->size());
  c.ParserStatus = "ok";
  return {std::move(*servers), std::move(c)};
}

}  // namespace wispen::endpoint::inventory::detail
