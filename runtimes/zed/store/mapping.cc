#include "runtimes/zed/store/mapping.h"

#include <cctype>
#include <charconv>
#include <map>

#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/zed/store/zedsession_detail.h"

namespace wispen::zedsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// The 16 bytes "zedagntWispenUUI". Changing them changes every id this
// collector ever wrote.
constexpr crypto::UuidBytes kNamespace = {'z', 'e', 'd', 'a', 'g', 'n', 't', 'W',
                                          'i', 's', 'p', 'e', 'n', 'U', 'U', 'I'};

using detail::Trim;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Blank(std::string_view s) { return sys::TrimSpace(s).empty(); }

// The first of `keys` holding a non-blank string, trimmed (objects only).
std::string FirstString(const std::optional<Value>& obj,
                        std::initializer_list<std::string_view> keys) {
  if (!obj || !obj->is_object()) return "";
  for (std::string_view k : keys) {
    const Value* v = obj->Find(k);
    if (v == nullptr || !v->is_string()) continue;
    std::string t = Trim(v->text());
    if (!t.empty()) return t;
  }
  return "";
}

// A stored time as an event timestamp; empty when it does not read.
std::string Normalize(std::string_view text) {
  auto t = mo::ParseTimestamp(text);
  if (!t) return "";
  return mo::FormatTimestamp(t->ToTimePoint());
}

std::string CategoryForAction(std::string_view action) {
  if (action.starts_with("command.")) return "command";
  if (action.starts_with("file.")) return "file";
  return "tool";
}

std::string ToolMessage(std::string_view action) {
  if (action == "command.executed") return "command executed";
  if (action.starts_with("file.")) return "file activity";
  return "tool invoked";
}

std::string FileOperation(std::string_view action) {
  if (action == "file.read") return "read";
  if (action == "file.created") return "create";
  if (action == "file.deleted") return "delete";
  return "modify";
}

Value TextMessages(std::string_view role, std::string_view type, std::string_view text) {
  Value part = Value::Object();
  part.Set("type", Value::String(std::string(type)));
  part.Set("content", Value::String(std::string(text)));
  Value msg = Value::Object();
  msg.Set("role", Value::String(std::string(role)));
  msg.Set("parts", Value::Array({std::move(part)}));
  return Value::Array({std::move(msg)});
}

Value& ZedRaw(mo::Event& e) {
  Value& zed = e.raw["zed"];
  if (!zed.is_object()) zed = Value::Object();
  return zed;
}

// The event every kind starts from: the collector's template and the
// thread's session, model and message timestamp.
mo::Event Base(const Thread& t, std::string action, std::string category, std::string message,
               const std::string& timestamp) {
  mo::HarnessInfo harness;
  harness.name = "zed_agent";
  harness.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), "info", harness, "",
                             std::move(message), "local", std::nullopt, "observed");
  e.timestamp = timestamp.empty() ? mo::FormatTimestamp(sys::Now()) : timestamp;
  e.session = mo::SessionInfo{t.ID, t.WorkingDirectory};
  e.model = t.Model.Name();
  return e;
}

void WithPrompt(mo::Event& e, std::string_view id) {
  if (Blank(id)) return;
  if (!e.prompt) e.prompt.emplace();
  e.prompt->id = std::string(id);
}

class Mapper {
 public:
  Mapper(const Thread& t, int64_t first, bool started)
      : t_(t), first_(first), started_(started) {
    message_ts_ = Normalize(t.UpdatedAt);
    if (message_ts_.empty()) message_ts_ = mo::FormatTimestamp(sys::Now());
    start_ts_ = Normalize(t.CreatedAt);
    if (start_ts_.empty()) start_ts_ = message_ts_;
  }

  std::vector<MappedEvent> Run() {
    if (!started_) Start();
    std::string last_user;
    for (size_t i = 0; i < t_.Messages.size(); ++i) {
      const Message& m = t_.Messages[i];
      index_ = static_cast<int64_t>(i);
      if (m.Kind == "User" && m.User) {
        last_user = m.User->ID;
        User(*m.User);
      } else if (m.Kind == "Agent" && m.Agent) {
        Agent(*m.Agent, last_user);
      }
    }
    return std::move(out_);
  }

 private:
  std::string TurnKey(std::string_view user_id) const {
    if (!Blank(user_id)) return "turn:" + std::string(user_id);
    return "msg:" + std::to_string(index_);
  }

  int64_t NextOrdinal(const std::string& key) { return ++counters_[key]; }

  void Start() {
    mo::Event e =
        Base(t_, "session.started", "session", "Zed Agent session started", start_ts_);
    Value& zed = ZedRaw(e);
    std::string title = Trim(t_.Title);
    if (title.empty()) title = Trim(t_.JSONTitle);
    auto put = [&](const char* key, std::string value) {
      if (!value.empty()) zed.Set(key, Value::String(std::move(value)));
    };
    put("title", title);
    put("thread_version", Trim(t_.Version));
    put("parent_thread_id", Trim(t_.ParentID));
    put("model_provider", Trim(t_.Model.Provider));
    e.event.id = zedEventID(t_.ID + ":session.started");
    out_.push_back(MappedEvent{std::move(e), -1});
  }

  void Append(const std::string& key, mo::Event e) {
    if (index_ < first_) return;
    e.event.id = zedEventID(t_.ID + ":" + key);
    ZedRaw(e).Set("message_index", Value::Int(index_));
    out_.push_back(MappedEvent{std::move(e), index_});
  }

  void User(const UserMessage& u) {
    std::vector<std::string> texts;
    std::vector<std::string> mentions;
    for (const UserContent& c : u.Content) {
      if (c.Mention) {
        std::string ref = c.Mention->Reference();
        if (!ref.empty()) mentions.push_back(std::move(ref));
      } else if (!Blank(c.Text)) {
        texts.push_back(c.Text);
      }
    }
    std::string text;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) text += "\n";
      text += texts[i];
    }
    text = Trim(text);
    if (text.empty() && mentions.empty()) return;
    mo::Event e = Base(t_, "prompt.submitted", "prompt", "Zed Agent prompt submitted", message_ts_);
    e.prompt.emplace();
    e.prompt->id = u.ID;
    e.prompt->text = text;
    e.gen_ai.emplace();
    e.gen_ai->input = mo::GenAIInputInfo{TextMessages("user", "text", text)};
    e.content = mo::RetainedContent(text, 0);
    if (!mentions.empty()) {
      Value list = Value::Array();
      for (auto& m : mentions) list.Append(Value::String(std::move(m)));
      ZedRaw(e).Set("mentions", std::move(list));
    }
    Append(TurnKey(u.ID) + ":prompt", std::move(e));
  }

  void Agent(const AgentMessage& a, const std::string& user_id) {
    const std::string turn = TurnKey(user_id);
    for (const AgentContent& c : a.Content) {
      if (c.Kind == "Text" && !Blank(c.Text)) {
        Block("agent.message", "Zed Agent message", "text", c.Text, user_id,
              turn + ":agent.message:" + std::to_string(NextOrdinal(turn + ":agent.message")));
      } else if (c.Kind == "Thinking" && !Blank(c.Thinking)) {
        Block("agent.reasoning", "Zed Agent reasoning", "reasoning", c.Thinking, user_id,
              turn + ":agent.reasoning:" +
                  std::to_string(NextOrdinal(turn + ":agent.reasoning")));
      } else if (c.Kind == "ToolUse" && c.ToolUse) {
        const ToolUse& use = *c.ToolUse;
        const ToolResult* result = nullptr;
        if (auto it = a.ToolResults.find(use.ID); it != a.ToolResults.end()) result = &it->second;
        const std::string id = Trim(use.ID);
        std::string key = !id.empty() ? turn + ":tool:" + id
                                      : turn + ":tool." + std::to_string(NextOrdinal(turn + ":tool"));
        Tool(use, result, user_id, key);
      }
    }
  }

  void Block(const char* action, const char* message, const char* part, const std::string& text,
             const std::string& user_id, const std::string& key) {
    mo::Event e = Base(t_, action, "agent", message, message_ts_);
    WithPrompt(e, user_id);
    e.gen_ai.emplace();
    e.gen_ai->output = mo::GenAIOutputInfo{TextMessages("assistant", part, text), ""};
    e.content = mo::RetainedContent(text, 0);
    Append(key, std::move(e));
  }

  void Tool(const ToolUse& use, const ToolResult* result, const std::string& user_id,
            const std::string& key) {
    const std::string action = actionForTool(use.Name);
    mo::Event e = Base(t_, action, CategoryForAction(action), "Zed Agent " + ToolMessage(action),
                       message_ts_);
    WithPrompt(e, user_id);
    e.tool.emplace();
    e.tool->name = use.Name;
    const std::optional<Value> args = use.Arguments();
    std::string result_text = result != nullptr ? result->ResultText() : "";
    if (result != nullptr && result->IsError) ZedRaw(e).Set("tool_error", Value::Bool(true));
    if (action == "command.executed") {
      std::string line = FirstString(args, {"command", "cmd"});
      if (line.empty()) line = mo::ToolCommandLine(use.Name, args ? *args : Value());
      e.tool->command = line;
      e.command.emplace();
      e.command->command = line;
      if (result != nullptr) {
        detail::TerminalResult r = detail::parseTerminalResult(result_text);
        e.command->output = r.output;
        e.command->exit_code = r.exit_code;
        e.content = mo::RetainedContent(r.output, 0);
        result_text = r.output;
      }
      std::string cwd = FirstString(args, {"cd", "cwd", "working_directory"});
      if (!cwd.empty() && e.session->working_directory.empty()) e.session->working_directory = cwd;
    } else if (action.starts_with("file.")) {
      std::string path =
          FirstString(args, {"path", "abs_path", "destination_path", "destination", "file_path"});
      if (!path.empty()) {
        e.tool->path = path;
        e.file.emplace();
        e.file->path = path;
        e.file->operation = FileOperation(action);
      }
    }
    e.gen_ai.emplace();
    mo::GenAIToolInfo tool;
    tool.name = use.Name;
    mo::GenAIToolCallInfo call;
    call.id = use.ID;
    if (args) call.arguments = *args;
    if (!result_text.empty()) call.result = Value::String(result_text);
    tool.call = std::move(call);
    e.gen_ai->tool = std::move(tool);
    Append(key, std::move(e));
  }

  const Thread& t_;
  int64_t first_;
  bool started_;
  std::string message_ts_;
  std::string start_ts_;
  int64_t index_ = -1;
  std::map<std::string, int64_t> counters_;
  std::vector<MappedEvent> out_;
};

mo::Event UsageEvent(const TokenUsage& delta, const Thread& thread, std::string_view prompt_id,
                     const std::string& key) {
  std::string ts = Normalize(thread.UpdatedAt);
  mo::Event e = Base(thread, "token.usage", "metric", "Zed Agent token usage observed", ts);
  WithPrompt(e, prompt_id);
  e.gen_ai.emplace();
  mo::GenAIUsageInfo usage;
  if (delta.input_tokens > 0) usage.input_tokens = delta.input_tokens;
  if (delta.output_tokens > 0) usage.output_tokens = delta.output_tokens;
  if (delta.cache_read_input_tokens > 0) {
    usage.cache_read = mo::GenAIUsageCacheReadInfo{};
    usage.cache_read->input_tokens = delta.cache_read_input_tokens;
  }
  if (delta.cache_creation_input_tokens > 0) {
    usage.cache_creation = mo::GenAIUsageCacheCreationInfo{};
    usage.cache_creation->input_tokens = delta.cache_creation_input_tokens;
  }
  e.gen_ai->usage = std::move(usage);
  e.event.id = zedEventID(thread.ID + ":" + key);
  return e;
}

}  // namespace

std::string zedEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

std::string actionForTool(std::string_view name) {
  const std::string n = Lower(Trim(name));
  if (n == "terminal") return "command.executed";
  if (n == "read_file") return "file.read";
  if (n == "edit_file" || n == "move_path") return "file.modified";
  if (n == "write_file" || n == "copy_path" || n == "create_directory") return "file.created";
  if (n == "delete_path") return "file.deleted";
  return "tool.invoked";
}

namespace detail {

namespace {

// The exit code of the first line that reads "Command <...> failed with exit
// code N": the line must begin "Command ", and as in a greedy pattern the
// last such phrase of the line that is followed by digits counts.
std::optional<std::string> FailedExitCode(std::string_view text) {
  constexpr std::string_view kHead = "Command ";
  constexpr std::string_view kPhrase = " failed with exit code ";
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos
                                                                         : nl - at);
    if (line.starts_with(kHead)) {
      size_t pos = line.rfind(kPhrase);
      while (pos != std::string_view::npos && pos >= kHead.size()) {
        std::string_view rest = line.substr(pos + kPhrase.size());
        size_t n = 0;
        if (!rest.empty() && rest[0] == '-') n = 1;
        size_t digits = n;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
          ++digits;
        }
        if (digits > n) return std::string(rest.substr(0, digits));
        if (pos == 0) break;
        pos = line.rfind(kPhrase, pos - 1);
      }
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

bool HasSuccessLine(std::string_view text) {
  size_t at = 0;
  while (true) {
    if (text.substr(at).starts_with("Command executed successfully")) return true;
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    at = nl + 1;
  }
}

}  // namespace

TerminalResult parseTerminalResult(std::string_view text) {
  TerminalResult r;
  r.output.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    r.output.push_back(text[i]);
  }
  while (!r.output.empty() && (r.output.back() == '\r' || r.output.back() == '\n')) {
    r.output.pop_back();
  }
  if (auto code = FailedExitCode(text)) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(code->data(), code->data() + code->size(), v);
    if (ec == std::errc() && p == code->data() + code->size()) {
      r.exit_code = v;
      return r;
    }
  }
  if (HasSuccessLine(text)) r.exit_code = 0;
  return r;
}

}  // namespace detail

std::vector<MappedEvent> MapSession(int64_t first_index, bool started, const Thread& thread) {
  return Mapper(thread, first_index, started).Run();
}

morvellanobserve::Event TokenUsageEvent(const TokenUsage& delta, const TokenUsage& current,
                                        const Thread& thread, std::string_view prompt_id) {
  return UsageEvent(delta, thread, prompt_id,
                    fmt::format("token.usage:{}:{}:{}:{}", current.input_tokens,
                                current.output_tokens, current.cache_creation_input_tokens,
                                current.cache_read_input_tokens));
}

morvellanobserve::Event RequestTokenUsageEvent(const TokenUsage& delta, const TokenUsage& current,
                                               const Thread& thread, std::string_view message_id) {
  return UsageEvent(delta, thread, message_id,
                    fmt::format("token.usage:req:{}:{}:{}:{}:{}", message_id, current.input_tokens,
                                current.output_tokens, current.cache_creation_input_tokens,
                                current.cache_read_input_tokens));
}

}  // namespace wispen::zedsession
