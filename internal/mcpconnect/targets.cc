#include "internal/mcpconnect/targets.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtimes/claude/store/locations.h"
#include "runtimes/codex/store/store.h"
#include "internal/endpoint/harness/harness.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/opencode/discover/discover.h"
#include "runtimes/vscode/discover/discover.h"
#include "internal/endpoint/hooks/extensions.h"
#include "runtimes/hermes/store/homes.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

#ifndef WISPEN_MCP_WEB_HOST
#define WISPEN_MCP_WEB_HOST "app.wispen.dev"
#endif
#ifndef WISPEN_CLOUD_MCP_URL
#define WISPEN_CLOUD_MCP_URL "https://mcp.wispen.dev/mcp"
#endif
#ifndef WISPEN_OPENCODE_SCHEMA_URL
#define WISPEN_OPENCODE_SCHEMA_URL "https://opencode.ai/config.json"
#endif
#ifndef WISPEN_OMP_MCP_SCHEMA_URL
#define WISPEN_OMP_MCP_SCHEMA_URL "https://omp.sh/mcp.schema.json"
#endif

namespace wispen::mcpconnect {

namespace fs = std::filesystem;

namespace {

using Fields = std::vector<jsonc::Field>;

jsonc::Field member(std::string key, jsonc::Value v) { return jsonc::Field{std::move(key), std::move(v)}; }

jsonc::Field authHeader(std::string value) {
  return member("headers", jsonc::Ordered({member("Authorization", jsonc::String(std::move(value)))}));
}

std::function<Result<std::string>(const std::string&)> homePath(std::vector<std::string> parts) {
  return [parts = std::move(parts)](const std::string& home) -> Result<std::string> {
    fs::path p(home);
    for (const auto& part : parts) p /= part;
    return p.string();
  };
}

// A regular file or anything else that is there and not a folder.
bool existsNotDir(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Result<std::string> openCodePath(const std::string& home) {
  auto dir = runtimes::opencode::discover::OpenCodeConfigDir(home);
  if (!dir) return dir.error();
  const fs::path json = fs::path(*dir) / "opencode.json";
  if (existsNotDir(json)) return json.string();
  return (fs::path(*dir) / "opencode.jsonc").string();
}

// "Bearer <token>" for the user to fill in.
Fields placeholderHeaders() { return {authHeader("Bearer <token>")}; }

std::string snippetOf(Fields fields, bool headers = true) {
  if (headers) {
    for (auto& h : placeholderHeaders()) fields.push_back(std::move(h));
  }
  return jsonSnippet("mcpServers", fields);
}

std::string hermesLocation() {
  const std::string home = sys::AccountHome();
  auto resolved = hermessession::resolveHome(home);
  if (resolved.error || resolved.profile_home.empty()) {
    std::string why = resolved.error ? resolved.error->Message() : "the Hermes home is unknown";
    return "config.yaml in your Hermes home (" + why + ")";
  }
  return (fs::path(resolved.profile_home) / "config.yaml").string();
}

constexpr std::string_view kAntigravityOAuthNext =
    "Then in Antigravity CLI (agy) run /mcp, select wispen-managed (marked [Auth Needed]), "
    "choose\nAuthenticate, finish the sign-in in the browser and paste the authorization code "
    "into the terminal.";

std::vector<Target> buildTargets() {
  std::vector<Target> t;
  {
    Target c;
    c.Name = "claude_code";
    c.DisplayName = "Claude Code";
    c.Aliases = {"claude", "claude-code"};
    c.Automatic = true;
    c.path = [](const std::string& home) -> Result<std::string> {
      std::string p = claudesession::InstallStateFile(home);
      if (p.empty()) return Error("home directory is empty");
      return p;
    };
    c.container = {"mcpServers"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("type", jsonc::String("http")), member("url", jsonc::String(url))};
      if (!var.empty()) f.push_back(authHeader("Bearer ${" + var + "}"));
      return f;
    };
    c.cli = "claude";
    c.oauthNext = "In Claude Code, run /mcp, choose wispen-managed, and sign in.";
    c.tokenNext = "Set %s in the environment Claude Code starts from.";
    t.push_back(std::move(c));
  }
  {
    Target c;
    c.Name = "codex_cli";
    c.DisplayName = "Codex CLI";
    c.Aliases = {"codex", "codex-cli"};
    c.Automatic = true;
    c.format = ConfigFormat::kTOML;
    c.path = [](const std::string& home) -> Result<std::string> {
      auto dir = codexsession::InstallHomeDir(home);
      if (!dir) return dir.error();
      return (fs::path(dir->dir) / "config.toml").string();
    };
    c.container = {"mcp_servers"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("url", jsonc::String(url))};
      if (!var.empty()) f.push_back(member("bearer_token_env_var", jsonc::String(var)));
      return f;
    };
    c.switchable = true;
    c.oauthNext = "Run `codex mcp login wispen-managed`.";
    c.tokenNext = "Set %s in the environment Codex starts from.";
    t.push_back(std::move(c));
  }
  {
    Target c;
    c.Name = "cursor";
    c.DisplayName = "Cursor";
    c.Aliases = {"cursor"};
    c.Automatic = true;
    c.path = homePath({".cursor", "mcp.json"});
    c.container = {"mcpServers"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("url", jsonc::String(url))};
      if (!var.empty()) f.push_back(authHeader("Bearer ${env:" + var + "}"));
      return f;
    };
    c.oauthNext =
        "In Cursor Settings → MCP, find wispen-managed (marked \"Needs login\") and sign in.";
    c.tokenNext = "Set %s in the environment Cursor starts from.";
    t.push_back(std::move(c));
  }
  {
    Target c;
    c.Name = "vscode";
    c.DisplayName = "VS Code";
    c.Aliases = {"vscode", "vs-code", "code"};
    c.Automatic = true;
    c.path = [](const std::string&) -> Result<std::string> {
      auto settings = runtimes::vscode::discover::vscodeUserSettingsPath(endpoint::harness::RunningOS());
      if (!settings) return settings.error();
      return (fs::path(*settings).parent_path() / "mcp.json").string();
    };
    c.container = {"servers"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("type", jsonc::String("http")), member("url", jsonc::String(url))};
      if (!var.empty()) f.push_back(authHeader("Bearer ${input:wispen-managed-token}"));
      return f;
    };
    c.vscodeInputs = true;
    c.oauthNext = "In VS Code, run \"MCP: List Servers\", start wispen-managed, and sign in.";
    c.tokenNext =
        "VS Code asks for the token the first time wispen-managed starts and keeps it in its "
        "secret storage; it does not read %s.";
    t.push_back(std::move(c));
  }
  {
    Target c;
    c.Name = "gemini_cli";
    c.DisplayName = "Gemini CLI";
    c.Aliases = {"gemini", "gemini-cli"};
    c.Automatic = true;
    c.path = [](const std::string& home) -> Result<std::string> {
      return runtimes::gemini::discover::GeminiSettingsPath(home);
    };
    c.container = {"mcpServers"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("url", jsonc::String(url)), member("type", jsonc::String("http"))};
      if (!var.empty()) f.push_back(authHeader("Bearer ${" + var + "}"));
      return f;
    };
    c.oauthNext =
        "In Gemini CLI, run /mcp auth wispen-managed. Gemini CLI loads MCP servers only in "
        "trusted folders.";
    c.tokenNext =
        "Set %s in the environment Gemini CLI starts from. Gemini CLI loads MCP servers only in "
        "trusted folders.";
    t.push_back(std::move(c));
  }
  {
    Target c;
    c.Name = "opencode";
    c.DisplayName = "OpenCode";
    c.Aliases = {"opencode", "open-code"};
    c.Automatic = true;
    c.path = openCodePath;
    c.container = {"mcp"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("type", jsonc::String("remote")), member("url", jsonc::String(url)),
               member("enabled", jsonc::Bool(true))};
      if (!var.empty()) {
        f.push_back(member("oauth", jsonc::Bool(false)));
        f.push_back(authHeader("Bearer {env:" + var + "}"));
      }
      return f;
    };
    c.skeleton = {member("$schema", jsonc::String(WISPEN_OPENCODE_SCHEMA_URL))};
    c.switchable = true;
    c.oauthNext = "Run `opencode mcp auth wispen-managed`.";
    c.tokenNext = "Set %s in the environment OpenCode starts from.";
    t.push_back(std::move(c));
  }
  {
    Target c;
    c.Name = "omp";
    c.DisplayName = "Oh My Pi";
    c.Aliases = {"omp", "oh-my-pi", "ohmypi"};
    c.Automatic = true;
    c.path = [](const std::string& home) -> Result<std::string> {
      auto dir = endpoint::hooks::OmpAgentDirForHome(home);
      if (!dir) return dir.error();
      return (*dir / "mcp.json").string();
    };
    c.container = {"mcpServers"};
    c.entry = [](const std::string& url, const std::string& var) {
      Fields f{member("type", jsonc::String("http")), member("url", jsonc::String(url))};
      if (!var.empty()) f.push_back(authHeader("Bearer ${" + var + "}"));
      return f;
    };
    c.skeleton = {member("$schema", jsonc::String(WISPEN_OMP_MCP_SCHEMA_URL))};
    c.strictJSON = true;
    c.switchable = true;
    c.oauthNext =
        "In Oh My Pi, run /mcp reauth wispen-managed and sign in. Until then it reports "
        "wispen-managed as failing to connect.";
    c.tokenNext = "Set %s in the environment Oh My Pi starts from.";
    t.push_back(std::move(c));
  }
  auto manual = [&t](std::string name, std::string display, std::vector<std::string> aliases,
                     std::function<std::string(const std::string&)> text) -> Target& {
    Target c;
    c.Name = std::move(name);
    c.DisplayName = std::move(display);
    c.Aliases = std::move(aliases);
    c.manual = std::move(text);
    t.push_back(std::move(c));
    return t.back();
  };
  manual("copilot_cli", "GitHub Copilot CLI", {"copilot", "copilot-cli", "github-copilot-cli"},
         [](const std::string& url) {
           return "copilot mcp add --transport http wispen-managed " + url +
                  " --header \"Authorization: Bearer <token>\"";
         });
  manual("cline", "Cline", {"cline"}, [](const std::string& url) {
    return "In Cline → MCP Servers → Configure, add to cline_mcp_settings.json:\n" +
           snippetOf({member("type", jsonc::String("streamableHttp")),
                      member("url", jsonc::String(url))});
  });
  manual("kiro", "Kiro", {"kiro", "kiro-ide", "kiro-cli"}, [](const std::string& url) {
    return "Add to ~/.kiro/settings/mcp.json:\n" + snippetOf({member("url", jsonc::String(url))});
  });
  manual("devin-desktop", "Devin Desktop", {"devin-desktop", "windsurf"},
         [](const std::string& url) {
           return "Add to ~/.codeium/windsurf/mcp_config.json:\n" +
                  snippetOf({member("serverUrl", jsonc::String(url))});
         });
  manual("qwen_code", "Qwen Code", {"qwen", "qwen-code"}, [](const std::string& url) {
    return "Add to ~/.qwen/settings.json:\n" + snippetOf({member("httpUrl", jsonc::String(url))});
  });
  manual("factory", "Factory Droid", {"factory", "droid"}, [](const std::string& url) {
    return "droid mcp add wispen-managed " + url +
           " --type http --header \"Authorization: Bearer <token>\"";
  });
  manual("hermes", "Hermes Agent", {"hermes", "hermes-agent"}, [](const std::string& url) {
    return "Add to " + hermesLocation() + ":\n" + "mcp_servers:\n  " + std::string(kServerName) +
           ":\n    url: " + url + "\n    headers:\n      Authorization: \"Bearer <token>\"";
  });
  manual("kimi_code", "Kimi Code", {"kimi", "kimi-code"}, [](const std::string& url) {
    return "kimi mcp add --transport http wispen-managed " + url +
           " --header \"Authorization: Bearer <token>\"";
  });
  Target& agy = manual(
      "antigravity_cli", "Antigravity CLI", {"antigravity", "antigravity-cli"},
      [](const std::string& url) {
        return "Add to ~/.gemini/config/mcp_config.json (or a workspace's "
               ".agents/mcp_config.json):\n" +
               snippetOf({member("serverUrl", jsonc::String(url))}, false) + "\n" +
               std::string(kAntigravityOAuthNext) + "\n" + "Without OAuth: create a token at " +
               AccessLocation() + " (or with `wispen mcp token create`) and add\n" +
               "\"headers\": {\"Authorization\": \"Bearer <token>\"} to the entry. Antigravity "
               "does not expand\n" +
               "variables in this file, so the token is stored in it as written.";
      });
  agy.manualOwnsIntro = true;
  agy.oauthNext = std::string(kAntigravityOAuthNext);
  agy.statusPath = homePath({".gemini", "config", "mcp_config.json"});
  agy.statusURLKeys = {"serverUrl", "url"};
  return t;
}

// The snippet's layout: two-space indent, one member per line, ": " after
// keys, strings quoted without escaping "<", ">" and "&".
void render(std::string& out, const jsonc::Value& v, int depth) {
  const std::string pad(2 * (depth + 1), ' ');
  switch (v.kind) {
    case jsonc::Value::Kind::kBool:
      out += v.flag ? "true" : "false";
      break;
    case jsonc::Value::Kind::kString:
      out += jsonc::Quote(v.text);
      break;
    case jsonc::Value::Kind::kNumber:
    case jsonc::Value::Kind::kRaw:
      out += v.text;
      break;
    case jsonc::Value::Kind::kOrdered:
      if (v.fields.empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      for (size_t i = 0; i < v.fields.size(); ++i) {
        out += pad + jsonc::Quote(v.fields[i].Key) + ": ";
        render(out, v.fields[i].Val, depth + 1);
        out += i + 1 < v.fields.size() ? ",\n" : "\n";
      }
      out += std::string(2 * depth, ' ') + "}";
      break;
    default:
      out += "null";
      break;
  }
}

}  // namespace

std::string Target::NextStep(std::string_view auth, std::string_view token_env) const {
  if (auth == "token-env") {
    std::string text = tokenNext;
    if (auto at = text.find("%s"); at != std::string::npos) {
      text.replace(at, 2, token_env);
    }
    return text;
  }
  return oauthNext;
}

std::string Target::ManualSteps(const std::string& url) const {
  if (!manual) return "";
  if (manualOwnsIntro) return manual(url);
  return "Create a token at " + AccessLocation() + ", then:\n" + manual(url);
}

const std::vector<Target>& Targets() {
  static const std::vector<Target> table = buildTargets();
  return table;
}

std::string NormalizeKey(std::string_view name) {
  std::string out(sys::TrimSpace(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  return out;
}

const Target* Lookup(std::string_view name) {
  auto r = runtimes::catalog::Find(name);
  if (!r) return nullptr;
  for (const auto& t : Targets()) {
    if (runtimes::catalog::Find(t.Name) == r) return &t;
  }
  return nullptr;
}

std::string AccessLocation() { return std::string(WISPEN_MCP_WEB_HOST) + " → Dashboard → MCP Access"; }

std::string CloudMCPAddress() { return WISPEN_CLOUD_MCP_URL; }

std::string jsonSnippet(std::string_view container_key, const std::vector<jsonc::Field>& members) {
  std::string out;
  render(out,
         jsonc::Ordered({jsonc::Field{std::string(container_key),
                                      jsonc::Ordered({jsonc::Field{std::string(kServerName),
                                                                   jsonc::Ordered(members)}})}}),
         0);
  return out;
}

}  // namespace wispen::mcpconnect
