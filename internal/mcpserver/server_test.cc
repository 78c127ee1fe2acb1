#include "internal/mcpserver/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::mcpserver {
namespace {

namespace fs = std::filesystem;

class McpCoreTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    log_ = TempDir() / "logs" / "runtime.jsonl";
    server_ = New(log_.string(), "1.2.3");
  }
  std::optional<std::string> Handle(std::string_view line) {
    return server_.Handle(context::Context::Background(), line);
  }
  // Serves `input` from a file and collects the answer lines.
  Status Serve(const std::string& input, std::string& output) {
    const fs::path in = TempDir() / "stdin";
    testutil::WriteFileOrDie(in, input);
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Status st = ServeStdio(server_, context::Context::Background(), fd,
                           [&](std::string_view line) -> Status {
                             output += line;
                             return {};
                           });
    ::close(fd);
    return st;
  }
  fs::path log_;
  Server server_;
};

constexpr std::string_view kParseErrorAnswer =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})";

TEST_F(McpCoreTest, AnswersEachMessageExactly) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string(kParseErrorAnswer)},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::string(kParseErrorAnswer)},
      {R"("ping")", std::string(kParseErrorAnswer)},
      {"42", std::string(kParseErrorAnswer)},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", std::string(kParseErrorAnswer)},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: id must be a string, number, or null"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: id must be a string, number, or null"}})"},
      {R"({"jsonrpc":"2.0","id":7.50,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":7.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", R"({"jsonrpc":"2.0","id":-1,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"x/y"})", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":"x/y"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \"x/y\""}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unknown tool \"\""}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unknown tool \"nope\""}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"intel_lookup","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"q is required"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_activity_event","arguments":{"id":" "}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"id is required"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"unknown prompt \"nope\""}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"prompts":{},"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"wispen","version":"1.2.3"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Handle(c.line), c.want) << c.line;
  }
}

TEST_F(McpCoreTest, BadParamsNameTheDecoder) {
  struct Case {
    std::string line, prefix;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"standup","arguments":{"since":5}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"invalid prompt params: )"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":"x"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"invalid tool call params: )"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_activity","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"invalid tool call params: )"},
  };
  for (const Case& c : cases) {
    auto got = Handle(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_TRUE(got->starts_with(c.prefix)) << *got;
  }
}

TEST_F(McpCoreTest, ListsElevenToolsAndThePrompt) {
  ASSERT_TRUE(HasExpectedTools(server_));
  auto tools = Handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(tools);
  auto parsed = json::Parse(*tools);
  ASSERT_TRUE(parsed);
  const json::Value& list = *parsed->Find("result")->Find("tools");
  ASSERT_EQ(list.size(), 11u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list.items()[i].Find("name")->text(), ExpectedTools()[i]);
  }
  const json::Value& search = list.items()[0];
  EXPECT_EQ(search.Find("inputSchema")->Find("properties")->size(), 19u);
  EXPECT_EQ(search.Find("inputSchema")->Find("description")->text(),
            "Search filters for local activity events.");
  // Schema keys come out in byte order.
  EXPECT_NE(
      tools->find(
          R"("inputSchema":{"description":"Search filters for local activity events.","properties":{"action":{"description":"Wispen event action.","type":"string"},"approval":)"),
      std::string::npos);
  EXPECT_NE(
      tools->find(
          R"({"name":"get_activity_event","description":"Fetch one compact Wispen activity log entry by ID returned from search_activity.","inputSchema":{"properties":{"id":{"description":"Event ID, such as line-12 or archive-1-line-4.","type":"string"}},"required":["id"],"type":"object"}})"),
      std::string::npos);
  EXPECT_NE(tools->find(R"({"name":"intel_check_installed","description":)"), std::string::npos);

  auto prompts = Handle(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})");
  ASSERT_TRUE(prompts);
  EXPECT_TRUE(prompts->starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"standup","title":"Standup from Wispen activity","description":"Draft a standup update)"))
      << *prompts;
  EXPECT_NE(
      prompts->find(
          R"({"name":"harness","description":"Only sessions from this harness, such as claude_code, codex or cursor."}]}]}})"),
      std::string::npos)
      << *prompts;

  server_.tools.erase("intel_check");
  auto missing = HasExpectedTools(server_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing MCP tool \"intel_check\"");
}

TEST_F(McpCoreTest, TransportNames) {
  for (std::string_view ok : {"", "stdio", "http"}) EXPECT_TRUE(ValidateTransport(ok)) << ok;
  for (std::string_view bad : {"HTTP", "Stdio", "sse"}) {
    auto st = ValidateTransport(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), R"(transport must be "stdio" or "http")");
  }
}

TEST_F(McpCoreTest, StdioLinesCrlfLastLineAndEnd) {
  std::string out;
  ASSERT_TRUE(
      Serve(std::string("{\"id\":1,\"method\":\"ping\"}\r\n\n") +
                "{\"method\":\"notifications/initialized\"}\n{\"id\":2,\"method\":\"ping\"}",
            out));
  EXPECT_EQ(out, std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})") + "\n" +
                     std::string(kParseErrorAnswer) + "\n" +
                     R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n");

  out.clear();
  ASSERT_TRUE(Serve("", out));
  EXPECT_EQ(out, "");
}

TEST_F(McpCoreTest, StdioLineLimit) {
  // A line of exactly 4 MiB is read (and is no JSON); one byte more is
  // answered with an error and the server goes on with the next line.
  std::string out;
  ASSERT_TRUE(Serve(std::string(kMaxMessageBytes, 'x') + "\n", out));
  EXPECT_EQ(out, std::string(kParseErrorAnswer) + "\n");

  const std::string too_long =
      R"x({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: mcp: )x"
      R"x(input line too long (the limit is 4194304 bytes)"}})x"
      "\n";
  EXPECT_EQ(LineTooLongAnswer() + "\n", too_long);
  out.clear();
  ASSERT_TRUE(Serve("{\"id\":1,\"method\":\"ping\"}\n" + std::string(kMaxMessageBytes + 1, 'x') +
                        "\n{\"id\":2,\"method\":\"ping\"}\n" +
                        std::string(3 * kMaxMessageBytes, 'y') + "\n{\"id\":3,\"method\":\"ping\"}\n",
                    out));
  EXPECT_EQ(out, std::string(R"({"jsonrpc":"2.0","id":1,"result":{}})") + "\n" + too_long +
                     R"({"jsonrpc":"2.0","id":2,"result":{}})" + "\n" + too_long +
                     R"({"jsonrpc":"2.0","id":3,"result":{}})" + "\n");

  // Also without a final newline.
  out.clear();
  ASSERT_TRUE(Serve(std::string(kMaxMessageBytes + 1, 'x'), out));
  EXPECT_EQ(out, too_long);
}

// Activity tool arguments of another type than the schema gives them, and a
// negative limit, are invalid params naming the argument, never a call
// without them.
TEST_F(McpCoreTest, WrongTypedToolArgumentsAreInvalidParams) {
  auto call = [&](std::string_view args) {
    return Handle(std::string(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"search_activity","arguments":)") +
                  std::string(args) + "}}")
        .value_or("");
  };
  auto invalid = [](std::string_view message) {
    return std::string(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params: )") +
           std::string(message) + "\"}}";
  };
  EXPECT_EQ(call(R"({"command":123})"), invalid(R"(argument \"command\" must be a string)"));
  EXPECT_EQ(call(R"({"limit":"lots"})"), invalid(R"(argument \"limit\" must be a number)"));
  EXPECT_EQ(call(R"({"limit":-5})"), invalid(R"(argument \"limit\" must not be negative)"));
  EXPECT_EQ(call(R"({"review":true})"), invalid(R"(argument \"review\" must be a string)"));
  // Null, unknown arguments and the right types are served.
  for (std::string_view ok : {R"({"command":null})", R"({"other":1})", R"({"limit":5,"command":"ls"})"}) {
    EXPECT_TRUE(call(ok).starts_with(R"({"jsonrpc":"2.0","id":4,"result":)")) << ok;
  }
}

TEST_F(McpCoreTest, StdioStopsOnWriteFailureAndEndedContext) {
  const fs::path in = TempDir() / "stdin";
  testutil::WriteFileOrDie(in, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int writes = 0;
  Status st =
      ServeStdio(server_, context::Context::Background(), fd, [&](std::string_view) -> Status {
        ++writes;
        return errors::New("broken pipe");
      });
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken pipe");
  EXPECT_EQ(writes, 1);

  fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto ctx = context::Context::WithCancel(context::Context::Background());
  ctx.Cancel();
  st = ServeStdio(server_, ctx, fd, [&](std::string_view) -> Status { return {}; });
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), context::ErrCanceled));
}

TEST_F(McpCoreTest, AddToolReplacesInPlace) {
  Tool replacement;
  replacement.Name = "intel_lookup";
  replacement.InputSchema = json::Value::Object();
  replacement.Handler = [](const context::Context&, const Args&) -> Result<std::string> {
    return std::string("{\"ok\":true}");
  };
  server_.AddTool(replacement);
  EXPECT_EQ(server_.order.size(), 11u);
  EXPECT_EQ(server_.order[7], "intel_lookup");
  EXPECT_EQ(
      Handle(R"({"id":1,"method":"tools/call","params":{"name":"intel_lookup"}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"ok\":true}"}]}})");
}

}  // namespace
}  // namespace wispen::mcpserver
