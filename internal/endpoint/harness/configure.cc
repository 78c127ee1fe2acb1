#include "internal/endpoint/harness/configure.h"

#include <map>
#include <set>
#include <string>

#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "internal/jsonc/jsonc.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::harness {

std::optional<Result<bool>> UnconfigureByPath(const std::string& path,
                                              std::optional<std::string_view> before) {
  const OtlpConfigRow* by_name = nullptr;
  for (size_t i = 0; i < runtimes::catalog::kRuntimeCount; ++i) {
    const OtlpConfigRow* row = OtlpConfigRowOf(static_cast<runtimes::catalog::Runtime>(i));
    if (row == nullptr || !row->claims || !row->claims(path)) continue;
    if (!row->by_name_only) return row->unconfigure(path, before);
    if (by_name == nullptr) by_name = row;
  }
  if (by_name != nullptr) return by_name->unconfigure(path, before);
  return std::nullopt;
}

std::optional<Result<std::string>> ConfigureProfileOtlp(runtimes::catalog::Runtime r,
                                                        const std::string& endpoint, bool capture) {
  const OtlpConfigRow* row = OtlpConfigRowOf(r);
  if (row == nullptr || !row->configure_profile ||
      !runtimes::catalog::Describe(r).profile_otlp_config) {
    return std::nullopt;
  }
  return row->configure_profile(endpoint, true, capture);
}

namespace {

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

namespace {}  // namespace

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
            std::string value =
                inner.value.is_string() ? inner.value.text() : json::Encode(inner.value);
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
      out.push_back(table.empty() ? std::string(trimmed)
                                  : "[" + table + "] " + std::string(trimmed));
    }
  }
  return out;
}

}  // namespace wispen::endpoint::harness
