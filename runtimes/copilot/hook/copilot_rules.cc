// Copilot CLI's own hook rules: its tool names say what they do, so an edit
// tool is one whose name has edit, write, create or patch in it. Its tool
// hooks carry no tool call id, so the call's id is read from the session's
// event log, where Copilot CLI writes the call's start before it runs the
// hooks: the newest start of a call of the same tool with the same
// arguments.
#include "runtimes/copilot/hook/copilot_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/logging/logging.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::hookhandler {

namespace {

using detail::StringMember;

// Copilot CLI's home: COPILOT_HOME when set, else ~/.copilot.
std::string CopilotHome() {
  std::string home(sys::TrimSpace(sys::GetenvOr("COPILOT_HOME")));
  if (!home.empty()) return home;
  home = logging::HomeDir();
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".copilot").string();
}

// The last `most` bytes of a regular file (not followed through a final
// link, never blocking on a FIFO); empty when it cannot be read.
std::string ReadTail(const std::string& path, off_t most) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return "";
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  const off_t from = st.st_size > most ? st.st_size - most : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), from);
  ::close(fd);
  if (n < 0) return "";
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string CopilotToolCallID(std::string_view events, std::string_view tool,
                              const json::Value& args) {
  // Newest first; a call whose completion is already written is not the
  // one a hook runs for.
  std::set<std::string, std::less<>> completed;
  size_t end = events.size();
  while (end > 0) {
    const size_t nl = events.rfind('\n', end - 1);
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = sys::TrimSpace(events.substr(start, end - start));
    end = nl == std::string_view::npos ? 0 : nl;
    // Only the starts and completions of calls are parsed.
    const bool is_start = line.find("\"tool.execution_start\"") != std::string_view::npos;
    if (line.empty() ||
        (!is_start && line.find("\"tool.execution_complete\"") == std::string_view::npos))
      continue;
    auto record = json::Parse(line);
    if (!record || !record->is_object()) continue;
    const std::string type = StringMember(*record, "type");
    const json::Value* data = record->Find("data");
    if (data == nullptr || !data->is_object()) continue;
    std::string id = StringMember(*data, "toolCallId");
    if (id.empty()) continue;
    if (type == "tool.execution_complete") {
      completed.insert(std::move(id));
      continue;
    }
    if (type != "tool.execution_start" || completed.count(id) != 0) continue;
    if (StringMember(*data, "toolName") != tool) continue;
    const json::Value* arguments = data->Find("arguments");
    const bool same = arguments == nullptr
                          ? (args.is_null() || (args.is_object() && args.size() == 0))
                          : *arguments == args;
    if (same) return id;
  }
  return "";
}

namespace {

// How much of the end of a session's event log a tool hook searches, how
// long it waits for the call to be written, and how often it looks.
constexpr off_t kEventLogTail = 1 << 20;
constexpr std::chrono::milliseconds kEventLogWait{1500};
constexpr std::chrono::milliseconds kEventLogPoll{15};

void CompleteCopilotPayload(json::Value& payload) {
  const std::string tool = StringMember(payload, "toolName");
  if (tool.empty() || !StringMember(payload, "toolCallId").empty()) return;
  const std::string sid = StringMember(payload, "sessionId");
  if (!logging::SafeSessionID(sid)) return;
  const std::string home = CopilotHome();
  if (home.empty()) return;
  const std::filesystem::path state = std::filesystem::path(home) / "session-state";
  std::string log = (state / sid / "events.jsonl").string();
  std::string events = ReadTail(log, kEventLogTail);
  if (events.empty()) {
    log = (state / (sid + ".jsonl")).string();
    events = ReadTail(log, kEventLogTail);
  }
  if (events.empty()) return;
  // Older versions hand the arguments over as JSON text.
  json::Value args;
  if (const json::Value* v = payload.Find("toolArgs"); v != nullptr) {
    args = *v;
    if (v->is_string()) {
      auto parsed = json::Parse(v->text());
      if (parsed) args = std::move(*parsed);
    }
  }
  // Copilot CLI writes its event log a little after the fact: a call's
  // start reaches the file within a fraction of a second of its hook.
  const auto deadline = std::chrono::steady_clock::now() + kEventLogWait;
  for (;;) {
    std::string id = CopilotToolCallID(events, tool, args);
    if (!id.empty()) {
      payload.Set("toolCallId", json::Value::String(std::move(id)));
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kEventLogPoll);
    events = ReadTail(log, kEventLogTail);
  }
}

}  // namespace

// What a call of one of Copilot CLI's own tools is, as its session store
// says: view, glob and grep read, create makes a new file.
std::optional<std::string> CopilotToolAction(std::string_view name, const json::Value&,
                                             const json::Value&) {
  const std::string n = normToolName(name);
  if (nameIn(n, {"view", "glob", "grep", "rg"})) return "file.read";
  if (n == "create") return "file.created";
  return std::nullopt;
}

const HookRules& CopilotRules() {
  static const HookRules rules = {
      .tool_action = CopilotToolAction,
      .is_file_edit_tool = namedEditTool,
      .complete_payload = CompleteCopilotPayload,
  };
  return rules;
}

}  // namespace wispen::hookhandler
