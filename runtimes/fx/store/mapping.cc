// fx frames to events.
#include "runtimes/fx/store/mapping.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <optional>

#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/fx/store/fxsession_detail.h"

namespace wispen::fxsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 3a7c1f4b-5a2c-8e6d-0d3f-619b2a8c5e14: the namespace of this collector's
// ids. Changing it changes every id the collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x3a, 0x7c, 0x1f, 0x4b, 0x5a, 0x2c, 0x8e, 0x6d,
                                          0x0d, 0x3f, 0x61, 0x9b, 0x2a, 0x8c, 0x5e, 0x14};

using TimePoint = std::chrono::system_clock::time_point;

Value Str(std::string s) { return Value::String(std::move(s)); }

Value Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value o = Value::Object();
  for (const auto& [k, v] : members) o.Set(k, v);
  return o;
}

Value Messages(std::string_view role, const std::string& content) {
  return Value::Array({Obj({{"role", Str(std::string(role))},
                            {"parts", Value::Array({Obj({{"type", Str("text")},
                                                         {"content", Str(content)}})})}})});
}

std::string lowerTrim(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using detail::blank;

struct Classified {
  std::string action, category, severity, message;
};

Classified classify(std::string_view name, const ToolResult& r, const FileRecord* evidence) {
  const std::string n = lowerTrim(name);
  if (n.starts_with("mcp_") && n != "mcp_search_tools" && n != "mcp_select_tool" &&
      n != "mcp_features") {
    return {"mcp.tool_invoked", "mcp", "info", "fx MCP tool invoked"};
  }
  if (n == "run_command" || n == "terminal") {
    return {"command.executed", "command", "info", "fx command executed"};
  }
  if (r.CommittedFile) {
    if (r.CommittedFile->Kind == "added") return {"file.created", "file", "info", "fx file created"};
    return {"file.modified", "file", "info", "fx file modified"};
  }
  if (evidence != nullptr) {
    const std::string& a = evidence->Action;
    if (a == "list" || a == "read" || a == "search") return {"file.read", "file", "info", "fx file read"};
    if (a == "write") return {"file.created", "file", "info", "fx file created"};
    if (a == "copy" || a == "edit" || a == "delete" || a == "rename") {
      return {"file.modified", "file", "info", "fx file modified"};
    }
  }
  if (r.Status == "failure") return {"tool.failed", "tool", "high", "fx tool failed"};
  return {"tool.completed", "tool", "info", "fx tool completed"};
}

std::string fileOperation(std::string_view action) {
  if (action == "list" || action == "read" || action == "search") return "read";
  if (action == "write") return "create";
  if (action == "edit") return "modify";
  if (action == "copy" || action == "delete" || action == "rename") return std::string(action);
  return "";
}

}  // namespace

namespace detail {

class Mapper {
 public:
  Mapper(const SessionRef& ref, uint64_t last_seq, bool started)
      : last_seq_(last_seq), started_(started) {
    session_id_ = ref.ID;
    if (session_id_.empty() && ref.Manifest) session_id_ = ref.Manifest->ID;
    if (ref.Manifest) {
      cwd_ = ref.Manifest->WorkspaceRoot;
      if (ref.Manifest->Preferences) applyPreferences(*ref.Manifest->Preferences);
    }
  }

  void Consume(const Event& f) {
    const bool fresh = f.Seq > last_seq_;
    if (f.Kind == "session_started" && f.SessionStarted) {
      const SessionStarted& p = *f.SessionStarted;
      if (!p.WorkspaceRoot.empty()) cwd_ = p.WorkspaceRoot;
      if (p.Preferences) applyPreferences(*p.Preferences);
      if (p.Usage) {
        last_usage_ = *p.Usage;
        prev_in_ = p.Usage->InputTokens;
        prev_out_ = p.Usage->OutputTokens;
      }
      if (fresh && !started_) sessionStart(f, p);
    } else if (f.Kind == "workspace_rebound") {
      if (f.WorkspaceRebound && !f.WorkspaceRebound->WorkspaceRoot.empty()) {
        cwd_ = f.WorkspaceRebound->WorkspaceRoot;
      }
      if (fresh) {
        mo::Event e = base(f, "session.context", "session", "info",
                           "fx session rebound to a new workspace");
        std::vector<std::pair<std::string, Value>> raw = {{"change", Str("workspace_rebound")}};
        if (f.WorkspaceRebound) {
          raw.emplace_back("previous_workspace_root", Str(f.WorkspaceRebound->PreviousWorkspaceRoot));
          raw.emplace_back("workspace_root", Str(f.WorkspaceRebound->WorkspaceRoot));
        }
        rawFx(e, std::move(raw));
        append(f, "workspace_rebound", std::move(e));
      }
    } else if (f.Kind == "usage_checkpointed" && f.UsageCheckpointed) {
      if (fresh) usageCheckpoint(f, *f.UsageCheckpointed);
      last_usage_ = *f.UsageCheckpointed;
    } else if (f.Kind == "preferences_changed") {
      if (f.PreferencesChanged) applyPreferences(*f.PreferencesChanged);
      if (fresh) {
        mo::Event e =
            base(f, "session.context", "session", "info", "fx session preferences changed");
        std::vector<std::pair<std::string, Value>> raw = {{"change", Str("preferences_changed")}};
        if (const auto& p = f.PreferencesChanged) {
          raw.emplace_back("provider", Str(p->Provider));
          raw.emplace_back("model", Str(p->Model));
          raw.emplace_back("effort", Str(p->Effort));
          if (p->FastMode) raw.emplace_back("fast_mode", Value::Bool(*p->FastMode));
        }
        rawFx(e, std::move(raw));
        append(f, "preferences_changed", std::move(e));
      }
    } else if (f.Kind == "history_turn_committed" && f.TurnCommitted) {
      ++turns_;
      if (fresh) turnEvents(f, *f.TurnCommitted);
      prev_in_ = static_cast<int64_t>(f.TurnCommitted->TotalInputTokens);
      prev_out_ = static_cast<int64_t>(f.TurnCommitted->TotalOutputTokens);
    }
  }

  std::vector<MappedEvent> out;

 private:
  void applyPreferences(const Preferences& p) {
    if (!p.Model.empty()) model_ = mo::SplitModelProvider(p.Model).model;
    if (!p.Provider.empty()) provider_ = p.Provider;
  }

  static void at(mo::Event& e, int64_t ms) {
    if (ms > 0) e.timestamp = mo::FormatTimestamp(sys::FromUnixMillis(ms));
  }

  mo::Event base(const Event& f, std::string action, std::string category, std::string severity,
                 std::string message) const {
    mo::HarnessInfo h;
    h.name = std::string(kHarness);
    h.collection_method = "poll";
    mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                               std::move(message), "local", std::nullopt, "observed");
    at(e, f.TimestampMS);
    e.session = mo::SessionInfo{session_id_, cwd_};
    if (!model_.empty()) e.model = model_;
    if (!provider_.empty()) {
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->provider = mo::GenAIProviderInfo{provider_};
    }
    return e;
  }

  void append(const Event& f, std::string_view part, mo::Event e) {
    std::string key = fmt::format("{}:{}:{}:{}", session_id_, f.LogGeneration, f.Seq, part);
    e.event.id = fxEventID(key);
    out.push_back(MappedEvent{std::move(key), f.Seq, std::move(e)});
  }

  static void rawFx(mo::Event& e, std::vector<std::pair<std::string, Value>> members) {
    Value& fx = e.raw["fx"];
    if (!fx.is_object()) fx = Value::Object();
    for (auto& [k, v] : members) fx.Set(std::move(k), std::move(v));
  }

  void sessionStart(const Event& f, const SessionStarted& p) {
    mo::Event e = base(f, "session.started", "session", "info", "fx session started");
    at(e, p.CreatedAtMS);
    std::vector<std::pair<std::string, Value>> raw = {
        {"session_id", Str(p.ID)},
        {"workspace_root", Str(p.WorkspaceRoot)},
        {"origin_workspace_root", Str(p.OriginWorkspaceRoot)},
        {"conversation_language", Str(p.ConversationLang)}};
    if (p.Preferences) {
      raw.emplace_back("effort", Str(p.Preferences->Effort));
      if (p.Preferences->FastMode) raw.emplace_back("fast_mode", Value::Bool(*p.Preferences->FastMode));
    }
    rawFx(e, std::move(raw));
    append(f, "session.started", std::move(e));
  }

  // The call's arguments on the event: gen_ai tool fields, tool.path and
  // tool.command.
  static void applyArguments(mo::Event& e, const std::string& name, const ToolCall& call) {
    Value args;
    bool any = false;
    if (!blank(call.ArgumentsJSON)) {
      auto parsed = json::Parse(call.ArgumentsJSON);
      if (parsed && parsed->is_object()) {
        args = std::move(*parsed);
        any = args.size() > 0;
      } else if (!parsed || !parsed->is_null()) {
        args = Obj({{"raw", Str(call.ArgumentsJSON)}});
        any = true;
      }
    }
    mo::GenAIToolCallInfo& tc = sessionsync::SetToolExecution(e, name, call.ID);
    if (any) tc.arguments = args;
    auto firstText = [&](std::initializer_list<std::string_view> keys) -> std::string {
      if (!any) return "";
      for (std::string_view k : keys) {
        const Value* v = args.Find(k);
        if (v != nullptr && v->is_string() && !v->text().empty()) return v->text();
      }
      return "";
    };
    const std::string path = firstText({"path", "file_path", "target_path"});
    const std::string command = firstText({"command", "cmd"});
    if (!path.empty() || !command.empty()) {
      if (!e.tool) e.tool = mo::ToolInfo{name, "", "", ""};
      if (!path.empty()) e.tool->path = path;
      if (!command.empty()) e.tool->command = command;
    }
  }

  void toolInvoked(const Event& f, const ToolCall& call, std::string_view reason,
                   std::string_view part) {
    mo::Event e = base(f, "tool.invoked", "tool", "info", "fx tool invoked without a recorded result");
    e.tool = mo::ToolInfo{call.Name, "", "", ""};
    applyArguments(e, call.Name, call);
    rawFx(e, {{"result_missing", Str(std::string(reason))}});
    append(f, part, std::move(e));
  }

  void toolResult(const Event& f, const Turn& turn, const ToolCall& call, const ToolResult& r,
                  std::string_view part) {
    std::string name = !blank(r.ToolName) ? r.ToolName : !blank(call.Name) ? call.Name : "";
    const FileRecord* evidence = nullptr;
    if (turn.Execution && !r.ToolCallID.empty()) {
      for (const FileRecord& file : turn.Execution->Files) {
        if (file.ToolCallID == r.ToolCallID) {
          evidence = &file;
          break;
        }
      }
    }
    Classified c = classify(name, r, evidence);
    mo::Event e = base(f, c.action, c.category, c.severity, c.message);
    at(e, r.CreatedAtMS);
    e.tool = mo::ToolInfo{name, "", "", ""};
    applyArguments(e, name, call);
    if (c.action == "file.read" || c.action == "file.created" || c.action == "file.modified") {
      mo::FileInfo file;
      if (evidence != nullptr) {
        file.path = evidence->Path;
        file.operation = fileOperation(evidence->Action);
      }
      if (r.CommittedFile) {
        if (!r.CommittedFile->Path.empty()) file.path = r.CommittedFile->Path;
        if (file.operation.empty()) file.operation = r.CommittedFile->Kind == "added" ? "create" : "modify";
        const std::string diff = unifiedDiff(*r.CommittedFile);
        if (!diff.empty()) {
          file.diff = diff;
          e.content = mo::RetainedContent(diff, 4096);
          if (e.content) {
            file.diff_hash = e.content->hash;
            file.diff_bytes = e.content->bytes;
          }
        }
      }
      if (file.path.empty()) file.path = e.tool->path;
      file.language = pathLanguage(file.path);
      e.file = std::move(file);
    } else if (c.action == "command.executed") {
      mo::CommandInfo cmd;
      cmd.command = e.tool->command;
      if (!r.Output.empty()) {
        cmd.output = r.Output;
        e.content = mo::RetainedContent(r.Output, 4096);
      }
      if (r.CommandProcess && r.CommandProcess->Kind == "exit_code" && r.CommandProcess->Value) {
        cmd.exit_code = *r.CommandProcess->Value;
      }
      e.command = std::move(cmd);
    } else if (c.action == "mcp.tool_invoked") {
      mo::MCPInfo m;
      m.tool = name;
      e.mcp = std::move(m);
    }
    if (r.Status == "failure") e.error = mo::ErrorInfo{"tool_execution_failed"};
    std::vector<std::pair<std::string, Value>> raw = {
        {"status", Str(r.Status)},
        {"output_bytes", Value::Int(r.OutputBytes)},
        {"stored_output_bytes", Value::Int(r.StoredOutputBytes)},
        {"truncated", Value::Bool(r.Truncated)},
        {"provider_native", Value::Bool(r.ProviderNative)}};
    if (r.CommandOutputReplay && !r.CommandOutputReplay->Handle.empty()) {
      raw.emplace_back("command_output_handle", Str(r.CommandOutputReplay->Handle));
      raw.emplace_back("command_output_framed_bytes", Value::Int(r.CommandOutputReplay->FramedBytes));
    }
    if (r.CommandProcess) {
      raw.emplace_back("process_outcome", Str(r.CommandProcess->Kind));
      if (r.CommandProcess->Value) raw.emplace_back("process_value", Value::Int(*r.CommandProcess->Value));
    }
    if (r.TerminalAction) {
      raw.emplace_back("terminal_outcome", Str(r.TerminalAction->Kind));
      if (r.TerminalAction->Outcome) {
        raw.emplace_back("terminal_result", Str(r.TerminalAction->Outcome->Kind));
      }
    }
    if (!r.PermissionFeedback.empty()) {
      Value list = Value::Array();
      for (const std::string& t : r.PermissionFeedback) list.Append(Str(t));
      raw.emplace_back("permission_feedback", std::move(list));
    }
    if (r.CommittedFile) {
      raw.emplace_back("diff_additions", Value::Int(r.CommittedFile->Additions));
      raw.emplace_back("diff_deletions", Value::Int(r.CommittedFile->Deletions));
      raw.emplace_back("diff_truncated", Value::Bool(r.CommittedFile->Truncated));
    }
    rawFx(e, std::move(raw));
    append(f, part, std::move(e));
  }

  void turnEvents(const Event& f, const TurnCommitted& p) {
    const Turn& turn = p.Turn;
    const int64_t n = turns_;
    if (turn.User && !turn.User->Text.empty()) {
      const std::string& text = turn.User->Text;
      mo::Event e = base(f, "prompt.submitted", "prompt", "info", "fx prompt submitted");
      if (turn.Execution && turn.Execution->TurnSummary) at(e, turn.Execution->TurnSummary->StartedAtMS);
      e.prompt = mo::PromptInfo{"", text};
      e.content = mo::RetainedContent(text, 4096);
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->input = mo::GenAIInputInfo{Messages("user", text)};
      if (!turn.User->Images.empty()) {
        Value images = Value::Array();
        for (const UserImage& img : turn.User->Images) {
          images.Append(Obj({{"path", Str(img.Path)}, {"media_type", Str(img.MediaType)}}));
        }
        rawFx(e, {{"images", std::move(images)}});
      }
      const std::string time = e.timestamp;
      append(f, fmt::format("turn.{}.prompt", n), std::move(e));
      if (auto marker = mo::ParseHandoffMarker(text)) {
        mo::Event h = base(f, "session.handoff", "session", "info",
                           "Session continued from a " + marker->harness + " session");
        h.timestamp = time;
        h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
        append(f, fmt::format("turn.{}.handoff", n), std::move(h));
      }
    }
    if (turn.Execution) {
      const auto& steps = turn.Execution->ToolSteps;
      for (size_t s = 0; s < steps.size(); ++s) {
        for (size_t c = 0; c < steps[s].ToolCalls.size(); ++c) {
          const ToolCall& call = steps[s].ToolCalls[c];
          const ToolResult* result = nullptr;
          for (const ToolResult& r : steps[s].ToolResults) {
            if (r.ToolCallID == call.ID) result = &r;
          }
          if (result != nullptr) {
            toolResult(f, turn, call, *result, fmt::format("turn.{}.step.{}.call.{}.result", n, s, c));
          } else {
            toolInvoked(f, call, "no_result", fmt::format("turn.{}.step.{}.call.{}.invoked", n, s, c));
          }
        }
      }
    }
    if (turn.Kind == "interrupted" && turn.ToolCall) {
      toolInvoked(f, *turn.ToolCall, "interrupted", fmt::format("turn.{}.step.-1.call.0.invoked", n));
    }
    if (turn.Assistant && !blank(*turn.Assistant)) {
      mo::Event e = base(f, "agent.message", "session", "info", "fx agent message");
      if (!e.gen_ai) e.gen_ai.emplace();
      e.gen_ai->output = mo::GenAIOutputInfo{Messages("assistant", *turn.Assistant), ""};
      e.content = mo::RetainedContent(*turn.Assistant, 2048);
      append(f, fmt::format("turn.{}.assistant", n), std::move(e));
    }
    if (turn.Kind == "compacted_summary") {
      mo::Event e = base(f, "session.compacting", "session", "info", "fx compacted session history");
      rawFx(e, {{"removed_turn_count", Value::Int(turn.RemovedTurnCount)},
                {"compaction_count", Value::Int(turn.CompactionCount)},
                {"summary", Str(turn.Summary)}});
      append(f, fmt::format("turn.{}.compaction", n), std::move(e));
    }
    turnTokens(f, p, n);
  }

  void turnTokens(const Event& f, const TurnCommitted& p, int64_t n) {
    std::optional<int64_t> in, out_tokens;
    std::vector<std::pair<std::string, Value>> raw;
    const auto& ts = p.Turn.Execution ? p.Turn.Execution->TurnSummary : std::nullopt;
    if (ts && (ts->TokenProgress.InputTokens > 0 || ts->TokenProgress.OutputTokens > 0)) {
      if (ts->TokenProgress.InputTokens > 0) in = ts->TokenProgress.InputTokens;
      if (ts->TokenProgress.OutputTokens > 0) out_tokens = ts->TokenProgress.OutputTokens;
      raw = {{"token_source", Str("turn_summary")},
             {"input_exact", Value::Bool(ts->TokenProgress.InputExact)},
             {"output_exact", Value::Bool(ts->TokenProgress.OutputExact)},
             {"turn_duration_ms", Value::Int(ts->TurnDurationMS)},
             {"thinking_duration_ms", Value::Int(ts->ThinkingDurationMS)}};
    } else {
      const int64_t total_in = static_cast<int64_t>(p.TotalInputTokens);
      const int64_t total_out = static_cast<int64_t>(p.TotalOutputTokens);
      const int64_t din = prev_in_ < total_in ? total_in - prev_in_ : 0;
      const int64_t dout = prev_out_ < total_out ? total_out - prev_out_ : 0;
      if (din > 0) in = din;
      if (dout > 0) out_tokens = dout;
      raw = {{"token_source", Str("session_totals_delta")}};
    }
    if (!in && !out_tokens) return;
    mo::Event e = base(f, "token.usage", "metric", "info", "fx token usage");
    if (!e.gen_ai) e.gen_ai.emplace();
    mo::GenAIUsageInfo u;
    u.input_tokens = in;
    u.output_tokens = out_tokens;
    e.gen_ai->usage = std::move(u);
    rawFx(e, std::move(raw));
    append(f, fmt::format("turn.{}.usage", n), std::move(e));
  }

  void usageCheckpoint(const Event& f, const UsageSnapshot& s) {
    const bool prior = last_usage_.has_value();
    const int64_t prev_read = prior ? last_usage_->CacheReadTokens : 0;
    const int64_t prev_write = prior ? last_usage_->CacheWriteTokens : 0;
    const int64_t read = prev_read < s.CacheReadTokens ? s.CacheReadTokens - prev_read : 0;
    const int64_t write = prev_write < s.CacheWriteTokens ? s.CacheWriteTokens - prev_write : 0;
    const double cost = prior ? s.TotalCost - last_usage_->TotalCost : s.TotalCost;
    mo::GenAIUsageInfo u;
    bool any = false;
    if (read > 0) {
      u.cache_read = mo::GenAIUsageCacheReadInfo{read};
      any = true;
    }
    if (write > 0) {
      mo::GenAIUsageCacheCreationInfo cc;
      cc.input_tokens = write;
      u.cache_creation = cc;
      any = true;
    }
    if (cost > 0) {
      u.cost_usd = cost;
      any = true;
    }
    if (!any) return;
    mo::Event e = base(f, "token.usage", "metric", "info", "fx usage checkpoint");
    if (!e.gen_ai) e.gen_ai.emplace();
    e.gen_ai->usage = std::move(u);
    std::vector<std::pair<std::string, Value>> raw = {
        {"billing", Str(s.Billing)},
        {"cumulative_input_tokens", Value::Int(s.InputTokens)},
        {"cumulative_output_tokens", Value::Int(s.OutputTokens)},
        {"cumulative_cost_usd", Value::Double(s.TotalCost)},
        {"billable_web_search_calls", Value::Int(s.BillableWebSearchCalls)},
        {"cumulative_lines_added", Value::Int(s.LinesAdded)},
        {"cumulative_lines_removed", Value::Int(s.LinesRemoved)},
        {"reported_as_delta_from_prior", Value::Bool(prior)}};
    if (!s.Models.empty()) {
      Value models = Value::Array();
      for (const ModelUsage& m : s.Models) {
        models.Append(Obj({{"model", Str(m.Model)},
                           {"input_tokens", Value::Int(m.InputTokens)},
                           {"output_tokens", Value::Int(m.OutputTokens)},
                           {"cost_usd", Value::Double(m.TotalCost)}}));
      }
      raw.emplace_back("cumulative_models", std::move(models));
    }
    rawFx(e, std::move(raw));
    append(f, fmt::format("usage.{}", f.Seq), std::move(e));
  }

  const uint64_t last_seq_;
  const bool started_;
  std::string session_id_, cwd_, model_, provider_;
  std::optional<UsageSnapshot> last_usage_;
  int64_t prev_in_ = 0, prev_out_ = 0;
  int64_t turns_ = 0;
};

}  // namespace detail

FrameMapper::FrameMapper(const SessionRef& ref, uint64_t last_seq, bool started)
    : m_(std::make_unique<detail::Mapper>(ref, last_seq, started)) {}

FrameMapper::~FrameMapper() = default;

std::vector<MappedEvent> FrameMapper::Map(const Event& f) {
  m_->out.clear();
  m_->Consume(f);
  return std::move(m_->out);
}

std::vector<MappedEvent> MapSession(const SessionRef& ref, const std::vector<Event>& frames,
                                    uint64_t last_seq, bool started) {
  detail::Mapper m(ref, last_seq, started);
  for (const Event& f : frames) m.Consume(f);
  return std::move(m.out);
}

std::string fxEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

std::string unifiedDiff(const CommittedFile& change) {
  std::string out;
  for (const DiffLine& l : change.Lines) {
    if (l.Kind == "context") {
      out += " " + l.Text;
    } else if (l.Kind == "addition") {
      out += "+" + l.Text;
    } else if (l.Kind == "deletion") {
      out += "-" + l.Text;
    } else if (l.Kind == "elision") {
      out += "...";
    } else {
      out += "# " + l.Text;
    }
    out += '\n';
  }
  return out;
}

std::string pathLanguage(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return std::string(path.substr(i));
  }
  return "";
}

}  // namespace wispen::fxsession
