#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

#include <cstddef>

namespace wispen::morvellanobserve::hookcmd {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// NAME=VALUE where NAME is a shell variable name.
bool IsAssignment(std::string_view field) {
  size_t eq = field.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!IsAsciiLetter(field[0]) && field[0] != '_') return false;
  for (size_t i = 1; i < eq; ++i) {
    char c = field[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsEndpointMarker(std::string_view field) {
  if (field == "WISPEN_ENDPOINT_MODE=1") return true;
  for (std::string_view flag : {"--log", "--config", "--cli"}) {
    if (field == flag) return true;
    if (field.size() > flag.size() && StartsWith(field, flag) && field[flag.size()] == '=') {
      return true;
    }
  }
  return false;
}

// Index of the executable field, or fields.size() when there is none.
size_t ExecutableIndex(const std::vector<std::string>& fields) {
  size_t i = 0;
  if (i < fields.size() && fields[i] == "&") ++i;
  if (i < fields.size()) {
    std::string_view f = fields[i];
    size_t slash = f.rfind('/');
    std::string_view base = slash == std::string_view::npos ? f : f.substr(slash + 1);
    if (base == "env") ++i;
  }
  while (i < fields.size() && IsAssignment(fields[i])) ++i;
  return i;
}

// The executable's base name without a trailing ".exe" in any letter case.
std::string_view BinaryName(std::string_view exe) {
  size_t cut = exe.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? exe : exe.substr(cut + 1);
  if (name.size() > 4) {
    std::string_view ext = name.substr(name.size() - 4);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (ext[0] == '.' && lower(ext[1]) == 'e' && lower(ext[2]) == 'x' && lower(ext[3]) == 'e') {
      name.remove_suffix(4);
    }
  }
  return name;
}

// The first platform flag decides; no flag (or a flag without a value) never
// matches.
bool PlatformMatches(const std::vector<std::string>& fields, std::string_view platform) {
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (f == "--platform") {
      return i + 1 < fields.size() && fields[i + 1] == platform;
    }
    if (f.size() > 10 && StartsWith(f, "--platform=")) {
      return std::string_view(f).substr(11) == platform;
    }
  }
  return false;
}

bool NamesPlatform(const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    if (f == "--platform" || StartsWith(f, "--platform=")) return true;
  }
  return false;
}

bool IsEndpointHookFields(const std::vector<std::string>& fields, std::string_view platform) {
  const bool platform_ok = platform.empty() || PlatformMatches(fields, platform);
  bool marked = false;
  for (const std::string& f : fields) {
    if (IsEndpointMarker(f)) {
      marked = true;
      break;
    }
  }
  size_t exe = ExecutableIndex(fields);
  std::string_view name = exe < fields.size() ? BinaryName(fields[exe]) : std::string_view();
  if (!name.empty() && EndsWith(name, "wispen-hooks") && marked) {
    if (platform_ok) return true;
    return !NamesPlatform(fields);
  }
  return !name.empty() && EndsWith(name, "morv-hooks") && platform_ok;
}

}  // namespace

std::vector<std::string> Fields(std::string_view command) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < command.size() && IsBlank(command[start])) ++start;
  const bool powershell = start < command.size() && command[start] == '&';

  std::string current;
  bool present = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    const char n = i + 1 < command.size() ? command[i + 1] : '\0';
    const bool has_next = i + 1 < command.size();
    if (powershell && quote == '\'' && c == '\'' && has_next && n == '\'') {
      current += '\'';
      ++i;
      continue;
    }
    if (powershell && quote == 0 && c == ';') break;
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '\\' && has_next && n == '\'') {
      current += '\'';
      present = true;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      present = true;
      continue;
    }
    if (IsBlank(c)) {
      if (present) {
        fields.push_back(std::move(current));
        current.clear();
        present = false;
      }
      continue;
    }
    current += c;
    present = true;
  }
  if (present) fields.push_back(std::move(current));
  return fields;
}

std::string Executable(std::string_view command) {
  std::vector<std::string> fields = Fields(command);
  size_t i = ExecutableIndex(fields);
  return i < fields.size() ? fields[i] : std::string();
}

bool IsEndpointHook(std::string_view command, std::string_view platform) {
  return IsEndpointHookFields(Fields(command), platform);
}

bool HasPlatform(std::string_view command, std::string_view platform) {
  return PlatformMatches(Fields(command), platform);
}

bool Runs(std::string_view command, std::string_view platform, std::string_view hook_word) {
  std::vector<std::string> fields = Fields(command);
  if (fields.empty() || fields.back() != hook_word) return false;
  if (!PlatformMatches(fields, platform)) return false;
  return IsEndpointHookFields(fields, platform);
}

const std::map<std::string, std::vector<std::string>>& CursorEventsByHook() {
  static const auto* const kMap = new std::map<std::string, std::vector<std::string>>{
      {"session-start", {"sessionStart"}},
      {"prompt-submit", {"beforeSubmitPrompt"}},
      {"pre-tool", {"preToolUse"}},
      {"agent-thought", {"afterAgentThought"}},
      {"agent-response", {"afterAgentResponse"}},
      {"post-tool", {"afterFileEdit", "postToolUse", "postToolUseFailure"}},
      {"stop", {"stop"}},
      {"session-end", {"sessionEnd"}},
  };
  return *kMap;
}

const std::map<std::string, std::string>& ClaudeEventByHook() {
  static const auto* const kMap = new std::map<std::string, std::string>{
      {"session-start", "SessionStart"},   {"prompt-submit", "UserPromptSubmit"},
      {"pre-tool", "PreToolUse"},          {"post-tool", "PostToolUse"},
      {"stop", "Stop"},                    {"session-end", "SessionEnd"},
      {"subagent-start", "SubagentStart"}, {"subagent-stop", "SubagentStop"},
      {"pre-compact", "PreCompact"},
  };
  return *kMap;
}

const std::map<std::string, std::vector<std::string>>& ClaudeEventsByHook() {
  static const auto* const kMap = [] {
    auto* m = new std::map<std::string, std::vector<std::string>>;
    for (const auto& [word, name] : ClaudeEventByHook()) (*m)[word] = {name};
    (*m)["post-tool"] = {"PostToolUse", "PostToolUseFailure"};
    (*m)["post-compact"] = {"PostCompact"};
    return m;
  }();
  return *kMap;
}

}  // namespace wispen::morvellanobserve::hookcmd
