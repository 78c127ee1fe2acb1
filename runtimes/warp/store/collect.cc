#include "runtimes/warp/store/collect.h"

#include <set>

#include "internal/runtimelog/writer/writer.h"
#include "internal/sessionsync/pass.h"
#include "runtimes/warp/store/collect_json.h"
#include "runtimes/warp/store/warpsession_detail.h"

namespace wispen::warpsession {
namespace {

constexpr sessionsync::StateFile<State> kStateFile{
    .name = "Warp session",
    .new_state =
        [] {
          State s;
          s.version = 2;
          s.sessions.emplace();
          return s;
        },
    .valid = [](const State& s) { return s.version == 2 && s.sessions.has_value(); },
    .stamp =
        [](State& s) {
          s.version = 2;
          if (!s.sessions) s.sessions.emplace();
        },
    .blank_path = false,
    .dir_mode = 0,
    .version_of = [](const State& s) -> int64_t { return s.version; },
    .version = 2,
};

using detail::kSettle;
constexpr auto kCheckpoint = std::chrono::seconds(5);

using Outcome = sessionsync::SourceOutcome;

// Drops the entries of messages a task no longer holds; entries without a
// message and those of tasks not read stay.
void ForgetDeleted(Cursor& cur, const std::vector<Task>& tasks) {
  std::map<std::string, std::set<std::string>> messages;
  for (const Task& t : tasks) {
    auto& ids = messages[t.ID];
    for (const Message& m : t.Messages) ids.insert(m.ID);
  }
  for (auto it = cur.emitted.begin(); it != cur.emitted.end();) {
    const EmittedFrom& from = it->second;
    auto task = messages.find(from.t);
    const bool gone = !from.m.empty() && task != messages.end() && task->second.count(from.m) == 0;
    it = gone ? cur.emitted.erase(it) : std::next(it);
  }
}

}  // namespace

std::string DefaultStatePath() { return sessionsync::UserStatePath("warp-sessions.json"); }

std::string SystemStatePath() {
  return (runtimelog::writer::DefaultPath(false).parent_path() / "warp-state.json").string();
}

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Print && !opts.Write) opts.StatePath.clear();

  const Stores stores = NewStores(opts.DBPaths);
  sum.databases = static_cast<int64_t>(stores.size());
  Listed listed = List(stores);
  auto opened = sessionsync::OpenPartlyListedPass<&State::sessions>(
      out, listed.refs, listed.error, opts, [](const SessionRef& r) { return r.ModTimeUnixMS; },
      [&] { return LoadState(opts.StatePath); });
  if (!opened) return out;
  const std::vector<SessionRef>& refs = opened->refs;
  auto& state = opened->state;
  auto& begun = opened->begun;
  const sessionsync::Sink& sink = begun->sink;
  auto save = [&] { return state->Save(opts.StatePath); };

  sessionsync::PassErrors pass;
  sessionsync::KeepListError(pass, sum.errors, listed.error);
  const TimePoint now = opts.Now == TimePoint{} ? sys::Now() : opts.Now;
  auto last_checkpoint = std::chrono::steady_clock::now();

  auto collect = [&](const SessionRef& ref) -> Outcome {
    if (std::chrono::steady_clock::now() - last_checkpoint >= kCheckpoint) {
      if (save()) last_checkpoint = std::chrono::steady_clock::now();
    }
    if (!ref.DelegatedHarness().empty() || ref.Data.IsRemoteChild) {
      ++sum.delegated_sessions;
      return {};
    }
    Store store{ref.DBPath};
    for (const Store& s : stores) {
      if (s.DBPath == ref.DBPath) store = s;
    }
    Cursor& cur = (*state->sessions)[ref.ID];
    if (!cur.pending && !cur.emitted.empty() && ref.ModTimeUnixMS > 0 &&
        cur.updated_at_ms >= ref.ModTimeUnixMS) {
      return {};
    }
    ReadResult read;
    Status s = store.Read(ref, read);
    sum.malformed_tasks += read.malformed;
    sum.oversized_tasks += read.oversized;
    if (!s) return {false, s.error()};
    std::vector<MappedEvent> events = MapSession(now, read.conversation);
    const bool pending =
        ref.ModTimeUnixMS > 0 &&
        now - TimePoint(std::chrono::milliseconds(ref.ModTimeUnixMS)) < kSettle;
    if (pending) ++sum.pending_sessions;
    bool wrote = false;
    for (MappedEvent& m : events) {
      const std::string id = m.Event.event.id;
      if (cur.emitted.count(id) != 0) continue;
      if (auto e = sink.Emit(std::move(m.Event)); !e) {
        cur.pending = true;
        return {wrote, e.error()};
      }
      cur.emitted[id] = EmittedFrom{m.TaskID, m.MessageID};
      ++sum.events_emitted;
      wrote = true;
    }
    ForgetDeleted(cur, read.conversation.Tasks);
    cur.updated_at_ms = ref.ModTimeUnixMS;
    cur.pending = pending;
    return {wrote, std::nullopt};
  };
  sessionsync::CollectEach<SessionRef>(refs, "Warp conversation", sum.sessions_changed, sum.errors,
                                       pass, collect);
  sessionsync::FinishPass(out, pass, sink, "Warp session", save, &begun->journal);
  return out;
}

}  // namespace wispen::warpsession
