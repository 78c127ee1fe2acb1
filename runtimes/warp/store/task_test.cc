#include "runtimes/warp/store/task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "lib/json/writer.h"
#include "lib/protowire/encode_test.h"

namespace wispen::warpsession {
namespace {

// A few lines of wire-format encoding for the fixtures.
std::string V(uint64_t v) { return protowire::testsupport::Varint(v); }
std::string Tag(uint64_t n, int wt) { return protowire::testsupport::Tag(n, wt); }
std::string L(uint64_t n, const std::string& b) { return protowire::testsupport::Len(n, b); }
std::string I(uint64_t n, uint64_t v) { return protowire::testsupport::VarintField(n, v); }
std::string F32(uint64_t n, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  std::string out = Tag(n, 5);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}
std::string D64(uint64_t n, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string out = Tag(n, 1);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}
protowire::Field Payload(const std::string& bytes) {
  protowire::Field f;
  f.number = 1;
  f.wire_type = protowire::kBytes;
  f.bytes = bytes;
  return f;
}
std::string Args(const std::optional<json::Value>& v) { return v ? json::Encode(*v) : "(absent)"; }

TEST(WarpTaskTest, TasksAndMessages) {
  Task empty;
  EXPECT_TRUE(DecodeTask("", empty));
  EXPECT_TRUE(empty.Messages.empty());

  Task bad;
  Status s = DecodeTask("\x08", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "malformed protobuf");
  EXPECT_TRUE(errors::Is(s.error(), ErrMalformed));

  const std::string query = L(1, L(2, L(1, "fix the build")) + L(1, std::string("a\xff\xfe" "b")));
  const std::string msg1 = L(1, "m1") + L(2, L(1, "q\xff\xfe" "x") + L(2, L(1, L(1, "/w")))) +
                           L(13, "r1") + L(14, I(1, 1714557600) + I(2, 5));
  const std::string msg2 = L(1, "m2") + L(3, L(1, "done")) + L(15, L(1, "think"));
  const std::string broken = L(1, "m3") + Tag(2, 2) + V(50);
  const std::string blob = L(1, "t1") + L(2, "desc") + L(3, L(1, "parent") + L(2, "x")) +
                           L(5, msg1) + L(5, msg2) + L(5, broken) + I(4, 9) + L(5, L(1, "m4") + L(1, "m5"));
  Task t;
  ASSERT_TRUE(DecodeTask(blob, t));
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Description, "desc");
  EXPECT_EQ(t.ParentTaskID, "parent");
  ASSERT_EQ(t.Messages.size(), 3u);  // the malformed message is left out
  const Message& m1 = t.Messages[0];
  EXPECT_EQ(m1.Kind, MessageKind::kUserQuery);
  EXPECT_EQ(m1.Query, "q\xef\xbf\xbdx");
  EXPECT_EQ(m1.QueryPwd, "/w");
  EXPECT_EQ(m1.RequestID, "r1");
  EXPECT_EQ(m1.Time.time_since_epoch(), std::chrono::seconds(1714557600) + std::chrono::nanoseconds(5));
  // The last kind-setting field decides the kind; earlier payloads stay.
  EXPECT_EQ(t.Messages[1].Kind, MessageKind::kReasoning);
  EXPECT_EQ(t.Messages[1].Text, "think");
  EXPECT_EQ(t.Messages[2].ID, "m5");
  (void)query;

  // A text field sent again as a varint reads as empty; field 4 of another
  // wire type still makes a tool call, an empty one.
  Message m;
  ASSERT_TRUE(detail::decodeMessage(L(1, "x") + I(1, 7) + I(4, 1), m));
  EXPECT_EQ(m.ID, "");
  EXPECT_EQ(m.Kind, MessageKind::kToolCall);
  ASSERT_TRUE(m.ToolCall);
  EXPECT_EQ(m.ToolCall->Name, "");

  // Groups: 10,001 nested levels are skipped, one more is malformed.
  auto nested = [](int depth) {
    std::string d;
    for (int i = 0; i < depth; ++i) d += Tag(9, 3);
    for (int i = 0; i < depth; ++i) d += Tag(9, 4);
    return d + L(1, "after");
  };
  Task g;
  EXPECT_TRUE(DecodeTask(nested(10001), g));
  EXPECT_EQ(g.ID, "after");
  Task g2;
  EXPECT_FALSE(DecodeTask(nested(10002), g2));
}

TEST(WarpTaskTest, TimestampsAndValues) {
  struct TimeCase {
    std::string bytes;
    int64_t nanos_since_epoch;  // 0: the zero time
  } times[] = {
      {I(1, 0) + I(2, 5), 0},
      {I(1, 1) + I(2, static_cast<uint64_t>(-1)), 999999999},
      {I(1, 2) + I(2, 1500000000), 3500000000},
      {"", 0},
  };
  for (const auto& c : times) {
    auto got = detail::timestamp(Payload(c.bytes));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(got.time_since_epoch()).count(),
              c.nanos_since_epoch);
  }

  // Structure: an empty key is dropped, a later key replaces; NaN is null.
  auto entry = [](const std::string& key, const std::string& value) {
    return L(1, L(1, key) + L(2, value));
  };
  const std::string st = entry("a", D64(2, 1.5)) + entry("", L(3, "x")) + entry("b", L(3, "s")) +
                         entry("a", I(4, 1)) + entry("n", D64(2, std::nan(""))) +
                         entry("l", L(6, L(1, L(3, "i")) + I(1, 3))) + entry("m", L(5, ""));
  EXPECT_EQ(Args(detail::decodeStruct(Payload(st))),
            R"({"a":true,"b":"s","l":["i",null],"m":{},"n":null})");
  EXPECT_EQ(Args(detail::decodeStruct(Payload(""))), "(absent)");

  // Depth: a value at depth 32 is read, at 33 it is null.
  auto deep = [](int lists) {
    std::string v = L(3, "leaf");
    for (int i = 0; i < lists; ++i) v = L(6, L(1, v));
    return v;
  };
  std::string at32 = json::Encode(detail::decodeValue(Payload(deep(32)), 0));
  EXPECT_NE(at32.find("\"leaf\""), std::string::npos);
  std::string at33 = json::Encode(detail::decodeValue(Payload(deep(33)), 0));
  EXPECT_EQ(at33.find("\"leaf\""), std::string::npos);
  EXPECT_NE(at33.find("null"), std::string::npos);
}

TEST(WarpTaskTest, ToolCalls) {
  struct Case {
    const char* name;
    std::string payload;
    std::string tool;
    std::string args;
    std::vector<std::string> paths;
  } cases[] = {
      {"grep", L(1, "c1") + L(9, L(1, "x") + L(1, "") + L(1, "x") + L(2, " src ")), "grep",
       R"({"path":" src ","queries":["x","x"]})", {"src"}},
      {"search with a query only", L(3, L(1, "q")), "search_codebase", R"({"query":"q"})", {}},
      {"search without payload fields", L(3, ""), "search_codebase", "(absent)", {}},
      {"read_files", L(5, L(1, L(1, "a.go")) + L(1, L(1, " a.go")) + L(1, L(1, ""))), "read_files",
       R"({"files":["a.go"]})", {"a.go"}},
      {"shell", L(2, L(1, "make")), "run_shell_command", R"({"command":"make"})", {}},
      {"unnamed field", L(29, L(1, "x")), "tool_29", "(absent)", {}},
      {"subagent", L(19, L(1, "t9")), "subagent", R"({"task_id":"t9"})", {}},
      {"mcp resource", L(11, L(1, "res://x") + L(2, "srv")), "read_mcp_resource",
       R"({"uri":"res://x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCall call = detail::decodeToolCall(Payload(c.payload));
    EXPECT_EQ(call.Name, c.tool);
    EXPECT_EQ(Args(call.Args), c.args);
    EXPECT_EQ(call.Paths, c.paths);
  }
  ToolCall mcp = detail::decodeToolCall(
      Payload(L(12, L(1, "lookup") + L(2, L(1, L(1, "k") + L(2, L(3, "v")))) + L(3, "ref") +
                        L(4, L(1, "  ")))));
  EXPECT_EQ(mcp.MCPTool, "lookup");
  EXPECT_EQ(mcp.MCPServer, "ref");
  EXPECT_EQ(Args(mcp.Args), R"({"k":"v"})");

  // File edits: search and replace, a new file, a deletion, a V4A update,
  // and a blank path that is dropped.
  const std::string diffs =
      L(2, L(1, "a.txt") + L(2, "x") + L(3, "y")) + L(2, L(1, "e.txt")) +
      L(3, L(1, "new.go") + L(2, "package x\n")) + L(4, L(1, "old.py")) +
      L(5, L(1, "m.rs") + L(2, "n.rs") + L(3, L(3, "r1\nr2\n") + L(2, "c") + L(4, "a"))) +
      L(2, L(1, "  ") + L(2, "lost"));
  ToolCall edits = detail::decodeToolCall(Payload(L(6, diffs)));
  ASSERT_EQ(edits.Edits.size(), 5u);
  EXPECT_EQ(edits.Edits[0].Diff, "<<<<<<< SEARCH\nx\n=======\ny\n>>>>>>> REPLACE\n");
  EXPECT_EQ(edits.Edits[1].Operation, "modify");
  EXPECT_EQ(edits.Edits[1].Diff, "");
  EXPECT_EQ(edits.Edits[2].Operation, "create");
  EXPECT_EQ(edits.Edits[2].Diff, "package x\n");
  EXPECT_EQ(edits.Edits[3].Operation, "delete");
  EXPECT_EQ(edits.Edits[4].Diff, "*** Move to: n.rs\n c\n-r1\n-r2\n+a\n");
  EXPECT_EQ(edits.Paths, (std::vector<std::string>{"a.txt", "e.txt", "new.go", "old.py", "m.rs"}));
  EXPECT_EQ(Args(edits.Args),
            R"({"files":[{"operation":"modify","path":"a.txt"},{"operation":"modify","path":"e.txt"},)"
            R"({"operation":"create","path":"new.go"},{"operation":"delete","path":"old.py"},)"
            R"({"operation":"modify","path":"m.rs"}]})");
}

TEST(WarpTaskTest, ToolResults) {
  const std::string finished_minus_one = L(1, "out") + I(2, static_cast<uint64_t>(-1)) + L(3, "cmd-1") +
                                         L(4, I(1, 100)) + L(5, I(1, 101));
  struct Case {
    const char* name;
    std::string payload;
    std::string tool, failure, reason, output, text;
    bool finished, running;
    int64_t exit_code;
  } cases[] = {
      {"cancel", L(1, "c1") + L(14, ""), "cancel", "cancelled", "", "", "", false, false, 0},
      {"suggest_plan never fails", L(7, L(2, L(1, "no"))), "suggest_plan", "", "", "", "", false, false, 0},
      {"grep with an empty error", L(9, L(2, "")), "grep", "error", "error", "", "", false, false, 0},
      {"hook denial", L(43, L(1, "policy")), "denied_by_hook", "denied_by_hook", "policy", "", "", false, false, 0},
      {"shell output and exit code", L(2, L(1, "hi") + I(2, 1)), "run_shell_command", "", "", "hi", "",
       true, false, 1},
      {"shell still running", L(2, L(1, "hi") + I(2, 1) + L(4, L(1, "so far"))), "run_shell_command", "",
       "", "so far", "", false, true, 0},
      {"shell permission denied", L(2, L(1, "hi") + L(6, "")), "run_shell_command", "permission_denied",
       "", "", "", false, false, 0},
      {"read output finished with -1", L(27, L(1, "make") + L(3, finished_minus_one)),
       "read_shell_command_output", "", "", "out", "", true, false, -1},
      {"read_files", L(5, L(1, L(1, L(1, "a") + L(2, "A")) + L(1, L(1, "b") + L(2, "B")))), "read_files",
       "", "", "", "AB", false, false, 0},
      {"mcp texts", L(16, L(1, L(1, L(1, L(1, "one") + L(1, "two"))))), "call_mcp_tool", "", "", "", "one\ntwo",
       false, false, 0},
      {"unknown field", L(60, "x"), "tool_60", "", "", "", "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = detail::decodeToolResult(Payload(c.payload));
    EXPECT_EQ(r.Name, c.tool);
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Finished, c.finished);
    EXPECT_EQ(r.Running, c.running);
    EXPECT_EQ(r.ExitCode, c.exit_code);
  }
  ToolResult fin = detail::decodeToolResult(Payload(L(27, L(3, finished_minus_one))));
  EXPECT_EQ(fin.CommandID, "cmd-1");
  EXPECT_EQ(fin.Started.time_since_epoch(), std::chrono::seconds(100));
  EXPECT_EQ(fin.Ended.time_since_epoch(), std::chrono::seconds(101));
  ToolResult files = detail::decodeToolResult(
      Payload(L(5, L(1, L(1, L(1, "a") + L(2, "A")) + L(1, L(1, " a") + L(2, "")) + L(1, L(1, "b"))))));
  EXPECT_EQ(files.Files, (std::vector<std::string>{"a", "b"}));
}

TEST(WarpTaskTest, RequestUsage) {
  auto entry = [](const std::string& model, uint64_t in, uint64_t out, const std::string& cost) {
    return L(1, model) + L(2, L(1, I(1, in) + I(2, out)) + cost);
  };
  const std::string usage =
      L(1, entry("gpt-x", 100, 20, L(2, F32(1, 1.5f) + F32(2, 1.0f)))) +
      L(2, entry("gpt-x", 1, 1, "")) + L(3, entry("", 0, 0, "")) + L(7, entry("", 5, 0, "")) +
      L(1, entry("free", 0, 0, L(2, ""))) + L(1, entry("odd", 1, 0, L(2, F32(1, INFINITY) + F32(2, 2.0f)))) +
      L(1, entry("big", 0x7fffffffffffffffull, 0, "")) + L(1, entry("big", 9, 0, ""));
  const std::string md = L(2, L(1, L(2, usage))) + I(3, 1) + I(4, 3);
  RequestMetadata r = detail::decodeRequestMetadata(Payload(md));
  EXPECT_TRUE(r.Incomplete);
  EXPECT_EQ(r.Outcome, 3);
  ASSERT_EQ(r.Usage.size(), 5u);
  EXPECT_EQ(r.Usage[0].Model, "gpt-x");
  EXPECT_EQ(r.Usage[0].Input, 101u);
  EXPECT_EQ(r.Usage[0].Output, 21u);
  EXPECT_TRUE(r.Usage[0].HasCost);
  EXPECT_DOUBLE_EQ(r.Usage[0].CostCents, 2.5);
  EXPECT_EQ(r.Usage[1].Model, "");  // tokens under the empty name are kept
  EXPECT_EQ(r.Usage[1].Input, 5u);
  EXPECT_TRUE(r.Usage[2].HasCost);  // a cost message with no fields
  EXPECT_EQ(r.Usage[2].CostCents, 0);
  EXPECT_DOUBLE_EQ(r.Usage[3].CostCents, 2.0);  // the infinite part is left out
  EXPECT_EQ(r.Usage[4].Input, 0x7fffffffffffffffull);  // saturated, not wrapped
}

}  // namespace
}  // namespace wispen::warpsession
