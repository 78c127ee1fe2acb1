#include "internal/endpoint/harness/configure.h"

#include <ctime>
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "internal/atomicfile/atomicfile.h"
#include "runtimes/claude/install/otelenv/claudeotel.h"
#include "runtimes/claude/store/locations.h"
#include "runtimes/codex/store/store.h"
#include "internal/endpoint/harness/detect/detect.h"
#include "internal/endpoint/harness/detect/detect_detail.h"
#include "internal/foreignfile/foreignfile.h"
#include "internal/jsonc/jsonc.h"
#include "internal/tomledit/tomledit.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/gemini/discover/discover.h"
#include "runtimes/vscode/discover/discover.h"

extern char** environ;

namespace wispen::endpoint::harness {

namespace fs = std::filesystem;
using runtimes::gemini::discover::GeminiSettingsPath;
using runtimes::vscode::discover::vscodeUserSettingsPath;
using runtimes::vscode::discover::VSCodeWorkspaceSettingsPath;

namespace {

Result<std::string> Home() {
  std::string home = homeDir();
  if (sys::TrimSpace(home).empty()) return errors::New("could not find the home directory");
  return home;
}

std::string BackupStamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(sys::Now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Creates the folder and replaces the file (0600 when new).
Status WriteSettings(const std::string& path, std::string_view bytes) {
  if (auto st = sys::MkdirAll(fs::path(path).parent_path(), 0755); !st) return st;
  return foreignfile::Write(path, bytes, 0600);
}

std::string EncodeSettings(const json::Value& v) {
  json::WriteOptions o;
  o.indent = true;
  return json::Encode(v, o);
}

}  // namespace

Status backup(const std::string& path, std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string name = path + ".wispen." + BackupStamp() + ".bak";
  return atomicfile::Write(name, bytes, 0600);
}

Result<json::Value> readSettingsForUpdate(std::string_view label, const std::string& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return json::Value::Object();
    return bytes.error();
  }
  auto settings = decodeSettings(label, path, *bytes);
  if (!settings) return settings.error();
  if (auto st = backup(path, *bytes); !st) return st.error();
  return std::move(*settings);
}

Result<std::string> ConfigureClaude(const std::string& endpoint, bool, bool capture) {
  auto home = Home();
  if (!home) return home.error();
  const std::string path =
      detail::Join(claudesession::InstallConfigDir(*home).folder, "settings.json");
  auto settings = readSettingsForUpdate("Claude", path);
  if (!settings) return settings.error();
  json::Value env;
  if (const json::Value* e = settings->Find("env"); e != nullptr && e->is_object()) {
    env = *e;
  } else {
    env = json::Value::Object();
  }
  std::map<std::string, std::string> existing;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    existing[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const json::Member& m : env.members()) {
    existing[m.key] = settingText(&m.value).value_or("");
  }
  for (const auto& [name, value] : claudeotel::OTLPEnv(endpoint, existing)) {
    env.Set(name, json::Value::String(value));
  }
  auto raw_on = [&] {
    const json::Value* v = env.Find("OTEL_LOG_RAW_API_BODIES");
    return v != nullptr && claudeotel::InlineRawBodies(settingText(v).value_or(""));
  };
  if (capture) {
    if (env.Find("OTEL_LOG_RAW_API_BODIES") == nullptr) {
      env.Set("OTEL_LOG_RAW_API_BODIES", json::Value::String("1"));
    }
    if (env.Find("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH") == nullptr && raw_on()) {
      env.Set("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH",
              json::Value::String(std::string(claudeotel::kContentMaxLength)));
    }
  } else {
    if (raw_on()) env.Erase("OTEL_LOG_RAW_API_BODIES");
    const json::Value* len = env.Find("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH");
    if (len != nullptr && settingText(len).value_or("") == claudeotel::kContentMaxLength) {
      env.Erase("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH");
    }
  }
  settings->Set("env", std::move(env));
  if (auto st = WriteSettings(path, EncodeSettings(*settings)); !st) return st.error();
  return path;
}

std::string codexOTELBlock(std::string_view endpoint, bool prompt, std::string_view le) {
  const std::string quoted = textquote::Quote(endpoint);
  const std::string lines[] = {
      "[otel]",
      "environment = \"dev\"",
      std::string("log_user_prompt = ") + (prompt ? "true" : "false"),
      "",
      "[otel.exporter.\"otlp-grpc\"]",
      "endpoint = " + quoted,
      "",
      "[otel.trace_exporter.\"otlp-grpc\"]",
      "endpoint = " + quoted,
  };
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += le;
  }
  return out;
}

std::string mergeCodexOTELWithPrompt(std::string_view text, std::string_view endpoint,
                                     bool prompt) {
  const std::string le = tomledit::LineEnding(text, "\n");
  std::string rest = tomledit::RemoveTable(text, {"otel"}).text;
  while (!rest.empty() &&
         (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' || rest.back() == '\n')) {
    rest.pop_back();
  }
  std::string block = codexOTELBlock(endpoint, prompt, le);
  if (rest.empty()) return block;
  return rest + le + le + block;
}

Result<std::string> ConfigureCodex(const std::string& endpoint, bool, bool) {
  auto home = Home();
  if (!home) return home.error();
  auto codex_home = codexsession::InstallHomeDir(*home);
  if (!codex_home) return codex_home.error();
  const std::string path = detail::Join(codex_home->dir, "config.toml");
  std::string existing;
  if (auto bytes = foreignfile::Read(path); bytes) {
    if (auto st = backup(path, *bytes); !st) return st.error();
    existing = std::move(*bytes);
  } else if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
    return bytes.error();
  }
  if (auto st = WriteSettings(path, mergeCodexOTELWithPrompt(existing, endpoint, true)); !st) {
    return st.error();
  }
  return path;
}

Result<std::string> ConfigureGemini(const std::string& endpoint, bool, bool) {
  auto home = Home();
  if (!home) return home.error();
  const std::string path = GeminiSettingsPath(*home);
  auto settings = readSettingsForUpdate("Gemini", path);
  if (!settings) return settings.error();
  json::Value telemetry;
  if (const json::Value* t = settings->Find("telemetry"); t != nullptr && t->is_object()) {
    telemetry = *t;
  } else {
    telemetry = json::Value::Object();
  }
  telemetry.Set("enabled", json::Value::Bool(true));
  telemetry.Set("target", json::Value::String("local"));
  telemetry.Set("otlpEndpoint", json::Value::String(endpoint));
  telemetry.Set("otlpProtocol", json::Value::String("grpc"));
  telemetry.Set("useCollector", json::Value::Bool(true));
  telemetry.Set("logPrompts", json::Value::Bool(true));
  telemetry.Set("traces", json::Value::Bool(true));
  telemetry.Erase("outfile");
  settings->Set("telemetry", std::move(telemetry));
  if (auto st = WriteSettings(path, EncodeSettings(*settings)); !st) return st.error();
  return path;
}

std::optional<Result<std::string>> ConfigureProfileOtlp(runtimes::catalog::Runtime r,
                                                        const std::string& endpoint,
                                                        bool capture) {
  using R = runtimes::catalog::Runtime;
  switch (r) {
    case R::kClaudeCode:
      return ConfigureClaude(endpoint, true, capture);
    case R::kCodexCli:
      return ConfigureCodex(endpoint, true, false);
    case R::kGeminiCli:
      return ConfigureGemini(endpoint, true, false);
    case R::kAntigravity:
    case R::kCopilotCli:
    case R::kOpenCode:
    case R::kKiloCode:
    case R::kCline:
    case R::kPi:
    case R::kOhMyPi:
    case R::kOpenClaw:
    case R::kGrokBuild:
    case R::kPrimeAgent:
    case R::kSenpi:
    case R::kAmp:
    case R::kFx:
    case R::kZedAgent:
    case R::kWarp:
    case R::kDeepSeekHarness:
    case R::kQwenCode:
    case R::kKimiCode:
    case R::kCortexCode:
    case R::kAuggie:
    case R::kMistralVibe:
    case R::kJunie:
    case R::kCrush:
    case R::kKiro:
    case R::kGoose:
    case R::kMuseCode:
    case R::kOpenHands:
    case R::kHermes:
    case R::kFactory:
    case R::kVSCode:
    case R::kCursor:
    case R::kDevinCli:
    case R::kDevinDesktop:
    case R::kClaudeCowork:
    case R::kHarness2:
    case R::kCodexDesktop:
    case R::kClaudeAgentSdk:
    case R::kClaudeDesktop:
    case R::kChatGptDesktop:
    case R::kClaudeWeb:
    case R::kChatGptWeb:
    case R::kPerplexityWeb:
    case R::kGrokBot:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> ConfigureVSCode(const std::string& endpoint, bool capture_content,
                                    const std::string& workspace) {
  auto path = workspace.empty() ? vscodeUserSettingsPath(RunningOS())
                                : VSCodeWorkspaceSettingsPath(workspace);
  if (!path) return path.error();
  std::string text;
  if (auto bytes = foreignfile::Read(*path); bytes) {
    if (auto decoded = jsonc::Decode(*bytes); !decoded) {
      return errors::Wrap(decoded.error(), "VS Code settings JSON is invalid");
    }
    if (auto st = backup(*path, *bytes); !st) return st.error();
    text = std::move(*bytes);
  } else if (!errors::Is(bytes.error(), sys::ErrNotExist)) {
    return bytes.error();
  }
  std::string quoted_endpoint;
  json::AppendQuoted(quoted_endpoint, endpoint.empty() ? "http://127.0.0.1:4318" : endpoint);
  const std::pair<std::string_view, std::string> members[] = {
      {"github.copilot.chat.otel.enabled", "true"},
      {"github.copilot.chat.otel.exporterType", "\"otlp-http\""},
      {"github.copilot.chat.otel.otlpEndpoint", quoted_endpoint},
      {"github.copilot.chat.otel.captureContent", capture_content ? "true" : "false"},
      {"github.copilot.chat.otel.maxAttributeSizeChars", "8192"},
  };
  for (const auto& [key, value] : members) {
    auto next = jsonc::SetMember(text, {}, key, jsonc::Raw(value));
    if (!next) return errors::Wrap(next.error(), "cannot update VS Code settings {}", *path);
    text = std::move(*next);
  }
  if (auto st = WriteSettings(*path, text); !st) return st.error();
  return *path;
}

namespace {

// The environment object of a Claude Code settings text; empty when there
// is none or the text is not an object.
json::Value ClaudeEnvOf(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return json::Value::Object();
  const json::Value* env = parsed->Find("env");
  return env != nullptr && env->is_object() ? *env : json::Value::Object();
}

// The lines of a text without their line endings.
std::vector<std::string_view> ConfigureTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

Result<bool> UnconfigureClaude(const std::string& path, std::optional<std::string_view> before) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    return bytes.error();
  }
  auto settings = decodeSettings("Claude", path, *bytes);
  if (!settings) return settings.error();
  const json::Value* found = settings->Find("env");
  if (found == nullptr || !found->is_object()) return false;
  json::Value env = *found;
  // Every variable the configurator may have written: the fixed pairs, the
  // neutralised overrides of the variables this file sets, and the raw-body
  // switches.
  std::map<std::string, std::string> present;
  for (const json::Member& m : env.members()) present[m.key] = "set";
  std::set<std::string> own;
  for (const auto& [name, value] : claudeotel::OTLPEnv("", present)) own.insert(name);
  own.insert("OTEL_LOG_RAW_API_BODIES");
  own.insert("CLAUDE_CODE_OTEL_CONTENT_MAX_LENGTH");
  const json::Value old_env = before ? ClaudeEnvOf(*before) : json::Value::Object();
  bool changed = false;
  for (const std::string& name : own) {
    const json::Value* now = env.Find(name);
    if (now == nullptr) continue;
    if (const json::Value* was = old_env.Find(name); was != nullptr) {
      if (json::Encode(*was) != json::Encode(*now)) {
        env.Set(name, *was);
        changed = true;
      }
      continue;
    }
    env.Erase(name);
    changed = true;
  }
  if (!changed) return false;
  if (env.members().empty() && (!before || ClaudeEnvOf(*before).members().empty())) {
    settings->Erase("env");
  } else {
    settings->Set("env", std::move(env));
  }
  if (auto st = WriteSettings(path, EncodeSettings(*settings)); !st) return st.error();
  return true;
}

Result<bool> UnconfigureCodex(const std::string& path) {
  auto bytes = foreignfile::Read(path);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    return bytes.error();
  }
  // Only the block the configurator writes: its first lines and an endpoint
  // on this machine.
  const bool local = bytes->find("endpoint = \"http://127.0.0.1:") != std::string::npos ||
                     bytes->find("endpoint = \"http://localhost:") != std::string::npos;
  if (bytes->find("[otel]") == std::string::npos || !local) return false;
  tomledit::Removed rest = tomledit::RemoveTable(*bytes, {"otel"});
  if (!rest.removed) return false;
  if (auto st = WriteSettings(path, rest.text); !st) return st.error();
  return true;
}

namespace {

// Puts each member (under `path`) back to its value in `before`, or removes
// it when `before` had none; only while `marker` (a member holding the
// collector's address) points at this machine.
Result<bool> UnconfigureJSONMembers(const std::string& file, std::optional<std::string_view> before,
                                    const std::vector<std::string>& path,
                                    const std::vector<std::string_view>& keys,
                                    std::string_view marker) {
  auto bytes = foreignfile::Read(file);
  if (!bytes) {
    if (errors::Is(bytes.error(), sys::ErrNotExist)) return false;
    return bytes.error();
  }
  if (auto decoded = jsonc::Decode(*bytes); !decoded) return decoded.error();
  std::optional<std::string> address = jsonc::RawMember(*bytes, path, marker);
  if (!address || (address->find("127.0.0.1") == std::string::npos &&
                   address->find("localhost") == std::string::npos)) {
    return false;
  }
  std::string text = *bytes;
  for (std::string_view key : keys) {
    std::optional<std::string> was =
        before ? jsonc::RawMember(*before, path, key) : std::optional<std::string>();
    std::optional<std::string> now = jsonc::RawMember(text, path, key);
    if (was == now) continue;
    auto next = was ? jsonc::SetMember(text, path, key, jsonc::Raw(*was))
                    : jsonc::RemoveMember(text, path, key, static_cast<int>(path.size()));
    if (!next) return next.error();
    text = std::move(*next);
  }
  if (text == *bytes) return false;
  if (auto st = WriteSettings(file, text); !st) return st.error();
  return true;
}

}  // namespace

Result<bool> UnconfigureGemini(const std::string& path, std::optional<std::string_view> before) {
  return UnconfigureJSONMembers(path, before, {"telemetry"},
                                {"enabled", "target", "otlpEndpoint", "otlpProtocol",
                                 "useCollector", "logPrompts", "traces", "outfile"},
                                "otlpEndpoint");
}

Result<bool> UnconfigureVSCode(const std::string& path, std::optional<std::string_view> before) {
  return UnconfigureJSONMembers(
      path, before, {},
      {"github.copilot.chat.otel.enabled", "github.copilot.chat.otel.exporterType",
       "github.copilot.chat.otel.otlpEndpoint", "github.copilot.chat.otel.captureContent",
       "github.copilot.chat.otel.maxAttributeSizeChars"},
      "github.copilot.chat.otel.otlpEndpoint");
}

std::vector<std::string> ChangedSettings(const std::string& path, std::string_view before,
                                         std::string_view after) {
  std::vector<std::string> out;
  if (path.ends_with(".json")) {
    // Claude Code's environment, the only JSON file whose settings are
    // variables; Gemini's and VS Code's members are named as written.
    auto flat = [](std::string_view text) {
      std::map<std::string, std::string> members;
      auto parsed = jsonc::Decode(text);
      if (!parsed || !parsed->is_object()) return members;
      for (const json::Member& m : parsed->members()) {
        if (m.key == "hooks") continue;
        if (m.value.is_object()) {
          const bool env = m.key == "env";
          for (const json::Member& inner : m.value.members()) {
            std::string value = inner.value.is_string() ? inner.value.text()
                                                        : json::Encode(inner.value);
            members[env ? inner.key : m.key + "." + inner.key] =
                env ? inner.key + "=" + value : m.key + "." + inner.key + " = " + value;
          }
        } else if (!m.value.is_array()) {
          members[m.key] = m.key + " = " + json::Encode(m.value);
        }
      }
      return members;
    };
    const auto was = flat(before);
    for (const auto& [key, line] : flat(after)) {
      auto it = was.find(key);
      if (it == was.end() || it->second != line) out.push_back(line);
    }
    return out;
  }
  if (path.ends_with(".toml")) {
    std::set<std::string> old_lines;
    for (std::string_view line : ConfigureTextLines(before)) old_lines.insert(std::string(line));
    std::string table;
    for (std::string_view line : ConfigureTextLines(after)) {
      std::string_view trimmed = sys::TrimSpace(line);
      if (trimmed.starts_with("[")) {
        table = std::string(trimmed.substr(1, trimmed.find(']') - 1));
        continue;
      }
      if (trimmed.empty() || old_lines.contains(std::string(line))) continue;
      out.push_back(table.empty() ? std::string(trimmed) : "[" + table + "] " + std::string(trimmed));
    }
  }
  return out;
}

}  // namespace wispen::endpoint::harness
