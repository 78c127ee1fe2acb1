#include "runtimes/antigravity/store/mapping.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/capture/runtime_helpers.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/fit.h"

namespace wispen::antigravitysession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// 3f8a1d62-c457-4e0b-9d26-e1705ba348cf. Changing it changes every id this
// collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {0x3f, 0x8a, 0x1d, 0x62, 0xc4, 0x57, 0x4e, 0x0b,
                                          0x9d, 0x26, 0xe1, 0x70, 0x5b, 0xa3, 0x48, 0xcf};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

// The step's time in ms since the epoch; nullopt when it does not parse.
std::optional<int64_t> ParseTime(std::string_view text) {
  auto t = mo::ParseTimestamp(sys::TrimSpace(text));
  if (!t) return std::nullopt;
  return t->unix_seconds * 1000 + t->nanos / 1000000;
}

int64_t StepMillis(const Step& s) { return ParseTime(s.CreatedAt).value_or(0); }

std::string ActionForTool(std::string_view name) {
  std::string a = mo::AntigravityToolAction(name);
  return a.empty() ? "tool.completed" : a;
}

std::string CategoryForAction(std::string_view action) {
  if (action.starts_with("command.")) return "command";
  if (action.starts_with("file.")) return "file";
  if (action.starts_with("mcp.")) return "mcp";
  return "tool";
}

std::string FileOperation(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "list_dir" || n == "view_file" || n == "grep_search" || n == "find_by_name") {
    return "read";
  }
  if (n == "write_file" || n == "write_to_file") return "write";
  return "modify";
}

Value Messages(std::string_view role, std::string_view type, std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(std::string(text)));
  Value msg = Value::Object();
  msg.Set("role", Value::String(std::string(role)));
  msg.Set("parts", Value::Array({std::move(part)}));
  return Value::Array({std::move(msg)});
}

std::optional<mo::GenAIUsageInfo> UsageFor(const Step& s) {
  int64_t input = s.InputTokens.value_or(0);
  const int64_t cache = s.CacheReadTokens.value_or(0);
  const int64_t output = s.OutputTokens.value_or(0);
  if (input <= 0 && cache <= 0 && output <= 0) return std::nullopt;
  mo::GenAIUsageInfo u;
  if (cache > 0) {
    u.cache_read = mo::GenAIUsageCacheReadInfo{};
    u.cache_read->input_tokens = cache;
    if (input >= cache) input -= cache;
  }
  if (input > 0) u.input_tokens = input;
  if (output > 0) u.output_tokens = output;
  return u;
}

class Mapper {
 public:
  Mapper(int64_t after, bool started, int64_t stop, const ConversationData& data)
      : after_(after), started_(started), stop_(stop), data_(data) {}

  // With `each`, the events of every step are handed over after the step
  // and none are kept.
  std::vector<MappedEvent> Run(const std::function<void(MappedEvent&)>* each = nullptr) {
    if (data_.Steps.empty()) return {};
    auto drain = [&] {
      if (each == nullptr) return;
      for (MappedEvent& m : events_) (*each)(m);
      events_.clear();
    };
    EmitStart();
    drain();
    for (const Step& s : data_.Steps) {
      if (stop_ > 0 && s.Line >= stop_) break;
      Consume(s);
      drain();
    }
    return std::move(events_);
  }

 private:
  void EmitStart() {
    const Step& first = data_.Steps.front();
    mo::Event e = Base(first, "session.started", "session", "Antigravity CLI session started");
    e.event.id = antigravityEventID(data_.Ref.ID + ":session.started");
    if (data_.Ref.Summary) {
      const Summary& sum = *data_.Ref.Summary;
      Value raw = Value::Object();
      if (!sum.Title.empty()) raw.Set("title", Value::String(sum.Title));
      if (!sum.ProjectID.empty()) raw.Set("project_id", Value::String(sum.ProjectID));
      if (!sum.ParentConversationID.empty()) {
        raw.Set("parent_conversation_id", Value::String(sum.ParentConversationID));
      }
      if (sum.NestingDepth > 0) raw.Set("nesting_depth", Value::Int(sum.NestingDepth));
      if (raw.size() > 0) e.raw["antigravity"] = std::move(raw);
    }
    if (!started_) events_.push_back(MappedEvent{std::move(e), "session", 0, StepMillis(first)});
  }

  void Consume(const Step& s) {
    if (mo::IsAntigravityUserInput(s.Source, s.Type)) {
      pending_.clear();
      const std::string prompt = mo::AntigravityPrompt(s.Content);
      if (prompt.empty()) return;
      mo::Event e = Base(s, "prompt.submitted", "prompt", "Antigravity CLI prompt submitted");
      e.prompt.emplace();
      e.prompt->text = prompt;
      e.gen_ai.emplace();
      e.gen_ai->input = mo::GenAIInputInfo{Messages("user", "text", prompt)};
      e.content = mo::RetainedContent(prompt, 0);
      Append(s, std::move(e));
      if (auto marker = mo::ParseHandoffMarker(prompt)) {
        mo::Event h = Base(s, "session.handoff", "session",
                           "Session continued from a " + marker->harness + " session");
        h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
        Append(s, std::move(h));
      }
      return;
    }
    if (s.Type == "PLANNER_RESPONSE") {
      Planner(s);
      return;
    }
    if (s.Type == "GENERIC" && !pending_.empty()) {
      ToolCall call = std::move(pending_.front());
      pending_.pop_front();
      Result(s, call);
    }
  }

  void Planner(const Step& s) {
    model_.clear();
    display_.clear();
    if (s.StepIndex && data_.Generations) {
      auto it = data_.Generations->find(*s.StepIndex);
      if (it != data_.Generations->end()) {
        model_ = it->second.Model;
        display_ = it->second.DisplayName;
      }
    }
    pending_.clear();
    if (!Blank(s.Thinking)) {
      mo::Event e = Base(s, "agent.reasoning", "agent", "Antigravity CLI agent reasoning");
      e.gen_ai.emplace();
      e.gen_ai->output = mo::GenAIOutputInfo{Messages("assistant", "reasoning", s.Thinking), ""};
      e.content = mo::RetainedContent(s.Thinking, 0);
      Append(s, std::move(e));
    }
    if (!Blank(s.Content)) {
      mo::Event e = Base(s, "agent.message", "agent", "Antigravity CLI agent message");
      e.gen_ai.emplace();
      e.gen_ai->output = mo::GenAIOutputInfo{Messages("assistant", "text", s.Content), ""};
      e.content = mo::RetainedContent(s.Content, 0);
      Append(s, std::move(e));
    }
    for (const ToolCall& call : s.ToolCalls) {
      mo::Event e = Base(s, "tool.invoked", "tool", "Antigravity CLI tool invoked");
      ApplyTool(e, call, ActionForTool(call.Name));
      e.gen_ai.emplace();
      mo::GenAIToolInfo gt;
      gt.name = call.Name;
      mo::GenAIToolCallInfo gc;
      if (call.Arguments) gc.arguments = *call.Arguments;
      gt.call = std::move(gc);
      e.gen_ai->tool = std::move(gt);
      Append(s, std::move(e));
      pending_.push_back(call);
    }
    if (auto usage = UsageFor(s)) {
      mo::Event e = Base(s, "token.usage", "metric", "Antigravity CLI token usage observed");
      e.gen_ai.emplace();
      e.gen_ai->usage = std::move(*usage);
      if (!model_.empty()) {
        e.gen_ai->request.emplace();
        e.gen_ai->request->model = model_;
      }
      if (!display_.empty()) {
        Value raw = Value::Object();
        raw.Set("model_display_name", Value::String(display_));
        e.raw["antigravity"] = std::move(raw);
      }
      Append(s, std::move(e));
    }
    model_.clear();
    display_.clear();
  }

  void Result(const Step& s, const ToolCall& call) {
    const std::string action = ActionForTool(call.Name);
    mo::Event e = Base(s, action, CategoryForAction(action), "Antigravity CLI tool completed");
    ApplyTool(e, call, action);
    std::string result = s.Content;
    if (action == "command.executed") {
      CommandResult r = parseCommandResult(s.Content);
      if (!e.command) e.command.emplace();
      e.command->output = r.output;
      e.command->exit_code = r.exit_code;
      e.content = mo::RetainedContent(r.output, 0);
      result = r.output;
    }
    if (action == "mcp.tool_invoked") {
      e.mcp.emplace();
      e.mcp->tool = call.Name;
    }
    e.gen_ai.emplace();
    mo::GenAIToolInfo gt;
    gt.name = call.Name;
    mo::GenAIToolCallInfo gc;
    if (call.Arguments) gc.arguments = *call.Arguments;
    gc.result = Value::String(result);
    gt.call = std::move(gc);
    e.gen_ai->tool = std::move(gt);
    Append(s, std::move(e));
  }

  void ApplyTool(mo::Event& e, const ToolCall& call, const std::string& action) const {
    e.tool.emplace();
    e.tool->name = call.Name;
    const Value args = call.Arguments ? *call.Arguments : Value::Object();
    if (action == "command.executed") {
      const std::string line = mo::ToolCommandLine(call.Name, args);
      e.tool->command = line;
      e.command.emplace();
      e.command->command = line;
      const Value* cwd = args.Find("Cwd");
      if (cwd != nullptr && cwd->is_string() && e.session->working_directory.empty()) {
        e.session->working_directory = std::string(sys::TrimSpace(cwd->text()));
      }
    }
    const std::string path = mo::AntigravityToolPath(args);
    if (path.empty()) return;
    e.tool->path = path;
    if (action.starts_with("file.")) {
      e.file.emplace();
      e.file->path = path;
      e.file->operation = FileOperation(call.Name);
    }
  }

  mo::Event Base(const Step& s, std::string action, std::string category,
                 std::string message) const {
    mo::HarnessInfo harness;
    harness.name = "antigravity_cli";
    harness.collection_method = "poll";
    mo::Event e = mo::NewEvent(std::move(action), std::move(category), "info", harness, "",
                               std::move(message), "local", std::nullopt, "observed");
    if (auto t = mo::ParseTimestamp(sys::TrimSpace(s.CreatedAt))) {
      e.timestamp = mo::FormatTimestamp(t->ToTimePoint());
    } else {
      e.timestamp = mo::FormatTimestamp(sys::Now());
    }
    e.session = mo::SessionInfo{data_.Ref.ID,
                                data_.Ref.Summary ? data_.Ref.Summary->WorkingDirectory : ""};
    e.model = model_;
    return e;
  }

  void Append(const Step& s, mo::Event e) {
    const std::string key = s.StepIndex ? "step." + std::to_string(*s.StepIndex)
                                        : "line." + std::to_string(s.Line);
    if (key != last_key_) {
      last_key_ = key;
      count_ = 0;
    }
    ++count_;
    e.event.id = antigravityEventID(data_.Ref.ID + ":" + key + ":" + std::to_string(count_) +
                                    ":" + e.event.action);
    if (s.Line > after_) {
      events_.push_back(MappedEvent{std::move(e), "transcript", s.Line, StepMillis(s)});
    }
  }

  int64_t after_;
  bool started_;
  int64_t stop_;
  const ConversationData& data_;
  std::vector<MappedEvent> events_;
  std::deque<ToolCall> pending_;
  std::string last_key_;
  int64_t count_ = 0;
  std::string model_;
  std::string display_;
};

}  // namespace

std::string antigravityEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

CommandResult parseCommandResult(std::string_view text) {
  CommandResult r;
  constexpr std::string_view kExit = "Command exited with code ";
  for (size_t at = text.find(kExit); at != std::string_view::npos;
       at = text.find(kExit, at + 1)) {
    size_t p = at + kExit.size();
    const size_t begin = p;
    if (p < text.size() && text[p] == '-') ++p;
    const size_t digits = p;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
    if (p == digits) continue;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data() + begin, text.data() + p, v);
    if (ec == std::errc() && end == text.data() + p) r.exit_code = v;
    break;
  }
  std::string_view out = text;
  constexpr std::string_view kOutput = "Command output:";
  if (size_t at = text.find(kOutput); at != std::string_view::npos) {
    out = text.substr(at + kOutput.size());
    if (out.starts_with("\r\n")) {
      out.remove_prefix(2);
    } else if (out.starts_with("\n")) {
      out.remove_prefix(1);
    }
  }
  std::string s;
  s.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    s.push_back(out[i]);
  }
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  r.output = std::move(s);
  return r;
}

std::vector<MappedEvent> MapSession(int64_t after_line, bool started, int64_t stop_line,
                                    const ConversationData& data) {
  return Mapper(after_line, started, stop_line, data).Run();
}

void MapSessionEach(int64_t after_line, bool started, int64_t stop_line,
                    const ConversationData& data, const std::function<void(MappedEvent&)>& each) {
  (void)Mapper(after_line, started, stop_line, data).Run(&each);
}

}  // namespace wispen::antigravitysession
