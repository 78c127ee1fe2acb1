#include "internal/endpoint/inventory/views.h"

#include <set>
#include <string_view>

#include "lib/sys/sys.h"

namespace wispen::endpoint::inventory {

bool KeepConfigInSections(const Config& c, const Sections& s) {
  return (s.MCP && c.MCPServerCount >= 1) || (s.Hooks && c.ConfigKind == "hook_config");
}

void KeepExisting(Result& r) {
  std::set<std::string> kept_hashes;
  std::vector<Config> configs;
  for (auto& c : r.Configs) {
    if (!c.Exists) continue;
    kept_hashes.insert(c.PathHash);
    configs.push_back(std::move(c));
  }
  r.Configs = std::move(configs);
  std::vector<MCPServer> servers;
  for (auto& s : r.MCPServers) {
    if (kept_hashes.contains(s.SourcePathHash)) servers.push_back(std::move(s));
  }
  r.MCPServers = std::move(servers);
  std::vector<Skill> skills;
  for (auto& s : r.Skills) {
    if (s.Exists) skills.push_back(std::move(s));
  }
  r.Skills = std::move(skills);
}

void KeepSections(Result& r, const Sections& s) {
  if (!s.Any()) return;
  if (!s.MCP) r.MCPServers.clear();
  if (!s.Skills) r.Skills.clear();
  std::vector<Config> configs;
  for (auto& c : r.Configs) {
    if (KeepConfigInSections(c, s)) configs.push_back(std::move(c));
  }
  r.Configs = std::move(configs);
}

Result FilterByRuntimes(const std::vector<std::string>& runtimes, const Result& result) {
  std::set<std::string> names;
  for (const auto& r : runtimes) {
    std::string_view t = sys::TrimSpace(r);
    if (!t.empty()) names.emplace(t);
  }
  if (names.empty()) return result;
  Result out;
  out.GeneratedAt = result.GeneratedAt;
  out.UserScope = result.UserScope;
  for (const auto& c : result.Configs) {
    if (names.contains(c.Runtime)) out.Configs.push_back(c);
  }
  for (const auto& s : result.MCPServers) {
    if (names.contains(s.Runtime)) out.MCPServers.push_back(s);
  }
  for (const auto& s : result.Skills) {
    if (names.contains(s.Runtime)) out.Skills.push_back(s);
  }
  return out;
}

}  // namespace wispen::endpoint::inventory
