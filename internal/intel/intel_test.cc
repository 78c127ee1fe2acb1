#include "internal/intel/intel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agentskills/agentskills.h"
#include "internal/intel/intel_json.h"
#include "lib/testutil/testutil.h"

namespace wispen::intel {
namespace {

namespace inventory = endpoint::inventory;

inventory::MCPServer Server(std::string runtime, std::string name, std::string scope,
                            std::string ref = "", bool priv = false) {
  inventory::MCPServer s;
  s.Runtime = std::move(runtime);
  s.ServerName = std::move(name);
  s.SourceScope = std::move(scope);
  s.CommandPresent = true;
  s.Launch = json::Value::Object();
  s.Launch.Set("command", json::Value::String("node"));
  if (!ref.empty()) s.RecordPackage(launchpkg::Package{ref, "", priv});
  return s;
}

inventory::MCPServer Remote(std::string runtime, std::string name) {
  inventory::MCPServer s;
  s.Runtime = std::move(runtime);
  s.ServerName = std::move(name);
  s.SourceScope = "user";
  s.URLPresent = true;
  return s;
}

inventory::Skill SkillOf(std::string runtime, std::string name, std::string key = "",
                         bool exists = true) {
  inventory::Skill k;
  k.Runtime = std::move(runtime);
  k.SkillName = std::move(name);
  k.SourceScope = "user";
  k.Exists = exists;
  k.IntelKey = std::move(key);
  return k;
}

std::string Encode(const std::pair<std::vector<Installed>, std::vector<Skipped>>& r) {
  return json::Marshal(r.first) + "\n" + json::Marshal(r.second);
}

TEST(FromInventoryTest, ItemsAndReasons) {
  inventory::Result inv;
  inv.MCPServers = {
      Server("cursor", " fs ", "user", "npm:@scope/fs"),
      Server("claude_code", "files", "project", "npm:@scope/fs"),
      Server("claude_code", "files", "project", "npm:@scope/fs"),  // the same source once
      Server("codex", "corp", "user", "pypi:corp-tool", true),
      Server("cursor", "fetch", "user", "pypi:mcp-server-fetch"),
      Server("zed", "local-thing", "user"),
      Remote("cursor", "docs"),
      Server("cursor", std::string(101, 'a'), "user"),
      Server("cursor", "-dash", "user"),
      Server("cursor", "a..b", "user", "npm:ok-pkg"),
  };
  inventory::MCPServer own = Server("cursor", "Wispen", "user");
  own.Launch.Set("command", json::Value::String("/usr/local/bin/wispen"));
  inv.MCPServers.push_back(own);
  inventory::MCPServer other = Server("cline", "WISPEN", "user");  // runs node
  inv.MCPServers.push_back(other);
  inventory::MCPServer managed = Remote("cursor", "wispen-managed");
  inv.MCPServers.push_back(managed);
  inv.Skills = {SkillOf("agent_skills", "tool-skill", "skill:o/r#tool-skill"),
                SkillOf("claude_code", "my notes"), SkillOf("cursor", "gone", "", false),
                SkillOf("cursor", "../bad")};

  auto off = FromInventory(false, nullptr, inv);
  EXPECT_EQ(Encode(off),
            R"([{"kind":"mcp","q":"npm:@scope/fs","basis":"npm package in its launch command","found_in":[)"
            R"({"runtime":"claude_code","name":"files","scope":"project"},{"runtime":"cursor","name":"fs","scope":"user"}]},)"
            R"({"kind":"mcp","q":"npm:ok-pkg","basis":"npm package in its launch command","found_in":[{"runtime":"cursor","name":"a..b","scope":"user"}]},)"
            R"({"kind":"mcp","q":"pypi:mcp-server-fetch","basis":"PyPI package in its launch command","found_in":[{"runtime":"cursor","name":"fetch","scope":"user"}]},)"
            R"({"kind":"skill","q":"skill:o/r#tool-skill","basis":"repository the skill was installed from, and its name","found_in":[{"runtime":"agent_skills","name":"tool-skill","scope":"user"}]}])"
            "\n"
            R"([{"kind":"mcp","runtime":"cline","name":"WISPEN","reason":"no npm or PyPI package Wispen can read with confidence in its launch command; pass include_private_names to look it up by its configured name"},)"
            R"({"kind":"mcp","runtime":"codex","name":"corp","reason":"its package comes from a private registry or index, so its name may be private; pass include_private_names to send it"},)"
            R"({"kind":"mcp","runtime":"cursor","name":"-dash","reason":"no name to look up"},)"
            R"({"kind":"mcp","runtime":"cursor","name":"Wispen","reason":"Wispen's own"},)"
            R"({"kind":"mcp","runtime":"cursor","name":")" + std::string(101, 'a') + R"(","reason":"no name to look up"},)"
            R"({"kind":"mcp","runtime":"cursor","name":"docs","reason":"a remote URL; pass include_private_names to look it up by its configured name"},)"
            R"({"kind":"mcp","runtime":"cursor","name":"wispen-managed","reason":"Wispen's own"},)"
            R"({"kind":"mcp","runtime":"zed","name":"local-thing","reason":"no npm or PyPI package Wispen can read with confidence in its launch command; pass include_private_names to look it up by its configured name"},)"
            R"({"kind":"skill","runtime":"claude_code","name":"my notes","reason":"a skill's name may be one a person gave a private skill; pass include_private_names to check skills by name"},)"
            R"({"kind":"skill","runtime":"cursor","name":"../bad","reason":"no name to look up"}])");

  auto on = FromInventory(true, nullptr, inv);
  std::vector<std::string> got;
  for (const Installed& i : on.first) got.push_back(i.Kind + " " + i.Q + " | " + i.Basis);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "mcp WISPEN | configured server name",
                     "mcp docs | configured server name",
                     "mcp local-thing | configured server name",
                     "mcp npm:@scope/fs | npm package in its launch command",
                     "mcp npm:ok-pkg | npm package in its launch command",
                     "mcp pypi:corp-tool | PyPI package from a private index in its launch command",
                     "mcp pypi:mcp-server-fetch | PyPI package in its launch command",
                     "skill my notes | skill name",
                     "skill skill:o/r#tool-skill | repository the skill was installed from, and its name",
                 }));
  std::vector<std::string> reasons;
  for (const Skipped& s : on.second) reasons.push_back(s.Name + ": " + s.Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"-dash: no name to look up", "Wispen: Wispen's own",
                                               std::string(101, 'a') + ": no name to look up",
                                               "wispen-managed: Wispen's own",
                                               "../bad: no name to look up"}));
  EXPECT_EQ(json::Marshal(FromInventory(false, nullptr, inventory::Result{}).first), "[]");
}

TEST(FromInventoryTest, PrivateSightingWins) {
  for (bool private_first : {false, true}) {
    SCOPED_TRACE(private_first);
    inventory::Result inv;
    inv.MCPServers = {Server("cursor", "a", "user", "npm:x"), Server("codex", "b", "user", "npm:x", true)};
    if (private_first) std::swap(inv.MCPServers[0], inv.MCPServers[1]);
    auto r = FromInventory(true, nullptr, inv);
    ASSERT_EQ(r.first.size(), 1u);
    EXPECT_EQ(r.first[0].Basis, "npm package from a private registry in its launch command");
    EXPECT_EQ(r.first[0].Sources.size(), 2u);
    EXPECT_EQ(r.first[0].Sources[0].Runtime, "codex");
  }
}

TEST(ValidNameTest, Names) {
  EXPECT_TRUE(validName("a"));
  EXPECT_TRUE(validName("@scope/name v1.2+x_y"));
  EXPECT_TRUE(validName(std::string(100, 'z')));
  EXPECT_FALSE(validName(std::string(101, 'z')));
  EXPECT_FALSE(validName(""));
  EXPECT_FALSE(validName(" a"));
  EXPECT_FALSE(validName("a//b"));
  EXPECT_FALSE(validName("a\nb"));
  EXPECT_FALSE(validName("caf\u00e9"));
}

class IntelEnvTest : public testutil::TempHomeTest {};

TEST_F(IntelEnvTest, ClientFromTheEnvironment) {
  SetEnv("WISPEN_INTEL", " OFF ");
  auto c = New("ua");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "Wispen Intel is turned off (WISPEN_INTEL=0)");
  SetEnv("WISPEN_INTEL", "disabled");
  EXPECT_FALSE(Disabled());
  SetEnv("WISPEN_INTEL_URL", " http://127.0.0.1:9/ ");
  c = New("ua");
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(c->UserAgent, "ua");
  SetEnv("WISPEN_INTEL_URL", "http://10.0.0.1");
  c = New("ua");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "WISPEN_INTEL_URL: \"http://10.0.0.1\" must use https (plain http is allowed only for "
            "loopback hosts)");
  SetEnv("WISPEN_INTEL_URL", std::nullopt);
  c = New("ua");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BaseURL, intelapi::DefaultOrigin());
}

TEST_F(IntelEnvTest, OwnSkills) {
  const auto dir = Home() / ".agents/skills/wispen-help";
  testutil::WriteFileOrDie(dir / "SKILL.md", "---\nname: wispen-help\n---\n");
  inventory::Skill k = SkillOf("agent_skills", " wispen-help ");
  k.ManifestPath = (dir / "SKILL.md").string();
  auto test = WispenSkill({"wispen-help"});
  EXPECT_FALSE(test(k));  // no marker yet
  testutil::WriteFileOrDie(dir / std::string(agentskills::kMarkerName), std::string(agentskills::kMarker));
  EXPECT_TRUE(test(k));
  inventory::Skill project = k;
  project.SourceScope = "project";
  EXPECT_FALSE(test(project));
  inventory::Skill other = k;
  other.SkillName = "other";
  EXPECT_FALSE(test(other));

  inventory::Result inv;
  inv.Skills = {k};
  auto r = FromInventory(true, test, inv);
  EXPECT_TRUE(r.first.empty());
  ASSERT_EQ(r.second.size(), 1u);
  EXPECT_EQ(r.second[0].Reason, "Wispen's own");
  EXPECT_EQ(r.second[0].Name, "wispen-help");
}

}  // namespace
}  // namespace wispen::intel
