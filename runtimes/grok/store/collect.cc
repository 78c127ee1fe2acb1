// The Grok Build collector's sweep over both layouts.
#include "runtimes/grok/store/collect.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <map>

#include "runtimes/grok/store/agent_host_map.h"
#include "runtimes/grok/store/store_json.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::groksession {

namespace detail {

Conversation cursorConversation(const Cursor& c) {
  if (!c.Conversation.empty()) return c.Conversation;
  if (c.UpdatesLine == 0 && c.UpdatesRewrites == 0 && (c.ChatLine > 0 || c.ChatRewrites > 0)) {
    return std::string(kChatHistory);
  }
  if (c.UpdatesLine > 0 || c.UpdatesRewrites > 0) return std::string(kUpdates);
  return "";
}

}  // namespace detail

namespace {

using Outcome = sessionsync::SourceOutcome;

// One entry of the merged list: a pre-2.0 or an agent-host reference.
struct sweepItem {
  std::string ID;
  const SessionRef* legacy = nullptr;
  const AgentHostRef* host = nullptr;
  int64_t time = 0;
};

int64_t UnixMicros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// What the cursor needs of one mapped event, kept in place of the event so
// that a session's events are written as they are mapped.
struct eventMark {
  std::string SourceKind;
  int64_t SourceLine = 0;
  bool Usage = false;  // a token.usage event of the update stream
  std::string TurnKey;
  TimePoint TurnAt{};
};

// Moves the cursor over the first `n` mapped events (those written, or
// passed over as refused): each line stops below the first line of its kind
// that is not done, so a repeated read starts with that whole line.
void commit(Cursor& cur, const std::vector<eventMark>& events, size_t n, int64_t written,
            int64_t lifecycle_decided) {
  std::map<std::string, int64_t> first_open;
  for (size_t i = n; i < events.size(); ++i) {
    auto [it, fresh] = first_open.emplace(events[i].SourceKind, events[i].SourceLine);
    if (!fresh) it->second = std::min(it->second, events[i].SourceLine);
  }
  auto open_at_or_below = [&](const std::string& kind, int64_t line) {
    auto it = first_open.find(kind);
    return it != first_open.end() && it->second <= line;
  };
  for (size_t i = 0; i < n; ++i) {
    const eventMark& m = events[i];
    int64_t* line = nullptr;
    if (m.SourceKind == "chat") {
      if (cur.Conversation.empty()) cur.Conversation = std::string(kChatHistory);
      line = &cur.ChatLine;
    } else if (m.SourceKind == "session") {
      cur.Started = true;
    } else if (m.SourceKind == "updates") {
      if (cur.Conversation.empty()) cur.Conversation = std::string(kUpdates);
      if (m.Usage) reportTurn(cur, m.TurnKey, m.TurnAt);
      line = &cur.UpdatesLine;
    } else if (m.SourceKind == "lifecycle") {
      line = &cur.LifecycleLine;
    }
    if (line != nullptr && !open_at_or_below(m.SourceKind, m.SourceLine)) {
      *line = std::max(*line, m.SourceLine);
    }
  }
  int64_t decided = lifecycle_decided;
  if (auto it = first_open.find("lifecycle"); it != first_open.end()) {
    decided = std::min(decided, it->second - 1);
  }
  cur.LifecycleLine = std::max(cur.LifecycleLine, decided);
  cur.Events += written;
}

// The mapping leaves a pre-2.0 session's start and lifecycle events without
// an id, and the log's writer would then name them by their content. A pass
// killed after writing one could not tell from the log that it was written
// (the pass journal passes over what it finds by id), so the next pass would
// write it again. Each gets a stable id from its place in the session
// instead: the start one per session, a lifecycle event by its line, its
// place among that line's events, its action and its time. Fed the events
// in mapping order.
class unnamedEventNamer {
 public:
  explicit unnamedEventNamer(const SessionRef& ref) : ref_(ref) {}
  void Name(MappedEvent& m) {
    if (!m.Event.event.id.empty()) return;
    if (m.SourceKind == "session") {
      m.Event.event.id =
          grokEventID(fmt::format("{}:{}:{}", ref_.ID, ref_.SourcePath, m.Event.event.action));
    } else if (m.SourceKind == "lifecycle") {
      ordinal_ = m.SourceLine == line_ ? ordinal_ + 1 : 1;
      line_ = m.SourceLine;
      m.Event.event.id =
          grokEventID(fmt::format("{}:{}:lifecycle:{}:{}:{}:{}", ref_.ID, ref_.SourcePath, line_,
                                  ordinal_, m.Event.event.action, m.Event.timestamp));
    }
  }

 private:
  const SessionRef& ref_;
  int64_t line_ = -1, ordinal_ = 0;
};

}  // namespace

void reportTurn(Cursor& cursor, const std::string& key, TimePoint at) {
  if (!key.empty()) {
    cursor.UsageTurns.push_back(key);
    if (cursor.UsageTurns.size() > kUsageTurnsKept) {
      cursor.UsageTurns.erase(cursor.UsageTurns.begin(),
                              cursor.UsageTurns.end() - static_cast<ptrdiff_t>(kUsageTurnsKept));
    }
  }
  if (at != TimePoint{}) cursor.UsageUntilUS = std::max(cursor.UsageUntilUS, UnixMicros(at));
}

std::pair<std::set<std::string>, TimePoint> reportedTurns(const Cursor& cursor) {
  std::set<std::string> keys(cursor.UsageTurns.begin(), cursor.UsageTurns.end());
  TimePoint until{};
  if (cursor.UsageUntilUS >= 1) until = sys::FromUnixMicros(cursor.UsageUntilUS);
  return {std::move(keys), until};
}

sessionsync::Collected<SummaryResult> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<SummaryResult> out;
  SummaryResult& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Print && !opts.Write) opts.StatePath.clear();

  auto legacy = NewStore(opts.SessionsDir).List();
  if (!legacy) {
    out.error = legacy.error();
    return out;
  }
  auto host = NewAgentHostStore(opts.AgentHostDir).List();
  if (!host) {
    out.error = host.error();
    return out;
  }
  std::vector<sweepItem> items;
  for (const SessionRef& r : *legacy) items.push_back({r.ID, &r, nullptr, r.ModTimeUnixMS});
  for (const AgentHostRef& r : *host) items.push_back({r.ID, nullptr, &r, r.ModTimeUnixMS});
  std::stable_sort(items.begin(), items.end(),
                   [](const sweepItem& a, const sweepItem& b) { return a.time < b.time; });
  items = sessionwindow::Recent(items, opts.Since, [](const sweepItem& i) { return i.time; });
  sum.sessions = static_cast<int64_t>(items.size());
  if (items.empty()) return out;

  auto state = sessionsync::LoadCursorMap<&State::Sessions>(out, LoadState(opts.StatePath));
  if (!state) return out;
  auto begun = sessionsync::BeginPass(out, opts);
  if (!begun) return out;
  const sessionsync::Sink& sink = begun->sink;
  auto save = [&] { return SaveState(opts.StatePath, *state); };
  // A write that fails after others of the same source line leaves the
  // cursor below that line, so the next pass maps the whole line again. The
  // pass journal then stays open, as after a stop: the next pass reads the
  // ids the log received since this one began and passes over the events of
  // the line that were written.
  bool cut_line = false;

  auto collect_legacy = [&](const SessionRef& ref) -> Outcome {
    Cursor& cur = (*state->Sessions)[ref.ID];
    if (cur.UpdatedAtMS >= ref.ModTimeUnixMS && cur.Events > 0) return {};
    ReadResult read = readSession(ref, /*lean=*/true);
    sum.malformed_lines += read.malformed;
    if (read.error) return {false, read.error};
    const SessionData& d = read.data;
    cur.Conversation = detail::cursorConversation(cur);
    if (d.ChatLines > 0 && d.ChatLines < cur.ChatLine) {
      cur.ChatLine = 0;
      ++cur.ChatRewrites;
    }
    if (d.LifecycleLines > 0 && d.LifecycleLines < cur.LifecycleLine) cur.LifecycleLine = 0;
    if (d.UpdatesLines > 0 && d.UpdatesLines < cur.UpdatesLine) {
      cur.UpdatesLine = 0;
      ++cur.UpdatesRewrites;
    }
    MapOptions o;
    o.MinChatLine = cur.ChatLine;
    o.MinLifecycleLine = cur.LifecycleLine;
    o.MinUpdatesLine = cur.UpdatesLine;
    o.SkipStarted = cur.Started;
    o.ChatRewrites = cur.ChatRewrites;
    o.UpdatesRewrites = cur.UpdatesRewrites;
    o.Conversation = cur.Conversation;
    o.Now = sys::Now();
    std::tie(o.ReportedTurns, o.ReportedUntil) = reportedTurns(cur);
    // Each event is written as soon as it is mapped; after a failed write
    // the rest are only marked, for the cursor.
    unnamedEventNamer namer(ref);
    std::vector<eventMark> marks;
    int64_t written = 0;
    std::vector<Error> refused;
    std::optional<Error> failed;
    size_t failed_at = 0;
    o.Each = [&](MappedEvent& m) {
      namer.Name(m);
      marks.push_back({m.SourceKind, m.SourceLine, m.Event.event.action == "token.usage",
                       m.TurnKey, m.TurnAt});
      if (failed) return;
      const morvellanobserve::Event& ev = m.Event;
      // An event the log would refuse is passed over with its position, so
      // that one bad record cannot hold the session back on every sweep.
      if (auto valid = morvellanobserve::Validate(ev); !valid) {
        refused.push_back(errors::Wrap(valid.error(), "{} event of {} line {}", ev.event.action,
                                       m.SourceKind, m.SourceLine));
        return;
      }
      if (auto e = sink.Emit(ev); !e) {
        failed = e.error();
        failed_at = marks.size() - 1;
        return;
      }
      ++written;
      ++sum.events_emitted;
    };
    MapResult m = mapSession(d, o);
    if (failed) {
      for (size_t i = 0; i < failed_at; ++i) {
        if (marks[i].SourceKind == marks[failed_at].SourceKind &&
            marks[i].SourceLine == marks[failed_at].SourceLine) {
          cut_line = true;
        }
      }
      commit(cur, marks, failed_at, written, m.lifecycleDecided);
      return {true, *failed};
    }
    commit(cur, marks, marks.size(), written, m.lifecycleDecided);
    if (!m.held) cur.UpdatedAtMS = ref.ModTimeUnixMS;
    if (!refused.empty()) {
      return {written > 0, refused.size() == 1 ? refused[0] : errors::Join(refused)};
    }
    return {written > 0, std::nullopt};
  };
  auto collect_host = [&](const AgentHostRef& ref) -> Outcome {
    if (!state->AgentHost) state->AgentHost.emplace();
    AgentHostCursor& cur = (*state->AgentHost)[ref.ID];
    if (cur.UpdatedAtMS > 0 && cur.UpdatedAtMS >= ref.ModTimeUnixMS) return {};
    auto read = readAgentHost(ref);
    if (!read) return {false, read.error()};
    const AgentHostData& d = *read;
    int64_t highest = 0;
    for (const auto& r : d.Records) highest = std::max(highest, r.Order);
    if (highest > 0 && highest < cur.TranscriptOrder) {
      cur.TranscriptOrder = 0;
      ++cur.TranscriptRewrites;
    }
    AgentHostMapOptions o;
    o.MinOrder = cur.TranscriptOrder;
    o.SkipStarted = cur.Started;
    o.ReportedTurns = {cur.UsageTurns.begin(), cur.UsageTurns.end()};
    o.Rewrites = cur.TranscriptRewrites;
    o.Now = sys::Now();
    const AgentHostMapped m = MapAgentHost(o, d);
    int64_t written = 0;
    std::vector<Error> refused;
    // Moves the cursor over the first n events (written, or refused and
    // passed over): the transcript order stops below the first transcript
    // line not done.
    auto commit_host = [&](size_t n) {
      int64_t first_open = std::numeric_limits<int64_t>::max();
      for (size_t i = n; i < m.events.size(); ++i) {
        if (m.events[i].SourceKind == "transcript") {
          first_open = std::min(first_open, m.events[i].SourceLine);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const MappedEvent& e = m.events[i];
        if (e.SourceKind == "usage") cur.UsageTurns.push_back(e.TurnKey);
        if (e.SourceKind == "session") cur.Started = true;
        if (e.SourceKind == "transcript" && e.SourceLine < first_open) {
          cur.TranscriptOrder = std::max(cur.TranscriptOrder, e.SourceLine);
        }
      }
      cur.Events += written;
    };
    for (size_t i = 0; i < m.events.size(); ++i) {
      const MappedEvent& e = m.events[i];
      if (auto valid = morvellanobserve::Validate(e.Event); !valid) {
        refused.push_back(errors::Wrap(valid.error(), "{} event of {} line {}",
                                       e.Event.event.action, e.SourceKind, e.SourceLine));
        continue;
      }
      if (auto err = sink.Emit(e.Event); !err) {
        for (size_t j = 0; j < i; ++j) {
          if (m.events[j].SourceKind == e.SourceKind && m.events[j].SourceLine == e.SourceLine) {
            cut_line = true;
          }
        }
        commit_host(i);
        return {written > 0, err.error()};
      }
      ++written;
      ++sum.events_emitted;
    }
    commit_host(m.events.size());
    if (m.holdOrder > 0) {
      cur.TranscriptOrder = std::max(cur.TranscriptOrder, m.holdOrder - 1);
    } else {
      cur.TranscriptOrder = std::max(cur.TranscriptOrder, highest);
    }
    if (m.holdOrder == 0 && !d.UsageUnreadable && d.StoreStatus != TurnStoreStatus::kFailed) {
      cur.UpdatedAtMS = ref.ModTimeUnixMS;
    }
    if (!refused.empty()) {
      return {written > 0, refused.size() == 1 ? refused[0] : errors::Join(refused)};
    }
    return {written > 0, std::nullopt};
  };
  std::function<Outcome(const sweepItem&)> collect = [&](const sweepItem& item) -> Outcome {
    if (item.legacy != nullptr) return collect_legacy(*item.legacy);
    return collect_host(*item.host);
  };
  collect = sessionsync::SavingEach<sweepItem>(
      collect,
      [&](const sweepItem& item) -> std::string {
        if (item.host != nullptr) {
          if (!state->AgentHost) return "";
          auto it = state->AgentHost->find(item.ID);
          return it == state->AgentHost->end() ? "" : json::Marshal(it->second);
        }
        auto it = state->Sessions->find(item.ID);
        return it == state->Sessions->end() ? "" : json::Marshal(it->second);
      },
      save);
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<sweepItem>(items, "Grok session", sum.sessions_changed, sum.errors, pass,
                                      collect);
  sessionsync::FinishPass(out, pass, sink, "Grok session", save,
                          cut_line ? nullptr : &begun->journal);
  return out;
}

MapOptions SyncedMapOptions(const std::string& session_id, const std::vector<std::string>& paths) {
  MapOptions o;
  o.Now = sys::Now();
  for (const std::string& path : paths) {
    auto state = LoadState(path);
    if (!state || !state->Sessions) continue;
    auto it = state->Sessions->find(session_id);
    if (it == state->Sessions->end()) continue;
    o.ChatRewrites = it->second.ChatRewrites;
    o.UpdatesRewrites = it->second.UpdatesRewrites;
    o.Conversation = detail::cursorConversation(it->second);
    break;
  }
  return o;
}

}  // namespace wispen::groksession
