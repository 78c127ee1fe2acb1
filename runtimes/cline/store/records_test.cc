#include "runtimes/cline/store/records.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/json/writer.h"

namespace wispen::clinesession {
namespace {

using json::Value;

std::vector<Entry> EntriesOf(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  std::vector<Entry> out;
  int64_t order = 0;
  for (const Value& item : v->items()) {
    ++order;
    if (item.is_object()) out.push_back(ParseEntry(std::make_shared<const Value>(item), order));
  }
  return out;
}

// One line per record: order, type and the fields that type fills.
std::string Render(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    out += std::to_string(r.Order) + " " + r.Type;
    if (!r.Content.empty()) out += " content=" + r.Content;
    if (!r.ToolName.empty()) out += " tool=" + r.ToolName + " id=" + r.CallID;
    if (r.Args.size() > 0) out += " args=" + json::Encode(r.Args);
    if (r.Type == "tool_result") out += " out=" + r.OutputText + " status=" + r.Status;
    if (!r.ModelID.empty()) out += " model=" + r.ModelID;
    if (r.Tokens) {
      out += fmt::format(" tokens={}/{}/{}/{}/{}/{}", r.Tokens->Input, r.Tokens->Output,
                         r.Tokens->CacheRead, r.Tokens->CacheWrite, r.Tokens->Reasoning,
                         r.Tokens->CostUSD);
    }
    out += "\n";
  }
  return out;
}

TEST(RecordsTest, Normalisation) {
  struct Case {
    const char* name;
    const char* entries;
    const char* want;
  };
  const Case cases[] = {
      {"completion after text",
       R"([{"role":"assistant","content":[{"type":"text","text":"Done"},
           {"type":"tool_use","id":"c1","name":"attempt_completion","input":{"result":"All set"}}]}])",
       "1 agent_text content=Done\n"
       "2 tool_call tool=attempt_completion id=c1 args={\"result\":\"All set\"}\n"
       "3 agent_text content=All set\n"},
      {"text result pairs with the pending call and leaves it pending",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"r1","name":"read_file","input":{"path":"a.txt"}}]},
           {"role":"user","content":"[Read File for 'a.txt'] Result:\n  file text \n"},
           {"role":"user","content":"[read_file for 'a.txt'] Result: again"}])",
       "1 tool_call tool=read_file id=r1 args={\"path\":\"a.txt\"}\n"
       "2 tool_result tool=read_file id=r1 args={\"path\":\"a.txt\"} out=file text status=success\n"
       "3 tool_result tool=read_file id=r1 args={\"path\":\"a.txt\"} out=again status=success\n"},
      {"unpaired text result takes the label and the fallback id",
       R"([{"role":"user","content":"[browser_action] Result: shot"}])",
       "1 tool_result tool=browser_action id=entry-1-call out=shot status=success\n"},
      {"housekeeping and tagged feedback",
       R"([{"role":"user","content":"<environment_details>x</environment_details>"},
           {"role":"user","content":"<feedback>\n make it faster \n</feedback><environment_details>x</environment_details>"}])",
       "1 user_message content=make it faster\n"},
      {"roles: blanks and capitals count, system is skipped without an order",
       R"([{"role":" USER ","text":"hello"},{"role":"system","text":"sys"},{"role":"assistant","message":"hi"}])",
       "1 user_message content=hello\n2 agent_text content=hi\n"},
      {"the runtime's notice of a resumed task is not the user's",
       R"([{"role":"user","content":" [TASK RESUMPTION] This task was interrupted just now."}])",
       ""},
      {"model is inherited; a user's reasoning block gives nothing, so its text is the fallback",
       R"([{"role":"user","modelId":"m-1","content":[{"type":"thinking","thinking":"hidden"}],"text":"x"},
           {"role":"assistant","content":[{"type":"reasoning","text":"think"},{"type":"image"}]}])",
       "1 user_message content=x model=m-1\n2 agent_reasoning content=think model=m-1\n"},
      {"usage attaches to the last message, reasoning or call of the entry",
       R"([{"role":"assistant","usage":{"inputTokens":"12","outputTokens":null,"output_tokens":5,
            "cacheReadTokens":"many","cache_read_tokens":9,"totalCost":0.5},
           "content":[{"type":"tool_use","name":"x"},{"type":"text","text":"t"},
                      {"type":"tool_result","tool_use_id":"q","content":"r"}]}])",
       "1 tool_call tool=x id=entry-1-call-1\n"
       "2 agent_text content=t tokens=12/5/0/0/0/0.5\n"
       "3 tool_result tool=unknown id=q out=r status=success\n"},
      {"metrics win over usage; a result-only entry keeps no usage",
       R"([{"role":"assistant","metrics":{"tokensIn":1},"usage":{"inputTokens":7},"text":"a"},
           {"role":"assistant","metrics":{"tokensIn":3},"content":[{"type":"tool_result","id":"z","output":""}]},
           {"role":"assistant","metrics":{"tokensIn":0,"cost":0},"text":"b"}])",
       "1 agent_text content=a tokens=1/0/0/0/0/0\n"
       "2 tool_result tool=unknown id=z out=\"\" status=success\n"
       "3 agent_text content=b\n"},
      {"result outputs: missing, list of blocks, error status",
       R"([{"role":"user","content":[
            {"type":"tool_result","tool_use_id":"a"},
            {"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}],"is_error":true},
            {"type":"tool-result","callId":"c","result":{"k":"<v>"},"status":"ERROR"}]}])",
       "1 tool_result tool=unknown id=a out=(no output) status=success\n"
       "2 tool_result tool=unknown id=b out=one\n\ntwo status=error\n"
       "3 tool_result tool=unknown id=c out={\n  \"k\": \"\\u003cv\\u003e\"\n} status=error\n"},
      {"completion feedback follows the result",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"f","name":"attempt_completion","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"f","content":"<feedback>more tests</feedback>"}]}])",
       "1 tool_call tool=attempt_completion id=f\n"
       "2 tool_result tool=attempt_completion id=f out=<feedback>more tests</feedback> "
       "status=success\n"
       "3 user_message content=more tests\n"},
      {"texts the runtime writes into the user's turn are not prompts",
       R"j([{"role":"user","content":[
            {"type":"text","text":"\n\t# TODO LIST UPDATE REQUIRED - You MUST include the task_progress parameter"},
            {"type":"text","text":"(The user did not provide a new message. Consider asking them.)"},
            {"type":"text","text":"Command failed with exit code 1.\nOutput:\nboom"},
            {"type":"text","text":"New instructions for task continuation:\n<user_message>\nkeep going\n</user_message>"}]},
           {"role":"user","content":[{"type":"text","text":"[SYSTEM] This run is not complete until you call submit_and_exit."}],
            "metadata":{"userRunSpan":0}}])j",
       "1 user_message content=keep going\n"},
      {"a text result whose quoted argument holds brackets",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"s1","name":"search_files","input":{"regex":"a[b]"}}]},
           {"role":"user","content":"[search_files for 'a[b]'] Result:\nFound 1 result."},
           {"role":"user","content":"[write_to_file for 'app/[...id]/page.tsx'] Result: saved"}])",
       "1 tool_call tool=search_files id=s1 args={\"regex\":\"a[b]\"}\n"
       "2 tool_result tool=search_files id=s1 args={\"regex\":\"a[b]\"} out=Found 1 result. status=success\n"
       "3 tool_result tool=write_to_file id=entry-3-call out=saved status=success\n"},
      {"a plan-mode answer is a reply; the editor's token record is read",
       R"([{"role":"assistant","metrics":{"tokens":{"prompt":5,"completion":40,"cached":1100}},
            "content":[{"type":"tool_use","id":"p","name":"plan_mode_respond","input":{"response":"Here is the plan."}}]}])",
       "1 tool_call tool=plan_mode_respond id=p args={\"response\":\"Here is the plan.\"}\n"
       "2 agent_text content=Here is the plan. tokens=5/40/1100/0/0/0\n"},
      {"arguments: text JSON, plain text, list",
       R"([{"role":"assistant","content":[
            {"type":"tool_use","id":"1","name":"a","arguments":"{\"x\":1}"},
            {"type":"tool_use","id":"2","name":"b","args":"not json"},
            {"type":"tool_use","id":"3","name":"c","input":null,"args":[1]}]}])",
       "1 tool_call tool=a id=1 args={\"x\":1}\n"
       "2 tool_call tool=b id=2 args={\"raw\":\"not json\"}\n"
       "3 tool_call tool=c id=3 args={\"raw\":[1]}\n"},
  };
  TraceRef ref;
  for (const Case& c : cases) {
    EXPECT_EQ(Render(RecordsFromEntries(EntriesOf(c.entries), ref)), c.want) << c.name;
  }
}

TEST(RecordsTest, TimestampsAndFallback) {
  TraceRef ref;
  ref.UpdatedAtUnixMS = 42;
  auto ts = [&](const char* value) {
    auto records = RecordsFromEntries(
        EntriesOf(fmt::format(R"([{{"role":"user","text":"x","ts":{}}}])", value)), ref);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? 0 : records[0].TimestampMS;
  };
  EXPECT_EQ(ts("1.7e9"), 1700000000000);
  EXPECT_EQ(ts("1.7e12"), 1700000000000);
  EXPECT_EQ(ts(R"("1700000000")"), 1700000000000);
  EXPECT_EQ(ts(R"("2023-11-14T22:13:20.250Z")"), 1700000000250);
  EXPECT_EQ(ts(R"("2023-11-14T23:13:20+01:00")"), 1700000000000);
  EXPECT_EQ(ts(R"(" 2023-11-14T22:13:20Z")"), 42);
  EXPECT_EQ(ts("0"), 42);
  EXPECT_EQ(ts("-5"), 42);
  EXPECT_EQ(ts(R"("soon")"), 42);
  EXPECT_EQ(ts("null"), 42);
}

TEST(RecordsTest, ValueReaders) {
  auto v = [](const char* text) { return *json::Parse(text); };
  Value s = v(R"(" 12 ")");
  EXPECT_EQ(intValue(&s), 12);
  Value frac = v(R"("1.5")");
  EXPECT_EQ(intValue(&frac), 0);
  EXPECT_EQ(floatValue(&frac), 1.5);
  Value big = v(R"("99999999999999999999")");
  EXPECT_EQ(intValue(&big), std::numeric_limits<int64_t>::max());
  Value num = v("-3.9");
  EXPECT_EQ(intValue(&num), -3);
  EXPECT_EQ(stringValue(&num), "");
  Value huge = v(R"("-1e999")");
  EXPECT_TRUE(std::isinf(floatValue(&huge)) && floatValue(&huge) < 0);
  EXPECT_EQ(firstNonEmpty({" ", "\t a \n", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");

  Value mixed = v(R"([" a ", {"type":"image","text":"no"}, {"content":"b"}, {"text":{"x":1}}, 3])");
  EXPECT_EQ(extractText(&mixed), "a\n\nb");
  EXPECT_EQ(extractTaggedText("x <TASK id=1>\n do it \n</task> y", "task"), "do it");
  EXPECT_EQ(extractTaggedText("<task_progress>a</task>", "task"), "a");
  EXPECT_EQ(extractTaggedText("<task>open only", "task"), "");
  EXPECT_EQ(extractVisibleText("assistant", " <environment_details> "), "<environment_details>");
  EXPECT_EQ(extractVisibleText("user", "Command executed.\nOutput: x"), "");
  EXPECT_EQ(extractVisibleText("user", "# task_progress\n- [x] a"), "");
  EXPECT_EQ(detail::normalizeToolKey("Read_File v2"), "readfilev2");

  Value empty_list = v("[]");
  EXPECT_EQ(detail::extractToolResultOutput(&empty_list), "[]");
  Value sorted = v(R"({"b":1,"a":[true]})");
  EXPECT_EQ(detail::extractToolResultOutput(&sorted),
            "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  Value nan_cost = v(R"({"cost":"nan"})");
  EXPECT_TRUE(detail::tokenUsage(&nan_cost).has_value());
  Value negative = v(R"({"inputTokens":-4})");
  ASSERT_TRUE(detail::tokenUsage(&negative).has_value());
  EXPECT_EQ(detail::tokenUsage(&negative)->Input, -4);
}

}  // namespace
}  // namespace wispen::clinesession
