// The opencode_run stream: an inferred session start on the first record,
// messages and reasoning, errors, classified tool uses and step token totals.
// Records carry their own millisecond timestamps, which the events take.
#include <string>

#include "pkg/morvellanobserve/sanitize/fit.h"
#include "runtimes/harness2/store/mapper_impl.h"

namespace wispen::harness2session {

namespace mo = morvellanobserve;
using detail::firstNonEmpty;
using detail::str;
using json::Value;

namespace {

int64_t Count(const Value* obj, std::string_view key) {
  auto [n, ok] = detail::num(obj, key);
  return ok && n > 0 ? n : 0;
}

std::optional<mo::GenAIUsageInfo> openCodeUsage(const Value* part) {
  const Value* tokens = objectMember(part, "tokens");
  const Value* cache = objectMember(tokens, "cache");
  const int64_t input = Count(tokens, "input");
  int64_t output = Count(tokens, "output");
  const int64_t reasoning = Count(tokens, "reasoning");
  const int64_t total = Count(tokens, "total");
  const int64_t read = Count(cache, "read");
  const int64_t write = Count(cache, "write");
  // Some runs count reasoning inside the output total, others beside it: it
  // is added when the output cannot already hold it or the total says both
  // were counted apart.
  if (reasoning > 0 &&
      (output < reasoning || (total > 0 && total >= input + read + write + output + reasoning))) {
    output += reasoning;
  }
  mo::GenAIUsageInfo u;
  if (input > 0) u.input_tokens = input;
  if (output > 0) u.output_tokens = output;
  if (reasoning > 0) u.reasoning = mo::GenAIUsageReasoningInfo{reasoning};
  if (read > 0) u.cache_read = mo::GenAIUsageCacheReadInfo{read};
  if (write > 0) {
    mo::GenAIUsageCacheCreationInfo c;
    c.input_tokens = write;
    u.cache_creation = c;
  }
  if (part != nullptr && part->is_object()) {
    if (const Value* cost = part->Find("cost"); cost != nullptr && cost->is_number()) {
      if (auto d = cost->AsDouble(); d && *d > 0) u.cost_usd = *d;
    }
  }
  return u;
}

mo::FileInfo openCodeFile(std::string_view action, const std::string& path, const Value* input,
                          const Value* metadata) {
  mo::FileInfo f;
  f.path = path;
  f.operation = action == "file.read" ? "read" : action == "file.created" ? "create" : "modify";
  if (!path.empty()) f.language = detail::fileLanguage(path);
  if (action != "file.read") {
    f.diff = firstNonEmpty({str(metadata, {"diff"}), str(input, {"diff", "patch", "patchText"}),
                            str(input, {"content", "newString", "new_string"})});
  }
  return f;
}

}  // namespace

void Mapper::Impl::mapOpenCodeLine(const Line& line) {
  const Value* o = &line.Object;
  const int64_t n = line.Number;
  const int64_t ts = detail::num(o, "timestamp").first;
  if (!opencode_first_seen_) {
    opencode_first_seen_ = true;
    emitStarted(n, ts, "inferred");
  }
  if (!isNew(n)) return;
  const std::string type = str(o, {"type"});
  const Value* part = objectMember(o, "part");
  if (type == "text") {
    emitText(n, ts, "agent.message", "assistant", str(part, {"text"}));
  } else if (type == "reasoning") {
    emitText(n, ts, "agent.reasoning", "reasoning", str(part, {"text"}));
  } else if (type == "error") {
    const Value* error = objectMember(o, "error");
    emitError(
        n, ts, "high", str(error, {"name"}),
        firstNonEmpty({str(objectMember(error, "data"), {"message"}), str(error, {"message"})}));
  } else if (type == "tool_use") {
    emitOpenCodeTool(n, part, ts);
  } else if (type == "step_finish") {
    emitUsage(n, ts, openCodeUsage(part));
  }
}

void Mapper::Impl::emitOpenCodeTool(int64_t line, const Value* part, int64_t ts) {
  const Value* state = objectMember(part, "state");
  const std::string name = firstNonEmpty({str(part, {"tool"}), "unknown"});
  const std::string status = str(state, {"status"});
  int64_t end = detail::num(objectMember(state, "time"), "end").first;
  if (end < 1) end = 0;
  const Value* input = objectMember(state, "input");
  const detail::ToolClass cls = detail::classifyOpenCodeTool(name, status);
  mo::Event e = base(line, end >= 1 ? end : ts, cls.action, cls.category, cls.severity, "observed",
                     cls.summary);
  mo::ToolInfo tool;
  tool.name = name;
  tool.path = str(input, {"filePath", "file_path", "path"});
  tool.command = str(input, {"command", "cmd"});
  e.tool = tool;
  const std::string call_id = firstNonEmpty({str(part, {"callID"}), str(part, {"id"})});
  const Value* output = state != nullptr ? state->Find("output") : nullptr;
  if (output != nullptr && output->is_null()) output = nullptr;
  toolCall(e, name, call_id, input != nullptr && input->size() > 0 ? input : nullptr, output);
  const std::string output_text = detail::outputText(output);
  const Value* metadata = objectMember(state, "metadata");
  if (cls.category == "file") {
    mo::FileInfo f = openCodeFile(cls.action, tool.path, input, metadata);
    if (!f.diff.empty()) {
      e.content = mo::RetainedContent(f.diff, 4096);
      if (e.content) {
        f.diff_hash = e.content->hash;
        f.diff_bytes = e.content->bytes;
      }
    }
    e.file = std::move(f);
  } else if (cls.category == "command") {
    mo::CommandInfo c;
    c.command = tool.command;
    c.output = output_text;
    c.exit_code = detail::exitCode(metadata, "exit");
    e.command = std::move(c);
    if (!output_text.empty()) e.content = mo::RetainedContent(output_text, 4096);
  } else if (cls.category == "mcp") {
    mo::MCPInfo m;
    m.tool = name;
    e.mcp = std::move(m);
  }
  if (status == "error") {
    e.error = mo::ErrorInfo{"tool_error"};
    if (std::string message = str(state, {"error"}); !message.empty()) {
      e.raw["error_message"] = Value::String(detail::truncate(message, 2000));
    }
  }
  append(line, "tool." + call_id, std::move(e));
}

}  // namespace wispen::harness2session
