#include "runtimes/prime/store/mapping.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/sessionsync/uuid5_test.h"
#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::primesession {
namespace {

using json::Value;

// The version-5 id derived here by hand from SHA-1, as a second derivation.
std::string Uuid5(std::string_view key) {
  const uint8_t ns[16] = {0x8f, 0x89, 0x37, 0x12, 0xbb, 0x46, 0x46, 0xce,
                          0xb5, 0xe2, 0x17, 0x96, 0xed, 0x3c, 0xab, 0x11};
  return sessionsync::testsupport::HandUuid5(ns, key);
}

std::vector<Entry> Entries(std::initializer_list<std::string_view> lines) {
  std::vector<Entry> out;
  int64_t n = 0;
  for (std::string_view line : lines) {
    ++n;
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    out.push_back(Entry{n, v ? *v : Value()});
  }
  return out;
}

SessionRef Ref(std::string_view header) {
  SessionRef ref;
  ref.ID = "p1";
  ref.Path = "/h/.prime/agent/sessions/a/p1.jsonl";
  ref.Kind = "session";
  ref.ModTimeMS = 1600000000000;
  if (!header.empty()) ref.Header = *json::Parse(header);
  return ref;
}

std::vector<std::string> Actions(const std::vector<MappedEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.Event.event.action);
  return out;
}

class PrimeMappingTest : public testutil::TempHomeTest {};

TEST_F(PrimeMappingTest, CommandCallAndItsResult) {
  const std::string header =
      R"({"type":"session","id":"P","cwd":"/w","timestamp":1700000000,"model":"openai/GPT-5","git":{"repoUrl":"u","branch":"b"}})";
  const auto entries = Entries({
      header,
      R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","id":"c1","name":"bash","arguments":{"command":"ls -la"}}]}})",
      R"({"type":"message","timestamp":1700000001000,"message":{"role":"toolResult","toolCallId":"c1","content":[{"type":"text","text":"a.txt"}],"details":{"attachments":[{"path":" /w/a.Txt ","mimeType":" text/plain "},{"path":"  "},{"path":"/w/b"}]}}})",
  });
  const auto evs = MapSession(Ref(header), entries, 0, false, "");
  ASSERT_EQ(Actions(evs), (std::vector<std::string>{"session.started", "tool.invoked",
                                                    "command.executed", "file.read", "file.read"}));
  const std::string path = Ref("").Path;
  const std::vector<std::string> parts = {"0:session.started", "2:assistant.0.tool_call",
                                          "3:tool_result", "3:attachment.0", "3:attachment.1"};
  for (size_t i = 0; i < evs.size(); ++i) {
    const auto& e = evs[i].Event;
    EXPECT_EQ(e.event.id, Uuid5("P:" + path + ":" + parts[i])) << parts[i];
    EXPECT_EQ(e.harness.name, "prime_agent");
    EXPECT_EQ(e.harness.collection_method, "poll");
    EXPECT_EQ(e.origin, "local");
    EXPECT_EQ(e.event.fidelity, "observed");
    EXPECT_EQ(e.session->working_directory, "/w");
    EXPECT_EQ(e.model, "gpt-5");
    EXPECT_EQ(e.repository, "u");
    EXPECT_EQ(e.branch, "b");
  }
  EXPECT_EQ(evs[0].Event.timestamp, "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(json::Encode(evs[0].Event.raw.at("prime")),
            R"({"source_kind":"session","source_path":")" + path + R"("})");
  const auto& call = evs[1].Event;
  EXPECT_EQ(call.tool->command, "ls -la");
  EXPECT_EQ(call.command->command, "ls -la");
  EXPECT_EQ(call.gen_ai->tool->call->id, "c1");
  // The first second of the millisecond timestamp of line 3.
  const auto& done = evs[2].Event;
  EXPECT_EQ(done.timestamp, "2023-11-14T22:13:21.000000000Z");
  EXPECT_EQ(done.event.category, "command");
  EXPECT_EQ(done.command->output, "a.txt");
  EXPECT_EQ(done.content->bytes, 6);  // the command line stays the content
  const auto& f0 = evs[3].Event;
  EXPECT_EQ(f0.file->path, "/w/a.Txt");
  EXPECT_EQ(f0.file->operation, "read");
  EXPECT_EQ(f0.file->language, "Txt");
  EXPECT_EQ(json::Encode(f0.raw.at("prime")),
            R"({"attachment_mime_type":"text/plain","source_path":")" + path +
                R"(","tool_call_id":"c1"})");
  EXPECT_EQ(evs[4].Event.file->path, "/w/b");
  EXPECT_EQ(evs[4].Event.file->language, "");

  // Seconds and milliseconds in the header give the same instant; a cursor
  // past everything and a started file give nothing.
  const std::string ms = R"({"type":"session","id":"P","timestamp":1700000000000})";
  EXPECT_EQ(MapSession(Ref(ms), {}, 0, false, "")[0].Event.timestamp,
            "2023-11-14T22:13:20.000000000Z");
  EXPECT_TRUE(MapSession(Ref(header), entries, 3, true, "").empty());
}

TEST_F(PrimeMappingTest, ToolResultsTable) {
  struct Case {
    std::string name, call, result;
    std::string action, category, severity, command, output, error_type, language;
    bool python = false;
  } cases[] = {
      {"failed bash", R"({"type":"toolCall","id":"c","name":"Bash","arguments":{"command":"make"}})",
       R"({"role":"tool","toolCallId":"c","isError":true,"content":"boom"})", "tool.failed", "tool",
       "high", "make", "boom", "tool_error", ""},
      {"status error", R"({"type":"toolCall","id":"c","name":"edit","arguments":{"file_path":"x/y.Txt"}})",
       R"({"role":"tool_result","callId":"c","isError":false,"details":{"status":" ERROR "}})",
       "tool.failed", "tool", "high", "", "", "tool_error", "Txt"},
      {"ipython without code", R"({"type":"tool_call","id":"c","name":"IPython"})",
       R"({"role":"tool","toolCallId":"c","content":["out"]})", "command.executed", "command",
       "info", "", "out", "", "", true},
      {"cmd argument", R"({"type":"toolCall","id":"c","name":"read","arguments":{"cmd":" cat f "}})",
       R"({"role":"tool","toolCallId":"c"})", "command.executed", "command", "info", "cat f", "",
       "", ""},
      {"plain", R"({"type":"toolCall","id":"c","name":"search"})",
       R"({"role":"tool","toolCallId":"c","content":[{"text":" hit "}]})", "tool.completed", "tool",
       "info", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = Entries({
        R"({"type":"message","message":{"role":"assistant","content":[)" + c.call + "]}}",
        R"({"type":"message","message":)" + c.result + "}",
    });
    const auto evs = MapSession(Ref(""), entries, 0, true, "");
    ASSERT_EQ(evs.size(), 2u);
    const auto& e = evs[1].Event;
    EXPECT_EQ(e.event.action, c.action);
    EXPECT_EQ(e.event.category, c.category);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.command ? e.command->command : "", c.command);
    EXPECT_EQ(e.command ? e.command->output : "", c.output);
    EXPECT_EQ(e.error ? e.error->type : "", c.error_type);
    EXPECT_EQ(e.file ? e.file->language : "", c.language);
    EXPECT_FALSE(e.file && !e.file->operation.empty());
    EXPECT_EQ(e.raw.at("prime").Find("python") != nullptr, c.python);
    EXPECT_EQ(evs[0].Event.raw.count("prime") != 0, c.python);
  }
}

TEST_F(PrimeMappingTest, ContextAndIds) {
  const auto entries = Entries({
      R"({"type":"session","id":" S2 ","cwd":"/c"})",
      R"({"type":"model_change","modelId":"vendor/Model-A"})",
      R"({"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","name":"x"},{"type":"toolCall","name":"y"}]}})",
      R"({"type":"custom","customType":"Prime-Agent.refinement","data":1})",
      R"({"type":"message","message":{"role":"assistant","content":["s",{"type":"text","text":" hi "},{"type":"thinking","text":"t"}]}})",
      R"({"type":"message","message":{"role":"user","content":[{"type":"image"},"  ask  "]}})",
      R"({"type":"message","timestamp":1700000000,"message":{"role":"error","errorMessage":" ","timestamp":"nonsense"}})",
      R"({"type":"message","message":{"role":"tool","toolName":"grep"}})",
      R"({"type":"custom","customType":"prime-agent.refinement"})",
      R"({"type":"custom_message","x":1})",
      R"({"type":"compaction","summary":"s","tokensBefore":9})",
  });
  testutil::Override clock{sys::Now, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); }};
  // Cursor after line 4: lines 1 to 4 set the context only.
  const auto evs = MapSession(Ref(""), entries, 4, true, "parent-1");
  ASSERT_EQ(Actions(evs),
            (std::vector<std::string>{"agent.message", "agent.reasoning", "prompt.submitted",
                                      "agent.error", "tool.completed", "session.context",
                                      "agent.message", "session.compacting"}));
  for (const auto& e : evs) {
    EXPECT_EQ(e.Event.session->id, "S2");
    EXPECT_EQ(e.Event.model, "model-a");
    EXPECT_EQ(e.DedupID.rfind("S2:" + Ref("").Path + ":", 0), 0u);
  }
  EXPECT_EQ(evs[0].DedupID, "S2:" + Ref("").Path + ":5:assistant.1.text");
  EXPECT_EQ(evs[1].DedupID, "S2:" + Ref("").Path + ":5:assistant.2.thinking");
  EXPECT_EQ(evs[2].Event.prompt->text, "  ask  ");
  EXPECT_EQ(evs[2].DedupID, "S2:" + Ref("").Path + ":6:user.0");
  // An unreadable message time gives the clock, not the record's time.
  EXPECT_EQ(evs[3].Event.timestamp, "2027-01-15T08:00:00.000000000Z");
  EXPECT_EQ(evs[3].Event.raw.at("prime").Find("error_message")->text(), "Unknown error");
  EXPECT_EQ(evs[3].Event.raw.at("prime").Find("parent_session")->text(), "parent-1");
  EXPECT_EQ(evs[4].Event.tool->name, "grep");
  EXPECT_EQ(evs[4].Event.gen_ai->tool->call->id, "line-8");
  EXPECT_EQ(json::Encode(evs[5].Event.raw.at("prime")),
            R"({"custom_type":"prime-agent.refinement","data":null,"parent_session":"parent-1",)"
            R"("source_path":")" + Ref("").Path + R"("})");
  EXPECT_EQ(evs[7].Event.raw.at("prime").Find("tokensBefore")->text(), "9");

  // Two id-less calls of one message get distinct ids.
  const auto calls = MapSession(Ref(""), entries, 2, true, "");
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].Event.gen_ai->tool->call->id, "line-3-call-0");
  EXPECT_EQ(calls[1].Event.gen_ai->tool->call->id, "line-3-call-1");
  // The same input maps to the same ids.
  const auto again = MapSession(Ref(""), entries, 2, true, "");
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(again[i].Event.event.id, calls[i].Event.event.id);
}

}  // namespace
}  // namespace wispen::primesession
