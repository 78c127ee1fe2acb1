#include "pkg/morvellanobserve/share/share.h"

#include <set>
#include <utility>

#include "lib/crypto/crypto.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"
#include "pkg/morvellanobserve/dedupe/event_id.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/sanitize/sanitize_event.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

using detail::TrimSpace;

bool AsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShareExcluded(std::string_view a) {
  return a == "session.shared" || a == "session.share_requested" || a == "session.commit_linked";
}

// One code point of `s` at `i` (an invalid byte counts as one code point of
// width 1); returns its width.
size_t CodePointAt(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size() || !json::ValidUtf8(s.substr(i, n))) {
    cp = 0xFFFD;
    return 1;
  }
  if (n == 1) {
    cp = c;
  } else {
    cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return n;
}

bool IsSpaceCP(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The harness part of an external id: canonical when known, else the
// trimmed, lower-cased name; "unknown" when that is not usable.
std::string ExternalHarness(std::string_view harness) {
  std::string h = NormalizeHarnessName(harness);
  if (h.empty()) h = detail::ToLowerAscii(TrimSpace(harness));
  if (!ValidShareExternalID(h) || h.find(':') != std::string::npos) h = "unknown";
  return h;
}

bool ShellSafe(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!AsciiAlnum(c) && std::string_view("._:/@+=,-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A word the shell reads back as exactly `s`.
std::string ShellWord(std::string_view s) {
  if (ShellSafe(s)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

namespace detail {

// The share id of an event without an id, from its clone.
std::string shareEventIDOfClone(Event copy) {
  copy.event.id.clear();
  AttachDerivedTrace(&copy);
  SanitizeEventInPlace(copy, 65536, true, 0, nullptr);
  return EventIDForLine(MarshalEvent(copy));
}

Event cloneEvent(const Event& event) {
  auto decoded = UnmarshalEvent(MarshalEvent(event));
  if (!decoded) return event;
  return std::move(*decoded);
}

std::string cloneWithShareEventIDInto(const Event& event, Event& clone,
                                      std::string_view decoded_from) {
  const std::string line = MarshalEvent(event);
  // Decoding is a function of the text: an event that is the decoding of
  // the very line it encodes to is what decoding that line gives again.
  const bool own_line = !decoded_from.empty() && line == decoded_from;
  if (own_line) {
    clone = event;
  } else if (auto decoded = UnmarshalEvent(line)) {
    clone = std::move(*decoded);
  } else {
    clone = event;
  }
  if (!TrimSpace(clone.event.id).empty()) return std::string(TrimSpace(clone.event.id));
  // ShareEventID clones the clone. When the clone encodes to the line it came
  // from, its clone is itself (or, as for the first, a failed decoding that
  // leaves it as it is); a copy of its own line's decoding encodes to that
  // line.
  if (own_line) return shareEventIDOfClone(clone);
  const std::string again = MarshalEvent(clone);
  if (again != line) {
    if (auto redecoded = UnmarshalEvent(again)) return shareEventIDOfClone(std::move(*redecoded));
  }
  return shareEventIDOfClone(clone);
}

std::string shareTraceID(const Event& e) {
  if (e.session && !TrimSpace(e.session->id).empty()) {
    std::string h = NormalizeHarnessName(e.harness.name);
    if (h.empty()) h = std::string(TrimSpace(e.harness.name));
    return "session:" + h + ":" + std::string(TrimSpace(e.session->id));
  }
  return TraceProjectionID(e);
}

bool samePath(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  return !a.empty() && a == b;
}

}  // namespace detail

bool ShareProjects(const Event& e) {
  // Only the category and action change under normalisation: the event
  // itself is not copied.
  std::string category = e.event.category;
  std::string action = e.event.action;
  detail::normalizeTraceKind(e, category, action);
  std::string a = detail::TrimLower(action);
  std::string c = detail::TrimLower(category);
  if (a.empty() || ShareExcluded(a) || detail::traceNoise(a, c)) return false;
  if (c == "metric" || a.starts_with("token.") || a.starts_with("metric.")) {
    return e.gen_ai && e.gen_ai->usage;
  }
  return true;
}

std::string ShareEventID(const Event& event) {
  if (!TrimSpace(event.event.id).empty()) return std::string(TrimSpace(event.event.id));
  return detail::shareEventIDOfClone(detail::cloneEvent(event));
}

std::vector<std::string> ShareEventIDs(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) {
    if (ShareProjects(e)) ids.push_back(ShareEventID(e));
  }
  return ids;
}

bool ValidShareExternalID(std::string_view id) {
  if (id.empty() || id.size() > 200 || !AsciiAlnum(id[0])) return false;
  for (char c : id) {
    if (!AsciiAlnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

std::string ShareExternalID(std::string_view harness, std::string_view session_id) {
  std::string h = ExternalHarness(harness);
  if (!session_id.empty()) {
    std::string id = h + ":" + std::string(session_id);
    if (ValidShareExternalID(id)) return id;
  }
  return h + ":sha256-" + crypto::Sha256Hex(session_id).substr(0, 32);
}

ShareRelationResult ShareRelation(const std::vector<Event>& events) {
  for (const auto& e : events) {
    if (!e.handoff) continue;
    std::string_view h = TrimSpace(e.handoff->source_harness);
    std::string_view s = TrimSpace(e.handoff->source_session_id);
    if (h.empty() || s.empty()) continue;
    return {ShareExternalID(h, s), "handoff"};
  }
  return {};
}

ShareTraceV1 NewShareTrace(std::string_view visibility, const TraceBundleV1& bundle) {
  ShareTraceV1 t;
  t.schema_version = std::string(kTraceSchemaVersion);
  t.source = "cli";
  t.summary = bundle.summary;
  t.summary.sharing = TraceSharingV1{};
  t.summary.sharing.state = "shared";
  t.summary.sharing.visibility = std::string(visibility);
  t.visibility = std::string(visibility);
  t.provenance = bundle.provenance;
  for (const auto& te : bundle.events) {
    if (auto title = ShareTitleOfEvent(te)) {
      t.title = std::move(*title);
      break;
    }
  }
  return t;
}

std::optional<std::string> ShareTitleOfEvent(const TraceEventV1& te) {
  if (te.type == "user_message" && te.content && !TrimSpace(te.content->text).empty()) {
    return ShareTitle(te.content->text);
  }
  return std::nullopt;
}

std::string ShareTitle(std::string_view text) {
  std::string s(text);
  std::string marker = detail::handoffMarker(s);
  if (!marker.empty()) ReplaceAll(s, marker, " ");
  // Fold white space and count code points as we go.
  std::string folded;
  std::vector<size_t> starts;  // byte offset of each code point in `folded`
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = CodePointAt(s, i, cp);
    if (IsSpaceCP(cp)) {
      pending_space = !folded.empty();
    } else {
      if (pending_space) {
        starts.push_back(folded.size());
        folded += ' ';
        pending_space = false;
      }
      starts.push_back(folded.size());
      folded.append(s, i, n);
    }
    i += n;
  }
  if (starts.size() <= 80) return folded;
  std::string cut = folded.substr(0, starts[79]);
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "\u2026";
}

std::string ShareRemoteURL(std::string_view remote) {
  std::string_view r = TrimSpace(remote);
  if (r.empty()) return "";
  size_t sep = r.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = r.substr(0, sep);
    if (detail::ToLowerAscii(scheme) == "file") return "";
    std::string_view rest = r.substr(sep + 3);
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    size_t at = host.rfind('@');
    if (at != std::string_view::npos) host = host.substr(at + 1);
    if (host.empty()) return "";
    return std::string(scheme) + "://" + std::string(host) + std::string(path);
  }
  size_t colon = r.find(':');
  if (colon == std::string_view::npos || colon < 1) return "";
  std::string_view host = r.substr(0, colon);
  if (host.find_first_of("/\\") != std::string_view::npos) return "";
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host = host.substr(at + 1);
  if (host.size() < 2) return "";
  return std::string(host) + ":" + std::string(r.substr(colon + 1));
}

ShareResumeFacts ShareResumeFactsOf(const TraceEventV1& te) {
  return {te.id, te.tool_call_id, detail::traceToolInvocation(te), detail::traceToolCompletion(te)};
}

size_t ShareResumeIndex(const std::vector<ShareResumeFacts>& e, std::string_view last_id,
                        int64_t count) {
  std::optional<size_t> n;
  if (!last_id.empty()) {
    for (size_t i = 0; i < e.size(); ++i) {
      if (e[i].id == last_id) {
        n = i;
        break;
      }
    }
  } else if (count >= 1 && count <= static_cast<int64_t>(e.size())) {
    n = static_cast<size_t>(count - 1);
  }
  if (!n) return 0;
  std::set<std::string_view> completed;
  for (size_t i = 0; i <= *n; ++i) {
    if (!e[i].tool_call_id.empty() && !e[i].invocation && e[i].completion) {
      completed.insert(e[i].tool_call_id);
    }
  }
  for (size_t i = 0; i <= *n; ++i) {
    if (!e[i].tool_call_id.empty() && e[i].invocation && !completed.contains(e[i].tool_call_id)) {
      return i;
    }
  }
  return *n;
}

std::vector<TraceEventV1> ShareEventsAfter(const std::vector<TraceEventV1>& e,
                                           std::string_view last_id, int64_t count) {
  std::vector<ShareResumeFacts> facts;
  facts.reserve(e.size());
  for (const auto& te : e) facts.push_back(ShareResumeFactsOf(te));
  const size_t from = ShareResumeIndex(facts, last_id, count);
  return {e.begin() + static_cast<std::ptrdiff_t>(from), e.end()};
}

std::string ShareRefreshCommand(std::string_view harness, std::string_view session_id) {
  std::string_view h = TrimSpace(harness);
  std::string_view s = TrimSpace(session_id);
  if (h.empty() || s.empty()) return "";
  std::string ext = ShareExternalID(h, s);
  // A valid external id holds only letters, digits and . _ : -, so it is a
  // single shell word as it stands.
  if (ext.find(":sha256-") == std::string::npos) return "wispen share refresh " + ext;
  if (s.find_first_of(" \t\n'\"$`\\;&|<>()") != std::string_view::npos) return "";
  // The harness name and the session id come from outside: each is written
  // as one shell word, quoted unless it holds only plainly safe characters.
  return "wispen share refresh --harness " + ShellWord(NormalizeHarnessName(h)) + " " +
         ShellWord(s);
}

}  // namespace wispen::morvellanobserve
