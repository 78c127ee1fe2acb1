#include "runtimes/devin/store/collect.h"

#include <fmt/format.h>

#include <set>

#include "runtimes/devin/store/collect_json.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/pass.h"

namespace wispen::devinsession {
namespace {

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::sessions>("Devin");

using Outcome = sessionsync::SourceOutcome;

// The later of a session's two times, the one the window looks at.
int64_t ModTimeMS(const Session& s) { return std::max(s.CreatedAtMS, s.LastActivityAtMS); }

class SessionPass {
 public:
  SessionPass(Store& store, State& state, const sessionsync::Sink& sink, Summary& sum,
              const livecoverage::LiveCoverage& live)
      : store_(store), state_(state), sink_(sink), sum_(sum), live_(live) {}

  Outcome Collect(const Session& session) {
    Cursor& cur = (*state_.sessions)[session.ID];
    Mapper mapper(session, cur);
    bool changed = false;
    if (!cur.started) {
      auto first = store_.ReadRows(session.ID, cur.last_row_id, 1);
      if (!first) return {false, first.error()};
      int64_t start = session.CreatedAtMS;
      if (!first->empty()) {
        const MessageRow& row = first->front();
        auto chat = decodeObject(row.ChatMessage);
        const json::Value* meta = nullptr;
        if (chat) {
          meta = chat->Find("metadata");
          if (meta != nullptr && !meta->is_object()) meta = nullptr;
        }
        const int64_t t = rowTimestampMS(meta, row);
        if (t > 0 && (start == 0 || t < start)) start = t;
      }
      if (auto s = Offer(mapper.mapSessionStarted(start)); !s) return {true, s.error()};
      cur.started = true;
      changed = true;
    }
    while (true) {
      auto page = store_.ReadRows(session.ID, cur.last_row_id, kPageRows);
      if (!page) return {changed, page.error()};
      if (page->empty()) return {changed, std::nullopt};
      std::vector<int64_t> ids;
      std::set<int64_t> listed;
      for (const MessageRow& row : *page) {
        for (int64_t id : priorNodeIDs(row)) {
          if (listed.insert(id).second) ids.push_back(id);
        }
      }
      std::map<int64_t, std::string> prior;
      if (!ids.empty()) {
        auto got = store_.priorMessageIDs(session.ID, ids);
        if (!got) return {changed, got.error()};
        prior = std::move(*got);
      }
      for (const MessageRow& row : *page) {
        mapper.beginRow();
        std::vector<MappedEvent> events = mapper.mapRow(row, prior);
        for (MappedEvent& m : events) {
          if (auto s = Offer(std::move(m)); !s) {
            mapper.rollbackRow();
            return {true, s.error()};
          }
        }
        mapper.endRow();
        cur.last_row_id = row.RowID;
        changed = true;
      }
    }
  }

 private:
  // Emits the event unless the live hooks already recorded it.
  Status Offer(MappedEvent m) {
    const std::string& id = m.Event.session ? m.Event.session->id : "";
    if (live_.Suppresses(id, m.Event.event.action, m.TimestampMS)) {
      ++sum_.events_suppressed_live;
      return {};
    }
    if (auto s = sink_.Emit(std::move(m.Event)); !s) return s;
    ++sum_.events_emitted;
    return {};
  }

  Store& store_;
  State& state_;
  const sessionsync::Sink& sink_;
  Summary& sum_;
  const livecoverage::LiveCoverage& live_;
};

// Sessions among `rest` that still have rows past their cursor.
int64_t countPending(Store& store, const std::vector<Session>& rest, const State& state) {
  int64_t n = 0;
  for (const Session& s : rest) {
    auto last = store.LastRowID(s.ID);
    if (!last) continue;
    auto it = state.sessions->find(s.ID);
    if (it == state.sessions->end() || it->second.last_row_id < *last) ++n;
  }
  return n;
}

}  // namespace

std::string DefaultStatePath() { return sessionsync::UserStatePath("devin.json"); }

std::string SystemStatePath() {
  const auto dir = runtimelog::writer::DefaultPath(false).parent_path();
  if (dir.empty() || dir == ".") return DefaultStatePath();
  return (dir / "devin-state.json").string();
}

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  // A dry run never reads or writes cursors.
  if (opts.Print && !opts.Write) opts.StatePath.clear();
  const std::string db_path = opts.DBPath.empty() ? DefaultDBPath() : opts.DBPath;

  if (auto info = sessionfs::Stat(db_path); !info) {
    if (!errors::Is(info.error(), sys::ErrNotExist)) out.error = info.error();
    return out;
  }
  auto store = OpenStore(db_path);
  if (!store) {
    out.error = store.error();
    return out;
  }
  std::vector<Error> bad_rows;
  auto listed = store->ListSessions(&bad_rows);
  if (!listed) {
    (void)store->Close();
    out.error = listed.error();
    return out;
  }
  const std::vector<Session> sessions = sessionwindow::Recent(*listed, opts.Since, ModTimeMS);
  sum.sessions = static_cast<int64_t>(sessions.size());

  auto state = sessionsync::LoadCursors(out, LoadState(opts.StatePath));
  if (!state) {
    (void)store->Close();
    return out;
  }
  if (!state->sessions) state->sessions.emplace();

  auto journal = sessionsync::BeginJournal(opts);
  if (!journal) {
    (void)store->Close();
    out.error = journal.error();
    return out;
  }
  opts.written = journal->written();
  const sessionsync::Sink sink = sessionsync::PassSink(opts);

  auto save = [&] { return state->Save(opts.StatePath); };
  sessionsync::PassErrors pass;
  for (auto& e : bad_rows) {
    ++sum.errors;
    pass.errs.push_back(std::move(e));
  }
  SessionPass runner(*store, *state, sink, sum, opts.LiveCoverage);
  auto stop_error = [&](const Error& err, size_t index) -> Error {
    if (!runtimelog::writer::IsRetentionStop(err)) return err;
    const std::vector<Session> rest(sessions.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                    sessions.end());
    sum.sessions_pending = 1 + countPending(*store, rest, *state);
    return sessionsync::RetentionStopError(
        err, sink, sum.events_emitted,
        fmt::format("{} Devin CLI session(s) pending", sum.sessions_pending));
  };
  sessionsync::CollectEach<Session>(
      sessions, "Devin CLI session", sum.sessions_changed, sum.errors, pass,
      sessionsync::SavingEach<Session>(
          [&](const Session& s) { return runner.Collect(s); },
          [&](const Session& s) {
            auto it = state->sessions->find(s.ID);
            return it == state->sessions->end() ? std::string() : json::Marshal(it->second);
          },
          save),
      stop_error);
  sessionsync::FinishPass(out, pass, sink, "Devin", save, &*journal);
  (void)store->Close();
  return out;
}

}  // namespace wispen::devinsession
