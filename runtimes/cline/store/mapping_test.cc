#include "runtimes/cline/store/mapping.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "runtimes/cline/store/store.h"

namespace wispen::clinesession {
namespace {

namespace fs = std::filesystem;
using json::Value;

class ClineMappingTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("CLINE_DIR", std::nullopt);
    SetEnv("APPDATA", std::nullopt);
  }
  // The fixture's history trace and its records.
  std::pair<TraceRef, std::vector<Record>> FixtureHistory() {
    auto store = NewStore((fs::path(WISPEN_SOURCE_DIR "/runtimes/cline/store/testdata") / "store").string());
    EXPECT_TRUE(store);
    auto refs = store->List();
    for (const TraceRef& ref : *refs) {
      if (ref.Kind != "history") continue;
      auto records = store->Read(ref);
      EXPECT_TRUE(records);
      return {ref, *records};
    }
    ADD_FAILURE() << "no history trace";
    return {};
  }
};

Record Result(std::string tool, std::string status, Value args = Value::Object()) {
  Record r;
  r.Order = 1;
  r.Type = "tool_result";
  r.ToolName = std::move(tool);
  r.Status = std::move(status);
  r.Args = std::move(args);
  r.CallID = "c";
  r.OutputText = "out";
  return r;
}

TEST_F(ClineMappingTest, FixtureHistory) {
  auto [ref, records] = FixtureHistory();
  auto events = MapTrace(records, 0, false, ref);
  std::vector<std::string> got;
  for (const auto& m : events) {
    got.push_back(std::to_string(m.SourceOrder) + " " + m.Event.event.action + " " +
                  m.Event.event.category);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "0 session.started session", "1 prompt.submitted prompt", "2 agent.message session",
                "3 tool.invoked tool", "4 file.modified file", "5 tool.invoked tool",
                "6 command.executed command", "7 tool.invoked tool", "8 agent.message session"}));
  ASSERT_EQ(events.size(), 9u);

  const auto& started = events[0].Event;
  EXPECT_EQ(started.event.id,
            crypto::Hex(crypto::Sha1("cline:history:task-0123456789abcdef:0:session.started")));
  EXPECT_EQ(started.timestamp, "2023-11-14T22:13:25.000000000Z");
  EXPECT_EQ(started.harness.name, "cline");
  EXPECT_EQ(started.harness.collection_method, "poll");
  EXPECT_EQ(started.event.fidelity, "observed");
  EXPECT_EQ(started.origin, "local");
  EXPECT_EQ(started.message, "Cline session discovered");
  ASSERT_TRUE(started.session);
  EXPECT_EQ(started.session->id, "task-0123456789abcdef");
  EXPECT_EQ(started.session->working_directory, "/srv/app");
  EXPECT_EQ(json::Encode(started.raw.at("cline")),
            R"({"source_kind":"history","source_path":")" + ref.SourcePath + R"("})");

  const auto& prompt = events[1].Event;
  ASSERT_TRUE(prompt.prompt);
  EXPECT_EQ(prompt.prompt->text, "Add a parser");
  EXPECT_EQ(prompt.timestamp, "2023-11-14T22:13:20.000000000Z");
  ASSERT_TRUE(prompt.content);
  EXPECT_EQ(json::Encode(prompt.gen_ai->input->messages),
            R"([{"parts":[{"content":"Add a parser","type":"text"}],"role":"user"}])");
  const Value& raw = prompt.raw.at("cline");
  EXPECT_EQ(raw.Find("source_kind")->text(), "history");
  EXPECT_EQ(raw.Find("record")->Find("ts")->text(), "1700000000000");

  const auto& call = events[3].Event;
  EXPECT_EQ(call.model, "claude-sonnet-4");
  EXPECT_EQ(call.gen_ai->operation->name, "execute_tool");
  EXPECT_EQ(call.gen_ai->tool->call->id, "call-1");
  EXPECT_EQ(json::Encode(call.gen_ai->tool->call->arguments),
            R"({"content":"package main","path":"src/parser.go"})");
  ASSERT_TRUE(call.gen_ai->usage);
  EXPECT_EQ(call.gen_ai->usage->input_tokens, 120);
  EXPECT_EQ(call.gen_ai->usage->output_tokens, 40);
  EXPECT_EQ(call.gen_ai->usage->cost_usd, 0.0125);
  EXPECT_FALSE(call.gen_ai->usage->cache_read);
  EXPECT_EQ(call.tool->path, "src/parser.go");

  const auto& write = events[4].Event;
  ASSERT_TRUE(write.file);
  EXPECT_EQ(write.file->path, "/srv/app/src/parser.go");
  EXPECT_EQ(write.file->operation, "create");
  EXPECT_EQ(write.file->language, "go");
  EXPECT_EQ(write.tool->path, "/srv/app/src/parser.go");
  EXPECT_EQ(write.gen_ai->tool->call->result.text(), "File written");
  EXPECT_FALSE(write.gen_ai->usage);
  EXPECT_FALSE(write.error);

  const auto& run = events[6].Event;
  ASSERT_TRUE(run.command);
  // A text result carries the command of the call it answers.
  EXPECT_EQ(run.command->command, "go test ./...");
  EXPECT_EQ(run.command->output, "ok  parser 0.01s");
  EXPECT_EQ(run.gen_ai->tool->call->id, "call-2");
  EXPECT_EQ(events[5].Event.tool->command, "go test ./...");
  EXPECT_TRUE(events[8].Event.content.has_value());

  // Reading again gives the same identifiers.
  auto again = MapTrace(FixtureHistory().second, 0, false, ref);
  ASSERT_EQ(again.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(again[i].Event.event.id, events[i].Event.event.id);
  }
  EXPECT_EQ(events[4].Event.event.id,
            crypto::Hex(crypto::Sha1("cline:history:task-0123456789abcdef:4:tool.result")));
  TraceRef other = ref;
  other.Kind = "messages";
  EXPECT_NE(MapTrace(records, 0, false, other)[0].Event.event.id, started.event.id);
}

TEST_F(ClineMappingTest, CursorAndStartedFlag) {
  auto [ref, records] = FixtureHistory();
  auto only = MapTrace(records, 100, false, ref);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Event.event.action, "session.started");
  EXPECT_EQ(only[0].SourceOrder, 0);
  EXPECT_TRUE(MapTrace(records, 100, true, ref).empty());
  auto rest = MapTrace(records, 6, true, ref);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].SourceOrder, 7);

  // No trace time: the constructor's clock.
  testutil::Override clock{
      sys::Now,
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); }};
  TraceRef untimed = ref;
  untimed.UpdatedAtUnixMS = 0;
  auto now = MapTrace({}, 0, false, untimed);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].Event.timestamp.substr(0, 19), "2027-01-15T08:00:00");
}

TEST_F(ClineMappingTest, PromptWithHandoffAndBlankTexts) {
  TraceRef ref;
  ref.ID = "s";
  ref.Kind = "messages";
  ref.RelatedTo = "parent";
  const std::string marker = morvellanobserve::HandoffMarker("codex", "abc-1");
  ASSERT_FALSE(marker.empty());
  std::vector<Record> records(3);
  records[0].Order = 1;
  records[0].Type = "user_message";
  records[0].Content = "  continue here " + marker;
  records[0].ModelID = "OpenRouter/Anthropic/Claude-X";
  records[1].Order = 2;
  records[1].Type = "agent_reasoning";
  records[1].Content = "   ";
  records[2].Order = 3;
  records[2].Type = "mystery";
  auto events = MapTrace(records, 0, false, ref);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Event.raw.at("cline").Find("related_to")->text(), "parent");
  EXPECT_EQ(events[1].Event.event.action, "prompt.submitted");
  EXPECT_EQ(events[1].Event.model, "claude-x");
  const auto& handoff = events[2].Event;
  EXPECT_EQ(handoff.event.action, "session.handoff");
  EXPECT_EQ(events[2].SourceOrder, 1);
  EXPECT_EQ(handoff.message, "Session continued from a codex_cli session");
  ASSERT_TRUE(handoff.handoff);
  EXPECT_EQ(handoff.handoff->source_session_id, "abc-1");
  EXPECT_TRUE(handoff.raw.empty());
  EXPECT_EQ(handoff.event.id, crypto::Hex(crypto::Sha1("cline:messages:s:1:handoff")));
}

TEST_F(ClineMappingTest, ToolResultClassification) {
  struct Case {
    std::string tool;
    std::string status;
    std::string action;
    std::string severity;
    bool error;
  };
  for (const Case& c : std::vector<Case>{
           {"execute_command", "error", "command.executed", "info", true},
           {"unknown", "error", "tool.failed", "high", true},
           {"unknown", "success", "tool.completed", "info", false},
           {"use_mcp_tool", "success", "mcp.tool_invoked", "info", false},
           {"search_files", "success", "file.read", "info", false},
           {"replace_in_file", "success", "file.modified", "info", false},
           {"readFile", "success", "tool.completed", "info", false},
           {"run-shell", "success", "command.executed", "info", false},
       }) {
    TraceRef ref;
    auto events = MapTrace({Result(c.tool, c.status)}, 0, true, ref);
    ASSERT_EQ(events.size(), 1u) << c.tool;
    const auto& e = events[0].Event;
    EXPECT_EQ(e.event.action, c.action) << c.tool;
    EXPECT_EQ(e.severity, c.severity) << c.tool;
    EXPECT_EQ(e.error.has_value(), c.error) << c.tool;
    if (c.error) {
      EXPECT_EQ(e.error->type, "tool_error");
    }
    if (c.action == "mcp.tool_invoked") {
      EXPECT_EQ(e.mcp->tool, "use_mcp_tool");
    }
  }
  // A call is always tool.invoked.
  Record call = Result("execute_command", "");
  call.Type = "tool_call";
  call.Tokens = TokenUsage{.Input = -1};
  auto events = MapTrace({call}, 0, true, TraceRef{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Event.event.action, "tool.invoked");
  ASSERT_TRUE(events[0].Event.gen_ai->usage);
  EXPECT_EQ(*events[0].Event.gen_ai->usage, morvellanobserve::GenAIUsageInfo{});
}

TEST_F(ClineMappingTest, FileRecords) {
  TraceRef ref;
  ref.Directory = "C:\\work\\repo";
  Value args = Value::Object();
  args.Set("path", Value::String(" src/app.ts "));
  auto e = MapTrace({Result("write_to_file", "success", args)}, 0, true, ref)[0].Event;
  EXPECT_EQ(e.file->path, "C:\\work\\repo\\src\\app.ts");
  EXPECT_EQ(e.file->language, "ts");
  args.Set("path", Value::String(" /abs/x.py "));
  e = MapTrace({Result("read_file", "success", args)}, 0, true, ref)[0].Event;
  EXPECT_EQ(e.file->path, "/abs/x.py");
  EXPECT_EQ(e.file->operation, "read");
  // A file-category name without an operation leaves the file record out.
  e = MapTrace({Result("reader", "success", args)}, 0, true, ref)[0].Event;
  EXPECT_EQ(e.event.action, "tool.completed");
  args.Set("path", Value::String("a"));
  e = MapTrace({Result("read", "success", args)}, 0, true, ref)[0].Event;
  EXPECT_EQ(e.file->path, "C:\\work\\repo\\a");
  EXPECT_EQ(e.file->language, "");

  struct Case {
    std::string path;
    std::string dir;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"src/a.go", "/home/u/p", "/home/u/p/src/a.go"},
           {"../x/./y", "/home/u/p", "/home/u/x/y"},
           {"a", "", "a"},
           {"D:/abs", "/home", "D:/abs"},
           {"..\\up", "C:\\w\\r", "C:\\w\\up"},
           {"a//b", "rel/dir/", "rel/dir/a/b"},
       }) {
    EXPECT_EQ(detail::clineWorkspacePath(c.path, c.dir), c.want) << c.path << " in " << c.dir;
  }
  EXPECT_EQ(detail::fileLanguage("/x/.env"), "env");
  EXPECT_EQ(detail::fileLanguage("/x.d/config"), "");
  EXPECT_EQ(detail::fileLanguage("a.JSON"), "JSON");
  EXPECT_EQ(detail::fileLanguage("trail."), "");
  EXPECT_FALSE(detail::isRootedPath("1:/x"));
  EXPECT_TRUE(detail::isRootedPath("\\\\server\\share"));
  EXPECT_EQ(detail::clineFileOperation("view_file"), "read");
  EXPECT_EQ(detail::clineFileOperation("apply_patch"), "modify");
  EXPECT_EQ(detail::clineFileOperation("browser"), "");
}

}  // namespace
}  // namespace wispen::clinesession
