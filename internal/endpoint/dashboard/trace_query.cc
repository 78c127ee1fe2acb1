// The trace query record, its filters, the search haystacks and snippets,
// the order of summaries, list pages, show windows and the last agent
// messages of every trace.
#include <algorithm>

#include "internal/endpoint/dashboard/traces.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::endpoint::dashboard {

namespace lr = logread;

namespace {

// Lower-cased with Unicode's simple mapping; texts of ASCII alone, the
// common case, take a byte loop.
std::string Lower(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::ToLower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> Terms(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Every string and number a structured value holds, as plain text.
void PlainText(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::kNull:
      out += "<nil>";
      return;
    case json::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case json::Kind::kNumber:
    case json::Kind::kString:
      out += v.text();
      return;
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ' ';
        first = false;
        PlainText(item, out);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      // Keys in byte order, whatever order the value was read in.
      std::vector<const json::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(
          members.begin(), members.end(),
          [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out += "map[";
      bool first = true;
      for (const json::Member* mp : members) {
        const json::Member& m = *mp;
        if (!first) out += ' ';
        first = false;
        out += m.key;
        out += ':';
        PlainText(m.value, out);
      }
      out += ']';
      return;
    }
  }
}

// Unreadable or empty times sort as the earliest.
struct SortTime {
  bool ok = false;
  Time t;
};
SortTime ReadSortTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = mo::ParseTimestamp(text);
  if (!t) return {};
  return {true, *t};
}

}  // namespace

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = sys::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = sys::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

TraceQuery ParseTraceQuery(std::string_view raw_query, int64_t default_limit) {
  TraceQuery q;
  q.events = ParseQuery(raw_query, default_limit);
  q.Limit = q.events.limit;
  q.Page = detail::ParseWhole(QueryValue(raw_query, "page"));
  q.State = QueryValue(raw_query, "state");
  q.Visibility = QueryValue(raw_query, "visibility");
  q.ResultLevel = QueryValue(raw_query, "result_level");
  q.EventTypes = splitCSV(QueryValue(raw_query, "event_type"));
  q.Offset = detail::ParseWhole(QueryValue(raw_query, "offset"));
  q.AroundEvent = detail::ParseWhole(QueryValue(raw_query, "around_event"));
  q.Before = detail::ParseWhole(QueryValue(raw_query, "before"));
  q.After = detail::ParseWhole(QueryValue(raw_query, "after"));
  return q;
}

std::optional<std::map<std::string, std::string>> activeTraceFilters(const TraceQuery& query) {
  std::map<std::string, std::string> out;
  if (auto f = ActiveFilters(query.events)) out = std::move(*f);
  auto add = [&](const char* key, std::string_view value) {
    std::string_view t = sys::TrimSpace(value);
    if (!t.empty()) out[key] = std::string(t);
  };
  add("state", query.State);
  add("visibility", query.Visibility);
  add("result_level", query.ResultLevel);
  if (!query.EventTypes.empty()) {
    std::string joined;
    for (const auto& t : query.EventTypes) {
      if (!joined.empty()) joined += ',';
      joined += t;
    }
    out["event_type"] = joined;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

int64_t traceLimit(const TraceQuery& query) { return NormalizeLimit(query.Limit); }

bool sharingStateMatches(std::string_view state, std::string_view wanted) {
  if (EqualsFold(wanted, "shared"))
    return EqualsFold(state, "shared") || EqualsFold(state, "stale");
  return EqualsFold(state, wanted);
}

bool traceSummaryPasses(const mo::TraceSummaryV1& s, const TraceQuery& query) {
  if (!query.State.empty() && !sharingStateMatches(s.sharing.state, query.State)) return false;
  if (!query.Visibility.empty() && !EqualsFold(query.Visibility, s.sharing.visibility))
    return false;
  return true;
}

std::vector<mo::TraceSummaryV1> filterTraceSummaries(std::vector<mo::TraceSummaryV1> traces,
                                                     const TraceQuery& query) {
  std::vector<mo::TraceSummaryV1> out;
  for (auto& s : traces)
    if (traceSummaryPasses(s, query)) out.push_back(std::move(s));
  return out;
}

std::optional<std::set<std::string>> traceEventTypeSet(const std::vector<std::string>& types) {
  if (types.empty()) return std::nullopt;
  std::set<std::string> set;
  for (const auto& t : types) {
    std::string v = Lower(sys::TrimSpace(t));
    if (v.empty()) continue;
    set.insert(v);
    if (v == "agent_text") set.insert("agent_message");
    if (v == "agent_message") set.insert("agent_text");
    if (v == "agent_thinking") set.insert("agent_reasoning");
    if (v == "agent_reasoning") set.insert("agent_thinking");
  }
  return set;
}

std::string traceEventTypeAlias(std::string_view type) {
  std::string v = Lower(type);
  if (v == "agent_message") return "agent_text";
  if (v == "agent_reasoning") return "agent_thinking";
  return v;
}

bool traceEventTypePasses(std::string_view type, const std::optional<std::set<std::string>>& set) {
  if (!set) return true;
  return set->contains(Lower(type)) || set->contains(traceEventTypeAlias(type));
}

std::vector<mo::TraceEventV1> filterTraceEvents(const std::vector<mo::TraceEventV1>& events,
                                                const std::vector<std::string>& types) {
  if (types.empty()) return events;
  auto set = traceEventTypeSet(types);
  std::vector<mo::TraceEventV1> out;
  for (const auto& e : events)
    if (traceEventTypePasses(e.type, set)) out.push_back(e);
  return out;
}

std::string traceSummaryHaystack(const mo::TraceSummaryV1& s) {
  std::string h;
  auto line = [&](std::initializer_list<std::string_view> parts) {
    bool first = true;
    for (std::string_view p : parts) {
      if (!first) h += ' ';
      first = false;
      h += p;
    }
    h += '\n';
  };
  line({s.id});
  line({s.title});
  line({s.preview});
  line({s.harness.name});
  line({s.harness.version});
  if (s.session)
    line({s.session->id, s.session->working_directory});
  else
    line({});
  if (s.repository)
    line({s.repository->remote_url, s.repository->branch, s.repository->ref, s.repository->path});
  else
    line({});
  if (s.namespace_)
    line({s.namespace_->id, s.namespace_->slug, s.namespace_->name});
  else
    line({});
  line({s.sharing.state});
  line({s.sharing.visibility});
  h += s.sharing.url;
  return h;
}

std::string traceEventHaystack(const mo::TraceEventV1& e) {
  std::string h;
  // One line: the parts separated by single spaces, then a line feed.
  auto line = [&](std::initializer_list<std::string_view> parts) {
    bool first = true;
    for (std::string_view p : parts) {
      if (!first) h += ' ';
      first = false;
      h += p;
    }
    h += '\n';
  };
  line({e.id});
  line({e.type});
  line({e.action});
  line({e.category});
  line({e.actor});
  line({e.title});
  line({e.summary});
  line({e.model});
  if (e.content)
    line({e.content->text, e.content->hash});
  else
    line({});
  if (e.tool) {
    std::string args, result;
    PlainText(e.tool->arguments, args);
    PlainText(e.tool->result, result);
    line({e.tool->name, e.tool->command, e.tool->path, args, result});
  } else {
    line({});
  }
  if (e.command)
    line({e.command->command, e.command->output ? std::string_view(e.command->output->text) : ""});
  else
    line({});
  if (e.file)
    line({e.file->path, e.file->operation, e.file->language, e.file->diff_hash,
          e.file->diff ? std::string_view(e.file->diff->text) : ""});
  else
    line({});
  if (e.mcp)
    line({e.mcp->server, e.mcp->tool, e.mcp->method, e.mcp->resource_uri});
  else
    line({});
  if (e.approval)
    line({e.approval->decision, e.approval->reason});
  else
    line({});
  if (e.policy)
    line({e.policy->id, e.policy->name, e.policy->decision, e.policy->enforcement,
          e.policy->reason});
  else
    line({});
  if (e.error) h += e.error->type;
  return h;
}

bool matchesAllTerms(std::string_view haystack, std::string_view text) {
  auto terms = Terms(text);
  if (terms.empty()) return true;
  std::string hay = Lower(haystack);
  for (std::string_view t : terms)
    if (hay.find(Lower(t)) == std::string::npos) return false;
  return true;
}

bool traceSummaryMatches(std::string_view text, const mo::TraceSummaryV1& s) {
  return matchesAllTerms(traceSummaryHaystack(s), text);
}

bool traceEventMatches(std::string_view text, const mo::TraceEventV1& e) {
  return matchesAllTerms(traceEventHaystack(e), text);
}

bool traceAggregateMatches(const mo::TraceSummaryV1& s, const std::vector<mo::TraceEventV1>& events,
                           std::string_view text) {
  if (traceSummaryMatches(text, s)) return true;
  for (const auto& e : events)
    if (traceEventMatches(text, e)) return true;
  return false;
}

std::string traceSnippet(std::string_view text, const mo::TraceEventV1& e) {
  auto terms = Terms(text);
  std::string first = terms.empty() ? std::string() : Lower(terms[0]);
  std::vector<std::string_view> candidates;
  if (e.content) candidates.push_back(e.content->text);
  candidates.push_back(e.summary);
  candidates.push_back(e.title);
  for (std::string_view c : candidates) {
    if (sys::TrimSpace(c).empty()) continue;
    if (!first.empty() && Lower(c).find(first) == std::string::npos) continue;
    std::string_view t = sys::TrimSpace(c);
    if (t.size() <= 240) return std::string(t);
    size_t cut = 240;
    // Step back over continuation bytes so no UTF-8 sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    return std::string(t.substr(0, cut));
  }
  return "";
}

void sortTraceSummaries(std::vector<mo::TraceSummaryV1>& traces) {
  std::vector<std::pair<SortTime, size_t>> keys;
  keys.reserve(traces.size());
  for (size_t i = 0; i < traces.size(); ++i)
    keys.push_back({ReadSortTime(traces[i].updated_at), i});
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    const SortTime &a = x.first, &b = y.first;
    if (a.ok != b.ok) return a.ok;  // dated before undated
    if (a.ok) {
      int c = detail::CompareTime(a.t, b.t);
      if (c != 0) return c > 0;
    }
    return traces[x.second].id < traces[y.second].id;
  });
  std::vector<mo::TraceSummaryV1> out;
  out.reserve(traces.size());
  for (const auto& k : keys) out.push_back(std::move(traces[k.second]));
  traces = std::move(out);
}

TracePage traceListPage(int64_t total, const TraceQuery& query) {
  TracePage p;
  p.limit = traceLimit(query);
  p.page = query.Page < 1 ? 1 : query.Page;
  if (total / p.limit < p.page - 1)
    p.start = total;
  else
    p.start = std::min(total, p.limit * (p.page - 1));
  p.end = std::min(total, p.start + std::min(p.limit, total - p.start));
  p.truncated = p.end < total;
  return p;
}

namespace {

TraceWindow Clip(int64_t total, int64_t first, int64_t count) {
  if (total <= 0) return {1, 0};
  if (first > total) return {total + 1, 0};
  if (count < 0) count = 0;
  return {first, std::min(count, total - first + 1)};
}

int64_t OrThree(int64_t v) { return v < 1 ? 3 : v; }

}  // namespace

TraceWindow traceRange(int64_t total, const TraceQuery& query) {
  int64_t first = 1, count = 0;
  if (query.AroundEvent <= 0) {
    first = query.Offset < 1 ? 1 : query.Offset;
    count = query.events.unlimited ? total : traceLimit(query);
  } else {
    int64_t before = OrThree(query.Before);
    first = query.AroundEvent > before ? query.AroundEvent - before : 1;
    int64_t after = OrThree(query.After);
    count = std::min(query.AroundEvent - first, total) + std::min(after, total) + 1;
  }
  return Clip(total, first, count);
}

TraceWindow traceShowRange(int64_t total, const std::function<int64_t(int64_t)>& number_at,
                           const TraceQuery& query) {
  if (query.AroundEvent <= 0 || query.EventTypes.empty()) return traceRange(total, query);
  int64_t lo = 0, hi = total;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (number_at(mid) < query.AroundEvent)
      lo = mid + 1;
    else
      hi = mid;
  }
  int64_t p = lo;
  int64_t b = std::max<int64_t>(0, p - OrThree(query.Before));
  if (p < total && number_at(p) == query.AroundEvent) ++p;
  int64_t after = OrThree(query.After);
  return {b + 1, p + std::min(after, total - p) - b};
}

Result<std::map<std::string, std::string>> LastAgentMessages(const fs::path& log_path,
                                                             EventQuery query) {
  query.unlimited = true;
  auto st = ResolveSessionState(log_path, query);
  if (!st) return st.error();
  struct Kept {
    EventRecord at;  // id, sequence and time, for the order
    std::string text;
  };
  std::map<std::string, Kept> kept;
  int64_t malformed = 0;
  for (const auto& source : lr::EventSources(log_path)) {
    auto read = detail::ScanEventSource(
        source, malformed,
        [&](EventRecord&& r) {
          if (mo::TraceEventType(r.event) != "agent_message") return;
          std::string id = mo::TraceProjectionID(r.event);
          auto it = kept.find(id);
          if (it != kept.end() && !lr::RecordBefore(it->second.at, r)) return;
          mo::TraceEventV1 te = mo::TraceEventFromEvent(r.id, 0, r.event);
          if (!te.content || sys::TrimSpace(te.content->text).empty()) return;
          Kept k;
          k.at.id = r.id;
          k.at.line = r.line;
          k.at.parsed = r.parsed;
          k.at.has_parsed = r.has_parsed;
          k.at.event.sequence = r.event.sequence;
          k.text = std::move(te.content->text);
          kept.insert_or_assign(std::move(id), std::move(k));
        },
        query, false);
    if (!read) return read.error();
  }
  std::map<std::string, std::string> out;
  for (auto& [id, k] : kept) out.emplace(id, std::move(k.text));
  return out;
}

}  // namespace wispen::endpoint::dashboard
