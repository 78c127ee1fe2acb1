// The Hermes Agent database row mapping: a session row and its message rows
// into events. Only the rows' values are fuzzed, not the database file. The
// input is one row a line, a JSON object of the row's columns: the first line
// the session ("model", "cwd", "title", "started_at", "ended_at",
// "end_reason", token counts and costs), every other line a message ("role",
// "content", "tool_call_id", "tool_calls" (the column's text), "tool_name",
// "timestamp", "token_count", "finish_reason", "reasoning",
// "reasoning_content", "reasoning_details"), whose ids count from 1. After any rows:
// every event comes from a message past the cursor or is a session event,
// and it is one JSON line that decodes again.
// Seeds: fuzz/corpus/hermes_rows (rows of the store tests' databases).
#include <string>
#include <vector>

#include "fuzz/event_checks.h"
#include "lib/json/writer.h"
#include "runtimes/hermes/store/homes.h"
#include "runtimes/hermes/store/mapping.h"
#include "runtimes/hermes/store/store.h"

namespace {

namespace json = wispen::json;

std::string Str(const json::Value& row, std::string_view key) {
  const json::Value* v = row.Find(key);
  if (v == nullptr) return "";
  if (v->is_string()) return v->text();
  return json::Encode(*v);
}

int64_t Int(const json::Value& row, std::string_view key) {
  const json::Value* v = row.Find(key);
  if (v == nullptr) return 0;
  return v->AsInt64().value_or(0);
}

double Double(const json::Value& row, std::string_view key) {
  const json::Value* v = row.Find(key);
  if (v == nullptr) return 0;
  return v->AsDouble().value_or(0);
}

}  // namespace

WISPEN_FUZZ_TARGET(hermes_rows) {
  namespace hs = wispen::hermessession;
  namespace fe = wispen::fuzz::events;
  if (size > 65536) return 0;
  hs::Session session;
  session.ID = "fuzz-session";
  session.Source = "cli";
  std::vector<hs::Message> messages;
  fe::EachLine(wispen::fuzz::Text(data, size), [&](int64_t n, std::string_view text) {
    auto row = fe::ObjectLine(text);
    if (!row) return;
    if (n == 1) {
      session.Model = Str(*row, "model");
      session.CWD = Str(*row, "cwd");
      session.Title = Str(*row, "title");
      session.ParentSessionID = Str(*row, "parent_session_id");
      session.StartedAtMS = Int(*row, "started_at");
      session.EndedAtMS = Int(*row, "ended_at");
      session.EndReason = Str(*row, "end_reason");
      session.InputTokens = Int(*row, "input_tokens");
      session.OutputTokens = Int(*row, "output_tokens");
      session.CacheReadTokens = Int(*row, "cache_read_tokens");
      session.CacheWriteTokens = Int(*row, "cache_write_tokens");
      session.ReasoningTokens = Int(*row, "reasoning_tokens");
      session.EstimatedCostUSD = Double(*row, "estimated_cost_usd");
      session.ActualCostUSD = Double(*row, "actual_cost_usd");
      session.CostStatus = Str(*row, "cost_status");
      return;
    }
    hs::Message m;
    m.ID = static_cast<int64_t>(messages.size()) + 1;
    m.SessionID = session.ID;
    m.Role = Str(*row, "role");
    m.Content = Str(*row, "content");
    m.ToolCallID = Str(*row, "tool_call_id");
    m.ToolCalls = Str(*row, "tool_calls");
    m.ToolName = Str(*row, "tool_name");
    m.TimestampMS = Int(*row, "timestamp");
    m.TokenCount = Int(*row, "token_count");
    m.FinishReason = Str(*row, "finish_reason");
    m.Reasoning = Str(*row, "reasoning");
    m.ReasoningContent = Str(*row, "reasoning_content");
    m.ReasoningDetails = Str(*row, "reasoning_details");
    messages.push_back(std::move(m));
  });
  const int64_t last = static_cast<int64_t>(messages.size());
  for (int64_t cut : {int64_t{0}, last / 2}) {
    hs::Cursor cursor;
    cursor.last_message_id = cut;
    cursor.started = cut > 0;
    std::vector<hs::Message> after(messages.begin() + cut, messages.end());
    hs::Mapped mapped = hs::mapSession(after, cursor, "", session);
    for (const auto& m : mapped.events) {
      WISPEN_FUZZ_REQUIRE(m.SourceMessageID == 0 || (m.SourceMessageID > cut && m.SourceMessageID <= last));
      fe::CheckMapped(m.Event);
    }
  }
  return 0;
}
