// The risk-index tools against a loopback stand-in of the index that records
// every request, over a fixture inventory.
#include <gtest/gtest.h>

#include "internal/intelapi/fake_intel.h"
#include "internal/mcpserver/mcpserver_detail.h"
#include "internal/mcpserver/server.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::mcpserver {
namespace {

namespace inventory = endpoint::inventory;

inventory::MCPServer NpmServer(int i) {
  inventory::MCPServer s;
  s.Runtime = "cursor";
  s.ServerName = "srv" + std::to_string(i);
  s.SourceScope = "user";
  s.CommandPresent = true;
  s.Launch = json::Value::Object();
  s.Launch.Set("command", json::Value::String("npx"));
  s.RecordPackage(launchpkg::Package{"npm:pkg-" + std::to_string(1000 + i), "", false});
  return s;
}

class McpIntelTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("WISPEN_INTEL", std::nullopt);
    SetEnv("WISPEN_INTEL_URL", fake_.Base());
    server_ = New((TempDir() / "runtime.jsonl").string(), "1.2.3");
    server_.intelHooks->inventory = [this](bool include_project) {
      projects_.push_back(include_project);
      return inventory_;
    };
    // Each check is answered with one matched outcome per artifact sent.
    fake_.SetHandler([](const http::Incoming& in, http::Answer& out) {
      auto body = json::Parse(in.body);
      std::string results;
      size_t n = body && body->Find("artifacts") ? body->Find("artifacts")->size() : 0;
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) results += ",";
        results += R"({"q":"x","status":"matched","risk":"low","matched_by":"package",)"
                   R"("matches":[{"entity_key":"mcp:a"},{"entity_key":"mcp:b"},{"entity_key":"mcp:c"},{"entity_key":"mcp:d"}]})";
      }
      out.status = 200;
      out.body = R"({"api":"intel.v1","results":[)" + results + "]}";
    });
  }

  std::pair<std::string, bool> Call(std::string_view tool, std::string_view args_json) {
    auto parsed = json::Parse(args_json);
    EXPECT_TRUE(parsed) << args_json;
    Args args;
    for (const auto& m : parsed->members()) args[m.key] = m.value;
    auto result = server_.callTool(context::Context::Background(), tool, args);
    EXPECT_TRUE(result) << tool;
    if (!result) return {"", true};
    return {result->content.at(0).text, result->isError};
  }

  intelapi::FakeIntel fake_;
  Server server_;
  inventory::Result inventory_;
  std::vector<bool> projects_;
};

TEST_F(McpIntelTest, PublishedSchemasAreClosed) {
  auto tools = server_.Handle(context::Context::Background(),
                              R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(tools);
  auto parsed = json::Parse(*tools);
  ASSERT_TRUE(parsed);
  const json::Value& list = *parsed->Find("result")->Find("tools");
  for (size_t i = 7; i < 11; ++i) {
    const json::Value& t = list.items()[i];
    const json::Value* schema = t.Find("inputSchema");
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->Find("type")->text(), "object") << t.Find("name")->text();
    ASSERT_NE(schema->Find("additionalProperties"), nullptr);
    EXPECT_FALSE(schema->Find("additionalProperties")->AsBool());
    EXPECT_EQ(t.Find("title"), nullptr);
  }
  EXPECT_EQ(list.items()[7].Find("inputSchema")->Find("required")->items()[0].text(), "q");
  const json::Value& installed = list.items()[10];
  EXPECT_EQ(installed.Find("inputSchema")->Find("required"), nullptr);
  EXPECT_EQ(installed.Find("inputSchema")->Find("properties")->size(), 3u);
  const std::string desc = installed.Find("description")->text();
  EXPECT_TRUE(desc.ends_with(
      "never leave the machine. Use dry_run to see exactly what would be sent without sending it. "
      "Read a concerning result in full with intel_get_artifact."))
      << desc;
}

TEST_F(McpIntelTest, ArgumentErrorsComeFirstAndSendNothing) {
  SetEnv("WISPEN_INTEL", "0");
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"intel_check_installed", R"({"dry_run":"yes"})", "dry_run must be true or false"},
      {"intel_check_installed", R"({"x":true})", "intel_check_installed does not take \"x\""},
      {"intel_get_artifact", R"({"key":"owner/repo"})",
       "key must be an entity key such as mcp:<owner>/<repo>, as a lookup returns it"},
      {"intel_lookup", R"({"q":"fs"})", "Wispen Intel is turned off (WISPEN_INTEL=0)"},
      {"intel_check", R"({"artifacts":["a"]})", "Wispen Intel is turned off (WISPEN_INTEL=0)"},
  };
  for (const Case& c : cases) {
    auto [text, failed] = Call(c.tool, c.args);
    EXPECT_TRUE(failed) << c.tool;
    EXPECT_EQ(text, c.want) << c.tool;
  }
  auto [unknown, failed] = Call("intel_lookup", R"({"q":"fs","extra":1})");
  EXPECT_TRUE(failed);
  EXPECT_NE(unknown.find("extra"), std::string::npos) << unknown;
  // A dry run sends nothing and makes no client, even with the index off.
  inventory_.MCPServers = {NpmServer(1)};
  auto [dry, dry_failed] = Call("intel_check_installed", R"({"dry_run":true,"include_project":false})");
  EXPECT_FALSE(dry_failed) << dry;
  EXPECT_EQ(projects_, std::vector<bool>{false});
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(McpIntelTest, CheckInstalledSendsBatchesOfFifty) {
  for (int i = 0; i < 120; ++i) inventory_.MCPServers.push_back(NpmServer(i));
  auto [dry, dry_failed] = Call("intel_check_installed", R"({"dry_run":true})");
  ASSERT_FALSE(dry_failed) << dry;
  auto d = json::Parse(dry);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Find("dry_run")->AsBool());
  EXPECT_EQ(d->Find("sent")->size(), 120u);
  EXPECT_EQ(d->Find("results"), nullptr);
  EXPECT_EQ(d->Find("counts"), nullptr);
  EXPECT_EQ(d->Find("skipped")->size(), 0u);
  EXPECT_EQ(d->Find("note")->text(),
            "Nothing was sent. These lookups would go to Wispen Intel; skipped entries would not.");
  EXPECT_TRUE(fake_.Requests().empty());

  auto [text, failed] = Call("intel_check_installed", "{}");
  ASSERT_FALSE(failed) << text;
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& s : seen) {
    auto body = json::Parse(s.body);
    ASSERT_TRUE(body);
    sizes.push_back(body->Find("artifacts")->size());
    EXPECT_EQ(s.user_agent.rfind("wispen-mcp/1.2.3 (+https://", 0), 0u) << s.user_agent;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  auto r = json::Parse(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Find("dry_run"), nullptr);
  ASSERT_EQ(r->Find("results")->size(), 120u);
  const json::Value& first = r->Find("results")->items()[0];
  EXPECT_EQ(first.Find("matches")->size(), 3u);
  EXPECT_EQ(first.Find("name_only"), nullptr);
  EXPECT_EQ(first.Find("found_in")->items()[0].Find("runtime")->text(), "cursor");
  EXPECT_EQ(r->Find("counts")->Find("low")->text(), "120");
  EXPECT_TRUE(text.starts_with(R"({"sent":[)")) << text.substr(0, 40);
  EXPECT_TRUE(r->Find("note")->text().starts_with("not_found means never checked, not safe."));
}

TEST_F(McpIntelTest, NameOnlyMatchesAndMiscountedAnswers) {
  inventory::Skill skill;
  skill.Runtime = "claude_code";
  skill.SkillName = "lint";
  skill.SourceScope = "user";
  skill.Exists = true;
  inventory_.Skills = {skill};
  auto [skipped, s_failed] = Call("intel_check_installed", "{}");
  ASSERT_FALSE(s_failed) << skipped;
  EXPECT_NE(skipped.find("No MCP server or skill on this machine has a public identifier to check"),
            std::string::npos);
  EXPECT_TRUE(fake_.Requests().empty());

  auto [text, failed] = Call("intel_check_installed", R"({"include_private_names":true})");
  ASSERT_FALSE(failed) << text;
  auto r = json::Parse(text);
  ASSERT_TRUE(r);
  const json::Value& res = r->Find("results")->items()[0];
  EXPECT_EQ(res.Find("basis")->text(), "skill name");
  EXPECT_TRUE(res.Find("name_only")->AsBool());
  EXPECT_TRUE(res.Find("guidance")->text().starts_with("Matched by name only: confirm"));

  fake_.SetHandler([](const http::Incoming&, http::Answer& out) {
    out.body = R"({"api":"intel.v1","results":[]})";
  });
  auto [bad, bad_failed] = Call("intel_check_installed", R"({"include_private_names":true})");
  EXPECT_TRUE(bad_failed);
  EXPECT_EQ(bad, "Wispen Intel answered 0 results for 1 artifacts");
}

TEST_F(McpIntelTest, PassThroughAnswersAndTheMissingArtifact) {
  fake_.SetHandler([](const http::Incoming& in, http::Answer& out) {
    if (in.path == "/api/v1/artifact") {
      out.status = 404;
      out.body = R"({"api":"intel.v1","error":"not_found","message":"none"})";
      return;
    }
    out.body = "{\n  \"api\": \"intel.v1\",\n  \"results\": [], \"query\": {\"q\": \"fs\"}\n}";
  });
  auto [lookup, l_failed] = Call("intel_lookup", R"({"q":"fs","limit":3})");
  EXPECT_FALSE(l_failed) << lookup;
  EXPECT_EQ(lookup, R"({"api":"intel.v1","results":[],"query":{"q":"fs"}})");
  auto [missing, m_failed] = Call("intel_get_artifact", R"({"key":"mcp:o/none"})");
  EXPECT_TRUE(m_failed);
  EXPECT_EQ(missing, "no artifact in Wispen Intel has that key; find one with intel_lookup");
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

}  // namespace
}  // namespace wispen::mcpserver
