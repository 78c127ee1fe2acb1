#include "pkg/morvellanobserve/event/toolcall.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::morvellanobserve {
namespace {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ToolCall, NamesAndTargets) {
  EXPECT_EQ(normalizeToolName("functions.default_api:read"), "read");
  EXPECT_EQ(normalizeToolName("Default_API.Read-File"), "readfile");
  for (std::string_view n : {"mcp__github__get", "MCP:x", "Web_Fetch", "web-search", "fetch"})
    EXPECT_TRUE(IngestedContentToolName(n)) << n;
  for (std::string_view n : {"Bash", "read", "webfetcher"})
    EXPECT_FALSE(IngestedContentToolName(n)) << n;
  EXPECT_TRUE(IngestedContentTarget(" https://example.test/a?k=[REDACTED] "));
  EXPECT_TRUE(IngestedContentTarget("HTTP://user:pw@host:8080/"));
  EXPECT_FALSE(IngestedContentTarget("file:///etc/passwd"));
  EXPECT_FALSE(IngestedContentTarget("https:///nohost"));
  EXPECT_FALSE(IngestedContentTarget("/tmp/x"));
}

TEST(ToolCall, CommandLineAndArguments) {
  EXPECT_EQ(ToolCommandLine("Bash", J(R"({"command":" ls -la "})")), "ls -la");
  EXPECT_EQ(ToolCommandLine("shell", J(R"({"cmd":["git","status",1]})")), "git status");
  EXPECT_EQ(ToolCommandLine("terminal_send", json::Value::String(R"({"text":"make"})")), "make");
  EXPECT_EQ(ToolCommandLine("Read", J(R"({"path":"a"})")), "");
  EXPECT_TRUE(DecodeToolArguments(json::Value::String("  ")).is_null());
  EXPECT_TRUE(DecodeToolArguments(json::Value::String(R"({"a":1})")).is_object());
  EXPECT_EQ(DecodeToolArguments(json::Value::String(" not json ")).text(), "not json");
}

TEST(ToolCall, CanonicalArguments) {
  struct Case {
    std::string name;
    json::Value in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"json text", json::Value::String(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1})"},
           {"plain text", json::Value::String(" ls -la "), "ls -la"},
           {"blank", json::Value::String("   "), ""},
           {"absent", json::Value(), ""},
           {"record", J(R"({"z":[1.50,1e2,-0.0],"a":{"d":true,"c":null}})"),
            R"({"a":{"c":null,"d":true},"z":[1.5,100,-0]})"},
           {"html stays", J(R"({"q":"a<b&c>d","e":"\u003c","n":"x\ny\"z"})"),
            R"({"e":"<","n":"x\ny\"z","q":"a<b&c>d"})"},
           {"json string", json::Value::String(R"("  spaced  ")"), "spaced"},
           {"number too large", J(R"({"n":1e400})"), ""},
           {"text with a number too large", json::Value::String(R"( {"n":1e400} )"),
            R"({"n":1e400})"},
           {"separator", json::Value::String("[\"\u2028\"]"), R"(["\u2028"])"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalToolArguments(c.in), c.want);
  }
  // The transform reaches every text leaf but no key.
  TextTransform upper = [](std::string_view t) {
    std::string out(t);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return out;
  };
  EXPECT_EQ(CanonicalToolArguments(J(R"({"key":["ab",{"in":"cd"}],"n":2})"), upper),
            R"({"key":["AB",{"in":"CD"}],"n":2})");
  EXPECT_EQ(CanonicalToolArguments(json::Value::String(" not json "), upper), "NOT JSON");
}

TEST(ToolCall, ResultPlainTextSkipsPayloads) {
  json::Value result =
      J(R"([{"type":"text","text":"hello","annotations":{"x":"y"}},)"
        R"({"type":"image","data":"QUJD","mimeType":"image/png"},)"
        R"({"type":"resource","resource":{"uri":"file:///a","text":"inner","blob":"Zm9v"}},)"
        R"({"type":"document","source":{"type":"base64","data":"Zm9v"}},)"
        R"({"b":"second","a":"first"}, 42, true])");
  EXPECT_EQ(ToolResultPlainText(result), "hello\ninner\nfile:///a\nfirst\nsecond");
  Event e;
  e.event.action = "tool.completed";
  EXPECT_FALSE(IngestedToolResult(e));
  e.tool = ToolInfo{.name = "WebFetch"};
  EXPECT_TRUE(IngestedToolResult(e));
}

}  // namespace
}  // namespace wispen::morvellanobserve
