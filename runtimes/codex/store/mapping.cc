#include "runtimes/codex/store/mapping.h"

#include <algorithm>
#include <cctype>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/event/toolcall.h"
#include "pkg/morvellanobserve/sanitize/fit.h"
#include "pkg/morvellanobserve/text/media_text.h"
#include "runtimes/codex/telemetry/tool_result.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/codex/store/codexsession_detail.h"

namespace wispen::codexsession {

namespace mo = morvellanobserve;
using json::Value;

namespace {

// b6a84d69-26a6-459d-8a89-1be6652d145c: the namespace of this collector's ids.
constexpr crypto::UuidBytes kNamespace = {0xb6, 0xa8, 0x4d, 0x69, 0x26, 0xa6, 0x45, 0x9d,
                                          0x8a, 0x89, 0x1b, 0xe6, 0x65, 0x2d, 0x14, 0x5c};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string Trim(std::string_view s) { return std::string(sys::TrimSpace(s)); }
using detail::Blank;

// The first text that is not blank, untrimmed; "" when all are.
std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!Blank(t)) return std::string(t);
  }
  return "";
}

const Value* Member(const Value& obj, std::string_view key) {
  return obj.is_object() ? obj.Find(key) : nullptr;
}
std::string StrMember(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->text() : "";
}

std::string Compact(const Value& v) {
  return json::Encode(v, json::WriteOptions{.keep_value_order = true});
}

Value Str(std::string s) { return Value::String(std::move(s)); }

Value OneMessage(std::string_view role, const std::string& text) {
  Value part = Value::Object();
  part.Set("type", Str("text"));
  part.Set("content", Str(text));
  Value msg = Value::Object();
  msg.Set("role", Str(std::string(role)));
  msg.Set("parts", Value::Array({part}));
  return Value::Array({msg});
}

std::string JoinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n";
    out += parts[i];
  }
  return out;
}

// The event time of a record: its own timestamp, else (session_meta only)
// the payload's; the first that parses, or "".
std::string EventTimestamp(const Record& rec) {
  auto try_one = [](const std::string& s) -> std::string {
    if (Blank(s)) return "";
    auto t = mo::ParseTimestamp(s);
    if (!t) return "";
    return mo::FormatTimestamp(t->ToTimePoint());
  };
  std::string ts = try_one(rec.Entry.Timestamp);
  if (ts.empty() && rec.Entry.SessionMeta) ts = try_one(rec.Entry.SessionMeta->timestamp);
  return ts;
}

// The decoded arguments of a function call: its trimmed text as JSON when
// it decodes, else that text; a blank text gives the item's "input".
Value ParseFunctionArguments(const std::string& arguments, const Value& input) {
  std::string t = Trim(arguments);
  if (t.empty()) return input;
  auto v = json::Parse(t);
  if (v) return std::move(*v);
  return Str(t);
}

std::string CommandFromTool(const std::string& name, const Value& input) {
  if (input.is_object()) return mo::ToolCommandLine(name, input);
  if (input.is_string()) return Trim(input.text());
  if (input.is_null()) return "";
  return Compact(input);
}

struct ToolOutput {
  std::string text;
  std::vector<mo::Media> media;
};

ToolOutput ToolOutputOf(const Value& output) {
  ToolOutput out;
  if (output.is_string()) {
    out.text = output.text();
    return out;
  }
  if (output.is_null()) return out;
  if (!output.is_array()) {
    out.text = Compact(output);
    return out;
  }
  std::vector<std::string> pieces;
  for (const Value& el : output.items()) {
    if (el.is_string()) {
      if (!Blank(el.text())) pieces.push_back(el.text());
      continue;
    }
    if (!el.is_object()) continue;
    std::string first;
    for (auto key : {"text", "content", "output"}) {
      std::string s = StrMember(el, key);
      if (!s.empty()) {
        first = s;
        break;
      }
    }
    if (!Blank(first)) {
      pieces.push_back(Trim(first));
      continue;
    }
    if (StrMember(el, "type") != "input_image") continue;
    auto media = mo::DecodeDataURLMedia(StrMember(el, "image_url"));
    if (!media) continue;
    if (!media->text.empty()) pieces.push_back(media->text);
    out.media.push_back(std::move(*media));
  }
  out.text = Trim(JoinLines(pieces));
  return out;
}

bool Failed(std::string_view status) {
  std::string s = Lower(status);
  return s == "error" || s == "failed" || s == "failure";
}

// --- context blocks ---

struct ContextTag {
  std::string_view codex_kind;
  std::string_view context_kind;
};
constexpr ContextTag kContextTags[] = {
    {"generic.developer_instructions", "instructions"},
    {"host_skills.instructions", "skill_listing"},
    {"hooks.additional_context", "hook_output"},
    {"tools.deferred_namespaces", "mcp_instructions"},
    {"permissions.instructions", ""},
    {"agents_md.instructions", "instructions"},
    {"skills.selected_skill_instructions", "instructions"},
    {"environments.environment_context", ""},
    {"multi_agent.subagent_notification", ""},
    {"compaction.summary", ""},
};
constexpr ContextTag kContextPrefixes[] = {
    {"<skills_instructions>", "skill_listing"},
    {"<tools>", "mcp_instructions"},
    {"<hook_prompt", "hook_output"},
};
constexpr std::string_view kInjectedPrefixes[] = {"<environment_context>", "<user_instructions>",
                                                  "# AGENTS.md instructions for"};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool InjectedContext(std::string_view text) {
  std::string_view t = sys::TrimSpace(text);
  for (auto p : kInjectedPrefixes) {
    if (StartsWith(t, p)) return true;
  }
  return false;
}

std::optional<std::string> ContextKind(std::string_view kind, std::string_view text) {
  for (const auto& row : kContextTags) {
    if (row.codex_kind == kind) {
      if (row.context_kind.empty()) return std::nullopt;
      return std::string(row.context_kind);
    }
  }
  std::string_view t = sys::TrimSpace(text);
  for (const auto& row : kContextPrefixes) {
    if (StartsWith(t, row.codex_kind)) return std::string(row.context_kind);
  }
  return "instructions";
}

// --- token usage ---

int64_t Floor0(int64_t v) { return v < 0 ? 0 : v; }

std::optional<TokenUsage> DeltaTokenUsage(const std::optional<TokenUsage>& total,
                                          const TokenUsage& previous, bool had_previous) {
  if (!total) return std::nullopt;
  if (!had_previous) return total;
  TokenUsage d;
  d.input_tokens = Floor0(total->input_tokens - previous.input_tokens);
  d.cached_input_tokens = Floor0(total->cached_input_tokens - previous.cached_input_tokens);
  d.cache_write_input_tokens =
      Floor0(total->cache_write_input_tokens - previous.cache_write_input_tokens);
  d.output_tokens = Floor0(total->output_tokens - previous.output_tokens);
  d.reasoning_output_tokens =
      Floor0(total->reasoning_output_tokens - previous.reasoning_output_tokens);
  d.total_tokens = Floor0(total->total_tokens - previous.total_tokens);
  return d;
}

void CollectParameterDescriptions(const Value& schema, const std::string& path,
                                  std::vector<std::string>* lines);

void CollectSchemaMap(const Value* value, const std::string& path, std::string_view prefix,
                      std::vector<std::string>* lines) {
  if (value == nullptr || !value->is_object()) return;
  std::vector<const json::Member*> members;
  for (const auto& m : value->members()) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* m : members) {
    std::string child =
        path.empty() ? std::string(prefix) + m->key : path + "." + std::string(prefix) + m->key;
    CollectParameterDescriptions(m->value, child, lines);
  }
}

void CollectSchemaList(const Value* value, const std::string& path,
                       std::vector<std::string>* lines) {
  if (value == nullptr || value->is_null()) return;
  if (value->is_array()) {
    for (const Value& el : value->items()) CollectParameterDescriptions(el, path, lines);
    return;
  }
  CollectParameterDescriptions(*value, path, lines);
}

void CollectParameterDescriptions(const Value& schema, const std::string& path,
                                  std::vector<std::string>* lines) {
  if (!schema.is_object()) return;
  const Value* d = schema.Find("description");
  if (d != nullptr && d->is_string() && !Blank(d->text())) {
    lines->push_back(path.empty() ? "- " + Trim(d->text()) : "- " + path + ": " + Trim(d->text()));
  }
  CollectSchemaMap(schema.Find("properties"), path, "", lines);
  CollectSchemaList(schema.Find("items"), path, lines);
  if (const Value* ap = schema.Find("additionalProperties")) {
    CollectParameterDescriptions(*ap, path, lines);
  }
  for (auto key : {"allOf", "anyOf", "oneOf"}) CollectSchemaList(schema.Find(key), path, lines);
  CollectSchemaMap(schema.Find("$defs"), path, "$defs.", lines);
  CollectSchemaMap(schema.Find("definitions"), path, "definitions.", lines);
}

}  // namespace

namespace {

std::vector<detail::ContextBlock> MessageBlocks(const ResponseItem& item);

}  // namespace

std::string CodexEventID(std::string_view name) {
  return crypto::FormatUuid(crypto::Uuid5(kNamespace, name));
}

namespace detail {

std::string TextFromContent(const Value& content) {
  if (content.is_string()) return Trim(content.text());
  if (!content.is_array()) return "";
  std::vector<std::string> pieces;
  for (const Value& el : content.items()) {
    if (!el.is_object()) continue;
    std::string type = StrMember(el, "type");
    std::array<const char*, 2> keys{};
    if (type == "input_text" || type == "output_text" || type == "text" || type == "summary_text") {
      keys = {"text", "content"};
    } else if (type == "reasoning" || type == "reasoning_text") {
      keys = {"text", "summary"};
    } else {
      continue;
    }
    for (const char* k : keys) {
      std::string s = StrMember(el, k);
      if (!s.empty()) {
        std::string t = Trim(s);
        if (!t.empty()) pieces.push_back(std::move(t));
        break;
      }
    }
  }
  return Trim(JoinLines(pieces));
}

std::string SearchToolDescription(const SearchTool& tool) {
  std::string text = Trim(tool.description);
  std::vector<std::string> lines;
  CollectParameterDescriptions(tool.parameters, "", &lines);
  if (lines.empty()) return text;
  return Trim(text + "\n\nParameters:\n" + JoinLines(lines));
}

std::optional<mo::GenAIUsageInfo> UsageFromCodex(const std::optional<TokenUsage>& usage) {
  if (!usage || *usage == TokenUsage{}) return std::nullopt;
  mo::GenAIUsageInfo g;
  g.input_tokens =
      Floor0(usage->input_tokens - usage->cached_input_tokens - usage->cache_write_input_tokens);
  g.cache_read = mo::GenAIUsageCacheReadInfo{Floor0(usage->cached_input_tokens)};
  g.cache_creation =
      mo::GenAIUsageCacheCreationInfo{Floor0(usage->cache_write_input_tokens), std::nullopt};
  g.output_tokens = Floor0(usage->output_tokens);
  g.reasoning = mo::GenAIUsageReasoningInfo{Floor0(usage->reasoning_output_tokens)};
  return g;
}

mo::SkillListing CodexSkillListing(std::string_view text) {
  std::vector<std::string> kept;
  std::vector<std::string> names;
  bool in_section = false;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (StartsWith(line, "### ")) {
      if (in_section) break;
      in_section = sys::TrimSpace(line) == "### Available skills";
    } else if (in_section && StartsWith(line, "- ")) {
      std::string_view r = line.substr(2);
      size_t cut = r.find(": ");
      if (cut != std::string_view::npos && cut > 0) names.emplace_back(r.substr(0, cut));
    }
    kept.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return mo::ParseSkillListing("transcript", JoinLines(kept), names);
}

}  // namespace detail

namespace {

std::vector<detail::ContextBlock> MessageBlocks(const ResponseItem& item) {
  std::vector<detail::ContextBlock> blocks;
  if (!item.content.is_array()) {
    blocks.push_back({0, "", detail::TextFromContent(item.content)});
    return blocks;
  }
  std::vector<std::string> kinds = ContentItemKinds(item);
  const auto& items = item.content.items();
  const bool matched = kinds.size() == items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    detail::ContextBlock b;
    b.index = static_cast<int64_t>(i);
    std::string text = StrMember(items[i], "text");
    if (text.empty()) text = StrMember(items[i], "content");
    b.text = std::move(text);
    if (matched) b.codex_kind = kinds[i];
    blocks.push_back(std::move(b));
  }
  return blocks;
}

struct Split {
  Value prompt;  // null: no prompt
  std::vector<detail::ContextBlock> context;
};

Split SplitUserMessage(const ResponseItem& item) {
  Split out;
  std::vector<detail::ContextBlock> blocks = MessageBlocks(item);
  std::vector<std::string> kinds = ContentItemKinds(item);
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), "user.text") == kinds.end()) {
    out.context = std::move(blocks);
    return out;
  }
  if (!item.content.is_array()) {
    if (InjectedContext(blocks[0].text)) {
      out.context = std::move(blocks);
    } else {
      out.prompt = item.content;
    }
    return out;
  }
  out.prompt = Value::Array();
  for (auto& b : blocks) {
    bool context = b.codex_kind.empty() ? InjectedContext(b.text) : b.codex_kind != "user.text";
    if (context) {
      out.context.push_back(std::move(b));
    } else {
      out.prompt.Append(item.content.items()[static_cast<size_t>(b.index)]);
    }
  }
  return out;
}

}  // namespace

Mapper::Mapper(const SessionRef& ref, int64_t last_line, bool started,
               std::set<std::string> usage_turns, const std::vector<std::string>& counted_turns)
    : ref_(ref),
      last_line_(last_line),
      cursor_started_(started),
      session_id_(ref.ID),
      working_dir_(ref.Workspace),
      usage_turns_(std::move(usage_turns)),
      counted_turns_(counted_turns.begin(), counted_turns.end()) {}

mo::Event Mapper::Base(std::string action, std::string category, std::string severity,
                       std::string message, const Record& rec) const {
  mo::HarnessInfo h;
  h.name = surface_;
  h.collection_method = "poll";
  mo::Event e = mo::NewEvent(std::move(action), std::move(category), std::move(severity), h, "",
                             std::move(message), "local", std::nullopt, "observed");
  if (std::string ts = EventTimestamp(rec); !ts.empty()) e.timestamp = std::move(ts);
  e.session = mo::SessionInfo{FirstNonBlank({session_id_, ref_.ID}), working_dir_};
  if (!working_dir_.empty()) e.repository = working_dir_;
  if (!model_.empty()) e.model = model_;
  if (orca_) e.user_agent = mo::UserAgentInfo{"Orca", ""};
  mo::SetPromptID(&e, turn_id_);
  return e;
}

Value Mapper::Provenance(const Record& rec) const {
  Value p = Value::Object();
  p.Set("source_path", Str(ref_.Path));
  p.Set("line", Value::Int(rec.Line));
  p.Set("entry_type", Str(rec.Entry.Type));
  if (rec.Entry.SessionMeta) {
    p.Set("cli_version", Str(rec.Entry.SessionMeta->cli_version));
    p.Set("originator", Str(rec.Entry.SessionMeta->originator));
    p.Set("source", Str(rec.Entry.SessionMeta->source));
  }
  return p;
}

void Mapper::Append(std::string_view key, const Record& rec, mo::Event event,
                    std::string counted_turn) {
  std::string owner = FirstNonBlank({session_id_, ref_.ID, ref_.Path});
  std::string id = CodexEventID(owner + ":" + std::to_string(rec.Line) + ":" + std::string(key));
  event.event.id = id;
  out_->push_back(MappedEvent{std::move(id), rec.Line, std::move(event), std::move(counted_turn)});
}

void Mapper::Consume(const Record& rec, std::vector<MappedEvent>* out) {
  out_ = out;
  const bool emit = rec.Line > last_line_;
  const Entry& e = rec.Entry;
  if (e.SessionMeta) {
    ConsumeSessionMeta(rec, *e.SessionMeta, emit);
  } else if (e.TurnContext) {
    ConsumeTurnContext(*e.TurnContext);
  } else if (e.ResponseItem) {
    ConsumeResponseItem(rec, *e.ResponseItem, emit);
  } else if (e.EventMessage) {
    ConsumeEventMessage(rec, *e.EventMessage, emit);
  } else if (e.TokenUsageRecord) {
    ConsumeTokenUsageRecord(rec, *e.TokenUsageRecord, emit);
  } else if (e.Compacted) {
    ConsumeCompacted(rec, *e.Compacted, emit);
  }
  out_ = nullptr;
}

namespace {

// Trimmed of Unicode white space (a bad byte is none), then lower-cased by
// the simple Unicode mapping.
std::string trimLowerOriginator(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const unicode::Decoded d = unicode::DecodeRune(s, start);
    if (!unicode::IsSpace(d.rune)) break;
    start += static_cast<size_t>(d.width);
  }
  size_t end = s.size();
  while (end > start) {
    const unicode::Decoded d = unicode::DecodeLastRune(s, end);
    if (!unicode::IsSpace(d.rune)) break;
    end -= static_cast<size_t>(d.width);
  }
  return unicode::ToLower(s.substr(start, end - start));
}

}  // namespace

bool IsOrcaOriginator(std::string_view originator) {
  // Equal without regard to case in the Unicode sense: lower-casing covers
  // the Kelvin sign; the long s (U+017F) folds to "s" without lowering to it.
  const std::string lower = trimLowerOriginator(originator);
  std::string key;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower.compare(i, 2, "\xC5\xBF") == 0) {
      key += 's';
      ++i;
    } else {
      key += lower[i];
    }
  }
  return key == "orca_desktop";
}

std::string Surface(std::string_view originator) {
  const std::string key = trimLowerOriginator(originator);
  if (key.find("desktop") != std::string::npos && !IsOrcaOriginator(originator)) {
    return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kCodexDesktop));
  }
  return std::string(runtimes::catalog::Harness(runtimes::catalog::Runtime::kCodexCli));
}

void Mapper::ConsumeSessionMeta(const Record& rec, const SessionMeta& meta, bool emit) {
  if (std::string id = FirstNonBlank({meta.id, meta.session_id}); !id.empty()) session_id_ = id;
  if (!meta.cwd.empty()) working_dir_ = meta.cwd;
  if (!meta.originator.empty()) {
    surface_ = Surface(meta.originator);
    orca_ = IsOrcaOriginator(meta.originator);
  }
  if (emit && !cursor_started_ && !started_emitted_) {
    mo::Event ev = Base("session.started", "session", "info", "Codex session started", rec);
    ev.raw["codex_session"] = Provenance(rec);
    Append("session.started", rec, std::move(ev));
    started_emitted_ = true;
  }
  if (auto text = CustomBaseInstructions(meta); text && !Seen(*text)) {
    MarkSeen(*text);
    if (emit) EmitBaseInstructions(rec, *text);
  }
}

void Mapper::ConsumeTurnContext(const TurnContext& ctx) {
  if (!ctx.turn_id.empty()) turn_id_ = ctx.turn_id;
  if (!ctx.cwd.empty()) working_dir_ = ctx.cwd;
  if (!ctx.model.empty()) model_ = mo::SplitModelProvider(ctx.model).model;
}

void Mapper::Remember(ToolCall call) {
  if (call.ID.empty()) return;
  if (auto it = calls_.find(call.ID); it != calls_.end()) {
    call_order_.erase(it->second.first);
    calls_.erase(it);
  }
  const uint64_t seq = ++call_seq_;
  call_order_.emplace(seq, call.ID);
  std::string id = call.ID;
  calls_.emplace(std::move(id), std::make_pair(seq, std::move(call)));
  while (calls_.size() > detail::kMaxPendingCalls) {
    auto oldest = call_order_.begin();
    calls_.erase(oldest->second);
    call_order_.erase(oldest);
  }
}

void Mapper::ConsumeResponseItem(const Record& rec, const ResponseItem& item, bool emit) {
  if (item.type == "message") {
    ConsumeMessage(rec, item, emit);
  } else if (item.type == "function_call" || item.type == "custom_tool_call") {
    ToolCall call;
    call.ID = item.call_id;
    call.Name = item.name;
    call.Namespace = item.namespace_;
    call.Input = item.type == "function_call" ? ParseFunctionArguments(item.Arguments, item.input)
                                              : item.input;
    if (emit) EmitToolInvoked(rec, call);
    Remember(std::move(call));
  } else if (item.type == "tool_search_output") {
    ConsumeToolSearchOutput(rec, item, emit);
  } else if (item.type == "function_call_output" || item.type == "custom_tool_call_output") {
    if (emit) EmitToolResult(rec, item);
    // A call is answered once; forgetting it keeps the memory of a long
    // rollout to the calls still waiting.
    if (auto it = calls_.find(item.call_id); it != calls_.end()) {
      call_order_.erase(it->second.first);
      calls_.erase(it);
    }
  }
}

void Mapper::ConsumeMessage(const Record& rec, const ResponseItem& item, bool emit) {
  std::string role = Lower(item.role);
  if (role == "user") {
    Split split = SplitUserMessage(item);
    EmitContextBlocks(rec, "user", "session.context.", split.context, emit);
    if (!emit) return;
    EmitAttachedImages(rec, item);
    std::string text = detail::TextFromContent(split.prompt);
    if (!text.empty()) EmitPrompt(rec, text);
  } else if (role == "assistant") {
    if (!emit) return;
    std::string text = Trim(detail::TextFromContent(item.content));
    if (!text.empty()) EmitAgentMessage(rec, text, item.id);
  } else if (role == "developer") {
    EmitContextBlocks(rec, "developer", "session.context.", MessageBlocks(item), emit);
  }
}

void Mapper::EmitPrompt(const Record& rec, const std::string& text) {
  mo::Event e = Base("prompt.submitted", "prompt", "info", "Prompt submitted to Codex", rec);
  e.prompt = mo::PromptInfo{turn_id_, text};
  e.content = mo::RetainedContent(text, 2048);
  mo::GenAIInfo g;
  g.input = mo::GenAIInputInfo{OneMessage("user", text)};
  e.gen_ai = std::move(g);
  Append("prompt", rec, std::move(e));
  if (auto h = mo::ParseHandoffMarker(text)) {
    mo::Event hv = Base("session.handoff", "session", "info",
                        "Session continued from a " + h->harness + " session", rec);
    hv.handoff = mo::HandoffInfo{h->harness, h->session_id};
    Append("handoff", rec, std::move(hv));
  }
}

void Mapper::EmitAgentMessage(const Record& rec, const std::string& text, const std::string& id) {
  mo::Event e = Base("agent.message", "agent", "info", "Codex assistant message", rec);
  e.content = mo::RetainedContent(text, 2048);
  mo::GenAIInfo g;
  g.output = mo::GenAIOutputInfo{OneMessage("assistant", text), ""};
  if (!id.empty()) {
    mo::GenAIResponseInfo r;
    r.id = id;
    r.model = model_;
    g.response = std::move(r);
  }
  e.gen_ai = std::move(g);
  Append("agent.message", rec, std::move(e));
}

void Mapper::EmitToolInvoked(const Record& rec, const ToolCall& call) {
  if (call.Name.empty()) return;
  std::string name = CodexToolName(call.Name, call.Namespace);
  mo::Event e = Base("tool.invoked", "tool", "info", "Codex tool invocation observed", rec);
  mo::ToolInfo tool;
  tool.name = name;
  tool.command = CommandFromTool(call.Name, call.Input);
  e.tool = std::move(tool);
  mo::GenAIToolInfo t;
  t.name = name;
  mo::GenAIToolCallInfo c;
  c.id = call.ID;
  c.arguments = call.Input;
  t.call = std::move(c);
  mo::GenAIInfo g;
  g.tool = std::move(t);
  e.gen_ai = std::move(g);
  Append("tool.invoked." + FirstNonBlank({call.ID, std::to_string(rec.Line)}), rec, std::move(e));
}

void Mapper::EmitToolResult(const Record& rec, const ResponseItem& item) {
  ToolCall call;
  if (auto it = calls_.find(item.call_id); it != calls_.end()) call = it->second.second;
  if (call.ID.empty()) call.ID = item.call_id;
  if (call.Name.empty()) {
    call.Name = item.name;
    call.Namespace = item.namespace_;
  }
  ToolOutput output = ToolOutputOf(item.output);
  CodexToolResultInput in;
  in.name = call.Name;
  in.namespace_ = call.Namespace;
  in.call_id = call.ID;
  in.arguments = call.Input;
  in.output = output.text;
  in.failed = Failed(item.status);
  CodexToolResultFields f = NormalizeCodexToolResult(in);
  mo::Event e = Base(f.action, f.category, f.severity, f.message, rec);
  e.tool = std::move(f.tool);
  e.file = std::move(f.file);
  e.command = std::move(f.command);
  e.mcp = std::move(f.mcp);
  e.content = std::move(f.content);
  if (f.gen_ai_tool) {
    mo::GenAIInfo g;
    g.tool = std::move(f.gen_ai_tool);
    e.gen_ai = std::move(g);
  }
  if (!output.media.empty()) {
    e.raw["codex_session"] = Provenance(rec);
    Value list = Value::Array();
    for (const auto& m : output.media) {
      Value o = Value::Object();
      o.Set("bytes", Value::Int(m.bytes));
      o.Set("sha256", Str(m.sha256));
      if (!m.media_type.empty()) o.Set("media_type", Str(m.media_type));
      list.Append(std::move(o));
    }
    e.raw["codex_media"] = std::move(list);
  }
  Append("tool.result." + FirstNonBlank({call.ID, std::to_string(rec.Line)}), rec, std::move(e));
}

void Mapper::ConsumeEventMessage(const Record& rec, const EventMessage& msg, bool emit) {
  if (!msg.turn_id.empty()) turn_id_ = msg.turn_id;
  if (msg.type == "token_count") {
    ConsumeTokenCount(rec, msg, emit);
  } else if (msg.type == "task_complete" && emit) {
    mo::Event e = Base("session.status", "session", "info", "Codex task completed", rec);
    Value p = Value::Object();
    p.Set("source_path", Str(ref_.Path));
    p.Set("line", Value::Int(rec.Line));
    p.Set("payload_type", Str("task_complete"));
    p.Set("turn_id", Str(msg.turn_id));
    p.Set("duration_ms", Value::Int(msg.duration_ms));
    p.Set("time_to_first_token_ms", Value::Int(msg.time_to_first_token_ms));
    e.raw["codex_session"] = std::move(p);
    Append("task.complete", rec, std::move(e));
  }
}

void Mapper::ConsumeTokenCount(const Record& rec, const EventMessage& msg, bool emit) {
  if (!msg.info) return;
  const std::string turn_key = FirstNonBlank({msg.turn_id, turn_id_});
  const TokenUsage previous = last_total_.value_or(TokenUsage{});
  const bool had_previous = last_total_.has_value();
  const auto& total = msg.info->total_token_usage;
  if (total) {
    if (had_previous && *total == previous) return;
    last_total_ = *total;
  }
  // A turn with a usage record is counted from the record, unless an
  // earlier pass already counted it from these reports before the record
  // was written: then the reports keep counting it and the record does not.
  if (!turn_key.empty() && usage_turns_.count(turn_key) > 0 &&
      counted_turns_.count(turn_key) == 0) {
    return;
  }
  if (!emit) return;
  std::optional<TokenUsage> usage = msg.info->last_token_usage
                                        ? msg.info->last_token_usage
                                        : DeltaTokenUsage(total, previous, had_previous);
  auto g = detail::UsageFromCodex(usage);
  if (!g) return;
  mo::Event e = Base("token.usage", "metric", "info", "Codex token usage observed", rec);
  mo::GenAIInfo gi;
  gi.usage = std::move(*g);
  gi.conversation = mo::GenAIConversationInfo{session_id_};
  e.gen_ai = std::move(gi);
  Value p = Value::Object();
  p.Set("source_path", Str(ref_.Path));
  p.Set("line", Value::Int(rec.Line));
  p.Set("turn_id", Str(msg.turn_id));
  p.Set("source", Str("codex_session_token_count"));
  e.raw["codex_session"] = std::move(p);
  if (!turn_key.empty()) counted_turns_.insert(turn_key);
  Append("usage.token_count." + FirstNonBlank({msg.turn_id, std::to_string(rec.Line)}), rec,
         std::move(e), turn_key);
}

void Mapper::ConsumeTokenUsageRecord(const Record& rec, const TokenUsageRecord& r, bool emit) {
  if (!r.turn_id.empty()) turn_id_ = r.turn_id;
  if (!r.session_id.empty()) session_id_ = r.session_id;
  // A turn may hold one record per model response, its "turn_token_usage"
  // then being the running total within the turn. The first record of a
  // turn counts its turn usage; each later one only its own response, so
  // the records of a turn add up to what the model served.
  std::optional<TokenUsage> usage = r.turn_token_usage ? r.turn_token_usage : r.usage;
  if (!r.turn_id.empty()) {
    auto seen = turn_record_totals_.find(r.turn_id);
    if (seen != turn_record_totals_.end()) {
      usage = r.usage ? r.usage : DeltaTokenUsage(r.turn_token_usage, seen->second, true);
    }
    if (r.turn_token_usage) {
      turn_record_totals_[r.turn_id] = *r.turn_token_usage;
    } else if (seen == turn_record_totals_.end() && r.usage) {
      turn_record_totals_[r.turn_id] = *r.usage;
    }
  }
  if (!emit) return;
  if (!r.turn_id.empty() && counted_turns_.count(r.turn_id) > 0) return;
  auto g = detail::UsageFromCodex(usage);
  if (!g) return;
  mo::Event e = Base("token.usage", "metric", "info", "Codex token usage observed", rec);
  mo::GenAIInfo gi;
  gi.usage = std::move(*g);
  gi.conversation = mo::GenAIConversationInfo{session_id_};
  if (!r.response_id.empty()) {
    mo::GenAIResponseInfo resp;
    resp.id = r.response_id;
    resp.model = model_;
    gi.response = std::move(resp);
  }
  e.gen_ai = std::move(gi);
  Value p = Value::Object();
  p.Set("source_path", Str(ref_.Path));
  p.Set("line", Value::Int(rec.Line));
  p.Set("turn_id", Str(r.turn_id));
  p.Set("source", Str("codex_session_token_usage_record"));
  e.raw["codex_session"] = std::move(p);
  Append("usage." + FirstNonBlank({r.turn_id, std::to_string(rec.Line)}), rec, std::move(e));
}

void Mapper::ConsumeToolSearchOutput(const Record& rec, const ResponseItem& item, bool emit) {
  for (const SearchTool& entry : SearchTools(item.tools)) {
    if (entry.type != "namespace" || !StartsWith(entry.name, "mcp__") || entry.name.size() <= 5) {
      continue;
    }
    const std::string server = entry.name.substr(5);
    for (const SearchTool& child : SearchTools(entry.tools)) {
      std::string description = detail::SearchToolDescription(child);
      if (child.name.empty() || description.empty()) continue;
      std::string full = CodexToolName(child.name, entry.name);
      Digest digest = crypto::Sha256(description);
      if (auto it = advertised_.find(full); it != advertised_.end() && it->second == digest) {
        continue;
      }
      advertised_[full] = digest;
      if (!emit) continue;
      mo::Event e =
          Base("mcp.tool_listed", "mcp", "info", "Codex MCP tool advertised to the model", rec);
      mo::MCPInfo m;
      m.server = server;
      m.tool = child.name;
      e.mcp = std::move(m);
      mo::GenAIToolInfo t;
      t.name = full;
      t.description = description;
      mo::GenAIInfo g;
      g.tool = std::move(t);
      e.gen_ai = std::move(g);
      e.content = mo::RetainedContent(description, 2048);
      Value p = Value::Object();
      p.Set("source_path", Str(ref_.Path));
      p.Set("line", Value::Int(rec.Line));
      p.Set("entry_type", Str(rec.Entry.Type));
      p.Set("item_type", Str(item.type));
      p.Set("call_id", Str(item.call_id));
      e.raw["codex_session"] = std::move(p);
      Append("mcp.tool_listed." + full, rec, std::move(e));
    }
  }
}

bool Mapper::Seen(std::string_view text) const {
  return seen_context_.count(crypto::Sha256(text)) > 0;
}
void Mapper::MarkSeen(std::string_view text) { seen_context_.insert(crypto::Sha256(text)); }

void Mapper::EmitContextBlocks(const Record& rec, std::string_view role, std::string_view prefix,
                               const std::vector<Block>& blocks, bool emit) {
  for (const Block& b : blocks) {
    MarkSeen(b.text);
    if (!emit) continue;
    auto kind = ContextKind(b.codex_kind, b.text);
    if (!kind) continue;
    mo::Event e =
        Base("session.context", "session", "info", "Codex context exposed to the model", rec);
    if (*kind == "skill_listing") {
      mo::SkillListing listing = detail::CodexSkillListing(b.text);
      if (listing.entries.empty()) continue;
      listing.Apply(e, 2048);
    } else {
      const std::string texts[] = {b.text};
      if (!mo::ApplyContext(e, *kind, "transcript", texts)) continue;
    }
    e.raw["codex_session"] = Provenance(rec);
    Value ctx = Value::Object();
    ctx.Set("role", Str(std::string(role)));
    if (!b.codex_kind.empty()) ctx.Set("content_item_kind", Str(b.codex_kind));
    e.raw["codex_context"] = std::move(ctx);
    Append(std::string(prefix) + std::to_string(b.index), rec, std::move(e));
  }
}

void Mapper::EmitAttachedImages(const Record& rec, const ResponseItem& item) {
  if (!item.content.is_array()) return;
  std::vector<std::string> kinds = ContentItemKinds(item);
  const auto& items = item.content.items();
  const bool matched = kinds.size() == items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& el = items[i];
    if (!el.is_object() || StrMember(el, "type") != "input_image") continue;
    auto media = mo::DecodeDataURLMedia(StrMember(el, "image_url"));
    if (!media) continue;
    mo::Event e =
        Base("session.context", "session", "info", "Codex context exposed to the model", rec);
    const std::string texts[] = {media->text};
    if (!mo::ApplyContext(e, "attached_file", "transcript", texts)) {
      mo::SystemContextInfo sc;
      sc.kind = "attached_file";
      sc.source = "transcript";
      e.system_context = std::move(sc);
    }
    e.raw["codex_session"] = Provenance(rec);
    Value ctx = Value::Object();
    ctx.Set("bytes", Value::Int(media->bytes));
    ctx.Set("sha256", Str(media->sha256));
    if (!media->media_type.empty()) ctx.Set("media_type", Str(media->media_type));
    ctx.Set("role", Str("user"));
    if (matched && !kinds[i].empty()) ctx.Set("content_item_kind", Str(kinds[i]));
    e.raw["codex_context"] = std::move(ctx);
    Append("session.context." + std::to_string(i), rec, std::move(e));
  }
}

void Mapper::EmitBaseInstructions(const Record& rec, const std::string& text) {
  mo::Event e =
      Base("session.context", "session", "info", "Codex context exposed to the model", rec);
  const std::string texts[] = {text};
  if (!mo::ApplyContext(e, "instructions", "transcript", texts)) return;
  e.raw["codex_session"] = Provenance(rec);
  Value ctx = Value::Object();
  ctx.Set("role", Str("system"));
  ctx.Set("base_instructions", Str("custom"));
  e.raw["codex_context"] = std::move(ctx);
  Append("session.context.base_instructions", rec, std::move(e));
}

void Mapper::ConsumeCompacted(const Record& rec, const Compacted& compacted, bool emit) {
  for (size_t d = 0; d < compacted.replacement_history.size(); ++d) {
    const Value& raw = compacted.replacement_history[d];
    if (!raw.is_object()) continue;
    ResponseItem item;
    if (!json::DecodeFrom(raw, item) || item.type != "message") continue;
    std::string role = Lower(item.role);
    std::vector<Block> blocks;
    if (role == "user") {
      blocks = SplitUserMessage(item).context;
    } else if (role == "developer") {
      blocks = MessageBlocks(item);
    }
    std::vector<Block> kept;
    for (auto& b : blocks) {
      if (Seen(b.text)) continue;
      MarkSeen(b.text);
      kept.push_back(std::move(b));
    }
    EmitContextBlocks(rec, role, "compacted." + std::to_string(d) + ".session.context.", kept,
                      emit);
  }
}

std::vector<MappedEvent> MapSession(const std::vector<Record>& records, int64_t last_line,
                                    bool started, const SessionRef& ref) {
  std::set<std::string> usage_turns;
  for (const auto& r : records) {
    if (r.Entry.TokenUsageRecord && !r.Entry.TokenUsageRecord->turn_id.empty()) {
      usage_turns.insert(r.Entry.TokenUsageRecord->turn_id);
    }
  }
  Mapper m(ref, last_line, started, std::move(usage_turns), {});
  std::vector<MappedEvent> out;
  for (const auto& r : records) m.Consume(r, &out);
  return out;
}

}  // namespace wispen::codexsession
