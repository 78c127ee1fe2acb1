// Factory's own hook rules: its shell tool (Execute) and the command's
// status, its edit tools, and at a stop the turn's final reply, which its
// stop hook does not carry, read from the end of the session's transcript
// and recorded once.
#include "runtimes/factory/hook/factory_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/hookhandler/fields.h"
#include "internal/hookhandler/hookhandler.h"
#include "internal/hookhandler/hookhandler_detail.h"
#include "internal/hookhandler/state/state.h"
#include "internal/hookhandler/tool_rules.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::hookhandler {

namespace {

using detail::Lower;
using detail::Obj;
using detail::ObjectAt;
using detail::Str;
using detail::StringMember;

// Factory's platform word.
std::string_view FactoryPlatform() {
  return runtimes::catalog::Platform(runtimes::catalog::Runtime::kFactory);
}

std::optional<bool> FactoryIsFileEditTool(std::string_view name, const json::Value&) {
  return name == "Write" || name == "Edit" || name == "MultiEdit" || name == "Create";
}

// Droid's shell tool.
constexpr std::string_view kFactoryShellTool = "Execute";

std::optional<std::string> FactoryToolAction(std::string_view name, const json::Value&,
                                             const json::Value&) {
  if (name == kFactoryShellTool) return "command.executed";
  return std::nullopt;
}

// The exit status Droid appends to a command's output ("[Process exited
// with code 1]"); none when there is no such line.
std::optional<int64_t> FactoryExitCode(std::string_view output) {
  constexpr std::string_view kMark = "[Process exited with code ";
  const size_t at = output.rfind(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kMark.size());
  const size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return intFrom(rest.substr(0, close));
}

// A command's output (the response text) and exit status; a non-zero
// status is a failed command.
std::optional<bool> FactoryToolResult(json::Value& fields, std::string_view name,
                                      const json::Value& payload, const json::Value&,
                                      const json::Value&) {
  if (name != kFactoryShellTool) return std::nullopt;
  const json::Value* response = payload.Find("tool_response");
  if (response == nullptr || !response->is_string()) return false;
  const std::optional<int64_t> code = FactoryExitCode(response->text());
  setCommandOutput(fields, response->text(), code);
  return code && *code != 0;
}

void FactoryTranscriptReply(const logging::Logger& logger, const json::Value& payload,
                                std::string_view sid) {
  const std::string path(sys::TrimSpace(StringMember(payload, "transcript_path")));
  if (path.size() < 6 || Lower(path.substr(path.size() - 6)) != ".jsonl") return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  constexpr off_t kMost = 1 << 20;
  const off_t from = st.st_size > kMost ? st.st_size - kMost : 0;
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, text.data(), text.size(), from);
  ::close(fd);
  if (n < 0) return;
  text.resize(static_cast<size_t>(n));
  size_t end = text.size();
  while (end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    std::string_view line = sys::TrimSpace(std::string_view(text).substr(start, end - start));
    end = nl == std::string::npos ? 0 : nl;
    if (line.empty()) continue;
    auto entry = json::Parse(line);
    if (!entry || !entry->is_object()) continue;
    if (StringMember(*entry, "type") != "message") continue;
    const json::Value* msg = entry->Find("message");
    if (msg == nullptr || !msg->is_object()) continue;
    // The newest message decides.
    if (StringMember(*msg, "role") != "assistant") return;
    const std::string vis = StringMember(*msg, "visibility");
    if (vis == "user_only" || vis == "llm_only") return;
    const json::Value* content = msg->Find("content");
    if (content == nullptr) return;
    std::string reply;
    if (content->is_string()) {
      reply = content->text();
    } else if (content->is_array()) {
      for (const json::Value& part : content->items()) {
        if (!part.is_object()) continue;
        const std::string type = StringMember(part, "type");
        if (type == "tool_use") return;
        if (type != "text") continue;
        std::string t(sys::TrimSpace(StringMember(part, "text")));
        if (t.empty()) continue;
        if (!reply.empty()) reply += "\n\n";
        reply += t;
      }
    }
    if (sys::TrimSpace(reply).empty()) return;
    std::string id = StringMember(*entry, "id");
    if (id.empty()) id = "sha256:" + crypto::Sha256Hex(reply);
    auto marked = state::NewSessionState(sid, Run().platform).MarkReplyRecorded(id);
    if (!marked || !*marked) return;
    json::Value fields = sessionFieldsForPlatform(payload, sid, Run().platform);
    json::Value factory = Obj();
    factory.Set("reply_message_id", Str(id));
    factory.Set("source", Str("transcript"));
    ObjectAt(fields, "raw").Set(std::string(FactoryPlatform()), std::move(factory));
    emitAssistantMessage(logger, payload, fields, reply);
    return;
  }
}

}  // namespace

const HookRules& FactoryRules() {
  static const HookRules rules = {
      .tool_action = FactoryToolAction,
      .is_file_edit_tool = FactoryIsFileEditTool,
      .apply_tool_result = FactoryToolResult,
      .after_stop = FactoryTranscriptReply,
      .failed_shell_is_command = true,
  };
  return rules;
}

}  // namespace wispen::hookhandler
