#include "runtimes/antigravity/store/collect.h"

#include <algorithm>

#include "runtimes/antigravity/store/collect_json.h"
#include "internal/sessionsync/pass.h"

namespace wispen::antigravitysession {
namespace {

constexpr auto kStateFile =
    sessionsync::VersionOneStateFile<State, &State::sessions>("Antigravity CLI session");

using Outcome = sessionsync::SourceOutcome;

// What the cursor needs of one mapped event, kept in place of the event so
// that a conversation's events are written as they are mapped.
struct eventMark {
  bool transcript = false;  // else the session start
  int64_t line = 0;
};

// Moves the cursor over the handled events: `line` never passes a
// transcript line that still has an unhandled event.
void commit(Cursor& cur, const std::vector<eventMark>& events, size_t handled) {
  std::optional<int64_t> mark;
  for (size_t i = handled; i < events.size(); ++i) {
    if (!events[i].transcript) continue;
    if (!mark || events[i].line < *mark) mark = events[i].line;
  }
  for (size_t i = 0; i < handled; ++i) {
    const eventMark& m = events[i];
    if (!m.transcript) {
      cur.started = true;
    } else if ((!mark || m.line < *mark) && m.line > cur.line) {
      cur.line = m.line;
    }
  }
}

class ConversationPass {
 public:
  ConversationPass(State& state, const sessionsync::Sink& sink, SummaryResult& sum,
                   const livecoverage::LiveCoverage& live)
      : state_(state), sink_(sink), sum_(sum), live_(live) {}

  Outcome Collect(const SessionRef& ref) {
    Cursor& cur = (*state_.sessions)[ref.ID];
    if (cur.updated_at_ms >= ref.ModTimeUnixMS && cur.events > 0) return {};
    int64_t malformed = 0;
    auto data = readSession(ref, malformed);
    sum_.malformed_lines += malformed;
    if (!data) return {false, data.error()};
    if (data->Lines > 0 && data->Lines < cur.line) cur.line = 0;
    const int64_t stop = awaitingGeneration(sys::Now(), *data);
    // Each event is written as soon as its step is mapped; after a failed
    // write the rest are only marked, for the cursor.
    std::vector<eventMark> marks;
    std::optional<Error> failed;
    size_t failed_at = 0;
    int64_t prompt_line = 0;
    MapSessionEach(cur.line, cur.started, stop, *data, [&](MappedEvent& m) {
      marks.push_back({m.SourceKind == "transcript", m.SourceLine});
      if (failed) return;
      if (liveDuplicate(ref.ID, m, prompt_line)) {
        ++sum_.events_suppressed_live;
        return;
      }
      if (auto s = sink_.Emit(m.Event); !s) {
        failed = s.error();
        failed_at = marks.size() - 1;
        return;
      }
      ++sum_.events_emitted;
    });
    if (marks.empty()) {
      if (stop == 0) cur.updated_at_ms = ref.ModTimeUnixMS;
      return {};
    }
    if (failed) {
      commit(cur, marks, failed_at);
      cur.events += static_cast<int64_t>(failed_at);
      return {true, *failed};
    }
    commit(cur, marks, marks.size());
    cur.events += static_cast<int64_t>(marks.size());
    if (stop == 0) cur.updated_at_ms = ref.ModTimeUnixMS;
    return {true, std::nullopt};
  }

 private:
  bool liveDuplicate(const std::string& id, const MappedEvent& m, int64_t& prompt_line) const {
    const std::string& action = m.Event.event.action;
    if (action == "session.handoff") return m.SourceLine > 0 && m.SourceLine == prompt_line;
    if (action == "prompt.submitted") {
      const std::string hash = m.Event.content ? m.Event.content->hash : "";
      if (!live_.RecordedPrompt(id, hash)) return false;
      prompt_line = m.SourceLine;
      return true;
    }
    return live_.Suppresses(id, action, m.TimestampMS);
  }

  State& state_;
  const sessionsync::Sink& sink_;
  SummaryResult& sum_;
  const livecoverage::LiveCoverage& live_;
};

}  // namespace

std::string DefaultStatePath() {
  return sessionsync::UserStatePath("antigravity-sessions.json");
}

std::string SystemStatePath() {
  return sessionsync::SystemStatePath("antigravity-sessions.json");
}

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

sessionsync::Collected<SummaryResult> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<SummaryResult> out;
  SummaryResult& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Print && !opts.Write) opts.StatePath.clear();

  std::optional<Error> list_error;
  const std::vector<SessionRef> listed = NewStores(opts.BrainDir).List(&list_error);
  auto opened = sessionsync::OpenPartlyListedPass<&State::sessions>(
      out, listed, list_error, opts, [](const SessionRef& r) { return r.ModTimeUnixMS; },
      [&] { return LoadState(opts.StatePath); });
  if (!opened) return out;
  const std::vector<SessionRef>& refs = opened->refs;
  auto& state = opened->state;
  auto& begun = opened->begun;
  const sessionsync::Sink& sink = begun->sink;

  auto save = [&] { return state->Save(opts.StatePath); };
  sessionsync::PassErrors pass;
  sessionsync::KeepListError(pass, sum.errors, list_error);
  ConversationPass conversations(*state, sink, sum, opts.LiveCoverage);
  sessionsync::CollectEach<SessionRef>(
      refs, "Antigravity CLI conversation", sum.sessions_changed, sum.errors, pass,
      sessionsync::SavingEach<SessionRef>(
          [&](const SessionRef& ref) { return conversations.Collect(ref); },
          [&](const SessionRef& ref) {
            auto it = state->sessions->find(ref.ID);
            return it == state->sessions->end() ? std::string() : json::Marshal(it->second);
          },
          save));
  sessionsync::FinishPass(out, pass, sink, "Antigravity CLI session", save, &begun->journal);
  return out;
}

}  // namespace wispen::antigravitysession
