#include "internal/claudesession/mapping.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event_id.h"
#include "pkg/morvellanobserve/fit.h"
#include "pkg/morvellanobserve/handoff_marker.h"
#include "pkg/morvellanobserve/harness.h"

namespace wispen::claudesession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 612f2d8a-099f-446a-9331-86175528cd42: the namespace of this collector's ids.
constexpr crypto::UuidBytes kNamespace = {0x61, 0x2f, 0x2d, 0x8a, 0x09, 0x9f, 0x44, 0x6a,
                                          0x93, 0x31, 0x86, 0x17, 0x55, 0x28, 0xcd, 0x42};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }
bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

// A member's text; anything but a string counts as empty.
std::string Str(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return "";
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_string() ? v->text() : "";
}
const Value* Obj(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
const Value* List(const Value* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  const Value* v = obj->Find(key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += parts[i];
  }
  return Trim(out);
}

std::optional<mo::Time> RecordTime(std::string_view s) {
  if (Blank(s)) return std::nullopt;
  auto t = mo::ParseTimestamp(s);
  if (!t) return std::nullopt;
  return *t;
}

bool Earlier(const mo::Time& a, const mo::Time& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
}

std::string ParseTS(std::string_view s) {
  auto t = RecordTime(s);
  return t ? mo::FormatTimestamp(t->ToTimePoint()) : "";
}

std::string FallbackTimestamp(const std::vector<Record>& records, int64_t last_line,
                              const SessionRef& ref) {
  auto earliest = [&](bool only_new) -> std::optional<mo::Time> {
    std::optional<mo::Time> best;
    for (const auto& r : records) {
      if (only_new && r.Line <= last_line) continue;
      auto t = RecordTime(r.Entry.Timestamp);
      if (t && (!best || Earlier(*t, *best))) best = t;
    }
    return best;
  };
  auto t = earliest(true);
  if (!t) t = earliest(false);
  if (t) return mo::FormatTimestamp(t->ToTimePoint());
  if (ref.ModTimeUnixMS >= 1) {
    return mo::FormatTimestamp(std::chrono::system_clock::time_point(
        std::chrono::milliseconds(ref.ModTimeUnixMS)));
  }
  return "";
}

std::string NormalizeModelName(std::string_view text) {
  return mo::SplitModelProvider(text).model;
}

Value OneMessage(std::string_view role, std::string_view type, std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(std::string(text)));
  Value msg = Value::Object();
  msg.Set("role", Value::String(std::string(role)));
  msg.Set("parts", Value::Array({part}));
  return Value::Array({msg});
}


std::string CleanUserText(std::string_view s) {
  std::string t = Trim(s);
  if (t.find("<local-command-caveat>") != std::string::npos ||
      t.find("<command-name>") != std::string::npos) {
    return "";
  }
  return t;
}

void MergeGenAI(mo::Event& e, const mo::GenAIInfo& add) {
  if (!e.gen_ai) {
    e.gen_ai = add;
    return;
  }
  if (add.agent) e.gen_ai->agent = add.agent;
  if (add.input) e.gen_ai->input = add.input;
  if (add.output) e.gen_ai->output = add.output;
  if (add.response) e.gen_ai->response = add.response;
  if (add.tool) e.gen_ai->tool = add.tool;
  if (add.usage) e.gen_ai->usage = add.usage;
}

std::string PathFromTool(const Value* input) {
  for (auto key : {"file_path", "filePath", "path", "notebook_path"}) {
    std::string v = Str(input, key);
    if (!v.empty()) return v;
  }
  return "";
}

std::string NormalizeToolName(std::string_view name) {
  std::string n = Lower(Trim(name));
  for (std::string_view prefix : {"functions.", "default_api:", "default_api."}) {
    if (n.rfind(prefix, 0) == 0) n.erase(0, prefix.size());
  }
  std::string out;
  for (char c : n) {
    if (c != ' ' && c != '-' && c != '.' && c != '_') out += c;
  }
  return out;
}

struct ToolCall {
  std::string ID;
  std::string Name;
  std::optional<Value> Input;
};

const Value* InputOf(const ToolCall& call) { return call.Input ? &*call.Input : nullptr; }

bool IsFileTool(const ToolCall& call) {
  static const char* kNames[] = {"edit",      "read",         "write",
                                 "multiedit", "notebookedit", "notebookread"};
  std::string n = Lower(call.Name);
  bool named = std::any_of(std::begin(kNames), std::end(kNames), [&](auto k) { return n == k; });
  return named && !PathFromTool(InputOf(call)).empty();
}

std::string FileAction(const ToolCall& call) {
  std::string n = Lower(call.Name);
  return n == "read" || n == "notebookread" ? "file.read" : "file.modified";
}

std::string FileOperation(std::string_view name) {
  std::string n = Lower(name);
  if (n == "read" || n == "notebookread") return "read";
  if (n == "write") return "create";
  return "modify";
}


int64_t OutputTokens(const mo::GenAIUsageInfo& u) { return u.output_tokens.value_or(-1); }

std::string ResponseKey(const Entry& e) {
  std::string id = Trim(Str(&e.Message, "id"));
  if (id.empty()) return "";
  std::string key = "response:" + id;
  std::string rid = Trim(e.RequestID);
  if (!rid.empty()) {
    key.push_back('\0');
    key += rid;
  }
  return key;
}

std::optional<int64_t> Sub(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a) return std::nullopt;
  return std::max<int64_t>(0, *a - b.value_or(0));
}

mo::GenAIUsageInfo UsageDelta(const mo::GenAIUsageInfo& best, const mo::GenAIUsageInfo& counted) {
  mo::GenAIUsageInfo d;
  d.input_tokens = Sub(best.input_tokens, counted.input_tokens);
  d.output_tokens = Sub(best.output_tokens, counted.output_tokens);
  if (best.cache_creation) {
    d.cache_creation = best.cache_creation->Minus(
        counted.cache_creation ? &*counted.cache_creation : nullptr);
  }
  if (best.cache_read) {
    d.cache_read = mo::GenAIUsageCacheReadInfo{Sub(
        best.cache_read->input_tokens,
        counted.cache_read ? counted.cache_read->input_tokens : std::nullopt)};
  }
  if (best.reasoning) {
    d.reasoning = mo::GenAIUsageReasoningInfo{Sub(
        best.reasoning->output_tokens,
        counted.reasoning ? counted.reasoning->output_tokens : std::nullopt)};
  }
  return d;
}

struct UsagePlan {
  mo::GenAIUsageInfo usage;
  std::string coordinate;
  int64_t retry_from = 0;
};

class Mapper {
 public:
  Mapper(const SessionRef& ref, int64_t last_line, bool started, ResponseLedger* ledger)
      : ref_(ref), last_line_(last_line), started_(started), ledger_(ledger) {}

  std::vector<MappedEvent> Run(const std::vector<Record>& records) {
    fallback_time_ = FallbackTimestamp(records, last_line_, ref_);
    PlanUsage(records);
    for (const auto& r : records) Consume(r);
    // Events move cheaply only into reserved room: a growing vector of them
    // would copy on every reallocation.
    std::vector<MappedEvent> out;
    out.reserve(events_.size());
    for (auto& e : events_) out.push_back(std::move(e));
    return out;
  }

 private:
  void Consume(const Record& r) {
    const Entry& e = r.Entry;
    bool is_new = last_line_ < r.Line;
    if (is_new && !started_ && events_.empty() && !e.SessionID.empty()) EmitStarted(r);
    if (!Blank(e.PromptID)) prompt_id_ = Trim(e.PromptID);
    if (e.Type == "user") {
      ConsumeUser(is_new, r);
    } else if (e.Type == "assistant") {
      ConsumeAssistant(is_new, r);
    } else if (e.Type == "summary" && is_new) {
      EmitSummary(r);
    }
  }

  mo::Event Base(std::string action, std::string category, std::string severity,
                 std::string message, const Record& r) {
    const Entry& e = r.Entry;
    mo::Event ev = mo::NewEvent(std::move(action), std::move(category), std::move(severity),
                                mo::HarnessInfo{.name = "claude_code", .collection_method = "poll"},
                                "", std::move(message), "local", std::nullopt, "observed");
    if (std::string ts = ParseTS(e.Timestamp); !ts.empty()) {
      ev.timestamp = ts;
    } else if (!fallback_time_.empty()) {
      ev.timestamp = fallback_time_;
    }
    mo::SessionInfo session;
    session.id = e.SessionID.empty() ? ref_.ID : e.SessionID;
    session.working_directory = e.CWD.empty() ? ref_.ProjectPath : e.CWD;
    ev.repository = session.working_directory;
    ev.session = session;
    if (!Blank(e.GitBranch)) {
      ev.branch = e.GitBranch;
    } else if (ref_.Index && !Blank(ref_.Index->gitBranch)) {
      ev.branch = ref_.Index->gitBranch;
    }
    std::string model = Str(&e.Message, "model");
    if (!model.empty()) ev.model = NormalizeModelName(model);
    if (e.IsSidechain || ref_.IsSidechain) {
      mo::GenAIInfo add;
      add.agent = AgentInfo(r);
      MergeGenAI(ev, add);
    }
    if (Lower(Trim(e.Entrypoint)) == "orca") ev.user_agent = mo::UserAgentInfo{.name = "Orca"};
    mo::SetPromptID(&ev, prompt_id_);
    return ev;
  }

  mo::GenAIAgentInfo AgentInfo(const Record& r) {
    mo::GenAIAgentInfo a;
    a.id = !Blank(r.Entry.AgentID) ? r.Entry.AgentID : (!Blank(ref_.ID) ? ref_.ID : "");
    if (ref_.Meta) {
      a.name = ref_.Meta->agentType;
      a.description = ref_.Meta->description;
    }
    if (a.name.empty() && !r.Entry.AttributionAgent.empty()) a.name = r.Entry.AttributionAgent;
    return a;
  }

  Value Raw(const Record& r) {
    Value v = Value::Object();
    v.Set("source_path", Value::String(ref_.Path));
    v.Set("line", Value::Int(r.Line));
    v.Set("version", Value::String(r.Entry.Version));
    v.Set("entrypoint", Value::String(r.Entry.Entrypoint));
    v.Set("user_type", Value::String(r.Entry.UserType));
    v.Set("is_sidechain", Value::Bool(r.Entry.IsSidechain || ref_.IsSidechain));
    if (!ref_.ParentSessionID.empty()) {
      v.Set("parent_session_id", Value::String(ref_.ParentSessionID));
    }
    return v;
  }

  std::string Coordinate(const Record& r) const {
    if (!Blank(r.Entry.UUID)) return r.Entry.UUID;
    return ref_.Path + ":" + std::to_string(r.Line);
  }

  void Append(const Record& r, std::string_view part, mo::Event ev) {
    std::string id = ClaudeEventID(Coordinate(r) + ":" + std::string(part));
    ev.event.id = id;
    events_.push_back(MappedEvent{id, r.Line, std::move(ev), 0});
  }

  void ApplyResponse(mo::Event& ev, const Record& r) {
    std::string id = Str(&r.Entry.Message, "id");
    if (id.empty()) return;
    if (!ev.gen_ai) ev.gen_ai = mo::GenAIInfo{};
    ev.gen_ai->response = mo::GenAIResponseInfo{.id = id, .model = Str(&r.Entry.Message, "model")};
  }

  void EmitStarted(const Record& r) {
    mo::Event ev = Base("session.started", "session", "info", "Claude Code session started", r);
    ev.raw["claude_session"] = Raw(r);
    Append(r, "session.started", std::move(ev));
  }

  void EmitPrompt(const Record& r, const std::string& text) {
    mo::Event ev = Base("prompt.submitted", "prompt", "info", "Prompt submitted to Claude Code", r);
    ev.prompt = mo::PromptInfo{.id = prompt_id_, .text = text};
    ev.content = mo::RetainedContent(text, 2048);
    mo::GenAIInfo add;
    add.input = mo::GenAIInputInfo{.messages = OneMessage("user", "text", text)};
    MergeGenAI(ev, add);
    Append(r, "prompt", std::move(ev));
    if (auto marker = mo::ParseHandoffMarker(text)) {
      mo::Event h = Base("session.handoff", "session", "info",
                         "Session continued from a " + marker->harness + " session", r);
      h.handoff = mo::HandoffInfo{.source_harness = marker->harness,
                                  .source_session_id = marker->session_id};
      Append(r, "handoff", std::move(h));
    }
  }

  void EmitOutput(const Record& r, std::string action, std::string message, std::string part,
                  std::string_view type, const std::string& text) {
    mo::Event ev = Base(std::move(action), "agent", "info", std::move(message), r);
    ev.content = mo::RetainedContent(text, 2048);
    mo::GenAIInfo add;
    add.output = mo::GenAIOutputInfo{.messages = OneMessage("assistant", type, text)};
    MergeGenAI(ev, add);
    ApplyResponse(ev, r);
    Append(r, part, std::move(ev));
  }

  void EmitSummary(const Record& r) {
    std::string text = Str(&r.Entry.Message, "summary");
    if (text.empty()) text = Str(&r.Entry.Message, "content");
    if (text.empty()) return;
    mo::Event ev =
        Base("session.summary", "session", "info", "Claude Code session summary observed", r);
    ev.content = mo::RetainedContent(text, 2048);
    Value raw = Value::Object();
    raw.Set("summary", Value::String(text));
    ev.raw["claude_session"] = raw;
    Append(r, "summary", std::move(ev));
  }

  void ConsumeUser(bool is_new, const Record& r) {
    if (r.Entry.IsMeta) return;  // command expansions are not mapped yet
    const Value* content =
        r.Entry.Message.is_object() ? r.Entry.Message.Find("content") : nullptr;
    if (content == nullptr) return;
    if (content->is_string()) {
      std::string text = CleanUserText(content->text());
      if (is_new && !text.empty()) EmitPrompt(r, text);
      return;
    }
    if (!content->is_array()) return;
    std::vector<std::string> texts;
    const auto& items = content->items();
    for (size_t j = 0; j < items.size(); ++j) {
      const Value& block = items[j];
      if (!block.is_object()) continue;
      std::string type = Str(&block, "type");
      if (type == "text") {
        std::string t = CleanUserText(Str(&block, "text"));
        if (!t.empty()) texts.push_back(t);
      } else if (type == "tool_result") {
        std::string id = Str(&block, "tool_use_id");
        if (!id.empty()) {
          const Value* c = block.Find("content");
          tool_results_[id] = c != nullptr ? *c : Value();
        }
        if (is_new) EmitToolResult(j, block, r);
      }
    }
    if (!is_new) return;
    std::string text = Joined(texts);
    if (!text.empty()) EmitPrompt(r, text);
  }

  void ConsumeAssistant(bool is_new, const Record& r) {
    std::vector<std::string> texts;
    std::vector<std::string> reasoning;
    const Value* content = List(&r.Entry.Message, "content");
    if (content != nullptr) {
      const auto& items = content->items();
      for (size_t k = 0; k < items.size(); ++k) {
        const Value& block = items[k];
        if (!block.is_object()) continue;
        std::string type = Str(&block, "type");
        if (type == "text") {
          std::string t = Trim(Str(&block, "text"));
          if (!t.empty()) texts.push_back(t);
        } else if (type == "thinking") {
          std::string t = Str(&block, "thinking");
          if (t.empty()) t = Str(&block, "text");
          t = Trim(t);
          if (!t.empty()) reasoning.push_back(t);
        } else if (type == "tool_use") {
          ToolCall call{Str(&block, "id"), Str(&block, "name"), std::nullopt};
          if (const Value* in = Obj(&block, "input")) call.Input = *in;
          if (!call.ID.empty()) tool_calls_[call.ID] = call;
          if (is_new) EmitToolInvoked(k, call, r);
        }
      }
    }
    if (!is_new) return;
    if (std::string t = Joined(texts); !t.empty()) {
      EmitOutput(r, "agent.message", "Claude Code assistant message", "agent.message", "text", t);
    }
    if (std::string t = Joined(reasoning); !t.empty()) {
      EmitOutput(r, "agent.reasoning", "Claude Code reasoning observed", "agent.reasoning",
                 "reasoning", t);
    }
    if (auto it = usage_.find(r.Line); it != usage_.end()) EmitUsage(it->second, r);
  }

  void EmitToolInvoked(size_t k, const ToolCall& call, const Record& r) {
    if (call.Name.empty()) return;
    mo::Event ev = Base("tool.invoked", "tool", "info", "Claude Code tool invocation observed", r);
    ev.tool = mo::ToolInfo{.name = call.Name};
    mo::GenAIInfo add;
    add.tool = mo::GenAIToolInfo{};
    add.tool->name = call.Name;
    add.tool->call = mo::GenAIToolCallInfo{};
    add.tool->call->id = call.ID;
    if (call.Input) add.tool->call->arguments = *call.Input;
    MergeGenAI(ev, add);
    if (std::string cmd = detail::ToolCommandLine(call.Name, InputOf(call)); !cmd.empty()) {
      ev.tool->command = cmd;
    }
    if (std::string path = PathFromTool(InputOf(call)); !path.empty()) ev.tool->path = path;
    auto [server, tool] = detail::MCPFromToolName(call.Name);
    if (!server.empty() || !tool.empty()) {
      ev.event.action = "mcp.tool_invoked";
      ev.event.category = "mcp";
      ev.mcp = mo::MCPInfo{};
      ev.mcp->server = server;
      ev.mcp->tool = tool;
    }
    Append(r, "tool.invoked." + std::to_string(k), std::move(ev));
  }

  void EmitToolResult(size_t j, const Value& block, const Record& r) {
    std::string id = Str(&block, "tool_use_id");
    ToolCall call;
    if (auto it = tool_calls_.find(id); it != tool_calls_.end()) {
      call = it->second;
    } else {
      call.ID = id;
    }
    std::string text = detail::ToolResultText(block.Find("content"));
    const Value* err = block.Find("is_error");
    bool is_error = err != nullptr && err->is_bool() && err->AsBool();
    std::string severity = is_error ? "medium" : "info";
    mo::Event ev;
    if (detail::IsShellCommandTool(call.Name)) {
      std::string cmd = detail::ToolCommandLine(call.Name, InputOf(call));
      ev = Base("command.executed", "command", severity, "Claude Code command completed", r);
      ev.command = mo::CommandInfo{};
      ev.command->command = cmd;
      ev.command->output = text;
      ev.tool = mo::ToolInfo{.name = call.Name, .command = cmd};
    } else if (IsFileTool(call)) {
      std::string path = PathFromTool(InputOf(call));
      ev = Base(FileAction(call), "file", severity, "Claude Code file activity observed", r);
      ev.file = mo::FileInfo{};
      ev.file->path = path;
      ev.file->operation = FileOperation(call.Name);
      ev.file->language = detail::LanguageForPath(path);
      ev.tool = mo::ToolInfo{.name = call.Name, .path = path};
    } else {
      ev = Base(is_error ? "tool.failed" : "tool.completed", "tool", severity,
                "Claude Code tool completed", r);
      ev.tool = mo::ToolInfo{.name = call.Name};
    }
    mo::GenAIInfo g;
    g.tool = mo::GenAIToolInfo{};
    g.tool->name = call.Name;
    g.tool->call = mo::GenAIToolCallInfo{};
    g.tool->call->id = call.ID;
    if (call.Input) g.tool->call->arguments = *call.Input;
    g.tool->call->result = Value::String(text);
    g.tool->call->result_text = text;
    ev.gen_ai = g;
    Append(r, "tool.result." + std::to_string(j), std::move(ev));
  }

  void PlanUsage(const std::vector<Record>& records) {
    struct Response {
      std::string key;
      std::string coordinate;
      std::optional<mo::GenAIUsageInfo> counted;
      std::optional<mo::GenAIUsageInfo> best;
      const Record* best_record = nullptr;
      std::vector<std::pair<int64_t, int64_t>> lines;
    };
    std::vector<Response> order;
    std::map<std::string, size_t> by_key;
    for (const auto& r : records) {
      if (r.Entry.Type != "assistant") continue;
      auto usage = detail::UsageFromMessage(r.Entry.Message);
      if (!usage) continue;
      std::string key = ResponseKey(r.Entry);
      size_t at;
      if (auto it = by_key.find(key); !key.empty() && it != by_key.end()) {
        at = it->second;
      } else {
        at = order.size();
        order.push_back(Response{key, key.empty() ? Coordinate(r) : key, {}, {}, nullptr, {}});
        if (!key.empty()) by_key[key] = at;
      }
      Response& resp = order[at];
      int64_t out = OutputTokens(*usage);
      if (r.Line > last_line_) {
        resp.lines.emplace_back(r.Line, out);
        if (resp.best && OutputTokens(*resp.best) >= out) {
          if (OutputTokens(*resp.best) == out) resp.best = usage;
          continue;
        }
        resp.best = usage;
        resp.best_record = &r;
      } else if (!resp.counted || out >= OutputTokens(*resp.counted)) {
        resp.counted = usage;
      }
    }
    for (auto& resp : order) {
      std::optional<mo::GenAIUsageInfo> counted = resp.counted;
      if (!resp.key.empty() && ledger_ != nullptr) {
        if (auto it = ledger_->counted.find(resp.key); it != ledger_->counted.end()) {
          if (!counted || OutputTokens(*counted) < OutputTokens(it->second)) counted = it->second;
        }
      }
      if (resp.best) {
        UsagePlan plan;
        plan.retry_from = resp.lines.front().first;
        bool planned = true;
        if (counted && OutputTokens(*resp.best) > OutputTokens(*counted)) {
          plan.usage = UsageDelta(*resp.best, *counted);
          plan.coordinate = resp.coordinate + ":usage:" + Coordinate(*resp.best_record);
          for (const auto& [line, out] : resp.lines) {
            if (out > OutputTokens(*counted)) {
              plan.retry_from = line;
              break;
            }
          }
        } else if (counted) {
          planned = false;
        } else {
          plan.usage = *resp.best;
          plan.coordinate = resp.coordinate + ":usage";
        }
        if (planned) usage_[resp.best_record->Line] = std::move(plan);
      }
      if (!resp.key.empty() && ledger_ != nullptr) {
        for (const auto* u : {counted ? &*counted : nullptr, resp.best ? &*resp.best : nullptr}) {
          if (u == nullptr) continue;
          auto it = ledger_->counted.find(resp.key);
          if (it == ledger_->counted.end() || OutputTokens(*u) > OutputTokens(it->second)) {
            ledger_->counted[resp.key] = *u;
          }
        }
      }
    }
  }

  void EmitUsage(const UsagePlan& plan, const Record& r) {
    mo::Event ev = Base("token.usage", "metric", "info", "Claude Code token usage observed", r);
    mo::GenAIInfo add;
    add.usage = plan.usage;
    MergeGenAI(ev, add);
    ApplyResponse(ev, r);
    std::string id = ClaudeEventID(plan.coordinate);
    ev.event.id = id;
    events_.push_back(MappedEvent{id, r.Line, std::move(ev), plan.retry_from});
  }

  const SessionRef& ref_;
  int64_t last_line_;
  bool started_;
  ResponseLedger* ledger_;
  std::map<int64_t, UsagePlan> usage_;
  std::deque<MappedEvent> events_;
  std::map<std::string, ToolCall> tool_calls_;
  std::map<std::string, Value> tool_results_;
  std::string prompt_id_;
  std::string fallback_time_;
};

}  // namespace

std::string ClaudeEventID(std::string_view name) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, name));
}

std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t last_line,
                                    bool started, ResponseLedger* ledger, const SessionRef& ref) {
  return Mapper(ref, last_line, started, ledger).Run(records);
}

namespace detail {

std::string ToolResultText(const Value* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->text();
  if (value->is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : value->items()) {
      if (!item.is_object()) continue;
      std::string t = Str(&item, "text");
      if (t.empty()) t = Str(&item, "content");
      if (!t.empty()) parts.push_back(t);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += "\n";
      out += parts[i];
    }
    return Trim(out);
  }
  std::string encoded = json::Marshal(*value);
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

std::pair<std::string, std::string> MCPFromToolName(std::string_view name) {
  if (name.size() < 5 || name.substr(0, 5) != "mcp__") return {};
  std::string_view rest = name.substr(5);
  if (size_t at = rest.find("__"); at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 2))};
  }
  if (size_t at = rest.find('_'); at != std::string_view::npos) {
    return {std::string(rest.substr(0, at)), std::string(rest.substr(at + 1))};
  }
  return {};
}

std::string ToolCommandLine(std::string_view name, const Value* input) {
  auto read = [&](std::string_view key) -> std::string {
    if (input == nullptr || !input->is_object()) return "";
    const Value* v = input->Find(key);
    if (v == nullptr) return "";
    if (v->is_string()) return Trim(v->text());
    if (v->is_array()) {
      std::string out;
      for (const auto& item : v->items()) {
        if (!item.is_string()) continue;
        if (!out.empty()) out += " ";
        out += item.text();
      }
      return Trim(out);
    }
    return "";
  };
  for (auto key : {"command", "cmd", "shell_command", "CommandLine", "commandLine"}) {
    if (std::string v = read(key); !v.empty()) return v;
  }
  if (NormalizeToolName(name) == "terminalsend") return read("text");
  return "";
}

bool IsShellCommandTool(std::string_view name) {
  static const char* kShell[] = {"bash",
                                 "shell",
                                 "shellcommand",
                                 "execcommand",
                                 "exec",
                                 "localshell",
                                 "runterminalcmd",
                                 "runterminalcommand",
                                 "runcommand",
                                 "runshellcommand",
                                 "executebash",
                                 "executecommand",
                                 "terminal",
                                 "command",
                                 "cmd",
                                 "terminalsend",
                                 "powershell"};
  std::string n = NormalizeToolName(name);
  return std::any_of(std::begin(kShell), std::end(kShell), [&](auto k) { return n == k; });
}

std::string LanguageForPath(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (sep != std::string_view::npos && dot < sep) return "";
  return std::string(path.substr(dot + 1));
}

std::optional<int64_t> Int64Value(const Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (auto i = value->AsInt64()) return i;
  const std::string& t = value->text();
  if (t.find_first_of(".eE") != std::string::npos) {
    auto d = value->AsDouble();
    if (!d || *d >= 9.2233720368547758e18 || *d <= -9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<mo::GenAIUsageInfo> UsageFromMessage(const Value& message) {
  const Value* u = Obj(&message, "usage");
  if (u == nullptr || u->size() == 0) return std::nullopt;
  mo::GenAIUsageInfo out;
  bool any = false;
  if (auto v = Int64Value(u->Find("input_tokens"))) {
    out.input_tokens = v;
    any = true;
  }
  if (auto v = Int64Value(u->Find("output_tokens"))) {
    out.output_tokens = v;
    any = true;
  }
  auto first_present = [&](const char* a, const char* b) -> const Value* {
    if (const Value* v = u->Find(a)) return v;
    return u->Find(b);
  };
  if (auto n = Int64Value(first_present("cache_creation_input_tokens", "cache_creation_tokens"))) {
    mo::GenAIUsageCacheCreationInfo cc;
    cc.input_tokens = n;
    if (auto e = Int64Value(Obj(u, "cache_creation") ? Obj(u, "cache_creation")->Find(
                                                           "ephemeral_1h_input_tokens")
                                                     : nullptr)) {
      cc.ephemeral_1h_input_tokens = (*e < 0 || *n < 0) ? 0 : std::min(*n, *e);
    }
    out.cache_creation = cc;
    any = true;
  }
  if (auto n = Int64Value(first_present("cache_read_input_tokens", "cache_read_tokens"))) {
    out.cache_read = mo::GenAIUsageCacheReadInfo{n};
    any = true;
  }
  if (auto n = Int64Value(u->Find("reasoning_output_tokens"))) {
    out.reasoning = mo::GenAIUsageReasoningInfo{n};
    any = true;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace detail
}  // namespace wispen::claudesession
