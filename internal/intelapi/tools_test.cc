#include "internal/intelapi/tools.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/mapping.h"

namespace wispen::intelapi {
namespace {

// Arguments from a JSON object text, as an MCP call carries them.
Args ArgsOf(std::string_view object) {
  auto v = json::Parse(object);
  EXPECT_TRUE(v.has_value());
  std::map<std::string, json::Value> values;
  for (const json::Member& m : v->members()) values[m.key] = m.value;
  auto args = ArgsFromMap(values);
  EXPECT_TRUE(args.has_value());
  return *args;
}

TEST(ToolsTest, Descriptions) {
  auto tools = Tools("look", "get", "chk");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Name, "look");
  EXPECT_EQ(tools[0].Title, "Look Up MCP Server or Skill");
  EXPECT_TRUE(tools[0].Description.starts_with("Look up an MCP server or agent skill in Wispen Intel, "));
  EXPECT_TRUE(tools[0].Description.ends_with(
      "No results means it has never been checked, never that it is safe. Sends only q to " +
      std::string(DefaultOrigin().substr(DefaultOrigin().find("//") + 2)) + "."))
      << tools[0].Description;
  EXPECT_EQ(json::Marshal(tools[0].Properties.at("limit")),
            R"({"default":10,"description":"Results to return.","maximum":25,"minimum":1,"type":"integer"})");
  EXPECT_EQ(tools[0].Required, std::vector<std::string>{"q"});
  EXPECT_EQ(tools[1].Title, "Get MCP Server or Skill Verdict");
  EXPECT_TRUE(tools[1].Description.starts_with(
      "Get one MCP server or skill from Wispen Intel in full, by the entity_key look or chk returned: its verdict"));
  EXPECT_TRUE(tools[2].Description.starts_with("Check up to 50 MCP servers and skills against Wispen Intel in one call, each named like look's q,"));
  EXPECT_NE(tools[2].Description.find("check one of the candidates by entity_key with get), or not_found"),
            std::string::npos);
  EXPECT_EQ(json::Marshal(tools[2].Properties.at("artifacts").Find("items")->Find("anyOf")->items()[1]),
            R"({"additionalProperties":false,"properties":{"kind":{"enum":["mcp","skill"],"type":"string"},)"
            R"("q":{"maxLength":300,"minLength":1,"type":"string"}},"required":["q"],"type":"object"})");
}

TEST(ToolsTest, LookupArgs) {
  struct Case {
    std::string args;
    std::string err;  // "" accepts
    std::string q = "", kind = "";
    int64_t limit = 0;
  };
  const Case cases[] = {
      {R"({"q":" foo "})", "", "foo", "", 10},
      {R"({"q":"foo","kind":null,"limit":25})", "", "foo", "", 25},
      {R"({"q":"foo","kind":"skill","limit":7.0})", "", "foo", "skill", 7},
      {R"({"q":"foo","limit":null})", "", "foo", "", 10},
      {R"({"query":"foo"})", "query is not an argument here; use q, kind, limit"},
      {R"({"q":"foo","limit":26})", "limit must be an integer from 1 to 25"},
      {R"({"q":"foo","limit":0})", "limit must be an integer from 1 to 25"},
      {R"({"q":"foo","limit":2.5})", "limit must be an integer from 1 to 25"},
      {R"({"q":"foo","limit":"5"})", "limit must be an integer from 1 to 25"},
      {R"({"q":"foo","kind":"MCP"})", "kind must be mcp or skill"},
      {R"({"q":"foo","kind":3})", "kind must be mcp or skill"},
      {R"({"q":null})", "q is required"},
      {R"({})", "q is required"},
      {R"({"q":"  "})", "q is required"},
      {R"({"q":5})", "q must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = ParseLookupArgs(ArgsOf(c.args));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(IsInputError(got.error()));
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Q, c.q);
    EXPECT_EQ(got->Kind, c.kind);
    EXPECT_EQ(got->Limit, c.limit);
  }
}

TEST(ToolsTest, ArtifactArgs) {
  auto key = ParseArtifactArgs(ArgsOf(R"({"key":"  mcp:owner/repo "})"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "mcp:owner/repo");
  auto bad = ParseArtifactArgs(ArgsOf(R"({"key":"owner/repo"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "key must be an entity key such as mcp:<owner>/<repo>, as a lookup returns it");
  bad = ParseArtifactArgs(ArgsOf(R"({"key":"mcp:a/b","q":"x"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "q is not an argument here; use key");
}

TEST(ToolsTest, CheckArgs) {
  std::string fifty = "[", fifty_one;
  for (int i = 0; i < 50; ++i) fifty += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
  fifty_one = fifty + ",\"x\"]";
  fifty += "]";
  auto ok = ParseCheckArgs(ArgsOf(R"({"artifacts":[" a ",{"q":"b ","kind":"skill"},{"q":"c","kind":null}]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].Q, "a");
  EXPECT_EQ((*ok)[1].Q, "b");
  EXPECT_EQ((*ok)[1].Kind, "skill");
  EXPECT_EQ((*ok)[2].Kind, "");
  auto all = ParseCheckArgs(ArgsOf("{\"artifacts\":" + fifty + "}"));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 50u);

  struct Case {
    std::string args, err;
  };
  const Case cases[] = {
      {"{}", "artifacts is required: a list of strings or {q, kind} objects"},
      {R"({"artifacts":null})", "artifacts is required: a list of strings or {q, kind} objects"},
      {R"({"artifacts":[]})", "artifacts must be a non-empty list of strings or {q, kind} objects"},
      {R"({"artifacts":"a"})", "artifacts must be a non-empty list of strings or {q, kind} objects"},
      {"{\"artifacts\":" + fifty_one + "}", "artifacts accepts at most 50 entries, got 51"},
      {R"({"artifacts":[42]})", "artifacts[0] must be a string or a {q, kind} object"},
      {R"({"artifacts":[null]})", "artifacts[0] is required"},
      {R"({"artifacts":["a",{"q":"b","name":"c"}]})", "artifacts[1]: name is not an argument here; use q, kind"},
      {R"({"artifacts":[{"q":5}]})", "artifacts[0].q must be a string"},
      {R"({"artifacts":[{"kind":"mcp"}]})", "artifacts[0].q is required"},
      {R"({"artifacts":[{"q":"a","kind":"server"}]})", "artifacts[0].kind must be mcp or skill"},
      {R"({"artifacts":["a"],"more":1})", "more is not an argument here; use artifacts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    auto got = ParseCheckArgs(ArgsOf(c.args));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsInputError(got.error()));
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace wispen::intelapi
