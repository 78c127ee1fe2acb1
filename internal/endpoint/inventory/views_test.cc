#include "internal/endpoint/inventory/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wispen::endpoint::inventory {
namespace {

using Names = std::vector<std::string>;

Config ConfigOf(std::string runtime, std::string hash, bool exists, std::string kind,
                int64_t servers) {
  Config c;
  c.Runtime = std::move(runtime);
  c.PathHash = std::move(hash);
  c.Exists = exists;
  c.ConfigKind = std::move(kind);
  c.MCPServerCount = servers;
  return c;
}

MCPServer ServerOf(std::string runtime, std::string name, std::string source_hash) {
  MCPServer s;
  s.Runtime = std::move(runtime);
  s.ServerName = std::move(name);
  s.SourcePathHash = std::move(source_hash);
  return s;
}

Skill SkillOf(std::string runtime, std::string name, bool exists) {
  Skill s;
  s.Runtime = std::move(runtime);
  s.SkillName = std::move(name);
  s.Exists = exists;
  return s;
}

// A scan of two runtimes: claude's settings with a server and its hooks,
// a missing codex file whose server entry is stale, one skill of each kind.
Result SampleScan() {
  Result r;
  r.GeneratedAt = "2026-12-18T00:00:00Z";
  r.UserScope.HomePath = "/home/u";
  r.Configs = {ConfigOf("claude_code", "h1", true, "native_config", 1),
               ConfigOf("claude_code", "h2", true, "hook_config", 0),
               ConfigOf("codex", "h3", false, "native_config", 2)};
  r.MCPServers = {ServerOf("claude_code", "files", "h1"), ServerOf("codex", "stale", "h3")};
  r.Skills = {SkillOf("claude_code", "review", true), SkillOf("cursor", "gone", false)};
  return r;
}

Names ConfigHashes(const Result& r) {
  Names out;
  for (const auto& c : r.Configs) out.push_back(c.PathHash);
  return out;
}
Names ServerNames(const Result& r) {
  Names out;
  for (const auto& s : r.MCPServers) out.push_back(s.ServerName);
  return out;
}
Names SkillNames(const Result& r) {
  Names out;
  for (const auto& s : r.Skills) out.push_back(s.SkillName);
  return out;
}

TEST(InventoryViewsTest, DefaultViewKeepsWhatExistsAndTheServersOfIt) {
  Result r = SampleScan();
  KeepExisting(r);
  EXPECT_EQ(ConfigHashes(r), (Names{"h1", "h2"}));
  EXPECT_EQ(ServerNames(r), (Names{"files"}));
  EXPECT_EQ(SkillNames(r), (Names{"review"}));
}

TEST(InventoryViewsTest, SectionViews) {
  struct Case {
    const char* name;
    Sections sections;
    Names configs, servers, skills;
  };
  const Case cases[] = {
      {"none named", {}, {"h1", "h2", "h3"}, {"files", "stale"}, {"review", "gone"}},
      {"mcp", {.MCP = true}, {"h1", "h3"}, {"files", "stale"}, {}},
      {"hooks", {.Hooks = true}, {"h2"}, {}, {}},
      {"skills", {.Skills = true}, {}, {}, {"review", "gone"}},
      {"mcp and hooks", {.MCP = true, .Hooks = true}, {"h1", "h2", "h3"}, {"files", "stale"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = SampleScan();
    KeepSections(r, c.sections);
    EXPECT_EQ(ConfigHashes(r), c.configs);
    EXPECT_EQ(ServerNames(r), c.servers);
    EXPECT_EQ(SkillNames(r), c.skills);
  }
}

TEST(InventoryViewsTest, FilterByRuntimes) {
  const Result scan = SampleScan();
  Result all = FilterByRuntimes({" ", ""}, scan);
  EXPECT_EQ(ConfigHashes(all), (Names{"h1", "h2", "h3"}));

  Result claude = FilterByRuntimes({" claude_code ", "nobody"}, scan);
  EXPECT_EQ(claude.GeneratedAt, scan.GeneratedAt);
  EXPECT_EQ(claude.UserScope.HomePath, "/home/u");
  EXPECT_EQ(ConfigHashes(claude), (Names{"h1", "h2"}));
  EXPECT_EQ(ServerNames(claude), (Names{"files"}));
  EXPECT_EQ(SkillNames(claude), (Names{"review"}));

  Result cursor = FilterByRuntimes({"cursor"}, scan);
  EXPECT_TRUE(cursor.Configs.empty());
  EXPECT_TRUE(cursor.MCPServers.empty());
  EXPECT_EQ(SkillNames(cursor), (Names{"gone"}));
}

}  // namespace
}  // namespace wispen::endpoint::inventory
