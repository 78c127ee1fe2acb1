#include "pkg/morvellanobserve/event_id.h"

#include <string.h>

#include "pkg/morvellanobserve/dedupe.h"
#include "pkg/morvellanobserve/harness.h"
#include "pkg/morvellanobserve/text_detail.h"

namespace wispen::morvellanobserve {

std::string eventUUID(std::string_view kind, std::string_view name) {
  // The version-5 UUID of `kind` followed by `name`, its SHA-1 fed the parts
  // as they lie: a line of several KiB is not copied twice to join them.
  crypto::Hasher sha1(crypto::Hasher::Algorithm::kSha1);
  sha1.Update(std::string_view(reinterpret_cast<const char*>(kEventIDNamespace.data()),
                               kEventIDNamespace.size()));
  sha1.Update(kind);
  sha1.Update(name);
  const std::string digest = sha1.Final();
  crypto::UuidBytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(digest[i]);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return crypto::FormatUuid(bytes);
}

namespace {

// Whether the JSON text may hold a member named "call" (the call id's
// parent): written as it is, or with a letter escaped (every escape of "c",
// "a" or "l" begins "\u006"). A text without either has no call id, and its
// id is that of its content without reading it.
bool MayNameCall(std::string_view line) {
  // memmem rather than find: a JSON text is full of quotes, and find stops
  // at each one to compare the rest.
  auto has = [line](std::string_view needle) {
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
  };
  return has("\"call\"") || has("\\u006");
}

}  // namespace

std::string EventIDForLine(std::string_view line) {
  if (!MayNameCall(line)) return eventUUID("content", line);
  auto decoded = json::Parse(line);
  if (decoded && decoded->is_object()) {
    std::string action = nestedString(*decoded, {"event", "action"});
    std::string call_id = nestedString(*decoded, {"gen_ai", "tool", "call", "id"});
    std::string session = nestedString(*decoded, {"session", "id"});
    std::string target = dedupeTarget(action, *decoded);
    if (!call_id.empty() && !target.empty()) {
      std::string name = session;
      name += '\0';
      name += detail::TrimLower(action);
      name += '\0';
      name += target;
      name += '\0';
      name += call_id;
      return eventUUID("call", name);
    }
  }
  return eventUUID("content", line);
}

std::string DerivedTraceIDForSession(std::string_view harness, std::string_view session_id) {
  std::string_view session = detail::TrimSpace(session_id);
  if (session.empty()) return "";
  // NormalizeHarnessName keeps the last answer: a writer sees the same
  // harness on nearly every event.
  const std::string name = NormalizeHarnessName(harness);
  // Built in one allocation: every event a writer appends asks for it.
  std::string id;
  id.reserve(9 + name.size() + session.size());
  id += "session:";
  if (!name.empty()) {
    id += name;
    id += ':';
  }
  id += session;
  return id;
}

std::string ToolCallID(const Event* event) {
  if (event == nullptr || !event->gen_ai || !event->gen_ai->tool || !event->gen_ai->tool->call) {
    return "";
  }
  return std::string(detail::TrimSpace(event->gen_ai->tool->call->id));
}

void AttachDerivedTrace(Event* event) {
  if (event == nullptr || !event->session) return;
  // A trace id the event has is kept; otherwise the derived one is moved in.
  if (!event->trace || detail::TrimSpace(event->trace->id).empty()) {
    std::string derived = DerivedTraceIDForSession(event->harness.name, event->session->id);
    if (derived.empty()) return;
    if (!event->trace) event->trace.emplace();
    event->trace->id = std::move(derived);
  }
  std::string& span = event->trace->span_id;
  if (detail::TrimSpace(span).empty()) {
    const Event& e = *event;
    if (e.gen_ai && e.gen_ai->tool && e.gen_ai->tool->call) {
      span.assign(detail::TrimSpace(e.gen_ai->tool->call->id));
    } else {
      span.clear();
    }
  }
}

void SetPromptID(Event* event, std::string_view id) {
  std::string_view trimmed = detail::TrimSpace(id);
  if (event == nullptr || trimmed.empty()) return;
  if (!event->prompt) event->prompt.emplace();
  event->prompt->id = std::string(trimmed);
}

}  // namespace wispen::morvellanobserve
