#include "runtimes/warp/store/mapping.h"

#include <map>
#include <set>

#include "internal/sessionsync/store_event.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/warp/store/warpsession_detail.h"

namespace wispen::warpsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

constexpr crypto::UuidBytes kNamespace = {0x5e, 0x1b, 0x93, 0x0a, 0x7c, 0x42, 0x4d, 0x8e,
                                          0xb1, 0x6f, 0x2a, 0xd4, 0x08, 0x95, 0xc3, 0x77};
using detail::kSettle;

std::string UnicodeTrimmed(std::string_view s) { return std::string(detail::trimSpace(s)); }

struct Entry {
  const Message* msg;
  const Task* task;
  bool root;
};

// The tasks in mapping order: each root task, a subagent's task right after
// the call that started it, children after their parent's messages, then the
// tasks no root reaches. An explicit stack keeps a long chain of subagents
// off the C++ stack.
std::vector<Entry> Flatten(const std::vector<Task>& tasks) {
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].ID.empty()) by_id.emplace(tasks[i].ID, i);
  }
  std::vector<std::vector<size_t>> children(tasks.size());
  std::vector<bool> root(tasks.size(), true);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const std::string& parent = tasks[i].ParentTaskID;
    if (parent.empty()) continue;
    auto it = by_id.find(parent);
    if (it == by_id.end()) continue;
    root[i] = false;
    if (it->second != i) children[it->second].push_back(i);
  }
  std::vector<Entry> out;
  std::vector<bool> walked(tasks.size(), false);
  struct Frame {
    size_t task;
    size_t msg = 0;
    size_t child = 0;
    bool root;
  };
  auto walk = [&](size_t start, bool is_root) {
    std::vector<Frame> stack;
    walked[start] = true;
    stack.push_back(Frame{start, 0, 0, is_root});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Task& t = tasks[f.task];
      if (f.msg < t.Messages.size()) {
        const Message& m = t.Messages[f.msg++];
        out.push_back(Entry{&m, &t, f.root});
        if (m.ToolCall && !m.ToolCall->SubagentTaskID.empty()) {
          auto it = by_id.find(m.ToolCall->SubagentTaskID);
          if (it != by_id.end() && !walked[it->second]) {
            walked[it->second] = true;
            stack.push_back(Frame{it->second, 0, 0, false});
          }
        }
        continue;
      }
      if (f.child < children[f.task].size()) {
        const size_t c = children[f.task][f.child++];
        if (!walked[c]) {
          walked[c] = true;
          stack.push_back(Frame{c, 0, 0, false});
        }
        continue;
      }
      stack.pop_back();
    }
  };
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (root[i] && !walked[i]) walk(i, true);
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!walked[i]) walk(i, false);
  }
  return out;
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

class Mapper {
 public:
  Mapper(TimePoint now, const Conversation& c) : ref_(c.Ref), tasks_(c.Tasks) {
    if (now == TimePoint{}) now = sys::Now();
    settled_ = ref_.ModTimeUnixMS <= 0 ||
               now - TimePoint(std::chrono::milliseconds(ref_.ModTimeUnixMS)) >= kSettle;
  }

  std::vector<MappedEvent> Run() {
    const std::vector<Entry> entries = Flatten(tasks_);
    if (entries.empty()) return {};
    Index(entries);
    Start(entries.front());
    for (const Entry& e : entries) Map(e);
    return std::move(out_);
  }

 private:
  void Index(const std::vector<Entry>& entries) {
    std::map<const Task*, std::string> last_request;
    for (const Entry& e : entries) {
      const Message& m = *e.msg;
      if (m.ToolCall && !m.ToolCall->ID.empty()) calls_.emplace(m.ToolCall->ID, *m.ToolCall);
      if (m.Metadata && !m.RequestID.empty()) metadata_[m.RequestID] = *m.Metadata;
      if (m.Kind == MessageKind::kModelInfo && !m.RequestID.empty() && !m.ModelID.empty()) {
        models_[m.RequestID] = m.ModelID;
      }
      if (!m.RequestID.empty()) {
        std::string& last = last_request[e.task];
        if (!last.empty() && last != m.RequestID) finished_.insert(last);
        last = m.RequestID;
      }
    }
  }

  bool Ready(const Message& m) const {
    if (settled_) return true;
    if (m.RequestID.empty()) return false;
    if (auto it = metadata_.find(m.RequestID); it != metadata_.end() && !it->second.Incomplete) {
      return true;
    }
    return finished_.count(m.RequestID) != 0;
  }

  TimePoint TimeOf(const Message& m) const {
    if (m.Time != TimePoint{}) return m.Time;
    if (last_time_ != TimePoint{}) return last_time_;
    for (const Query& q : ref_.Queries) {
      if (q.Time != TimePoint{}) return q.Time;
    }
    if (ref_.ModTimeUnixMS >= 1) return TimePoint(std::chrono::milliseconds(ref_.ModTimeUnixMS));
    return sys::Now();
  }

  mo::Event Base(const Entry& e, std::string action, std::string category, std::string summary,
                 std::string severity = "info") {
    mo::HarnessInfo harness;
    harness.name = "warp";
    harness.collection_method = "poll";
    mo::Event ev = mo::NewEvent(std::move(action), std::move(category), std::move(severity),
                                harness, "", std::move(summary), "local", std::nullopt, "observed");
    ev.timestamp = mo::FormatTimestamp(TimeOf(*e.msg));
    ev.session = mo::SessionInfo{ref_.ID, firstNonEmpty({cwd_, ref_.WorkingDirectory})};
    if (!prompt_id_.empty()) {
      ev.prompt.emplace();
      ev.prompt->id = prompt_id_;
    }
    if (auto it = models_.find(e.msg->RequestID); it != models_.end()) {
      ev.model = mo::SplitModelProvider(it->second).model;
    }
    if (!e.root && !e.task->ID.empty()) {
      Value warp = Value::Object();
      warp.Set("task_id", Value::String(e.task->ID));
      ev.raw["warp"] = std::move(warp);
    }
    return ev;
  }

  static void ToolBlock(mo::Event& ev, const ToolCall& c) {
    ev.tool.emplace();
    ev.tool->name = c.Name;
    if (!c.Command.empty()) ev.tool->command = c.Command;
    if (!c.Paths.empty()) ev.tool->path = c.Paths.front();
    if (c.Name == "call_mcp_tool" || c.Name == "read_mcp_resource") {
      ev.mcp.emplace();
      ev.mcp->server = c.MCPServer;
      ev.mcp->tool = c.MCPTool;
    }
  }

  static void CallBlock(mo::Event& ev, const ToolCall& c, std::string_view result) {
    mo::GenAIToolCallInfo& call = sessionsync::SetToolExecution(ev, c.Name, c.ID);
    if (c.Args && c.Args->size() > 0) call.arguments = *c.Args;
    if (!result.empty()) call.result = Value::String(std::string(result));
  }

  void Append(const Entry& e, const std::string& suffix, mo::Event ev) {
    ev.event.id = warpEventID(ref_.ID + ":" + e.msg->ID + ":" + suffix);
    out_.push_back(MappedEvent{std::move(ev), e.msg->ID, e.task->ID});
  }

  void Start(const Entry& first) {
    mo::Event ev = Base(first, "session.started", "session", "Warp session started");
    ev.prompt = {};
    ev.model.clear();
    Value warp = Value::Object();
    auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) warp.Set(key, Value::String(v));
    };
    put("title", UnicodeTrimmed(ref_.Summary.Title));
    put("parent_conversation_id", ref_.Data.ParentConversationID);
    put("agent_name", ref_.Data.AgentName);
    put("run_id", ref_.Data.RunID);
    if (!ref_.DBPath.empty()) {
      std::string dir = ref_.DBPath;
      const size_t slash = dir.find_last_of("/\\");
      dir = slash == std::string::npos ? "" : dir.substr(0, slash);
      const size_t parent = dir.find_last_of("/\\");
      const std::string folder = parent == std::string::npos ? dir : dir.substr(parent + 1);
      put("surface", folder == "tui" ? "cli" : "app");
    }
    if (!warp.members().empty()) {
      ev.raw.clear();
      ev.raw["warp"] = std::move(warp);
    }
    ev.event.id = warpEventID(ref_.ID + ":session.started");
    out_.push_back(MappedEvent{std::move(ev), "", ""});
  }

  void Map(const Entry& e) {
    const Message& m = *e.msg;
    if (m.Time != TimePoint{}) last_time_ = m.Time;
    switch (m.Kind) {
      case MessageKind::kUserQuery: {
        prompt_id_ = m.ID;
        if (std::string pwd = UnicodeTrimmed(m.QueryPwd); !pwd.empty()) cwd_ = pwd;
        const std::string query = UnicodeTrimmed(m.Query);
        if (query.empty()) return;
        mo::Event ev = Base(e, "prompt.submitted", "prompt", "Warp prompt submitted");
        ev.prompt.emplace();
        ev.prompt->id = prompt_id_;
        ev.prompt->text = query;
        ev.gen_ai.emplace();
        ev.gen_ai->input = mo::GenAIInputInfo{TextMessages("user", "text", query)};
        ev.content = mo::RetainedContent(query, 0);
        Append(e, "prompt", std::move(ev));
        if (auto marker = mo::ParseHandoffMarker(query)) {
          mo::Event h = Base(e, "session.handoff", "session",
                             "Session continued from a " + marker->harness + " session");
          h.handoff = mo::HandoffInfo{marker->harness, marker->session_id};
          Append(e, "handoff", std::move(h));
        }
        return;
      }
      case MessageKind::kAgentOutput:
      case MessageKind::kReasoning: {
        const std::string text = UnicodeTrimmed(m.Text);
        if (text.empty() || !Ready(m)) return;
        const bool reasoning = m.Kind == MessageKind::kReasoning;
        mo::Event ev = Base(e, reasoning ? "agent.reasoning" : "agent.message", "agent",
                            reasoning ? "Warp agent reasoning" : "Warp agent message");
        ev.gen_ai.emplace();
        ev.gen_ai->output =
            mo::GenAIOutputInfo{TextMessages("assistant", reasoning ? "reasoning" : "text", text), ""};
        ev.content = mo::RetainedContent(text, 0);
        Append(e, reasoning ? "reasoning" : "message", std::move(ev));
        return;
      }
      case MessageKind::kSummarization:
        if (!Ready(m)) return;
        Append(e, "compaction",
               Base(e, "session.compacting", "session", "Warp summarized conversation history"));
        return;
      case MessageKind::kToolCall: {
        if (!m.ToolCall || m.ToolCall->Name.empty() || !Ready(m)) return;
        mo::Event ev = Base(e, "tool.invoked", "tool", "Warp tool invoked");
        ToolBlock(ev, *m.ToolCall);
        CallBlock(ev, *m.ToolCall, "");
        Append(e, "call", std::move(ev));
        return;
      }
      case MessageKind::kToolResult:
        if (m.ToolResult) Result(e, *m.ToolResult);
        return;
      case MessageKind::kRequestMetadata:
        if (m.Metadata && Ready(m)) Request(e, *m.Metadata);
        return;
      default:
        return;
    }
  }

  void Completed(const Entry& e, const ToolCall& call, const ToolResult& r) {
    mo::Event ev = Base(e, "tool.completed", "tool", "Warp tool completed");
    ToolBlock(ev, call);
    CallBlock(ev, call, r.Text);
    Append(e, "result", std::move(ev));
  }

  void Result(const Entry& e, const ToolResult& r) {
    ToolCall call;
    if (auto it = calls_.find(r.CallID); it != calls_.end()) {
      call = it->second;
    } else {
      call.ID = r.CallID;
      call.Name = r.Name;
    }
    if (!r.Failure.empty()) {
      mo::Event ev = Base(e, "tool.failed", "tool", "Warp tool failed", "high");
      ToolBlock(ev, call);
      ev.error = mo::ErrorInfo{r.Failure};
      CallBlock(ev, call, r.Reason);
      Append(e, "result", std::move(ev));
      return;
    }
    const std::string& n = call.Name;
    if (n == "grep" || n == "file_glob" || n == "file_glob_v2" || n == "search_codebase") {
      Files(e, call, r, call.Paths, false);
    } else if (n == "read_files") {
      Files(e, call, r, call.Paths.empty() ? r.Files : call.Paths, false);
    } else if (n == "apply_file_diffs") {
      Files(e, call, r, {}, true);
    } else if (n == "call_mcp_tool" || n == "read_mcp_resource") {
      mo::Event ev = Base(e, "mcp.tool_invoked", "mcp", "Warp MCP tool invoked");
      ToolBlock(ev, call);
      if (!call.Resource.empty()) {
        ev.mcp->resource = mo::MCPResourceInfo{call.Resource};
      }
      CallBlock(ev, call, r.Text);
      Append(e, "result", std::move(ev));
    } else if (n == "run_shell_command") {
      Shell(e, call, r);
    } else if (n == "read_shell_command_output" || n == "write_to_long_running_shell_command" ||
               n == "transfer_shell_command_control_to_user") {
      auto running = running_.find(r.CommandID);
      if (r.Finished && !r.CommandID.empty() && running != running_.end() &&
          shell_done_.count(r.CommandID) == 0) {
        Shell(e, running->second, r);
      } else {
        Completed(e, call, r);
      }
    } else {
      Completed(e, call, r);
    }
  }

  void Shell(const Entry& e, const ToolCall& call, const ToolResult& r) {
    if (r.Finished) {
      if (!r.CommandID.empty()) {
        if (shell_done_.count(r.CommandID) != 0) return;
        shell_done_.insert(r.CommandID);
      }
      mo::Event ev = Base(e, "command.executed", "command", "Warp command executed");
      ToolBlock(ev, call);
      const std::string command = firstNonEmpty({r.Command, call.Command});
      ev.tool->command = command;
      ev.command.emplace();
      ev.command->command = command;
      ev.command->exit_code = r.ExitCode;
      ev.command->output = r.Output;
      if (r.Started != TimePoint{} && r.Ended != TimePoint{} && r.Ended > r.Started) {
        ev.command->duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(r.Ended - r.Started).count();
      }
      ev.content = mo::RetainedContent(r.Output, 4096);
      CallBlock(ev, call, r.Output);
      Append(e, "result", std::move(ev));
      return;
    }
    if (r.Running && !r.CommandID.empty()) running_.emplace(r.CommandID, call);
  }

  void Files(const Entry& e, const ToolCall& call, const ToolResult& r,
             const std::vector<std::string>& paths, bool edits) {
    if ((edits && call.Edits.empty()) || (!edits && paths.empty())) {
      Completed(e, call, r);
      return;
    }
    if (!edits) {
      for (size_t i = 0; i < paths.size(); ++i) {
        mo::Event ev = Base(e, "file.read", "file", "Warp file read");
        ToolBlock(ev, call);
        ev.tool->path = paths[i];
        ev.file.emplace();
        ev.file->path = paths[i];
        ev.file->operation = "read";
        ev.file->language = language(paths[i]);
        CallBlock(ev, call, i == 0 ? r.Text : "");
        Append(e, "result." + std::to_string(i), std::move(ev));
      }
      return;
    }
    for (size_t i = 0; i < call.Edits.size(); ++i) {
      const FileEdit& fe = call.Edits[i];
      const std::string action = fe.Operation == "create"   ? "file.created"
                                 : fe.Operation == "delete" ? "file.deleted"
                                                            : "file.modified";
      mo::Event ev = Base(e, action, "file", "Warp file " + action.substr(5));
      ToolBlock(ev, call);
      ev.tool->path = fe.Path;
      ev.file.emplace();
      ev.file->path = fe.Path;
      ev.file->operation = fe.Operation;
      ev.file->language = language(fe.Path);
      if (!fe.Diff.empty()) {
        ev.content = mo::RetainedContent(fe.Diff, 4096);
        if (ev.content) {
          ev.file->diff_hash = ev.content->hash;
          ev.file->diff_bytes = ev.content->bytes;
        }
        ev.file->diff = fe.Diff;
      }
      CallBlock(ev, call, "");
      Append(e, "result." + std::to_string(i), std::move(ev));
    }
  }

  void Request(const Entry& e, const RequestMetadata& md) {
    for (const ModelUsage& u : md.Usage) {
      mo::GenAIUsageInfo usage;
      bool any = false;
      auto count = [&](uint64_t v) -> std::optional<int64_t> {
        if (v == 0) return std::nullopt;
        any = true;
        return static_cast<int64_t>(v);
      };
      usage.input_tokens = count(u.Input);
      usage.output_tokens = count(u.Output);
      if (auto v = count(u.CacheRead)) {
        usage.cache_read = mo::GenAIUsageCacheReadInfo{};
        usage.cache_read->input_tokens = v;
      }
      if (auto v = count(u.CacheWrite)) {
        usage.cache_creation = mo::GenAIUsageCacheCreationInfo{};
        usage.cache_creation->input_tokens = v;
      }
      if (u.HasCost && u.CostCents > 0) {
        usage.cost_usd = u.CostCents / 100;
        any = true;
      }
      if (!any) continue;
      mo::Event ev = Base(e, "token.usage", "metric", "Warp token usage observed");
      ev.gen_ai.emplace();
      ev.gen_ai->usage = std::move(usage);
      if (!u.Model.empty()) {
        ev.gen_ai->request.emplace();
        ev.gen_ai->request->model = u.Model;
        ev.model = mo::SplitModelProvider(u.Model).model;
      }
      Append(e, "usage." + u.Model, std::move(ev));
    }
    if (md.Outcome == 3) {
      mo::Event ev = Base(e, "session.error", "session", "Warp agent request failed", "high");
      ev.error = mo::ErrorInfo{"request_errored"};
      Append(e, "error", std::move(ev));
    }
  }

  const SessionRef& ref_;
  const std::vector<Task>& tasks_;
  bool settled_ = false;
  std::vector<MappedEvent> out_;
  std::map<std::string, ToolCall> calls_;
  std::map<std::string, RequestMetadata> metadata_;
  std::map<std::string, std::string> models_;
  std::set<std::string> finished_;
  std::map<std::string, ToolCall> running_;
  std::set<std::string> shell_done_;
  std::string prompt_id_;
  std::string cwd_;
  TimePoint last_time_{};
};

}  // namespace

std::string warpEventID(std::string_view key) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, key));
}

std::string language(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(last.substr(dot + 1));
}

std::vector<MappedEvent> MapSession(TimePoint now, const Conversation& conversation) {
  return Mapper(now, conversation).Run();
}

}  // namespace wispen::warpsession
