#include "pkg/morvellanobserve/trace/trace_builder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/json/writer.h"
#include "pkg/morvellanobserve/text/text_detail.h"

namespace wispen::morvellanobserve {

namespace {

using detail::TrimSpace;

int64_t TitlePriority(std::string_view type) {
  if (type == "other" || type == "session") return 0;
  if (type == "user_message") return 2;
  return 1;
}

std::string TraceTitle(const Event& e, const TraceEventV1& te) {
  for (const std::string* s :
       {te.content ? &te.content->text : nullptr, &te.title, &te.summary, &e.message}) {
    if (s != nullptr && !TrimSpace(*s).empty()) return detail::traceTruncate(*s, 80);
  }
  return te.type;
}

std::string TracePreview(const TraceEventV1& te) {
  if (te.content && !te.content->text.empty()) return detail::traceTruncate(te.content->text, 160);
  for (const std::string* s : {&te.summary, &te.title}) {
    if (!TrimSpace(*s).empty()) return detail::traceTruncate(*s, 160);
  }
  return "";
}

std::string ProjectName(std::string_view path) {
  std::string seg = detail::lastPathSegment(path);
  if (seg.empty() || seg == "." || seg == "~" || seg == "..") return "";
  return seg;
}

// A raw value read as text: texts unchanged, numbers and flags as written.
std::string RawText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
    case json::Kind::kNumber:
      return v.text();
    case json::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    default:
      // Nulls, lists and maps carry no share metadata.
      return "";
  }
}

int64_t RawInt(const json::Value& v) {
  if (v.is_number()) {
    if (auto n = v.AsInt64()) return *n;
    if (auto d = v.AsDouble()) {
      if (std::isfinite(*d) && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    }
    return 0;
  }
  if (v.is_string()) {
    std::string_view t = v.text();
    if (t.empty()) return 0;
    size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
      neg = t[0] == '-';
      i = 1;
    }
    if (i == t.size()) return 0;
    int64_t n = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return 0;
      if (n > (INT64_MAX - (t[i] - '0')) / 10) return 0;
      n = n * 10 + (t[i] - '0');
    }
    return neg ? -n : n;
  }
  return 0;
}

std::string FirstRawText(const std::map<std::string, json::Value>& raw,
                         std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = raw.find(std::string(k));
    if (it == raw.end()) continue;
    std::string t(TrimSpace(RawText(it->second)));
    if (!t.empty()) return t;
  }
  return "";
}

void UpdateRawMetadata(TraceSummaryV1& s, const std::map<std::string, json::Value>& raw) {
  auto ns = [&]() -> TraceNamespaceV1& {
    if (!s.namespace_) s.namespace_.emplace();
    return *s.namespace_;
  };
  auto remote = [&]() -> TraceRemoteV1& {
    if (!s.remote) s.remote.emplace();
    return *s.remote;
  };
  if (auto t = FirstRawText(raw, {"namespace_id"}); !t.empty()) ns().id = t;
  if (auto t = FirstRawText(raw, {"namespace_slug"}); !t.empty()) ns().slug = t;
  if (auto t = FirstRawText(raw, {"namespace_name"}); !t.empty()) ns().name = t;
  if (auto t = FirstRawText(raw, {"remote_title", "remote_ai_title"}); !t.empty()) {
    remote().title = t;
  }
  if (auto t = FirstRawText(raw, {"shared_url", "sharedUrl"}); !t.empty()) {
    s.sharing.url = t;
    s.sharing.state = "shared";
  }
  if (auto t = FirstRawText(raw, {"visibility", "shared_visibility"}); !t.empty()) {
    s.sharing.visibility = t;
  }
  if (auto it = raw.find("shared_at"); it != raw.end()) {
    std::string t = RawText(it->second);
    if (!t.empty()) s.sharing.shared_at = t;
  }
  if (auto t = FirstRawText(raw, {"last_refreshed_at", "synced_at"}); !t.empty()) {
    s.sharing.last_refreshed_at = t;
    remote().synced_at = t;
  }
  auto count = [&](std::string_view key, int64_t& dest) {
    auto it = raw.find(std::string(key));
    if (it == raw.end()) return;
    int64_t n = RawInt(it->second);
    if (n > 0) dest = n;
  };
  count("remote_event_count", s.remote_event_count);
  count("shared_event_count", s.shared_event_count);
  count("remote_message_count", s.remote_message_count);
}

void UpdateContentSummary(TraceContentSummaryV1& c, const Event& e) {
  if (c.retention.empty()) c.retention = "metadata";
  if (!e.content) return;
  if (e.content->redacted) c.has_redactions = true;
  if (e.content->truncated) c.has_truncations = true;
  const std::string& r = e.content->retention;
  if (c.retention == "mixed" || r.empty()) return;
  if (c.retention == "metadata" && r != "metadata") {
    c.retention = r;
  } else if (c.retention != r) {
    c.retention = "mixed";
  }
}

}  // namespace

namespace detail {

std::string traceTruncate(std::string_view s, int64_t n) {
  s = TrimSpace(s);
  if (n < 1) return "";
  if (static_cast<int64_t>(s.size()) <= n) return std::string(s);
  size_t cut = static_cast<size_t>(n);
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string lastPathSegment(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  size_t pos = s.find_last_of("/\\:");
  if (pos == std::string_view::npos) return std::string(s);
  return std::string(s.substr(pos + 1));
}

}  // namespace detail

TraceBuilder NewTraceBuilder(std::string_view trace_id, const Event& first) {
  TraceBuilder b;
  TraceSummaryV1& s = b.summary_;
  s.id = std::string(trace_id);
  s.harness.name = first.harness.name;
  s.harness.version = first.harness.version;
  s.content.retention = "metadata";
  s.sharing.state = "local_only";
  s.sharing.visibility = "private";
  if (first.session)
    s.session = TraceSessionV1{first.session->id, first.session->working_directory};
  if (first.trace) s.trace = TraceIdentityV1{first.trace->id, ""};
  return b;
}

TraceBuilder TraceBuilder::Restore(TraceBuilderState state) {
  TraceBuilder b;
  b.summary_ = std::move(state.summary);
  for (auto& m : state.models) {
    if (!m.empty()) b.models_.insert(std::move(m));
  }
  for (auto& m : state.methods) {
    if (!m.empty()) b.methods_.insert(std::move(m));
  }
  b.title_priority_ = state.title_priority;
  b.usage_channels_ = TraceUsageChannels(std::move(state.usage_channels));
  return b;
}

TraceBuilderState TraceBuilder::State() const {
  TraceBuilderState st;
  st.summary = summary_;
  for (const auto& m : models_) {
    if (!m.empty()) st.models.push_back(m);
  }
  for (const auto& m : methods_) {
    if (!m.empty()) st.methods.push_back(m);
  }
  st.title_priority = title_priority_;
  st.usage_channels = usage_channels_.SavedState();
  return st;
}

void TraceBuilder::Add(const Event& event, TraceEventV1 te) {
  te.number = static_cast<int64_t>(events_.size()) + 1;
  events_.push_back(std::move(te));
  Fold(event, events_.back());
}

void TraceBuilder::Fold(const Event& e, const TraceEventV1& te) {
  TraceSummaryV1& s = summary_;
  ++s.event_count;
  ++s.local_event_count;
  if (s.started_at.empty()) s.started_at = e.timestamp;
  s.ended_at = e.timestamp;
  s.updated_at = e.timestamp;
  if (!e.harness.collection_method.empty()) methods_.insert(e.harness.collection_method);
  if (te.type == "user_message" || te.type == "agent_message") ++s.local_message_count;
  int64_t priority = TitlePriority(te.type);
  if (priority > title_priority_) {
    s.title = TraceTitle(e, te);
    std::string preview = TracePreview(te);
    if (!preview.empty()) s.preview = std::move(preview);
    title_priority_ = priority;
  }
  if (!s.session && e.session)
    s.session = TraceSessionV1{e.session->id, e.session->working_directory};
  if (e.trace) {
    if (!s.trace) s.trace.emplace();
    if (s.trace->id.empty()) s.trace->id = e.trace->id;
    if (s.trace->root_span_id.empty() && !e.trace->span_id.empty() &&
        e.trace->parent_span_id.empty()) {
      s.trace->root_span_id = e.trace->span_id;
    }
  }
  if (!e.repository.empty() || !e.branch.empty()) {
    if (!s.repository) s.repository.emplace();
    if (s.repository->path.empty()) s.repository->path = e.repository;
    if (s.repository->branch.empty()) s.repository->branch = e.branch;
  }
  if (!s.project) {
    std::string_view path = e.repository;
    if (path.empty() && e.session) path = e.session->working_directory;
    std::string name = ProjectName(path);
    if (!name.empty()) s.project = TraceProjectV1{name};
  }
  if (!e.model.empty()) {
    std::string m = SplitModelProvider(e.model).model;
    if (!m.empty()) models_.insert(std::move(m));
  }
  // Each model response's usage once: polled usage that live capture of
  // the same session may also have delivered waits for the summary.
  const bool held = usage_channels_.Fold(e, te.usage ? &*te.usage : nullptr);
  if (te.usage) {
    if (!s.token_usage) s.token_usage.emplace();
    if (!held) AddTraceUsage(*s.token_usage, *te.usage);
  }
  UpdateContentSummary(s.content, e);
  if (!e.raw.empty()) UpdateRawMetadata(s, e.raw);
}

void TraceBuilder::Observe(const Event& e) {
  std::optional<TraceUsageV1> usage = TraceUsage(e);
  if (!usage_channels_.Observe(e, usage ? &*usage : nullptr)) return;
  if (!summary_.token_usage) summary_.token_usage.emplace();
  AddTraceUsage(*summary_.token_usage, *usage);
}

TraceSummaryV1 TraceBuilder::Summary() const {
  TraceSummaryV1 s = summary_;
  s.harness.collection_methods.assign(methods_.begin(), methods_.end());
  if (!models_.empty()) {
    s.model = TraceModelV1{{models_.begin(), models_.end()}, *models_.begin()};
  }
  if (s.title.empty()) s.title = s.id;
  if (s.preview.empty()) s.preview = s.title;
  if (s.content.retention.empty()) s.content.retention = "metadata";
  if (auto held = usage_channels_.HeldTotal()) {
    if (!s.token_usage) s.token_usage.emplace();
    AddTraceUsage(*s.token_usage, *held);
  }
  if (s.shared_event_count == 0 && s.remote_event_count > 0) {
    s.shared_event_count = s.remote_event_count;
  }
  if (s.remote_event_count > 0 && s.remote_event_count != s.local_event_count) {
    s.sharing.state = "stale";
  }
  return s;
}

namespace {

TraceBundleV1 BundleOf(TraceSummaryV1 summary, std::vector<TraceEventV1> events,
                       std::string_view source, std::string_view generated_at,
                       std::string_view version) {
  TraceBundleV1 b;
  b.schema_version = std::string(kTraceSchemaVersion);
  b.summary = std::move(summary);
  b.id = b.summary.id;
  b.events = std::move(events);
  b.spans = TraceSpans(b.events);
  int64_t n = static_cast<int64_t>(b.events.size());
  b.range = TraceRangeV1{n, n, 1, n, 0};
  b.provenance =
      TraceProvenanceV1{std::string(source), std::string(generated_at), std::string(version)};
  return b;
}

}  // namespace

TraceBundleV1 TraceBuilder::Bundle(std::string_view source, std::string_view generated_at,
                                   std::string_view version) const& {
  return BundleOf(Summary(), events_, source, generated_at, version);
}

TraceBundleV1 TraceBuilder::Bundle(std::string_view source, std::string_view generated_at,
                                   std::string_view version) && {
  TraceSummaryV1 summary = Summary();
  return BundleOf(std::move(summary), std::move(events_), source, generated_at, version);
}

std::optional<TraceSpanFacts> TraceSpanFactsOf(const TraceEventV1& te) {
  if (!te.trace || te.trace->span_id.empty()) return std::nullopt;
  TraceSpanFacts f{te.id, *te.trace, ""};
  for (const std::string* s : {&te.summary, &te.title, &te.action}) {
    std::string_view t = TrimSpace(*s);
    if (!t.empty()) {
      f.name = std::string(t);
      break;
    }
  }
  return f;
}

void TraceSpanList::Add(const TraceSpanFacts& f) {
  auto [it, added] = index_.emplace(f.trace.span_id, spans_.size());
  if (added) {
    TraceSpanV1 span;
    span.id = f.trace.span_id;
    span.parent_span_id = f.trace.parent_span_id;
    span.trace_id = f.trace.id;
    spans_.push_back(std::move(span));
  }
  TraceSpanV1& span = spans_[it->second];
  if (span.name.empty()) span.name = f.name;
  span.event_ids.push_back(f.event_id);
}

std::vector<TraceSpanV1> TraceSpans(const std::vector<TraceEventV1>& events) {
  TraceSpanList spans;
  for (const auto& te : events) {
    if (auto f = TraceSpanFactsOf(te)) spans.Add(*f);
  }
  return spans.Take();
}

std::vector<TraceSpanV1> SortedTraceSpans(const std::map<std::string, TraceSpanV1>& spans) {
  std::vector<TraceSpanV1> out;
  out.reserve(spans.size());
  for (const auto& [id, span] : spans) out.push_back(span);
  return out;
}

}  // namespace wispen::morvellanobserve

WISPEN_JSON_INSTANTIATE(wispen::morvellanobserve::TraceSummaryV1)
WISPEN_JSON_INSTANTIATE(wispen::morvellanobserve::TraceHarnessV1)
WISPEN_JSON_INSTANTIATE(wispen::morvellanobserve::TraceSessionV1)
WISPEN_JSON_INSTANTIATE(wispen::morvellanobserve::TraceRepositoryV1)
