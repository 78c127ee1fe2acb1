// The pre-2.0 update stream: records grouped into items, lifecycle rows
// reconciled with it, what each item becomes, and turn token usage.
#include <fmt/core.h>

#include <algorithm>

#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/grok/store/legacy_map.h"
#include "runtimes/grok/store/legacy_map_detail.h"

namespace wispen::groksession::detail {

namespace mo = morvellanobserve;
using json::Value;

namespace {

bool isChunk(std::string_view kind) {
  return kind == "user_message_chunk" || kind == "agent_message_chunk" ||
         kind == "agent_thought_chunk";
}

const std::string& kindOf(const UpdateHead& u) { return u.Kind; }

using detail::AssistantMessages;

int64_t unixMicros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string acpText(const Value& raw) {
  if (raw.is_string()) return raw.text();
  if (raw.is_array()) {
    std::string out;
    for (const Value& v : raw.items()) {
      std::string t = acpText(v);
      if (t.empty()) continue;
      if (!out.empty()) out += '\n';
      out += t;
    }
    return out;
  }
  if (raw.is_object()) {
    if (const Value* text = raw.Find("text"); text != nullptr && text->is_string()) {
      return text->text();
    }
    if (const Value* content = raw.Find("content")) return acpText(*content);
  }
  return "";
}

TimePoint updateTime(const UpdateHead& u) {
  // Saturated: a record's time past the clock's range must not wrap.
  if (u.AtUS > 0) return sys::FromUnixMicros(u.AtUS);
  return {};
}

UpdateItems buildUpdateItems(const std::vector<UpdateHead>& updates, bool settled) {
  // First pass: turns open at a user chunk after a record of another kind;
  // each turn takes the first prompt id and model id its records name.
  struct TurnFacts {
    std::string prompt;
    std::string model;
  };
  std::vector<TurnFacts> turns(1);
  std::vector<size_t> turn_of(updates.size());
  std::string pending;
  for (size_t k = 0; k < updates.size(); ++k) {
    const UpdateHead& body = updates[k];
    const std::string& kind = body.Kind;
    if (kind == "user_message_chunk" && (k == 0 || kindOf(updates[k - 1]) != kind)) {
      turns.emplace_back();
      if (!pending.empty()) {
        turns.back().prompt = std::move(pending);
        pending.clear();
      }
    }
    const size_t turn = turns.size() - 1;
    turn_of[k] = turn;
    if (kind == "hook_execution" && body.EventName == "user_prompt_submit" &&
        !body.PromptID.empty()) {
      pending = body.PromptID;
      continue;
    }
    const std::string candidate = firstNonBlank({body.MetaPromptID, body.PromptID});
    if (!candidate.empty() && turn > 0 && turns[turn].prompt.empty()) {
      turns[turn].prompt = candidate;
    }
    if (!body.ModelID.empty() && turns[turn].model.empty()) {
      turns[turn].model = body.ModelID;
    }
  }
  // Second pass: runs of chunks of one kind (and one prompt id) become one
  // item; tool calls, their updates, plans and turn ends one item each.
  UpdateItems out;
  size_t k = 0;
  while (k < updates.size()) {
    const UpdateHead& rec = updates[k];
    updateItem item;
    item.kind = kindOf(rec);
    item.first = item.last = rec.Index;
    item.at = updateTime(rec);
    item.from = k;
    item.to = k + 1;
    item.promptID = turns[turn_of[k]].prompt;
    item.model = turns[turn_of[k]].model;
    if (isChunk(item.kind)) {
      const std::string& p0 = rec.MetaPromptID;
      size_t j = k;
      while (j < updates.size() && kindOf(updates[j]) == item.kind) {
        const std::string& pj = updates[j].MetaPromptID;
        if (!p0.empty() && !pj.empty() && pj != p0) break;
        ++j;
      }
      item.last = updates[j - 1].Index;
      item.to = j;
      if (j == updates.size() && !settled) {
        // The run may still grow: wait for the record after it.
        out.held = true;
        return out;
      }
      out.items.push_back(std::move(item));
      k = j;
      continue;
    }
    if (item.kind == "tool_call" || item.kind == "tool_call_update" || item.kind == "plan" ||
        item.kind == "turn_completed") {
      item.bodyPromptID = rec.PromptID;
      out.items.push_back(std::move(item));
    }
    ++k;
  }
  return out;
}

LifecycleRows lifecycleRows(bool settled, const SessionData& data,
                            const std::vector<UpdateHead>& updates) {
  LifecycleRows out;
  std::vector<TimePoint> completions;
  std::set<std::string> failed;
  for (const UpdateHead& u : updates) {
    if (u.Kind == "turn_completed") {
      if (TimePoint t = updateTime(u); t != TimePoint{}) completions.push_back(t);
    }
    if (!u.FailedCallID.empty()) failed.insert(u.FailedCallID);
  }
  std::sort(completions.begin(), completions.end());

  struct Turn {
    TimePoint start{};
    bool completed = false, ended = false, over = false;
  };
  std::vector<Turn> turns(1);
  std::vector<size_t> turn_of(data.Lifecycle.size());
  for (size_t i = 0; i < data.Lifecycle.size(); ++i) {
    const LifecycleEvent& row = data.Lifecycle[i];
    if (row.Type == "turn_started") turns.push_back(Turn{parseTime(row.TS)});
    turn_of[i] = turns.size() - 1;
    if (row.Type == "turn_ended") turns.back().ended = true;
  }
  for (size_t t = 0; t < turns.size(); ++t) {
    Turn& turn = turns[t];
    const auto c = std::lower_bound(completions.begin(), completions.end(), turn.start);
    const TimePoint next = t + 1 < turns.size() ? turns[t + 1].start : TimePoint{};
    turn.completed = c != completions.end() && (next == TimePoint{} || *c < next);
    turn.over = settled || t + 1 < turns.size();
  }
  for (size_t i = 0; i < data.Lifecycle.size(); ++i) {
    const LifecycleEvent& row = data.Lifecycle[i];
    const Turn& turn = turns[turn_of[i]];
    bool covered = false, over = false;
    if (row.Type == "tool_completed" && !sys::EqualFold(row.Outcome, "success")) {
      covered = failed.contains(row.ToolCallID);
      over = turn.over || turn.completed || turn.ended;
    } else if (row.Type == "turn_ended") {
      const std::string outcome = lower(sys::TrimSpace(row.Outcome));
      if (!(outcome.empty() || outcome == "success" || outcome == "completed") ||
          !row.CancellationCategory.empty()) {
        continue;
      }
      covered = turn.completed;
      over = turn.over || turn.completed;
    } else {
      continue;
    }
    if (data.UpdatesLines == 0) {
      // The stream is the update stream but it has nothing yet: this row and
      // every later one wait for it (held, so that they are read again
      // rather than passed over for good).
      out.limit = row.Index;
      out.cutoff = parseTime(row.TS);
      out.held = true;
      break;
    }
    if (covered) {
      out.skip.insert(row.Index);
      continue;
    }
    if (over) continue;
    out.held = true;
    out.limit = row.Index;
    out.cutoff = parseTime(row.TS);
    break;
  }
  return out;
}

std::string turnKey(const updateItem& item) {
  std::string key = firstNonBlank({item.bodyPromptID, item.promptID});
  if (!key.empty()) return key;
  if (item.at != TimePoint{}) return fmt::format("at:{}", unixMicros(item.at));
  return "";
}

bool Mapper::turnReported(const std::string& key, TimePoint at) const {
  if (!key.empty() && opts_.ReportedTurns.contains(key)) return true;
  if (at == TimePoint{}) return false;
  if (opts_.ReportedUntil != TimePoint{}) return at <= opts_.ReportedUntil;
  return false;
}

std::string Mapper::updatesEventID(int64_t line, const mo::Event& event) {
  if (line != updatesLine_) {
    updatesLine_ = line;
    updatesOrdinal_ = 0;
  }
  ++updatesOrdinal_;
  return grokEventID(fmt::format("{}:{}:updates:{}:{}:{}{}", data_.Ref.ID, data_.Ref.SourcePath,
                                 line, updatesOrdinal_, event.event.action,
                                 rewriteSuffix(opts_.UpdatesRewrites)));
}

void Mapper::appendUpdate(mo::Event event, const updateItem& item) {
  mo::SetPromptID(&event, item.promptID);
  append("updates", item.last, std::move(event));
}

std::string Mapper::itemModel(const updateItem& item) const {
  return firstNonBlank(
      {item.model, data_.Ref.Summary ? std::string_view(data_.Ref.Summary->CurrentModelID) : ""});
}

std::string Mapper::toolMetaName(const UpdateBody& body) const {
  return firstNonBlank({body.Meta.ToolName, body.Title});
}

std::optional<mo::Event> Mapper::turnTokenUsage(const std::string& time, const updateItem& item,
                                                const UpdateBody& b) {
  if (!b.Usage) return std::nullopt;
  const TurnUsage& u = *b.Usage;
  if (u.InputTokens == 0 && u.OutputTokens == 0 && u.CachedReadTokens == 0 &&
      u.CacheCreationTokens == 0 && u.ReasoningTokens == 0) {
    return std::nullopt;
  }
  mo::Event ev = base(time, "token.usage", "metric", "info", "Grok token usage observed");
  const std::string model = u.ModelUsage.size() == 1 ? u.ModelUsage.begin()->first : item.model;
  if (!model.empty()) ev.model = mo::SplitModelProvider(model).model;
  if (!item.promptID.empty()) {
    ev.prompt.emplace();
    ev.prompt->id = item.promptID;
  }
  auto floor0 = [](int64_t n) { return std::max<int64_t>(n, 0); };
  ev.gen_ai.emplace();
  ev.gen_ai->conversation = mo::GenAIConversationInfo{data_.Ref.ID};
  mo::GenAIUsageInfo usage;
  usage.input_tokens = floor0(u.InputTokens - u.CachedReadTokens - u.CacheCreationTokens);
  usage.cache_read = mo::GenAIUsageCacheReadInfo{floor0(u.CachedReadTokens)};
  mo::GenAIUsageCacheCreationInfo creation;
  creation.input_tokens = floor0(u.CacheCreationTokens);
  usage.cache_creation = creation;
  usage.output_tokens = floor0(u.OutputTokens);
  usage.reasoning = mo::GenAIUsageReasoningInfo{floor0(u.ReasoningTokens)};
  ev.gen_ai->usage = std::move(usage);
  Value grok = Value::Object();
  grok.Set("source", Value::String("session_updates"));
  grok.Set("model_calls", Value::Int(u.ModelCalls));
  grok.Set("total_tokens", Value::Int(u.TotalTokens));
  if (u.ModelUsage.size() >= 2) {
    Value models = Value::Array();
    for (const auto& [name, _] : u.ModelUsage) models.Append(Value::String(name));  // byte order
    grok.Set("models", std::move(models));
  }
  ev.raw["grok"] = std::move(grok);
  return ev;
}

void Mapper::consumeToolUpdate(const std::string& time, const updateItem& item,
                               const UpdateBody& b) {
  const std::string status = lower(b.Status);
  if (status != "completed" && status != "failed") return;
  ToolCall call;
  if (auto it = toolByID_.find(b.ToolCallID); it != toolByID_.end()) {
    call = it->second;
  } else {
    call.ID = b.ToolCallID;
    call.Name = toolMetaName(b);
  }
  std::string output;
  if (auto it = data_.TerminalLogs.find(b.ToolCallID);
      it != data_.TerminalLogs.end() && !it->second.empty()) {
    output = it->second;
  } else {
    output = acpText(b.Content);
  }
  mo::Event ev = toolResultEvent(time, b.ToolCallID, output, call);
  if (ev.command) ev.command->exit_code = b.RawOutput.ExitCode;
  if (status == "failed") {
    if (ev.event.action == "tool.completed") {
      ev.event.action = "tool.failed";
      ev.event.category = "tool";
    }
    ev.severity = "high";
    ev.message = "Grok tool failed";
    ev.error = mo::ErrorInfo{"tool_execution_failed"};
    Value grok = Value::Object();
    grok.Set("outcome", Value::String("failed"));
    ev.raw["grok"] = std::move(grok);
  }
  appendUpdate(std::move(ev), item);
}

const std::vector<UpdateHead>& Mapper::updateHeads() {
  if (!data_.UpdateHeads.empty() || data_.Updates.empty()) return data_.UpdateHeads;
  if (ownHeads_.empty()) {
    ownHeads_.reserve(data_.Updates.size());
    for (const Update& u : data_.Updates) ownHeads_.push_back(updateHead(u));
  }
  return ownHeads_;
}

const Update& Mapper::updateRecord(size_t k, Update& scratch) const {
  if (data_.UpdateHeads.empty()) return data_.Updates[k];
  const UpdateHead& h = data_.UpdateHeads[k];
  // The bytes decoded when the session was read: they decode again.
  (void)decodeUpdate(std::string_view(data_.UpdateBytes).substr(h.Offset, h.Length), h.Index,
                     &scratch);
  return scratch;
}

std::string Mapper::runText(const updateItem& item) const {
  std::string text;
  Update scratch;
  for (size_t k = item.from; k < item.to; ++k) {
    text += acpText(updateRecord(k, scratch).Params.Update.Content);
  }
  return text;
}

void Mapper::consumeUpdate(const updateItem& item) {
  const std::string time = formatNano(item.at);
  if (isChunk(item.kind)) {
    consumeChunkRun(time, item);
    return;
  }
  Update scratch;
  const UpdateBody& body = updateRecord(item.from, scratch).Params.Update;
  if (item.kind == "plan") {
    if (body.Entries.is_null()) return;
    mo::Event ev = base(time, "session.context", "session", "info", "Grok plan updated");
    Value grok = Value::Object();
    grok.Set("lifecycle", Value::String("plan"));
    grok.Set("entries", body.Entries);
    ev.raw["grok"] = std::move(grok);
    appendUpdate(std::move(ev), item);
    return;
  }
  if (item.kind == "tool_call") {
    const UpdateBody& b = body;
    ToolCall call{b.ToolCallID, toolMetaName(b), b.RawInput};
    toolByID_[call.ID] = call;
    mo::Event ev = toolCallEvent(time, call);
    ev.model = itemModel(item);
    appendUpdate(std::move(ev), item);
    return;
  }
  if (item.kind == "turn_completed") {
    const UpdateBody& b = body;
    mo::Event ev = base(time, "session.context", "session", "info", "Grok turn ended");
    Value grok = Value::Object();
    grok.Set("lifecycle", Value::String("turn_ended"));
    if (!b.StopReason.empty()) grok.Set("stop_reason", Value::String(b.StopReason));
    if (b.ElapsedMS > 0) grok.Set("elapsed_ms", Value::Int(b.ElapsedMS));
    if (!item.promptID.empty()) grok.Set("prompt_id", Value::String(item.promptID));
    ev.raw["grok"] = std::move(grok);
    appendUpdate(std::move(ev), item);
    const std::string key = turnKey(item);
    if (turnReported(key, item.at)) return;
    auto usage = turnTokenUsage(time, item, b);
    if (!usage) return;
    const size_t before = result_.out.size();
    appendUpdate(std::move(*usage), item);
    if (result_.out.size() > before) {
      result_.out.back().TurnKey = key;
      result_.out.back().TurnAt = item.at;
    }
    return;
  }
  if (item.kind == "tool_call_update") consumeToolUpdate(time, item, body);
}

void Mapper::consumeChunkRun(const std::string& time, const updateItem& item) {
  const std::string joined = runText(item);
  if (item.kind == "user_message_chunk") {
    const std::string text(sys::TrimSpace(joined));
    if (text.empty()) return;
    mo::Event ev = base(time, "prompt.submitted", "prompt", "info", "Grok prompt submitted");
    ev.prompt.emplace();
    ev.prompt->id = item.promptID;
    ev.prompt->text = text;
    ev.content = mo::RetainedContent(text, 0);
    appendUpdate(std::move(ev), item);
    if (auto marker = mo::ParseHandoffMarker(text)) {
      mo::Event h = base(time, "session.handoff", "session", "info",
                         "Session continued from a " + marker->harness + " session");
      h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
      h.event.id =
          grokEventID(fmt::format("{}:{}:updates:{}:handoff{}", data_.Ref.ID, data_.Ref.SourcePath,
                                  item.last, rewriteSuffix(opts_.UpdatesRewrites)));
      appendUpdate(std::move(h), item);
    }
    return;
  }
  if (item.kind == "agent_message_chunk" || item.kind == "agent_thought_chunk") {
    if (joined.empty()) return;
    const bool thought = item.kind == "agent_thought_chunk";
    mo::Event ev = base(time, thought ? "agent.reasoning" : "agent.message", "agent", "info",
                        thought ? "Grok assistant reasoning" : "Grok assistant message");
    ev.model = itemModel(item);
    Value content = Value::String(joined);
    if (thought) {
      Value part = Value::Object();
      part.Set("type", Value::String("reasoning"));
      part.Set("text", Value::String(joined));
      content = Value::Array({std::move(part)});
    }
    ev.gen_ai.emplace();
    ev.gen_ai->output = mo::GenAIOutputInfo{AssistantMessages(std::move(content)), ""};
    ev.content = mo::RetainedContent(joined, 0);
    appendUpdate(std::move(ev), item);
  }
}

}  // namespace wispen::groksession::detail
