// Session states: empty, captured or recurring, from one pass over the log,
// and the sharing state of every shared session.
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "internal/endpoint/dashboard/dashboard.h"
#include "internal/endpoint/dashboard/dashboard_detail.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/linechunks/linechunks.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/event/harness.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;

namespace detail {

std::string NormalizeComparisonValue(std::string_view text) { return unicode::ToLower(sys::TrimSpace(text)); }

std::string NormalizedLifecycleValue(std::string_view text) {
  std::string s(sys::TrimSpace(text));
  for (char& c : s)
    if (c == '.' || c == '_' || c == '-') c = ' ';
  s = unicode::ToLower(s);
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s, i, j - i);
    }
    i = j;
  }
  return out;
}

// The four phrases hold at most 19 characters besides white space, each
// written in at most 4 bytes; a text with more bytes than that cannot
// normalise to one of them.
bool MayBeLifecycleWords(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' && ++n > 76) return false;
  return true;
}

namespace {

bool IsLifecycleWords(std::string_view v) {
  return v == "session started" || v == "session ended" || v == "agent session started" ||
         v == "agent session ended";
}

// NormalizedLifecycleValue of an ASCII text, made in `buf` without an
// allocation: the words between white space, dots, underscores and dashes,
// lower-cased, one space apart. Nullopt for a text with a byte beyond
// ASCII (whose lower case is Unicode's) or words longer than `buf`.
std::optional<std::string_view> AsciiLifecycleValue(std::string_view text,
                                                    std::array<char, 160>& buf) {
  size_t n = 0;
  bool gap = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '.' ||
        c == '_' || c == '-') {
      gap = n > 0;
      continue;
    }
    if (n + 2 > buf.size()) return std::nullopt;
    if (gap) buf[n++] = ' ';
    gap = false;
    buf[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buf.data(), n);
}

// Whether `text` normalises (NormalizedLifecycleValue) to one of the
// lifecycle phrases; most texts are ASCII and are told without an
// allocation.
bool IsLifecycleText(std::string_view text) {
  if (!MayBeLifecycleWords(text)) return false;
  std::array<char, 160> buf;
  if (auto v = AsciiLifecycleValue(text, buf)) return IsLifecycleWords(*v);
  return IsLifecycleWords(NormalizedLifecycleValue(text));
}

// NormalizeComparisonValue of `text`: made in `buf` when the text is ASCII
// and fits, else in `held`.
std::string_view ComparisonValueIn(std::string_view text, std::array<char, 64>& buf,
                                   std::string& held) {
  text = sys::TrimSpace(text);
  if (text.size() <= buf.size()) {
    size_t i = 0;
    for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i)
      buf[i] = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (i == text.size()) return std::string_view(buf.data(), i);
  }
  held = NormalizeComparisonValue(text);
  return held;
}

}  // namespace

bool IsLifecycleSessionEvent(const Event& e) {
  return IsLifecycleText(e.event.action) || IsLifecycleText(e.message);
}

bool IsInternalSessionEvent(const Event& e) {
  if (IsLifecycleSessionEvent(e)) return true;
  std::array<char, 64> buf;
  std::string held;
  const std::string_view cat = ComparisonValueIn(e.event.category, buf, held);
  if (cat == "metric" || cat == "inventory" || cat == "validation") return true;
  const std::string_view action = ComparisonValueIn(e.event.action, buf, held);
  for (std::string_view p : {"inventory.", "validation.", "metric.", "endpoint.", "telemetry."})
    if (action.starts_with(p)) return true;
  return false;
}

bool IsPromptEvent(const Event& e) {
  if (EqualsFold(e.event.category, "prompt")) return true;
  std::array<char, 160> buf;
  if (const auto ascii = AsciiLifecycleValue(e.event.action, buf)) {
    if (ascii->find("prompt") != std::string_view::npos) return true;
  } else if (NormalizedLifecycleValue(e.event.action).find("prompt") != std::string::npos) {
    return true;
  }
  return e.prompt && !e.prompt->text.empty();
}

std::string NormalizedSessionUser(const Event& e) {
  std::string uid = NormalizeComparisonValue(e.user.uid);
  if (!uid.empty()) return "uid:" + uid;
  std::string name = NormalizeComparisonValue(e.user.name);
  if (!name.empty()) return "name:" + name;
  return {};
}

std::string RawString(const Event& e, std::string_view key) {
  auto it = e.raw.find(std::string(key));
  if (it == e.raw.end()) return {};
  const json::Value& v = it->second;
  if (v.is_string()) return v.text();
  if (v.is_null()) return "null";
  return json::Encode(v);
}

bool EventComesBefore(const Time& a, const Time& b) {
  if (a.IsZero()) return false;
  if (b.IsZero()) return true;
  return CompareTime(a, b) < 0;
}

}  // namespace detail

std::string NormalizeSessionState(std::string_view text) {
  std::string s = detail::NormalizeComparisonValue(text);
  if (s == "empty" || s == "captured" || s == "recurring") return s;
  return {};
}

namespace {

using detail::SessionStateStats;

void Store(std::string& field, Time& at, const std::string& value, const Time& t) {
  if (value.empty()) return;
  if (field.empty() || detail::EventComesBefore(t, at)) {
    field = value;
    at = t;
  }
}

std::string RecurrenceGroupKey(const SessionStateStats& s) {
  std::string key = detail::NormalizeComparisonValue(s.user);
  key += '\0';
  key += detail::NormalizeComparisonValue(s.prompt);
  key += '\0';
  key += detail::NormalizeComparisonValue(morvellanobserve::NormalizeHarnessName(s.harness));
  key += '\0';
  key += detail::NormalizeComparisonValue(s.repository);
  return key;
}

}  // namespace

namespace detail {

bool SessionStates::AddLine(const lr::EventSource& source, const lr::Line& line) {
  auto decoded = Decode(source, line);
  return decoded && Add(*decoded);
}

std::optional<SessionStates::Line> SessionStates::Decode(const lr::EventSource& source, const lr::Line& line) {
  std::string_view text = lr::TrimLine(line.text);
  if (text.empty()) return std::nullopt;
  auto ev = lr::DecodeEvent(text);
  if (!ev) return std::nullopt;
  if (!ev->session || ev->session->id.empty()) return std::nullopt;
  Line out;
  out.share = ev->event.action == "session.shared";
  lr::NormalizeDashboardEvent(*ev);
  out.record = RecordOf(source, line.number, std::move(*ev));
  return out;
}

void SessionStates::MoveArchives(int by) {
  for (auto& [id, records] : shared_records)
    for (EventRecord& r : records) r.id = lr::MoveRecordID(r.id, by);
}

bool SessionStates::Add(const Line& line) { return Add(line, StatsFactsOf(line.record, window)); }

bool SessionStates::Add(const Line& line, const StatsFacts& facts) {
  const EventRecord& r = line.record;
  const std::string& id = r.event.session->id;
  const bool stale = line.share && !shared.contains(id);
  if (shared.count(id) > 0) {
    auto reduced = detail::ShareRelevantRecord(r);
    if (OnSharedSessionRecord) OnSharedSessionRecord(reduced);
    shared_records[id].push_back(std::move(reduced));
  }
  AddStats(r, facts);
  return stale;
}

void SessionStates::AddStats(const EventRecord& r) { AddStats(r, StatsFactsOf(r, window)); }

SessionStates::StatsFacts SessionStates::StatsFactsOf(const EventRecord& r, const EventQuery& window) {
  StatsFacts f;
  f.since = window.since;
  f.until = window.until;
  if (!MatchesQuery(r, window)) return f;
  f.in_window = true;
  const Event& e = r.event;
  f.prompt = std::string(sys::TrimSpace(detail::PromptText(e)));
  f.harness = std::string(sys::TrimSpace(e.harness.name));
  f.repository = std::string(sys::TrimSpace(e.repository));
  f.user = detail::NormalizedSessionUser(e);
  f.visible = !detail::IsInternalSessionEvent(e);
  return f;
}

void SessionStates::AddStats(const EventRecord& r, const StatsFacts& f) {
  // Facts made for another window are made again for this one.
  if (CompareTime(f.since, window.since) != 0 || CompareTime(f.until, window.until) != 0 ||
      f.since.IsZero() != window.since.IsZero() || f.until.IsZero() != window.until.IsZero()) {
    AddStats(r);
    return;
  }
  if (!f.in_window) return;
  const std::string& id = r.event.session->id;
  SessionStateStats* found = recent_stats.Find(id);
  if (found == nullptr) {
    auto it = stats.try_emplace(id).first;
    found = &it->second;
    recent_stats.Note(&it->first, found);
  }
  SessionStateStats& s = *found;
  Store(s.prompt, s.prompt_at, f.prompt, r.parsed);
  Store(s.harness, s.harness_at, f.harness, r.parsed);
  Store(s.repository, s.repository_at, f.repository, r.parsed);
  Store(s.user, s.user_at, f.user, r.parsed);
  if (f.visible) s.has_visible_activity = true;
}

Classified SessionStates::Classify(bool with_sharing) {
  Classified out;
  if (with_sharing) {
    for (auto& [id, records] : shared_records) {
      lr::SortRecordsAppendOrder(records);
      detail::SessionAccumulator acc(id);
      for (const auto& r : records) {
        if (acc.record().harness.empty() && !r.event.harness.name.empty()) acc.record().harness = r.event.harness.name;
        acc.NoteSharing(r);
      }
      if (acc.record().sharing) {
        acc.Finish();
        out.sharing[id] = *acc.record().sharing;
      }
    }
  }
  std::map<std::string, int64_t> per_key;
  std::map<std::string, std::string> keys;
  for (const auto& [id, s] : stats) {
    if (s.prompt.empty() || !s.has_visible_activity) continue;
    std::string key = RecurrenceGroupKey(s);
    ++per_key[key];
    keys[id] = std::move(key);
  }
  for (const auto& [id, s] : stats) {
    SessionClassification c;
    if (!s.has_visible_activity) {
      c.state = "empty";
    } else if (auto k = keys.find(id); k != keys.end() && per_key[k->second] >= 2) {
      c.state = "recurring";
      c.recurrence_count = per_key[k->second];
    } else {
      c.state = "captured";
    }
    out.states[id] = c;
  }
  return out;
}

}  // namespace detail


namespace {

// The session id of a line that records a share, else nothing.
std::optional<std::string> SharedSessionOfLine(std::string_view line) {
  auto event = json::MemberRaw(line, "event");
  auto session = json::MemberRaw(line, "session");
  if (!event || !*event || !session || !*session) return std::nullopt;
  auto action = json::MemberRaw(**event, "action");
  auto id = json::MemberRaw(**session, "id");
  if (!action || !*action || !id || !*id) return std::nullopt;
  auto a = json::Parse(**action);
  auto i = json::Parse(**id);
  if (!a || !i || !a->is_string() || !i->is_string()) return std::nullopt;
  if (a->text() != "session.shared" || i->text().empty()) return std::nullopt;
  return i->text();
}

}  // namespace

Result<std::set<std::string>> SharedSessionIDs(const fs::path& log_path) {
  // Few lines record a share: each chunk of the files is searched whole for
  // the action's name, on several threads, and only the lines holding it
  // are decoded.
  static constexpr std::string_view kNeedle = "\"session.shared\"";
  std::vector<sys::Fd> fds;
  std::vector<linechunks::LineFile> files;
  for (const auto& source : lr::EventSources(log_path)) {
    if (source.path.empty()) continue;
    bool missing = false;
    auto fd = lr::OpenLogFile(source.path, missing);
    if (!fd) return fd.error();
    if (missing) continue;
    files.push_back({fd->get(), source.path.string()});
    fds.push_back(std::move(*fd));
  }
  linechunks::ChunkOptions options;
  options.run.jobs = detail::ViewReadJobs();
  options.max_line = lr::kMaxLineBytes;
  using Found = std::vector<std::string>;
  std::set<std::string> out;
  Status st = linechunks::ForEachChunk<Found>(
      files, options,
      [](const linechunks::Chunk& chunk, Found& found) {
        if (chunk.too_long || chunk.unfinished) return;
        const std::string& text = chunk.text;
        size_t at = 0;
        while (at < text.size()) {
          const void* hit = ::memmem(text.data() + at, text.size() - at, kNeedle.data(), kNeedle.size());
          if (hit == nullptr) return;
          const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
          const size_t nl_before = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
          const size_t from = nl_before == std::string::npos ? 0 : nl_before + 1;
          size_t to = text.find('\n', pos);
          if (to == std::string::npos) to = text.size();
          std::string_view line(text.data() + from, to - from);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (auto id = SharedSessionOfLine(line)) found.push_back(std::move(*id));
          at = to + 1;
        }
      },
      [&](linechunks::Chunk&, Found& found) -> Status {
        for (std::string& id : found) out.insert(std::move(id));
        return {};
      });
  if (!st) return st.error();
  return out;
}

Result<Classified> ClassifySessions(const fs::path& log_path, bool with_sharing, const EventQuery& query) {
  detail::SessionStates states;
  states.window.since = query.since;
  states.window.until = query.until;
  if (with_sharing) {
    auto ids = SharedSessionIDs(log_path);
    if (!ids) return ids.error();
    states.shared = std::move(*ids);
  }
  // In append order, as the kept session list reads.
  const std::vector<lr::EventSource> sources = lr::EventSources(log_path);
  for (size_t k = sources.size(); k-- > 0;) {
    const lr::EventSource& source = sources[k];
    // A share written after the first look keeps no records.
    auto st = detail::ReadSourceLines(
        source,
        [&](const lr::Line& line) -> Status {
          (void)states.AddLine(source, line);
          return {};
        },
        nullptr);
    if (!st) return st.error();
  }
  return states.Classify(with_sharing);
}

Result<std::set<std::string>> SessionIDsForState(const fs::path& log_path, std::string_view state,
                                                 const EventQuery& query) {
  auto c = ClassifySessions(log_path, false, query);
  if (!c) return c.error();
  std::set<std::string> out;
  for (const auto& [id, cls] : c->states)
    if (cls.state == state) out.insert(id);
  return out;
}

Status ResolveSessionState(const fs::path& log_path, EventQuery& query) {
  query.session_state = NormalizeSessionState(query.session_state);
  if (query.session_state.empty() || !query.session_ids.empty()) return {};
  auto ids = SessionIDsForState(log_path, query.session_state, query);
  if (!ids) return ids.error();
  query.session_ids = std::move(*ids);
  return {};
}

// The replaceable entry points declared in dashboard.h, defined once here
// rather than in every file that includes it.
std::function<void(const EventRecord&)> OnSharedSessionRecord;

}  // namespace wispen::endpoint::dashboard
