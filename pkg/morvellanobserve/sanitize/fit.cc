#include "pkg/morvellanobserve/sanitize/fit.h"

#include <fmt/core.h>

#include <array>
#include <string_view>
#include <utility>

#include "lib/crypto/crypto.h"
#include "lib/json/writer.h"
#include "lib/packedtext/packed_text.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/sanitize/sanitize.h"
#include "pkg/morvellanobserve/sanitize/sanitize_detail.h"

namespace wispen::morvellanobserve {

namespace {

constexpr size_t kMessageCutBytes = 1024;
constexpr size_t kRetainInMemoryBytes = 2048;

// Puts the id in when the stamped line still fits; the id derives from the
// line before stamping.
Result<std::string> StampEventLine(std::string line, int64_t cap, const StampFunc& stamp) {
  if (!stamp) return line;
  auto stamped = stamp(EventIDForLine(line));
  if (!stamped) return stamped.error();
  if (static_cast<int64_t>(stamped->size()) <= cap) return std::move(*stamped);
  return line;
}

// The same for a line it copies only when it comes back unstamped: a line
// that fits is stamped from where it lies.
Result<std::string> StampEventLineOf(std::string_view line, int64_t cap, const StampFunc& stamp) {
  if (!stamp) return std::string(line);
  auto stamped = stamp(EventIDForLine(line));
  if (!stamped) return stamped.error();
  if (static_cast<int64_t>(stamped->size()) <= cap) return std::move(*stamped);
  return std::string(line);
}

bool IsObject(const json::Value* v) { return v != nullptr && v->is_object(); }

void DropRawAndMessage(json::Value& obj) {
  obj.Erase("raw");
  if (json::Value* message = obj.Find("message"); message != nullptr && message->is_string())
    *message = json::Value::String(TruncateString(message->text(), kMessageCutBytes));
  obj.Set("field_truncated", json::Value::Bool(true));
}

void DropExcerpts(json::Value& obj) {
  json::Value* content = obj.Find("content");
  if (!IsObject(content) || content->Find("excerpts") == nullptr) return;
  content->Erase("excerpts");
  if (json::Value* scan = content->Find("excerpt_scan"); IsObject(scan))
    scan->Set("complete", json::Value::Bool(false));
}

void EraseIn(json::Value& obj, std::string_view parent, std::string_view key) {
  if (json::Value* p = obj.Find(parent); IsObject(p)) p->Erase(key);
}

void CompactRetainedContent(json::Value& obj) {
  EraseIn(obj, "file", "diff");
  EraseIn(obj, "command", "output");
  EraseIn(obj, "prompt", "text");
  if (json::Value* gen_ai = obj.Find("gen_ai"); IsObject(gen_ai)) {
    gen_ai->Erase("input");
    gen_ai->Erase("output");
    if (json::Value* tool = gen_ai->Find("tool"); IsObject(tool)) {
      if (json::Value* call = tool->Find("call"); IsObject(call)) {
        call->Erase("arguments");
        call->Erase("result");
      }
    }
    if (gen_ai->size() == 0) obj.Erase("gen_ai");
  }
  if (json::Value* content = obj.Find("content"); IsObject(content)) {
    content->Set("included", json::Value::Bool(false));
    content->Set("truncated", json::Value::Bool(true));
    content->Erase("excerpts");
  }
}

void CopyPresent(const json::Value& from, json::Value& to, std::string_view key) {
  const json::Value* v = from.Find(key);
  if (v != nullptr && !v->is_null()) to.Set(std::string(key), *v);
}

json::Value CopyOrNull(const json::Value& from, std::string_view key) {
  const json::Value* v = from.Find(key);
  return v != nullptr ? *v : json::Value();
}

// The members a minimal event keeps, packed (lib/packedtext): a table of
// string_view would be pointers for the start to relocate.
constexpr std::array<std::string_view, 28> kMinimalEventKeptList = {
    "timestamp", "sequence",   "vendor", "product", "schema_version", "event",
    "severity",  "endpoint",   "user",   "harness", "origin",         "run",
    "session",   "trace",      "error",  "tool",    "file",           "command",
    "mcp",       "approval",   "policy", "content", "destination",    "health",
    "model",     "repository", "branch", "message"};
constexpr auto kMinimalEventKept = packedtext::Pack<kMinimalEventKeptList>();

json::Value MinimalEvent(const json::Value& obj) {
  json::Value out = json::Value::Object();
  out.Set("field_truncated", json::Value::Bool(true));
  for (std::string_view key : kMinimalEventKept) CopyPresent(obj, out, key);
  const json::Value* gen_ai = obj.Find("gen_ai");
  if (IsObject(gen_ai)) {
    json::Value kept = json::Value::Object();
    for (std::string_view key : {"operation", "usage", "response", "provider"})
      CopyPresent(*gen_ai, kept, key);
    if (const json::Value* tool = gen_ai->Find("tool"); IsObject(tool)) {
      json::Value t = json::Value::Object();
      t.Set("name", CopyOrNull(*tool, "name"));
      t.Set("type", CopyOrNull(*tool, "type"));
      if (const json::Value* call = tool->Find("call"); IsObject(call)) {
        json::Value c = json::Value::Object();
        c.Set("id", CopyOrNull(*call, "id"));
        t.Set("call", std::move(c));
      }
      kept.Set("tool", std::move(t));
    }
    if (kept.size() > 0) out.Set("gen_ai", std::move(kept));
  }
  return out;
}

}  // namespace

Result<std::string> FitEventLine(std::string_view line, int64_t cap, const StampFunc& stamp) {
  if (static_cast<int64_t>(line.size()) <= cap) return StampEventLineOf(line, cap, stamp);
  auto decoded = json::Parse(line);
  if (!decoded) return errors::Wrap(decoded.error(), "decode oversized event");
  if (!decoded->is_object())
    return errors::Wrap(
        errors::Errorf("the line is a JSON {}, not an object", json::KindName(decoded->kind())),
        "decode oversized event");
  json::Value obj = std::move(*decoded);
  for (int step = 0; step < 4; ++step) {
    switch (step) {
      case 0:
        DropRawAndMessage(obj);
        break;
      case 1:
        DropExcerpts(obj);
        break;
      case 2:
        CompactRetainedContent(obj);
        break;
      default:
        obj = MinimalEvent(obj);
        break;
    }
    std::string out = json::Encode(obj);
    if (static_cast<int64_t>(out.size()) > cap) continue;
    if (!stamp || !IsObject(obj.Find("event"))) return out;
    StampFunc object_stamp = [&obj](std::string_view id) -> Result<std::string> {
      json::Value copy = obj;
      copy.Find("event")->Set("id", json::Value::String(std::string(id)));
      return json::Encode(copy);
    };
    return StampEventLine(std::move(out), cap, object_stamp);
  }
  return errors::Errorf("event exceeds {} bytes after truncation", cap);
}

std::optional<ContentInfo> RetainedContent(std::string_view text, int64_t cap) {
  if (text.empty()) return std::nullopt;
  std::string redacted = detail::RedactRemembering(text);
  ContentInfo info;
  info.retention = "full";
  info.included = true;
  info.redacted = redacted != text;
  info.hash = crypto::Sha256Hex(redacted);
  info.bytes = static_cast<int64_t>(text.size());
  info.truncated = cap > 0 && cap < static_cast<int64_t>(text.size());
  if (text.size() > kRetainInMemoryBytes)
    info.redaction = std::pair<std::string, std::string>(std::string(text), std::move(redacted));
  return info;
}

void setExcerptFields(json::Value* object, const std::vector<ContentExcerpt>& excerpts,
                      const std::optional<ExcerptScanInfo>& scan) {
  if (object == nullptr || !object->is_object()) return;
  if (!excerpts.empty()) {
    json::Value list = json::Value::Array();
    for (const auto& e : excerpts) {
      json::Value item = json::Value::Object();
      item.Set("field", json::Value::String(e.field));
      item.Set("offset", json::Value::Int(e.offset));
      item.Set("text", json::Value::String(e.text));
      if (e.folded) item.Set("folded", json::Value::Bool(true));
      list.Append(std::move(item));
    }
    object->Set("excerpts", std::move(list));
  }
  if (scan) {
    json::Value s = json::Value::Object();
    s.Set("plan", json::Value::String(scan->plan));
    s.Set("scanned", json::Value::Int(scan->scanned));
    s.Set("complete", json::Value::Bool(scan->complete));
    if (scan->candidates > 0) s.Set("candidates", json::Value::Int(scan->candidates));
    object->Set("excerpt_scan", std::move(s));
  }
}

namespace {

void AppendTrimmed(std::string_view text, std::vector<std::string>* out) {
  std::string_view t = sys::TrimSpace(text);
  if (!t.empty()) out->emplace_back(t);
}

std::string_view TextOf(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->text()) : std::string_view();
}

}  // namespace

void collectGenAIText(const json::Value* value, std::string_view role, std::string_view part_type,
                      std::vector<std::string>* out) {
  if (value == nullptr) return;
  switch (value->kind()) {
    case json::Kind::kArray:
      for (const auto& item : value->items()) collectGenAIText(&item, role, part_type, out);
      return;
    case json::Kind::kString:
      if (part_type == "text") AppendTrimmed(value->text(), out);
      return;
    case json::Kind::kObject:
      break;
    default:
      return;
  }
  if (const json::Value* messages = value->Find("messages")) {
    collectGenAIText(messages, role, part_type, out);
    return;
  }
  std::string_view type_text = TextOf(value->Find("type"));
  bool has_role = value->Find("role") != nullptr;
  bool message_type = type_text.empty() || type_text == "message";
  bool is_message = message_type || has_role || value->Find("parts") != nullptr;
  if (is_message) {
    std::string_view own_role = TextOf(value->Find("role"));
    if (!role.empty() && !own_role.empty() && own_role != role) return;
    if (const json::Value* parts = value->Find("parts")) {
      collectGenAIText(parts, role, part_type, out);
    } else if (const json::Value* content = value->Find("content")) {
      collectGenAIText(content, role, part_type, out);
    } else if (has_role && message_type) {
      AppendTrimmed(TextOf(value->Find("text")), out);
    }
    return;
  }
  if (type_text == part_type) {
    const json::Value* content = value->Find("content");
    if (content != nullptr && content->is_string() && !sys::TrimSpace(content->text()).empty())
      AppendTrimmed(content->text(), out);
    else
      AppendTrimmed(TextOf(value->Find("text")), out);
  }
}

}  // namespace wispen::morvellanobserve
