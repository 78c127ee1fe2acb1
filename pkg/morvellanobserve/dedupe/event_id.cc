#include "pkg/morvellanobserve/dedupe/event_id.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lib/sys/cpu.h"
#include "pkg/morvellanobserve/dedupe/dedupe.h"
#include "pkg/morvellanobserve/dedupe/event_id_detail.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/text/text_detail.h"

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

bool LineHoldsText(std::string_view line, std::string_view needle) {
  // memmem rather than find: a JSON text is full of quotes, and find stops
  // at each one to compare the rest.
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

constexpr std::string_view kCallMember = "\"call\"";
constexpr std::string_view kLetterEscape = "\\u006";

bool MayNameCallBySearches(std::string_view line) {
  return LineHoldsText(line, kCallMember) || LineHoldsText(line, kLetterEscape);
}

#if defined(__x86_64__)
// Where the 32 bytes from `p` are `c`.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i CallBytesAre(const char* p, char c) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                           _mm256_set1_epi8(c));
}

// Both searches in one pass of 32 places a step: a place is tried only
// where its bytes 0, 1, 4 (and 5) are those of one of the two texts.
[[gnu::target("avx2")]] bool MayNameCallAvx2(std::string_view line) {
  const char* p = line.data();
  const size_t n = line.size();
  size_t i = 0;
  // Each step reads the bytes i to i + 36.
  for (; i + 37 <= n; i += 32) {
    const char* b = p + i;
    const __m256i member =
        _mm256_and_si256(_mm256_and_si256(CallBytesAre(b, '"'), CallBytesAre(b + 1, 'c')),
                         _mm256_and_si256(CallBytesAre(b + 4, 'l'), CallBytesAre(b + 5, '"')));
    const __m256i escape =
        _mm256_and_si256(_mm256_and_si256(CallBytesAre(b, '\\'), CallBytesAre(b + 1, 'u')),
                         CallBytesAre(b + 4, '6'));
    auto places = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(member, escape)));
    for (; places != 0; places &= places - 1) {
      const std::string_view from = line.substr(i + static_cast<size_t>(__builtin_ctz(places)));
      if (from.starts_with(kCallMember) || from.starts_with(kLetterEscape)) return true;
    }
  }
  // Texts that begin in the last bytes.
  return MayNameCallBySearches(line.substr(i));
}
#endif

}  // namespace

namespace detail {

bool mayNameCall(std::string_view line) {
#if defined(__x86_64__)
  if (sys::HasAVX2()) return MayNameCallAvx2(line);
#endif
  return MayNameCallBySearches(line);
}

}  // namespace detail

std::string EventIDForLine(std::string_view line) {
  if (!detail::mayNameCall(line)) return eventUUID("content", line);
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
