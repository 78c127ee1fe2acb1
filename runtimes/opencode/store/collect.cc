#include "runtimes/opencode/store/collect.h"

#include <algorithm>
#include <unordered_set>

#include "runtimes/opencode/store/collect_json.h"
#include "internal/sessionsync/pass.h"
#include "lib/sys/sys.h"

namespace wispen::opencodesession {
namespace {

namespace mo = morvellanobserve;

State FreshState() {
  State s;
  s.version = 1;
  s.traces.emplace();
  return s;
}

// Version 1 with a traces map. A file of any other version, or without the
// map, is replaced by a fresh state rather than refused: the cursors only
// save work, and the emitted ids of a fresh state are read again from the
// stores (the pass journal covers the log of a pass that was cut short).
constexpr sessionsync::StateFile<State> StateFileNamed(std::string_view name) {
  return sessionsync::StateFile<State>{
      .name = name,
      .new_state = FreshState,
      .valid = [](const State& s) { return s.version == 1 && s.traces.has_value(); },
      .stamp =
          [](State& s) {
            s.version = 1;
            if (!s.traces) s.traces.emplace();
          },
      .blank_path = true,
  };
}

constexpr sessionsync::StateFile<State> kOpenCodeState = StateFileNamed("OpenCode");
constexpr sessionsync::StateFile<State> kKiloState = StateFileNamed("Kilo Code");

const sessionsync::StateFile<State>& StateFileFor(const std::string& harness) {
  return IsKilo(harness) ? kKiloState : kOpenCodeState;
}

// "OpenCode" or "Kilo": the word of the trace and save errors.
std::string_view PassWord(const std::string& harness) {
  return IsKilo(harness) ? "Kilo" : "OpenCode";
}

constexpr auto kCheckpoint = std::chrono::seconds(5);

using Outcome = sessionsync::SourceOutcome;

Outcome CollectTrace(const Store& store, State& state, const TraceRef& ref,
                     const CollectOptions& opts, Summary& sum) {
  Cursor& cur = state.cursor(stateKey(ref));
  if (ref.UpdatedAtUnixMS > 0 && ref.UpdatedAtUnixMS < cur.updated_at_ms) return {};
  auto read = store.Read(ref);
  if (!read) return {false, read.error()};
  std::vector<MappedEvent> events = MapTrace(*read, opts.Harness, ref);
  std::unordered_set<std::string> seen;
  seen.reserve(events.size());
  bool wrote = false;
  for (MappedEvent& m : events) {
    std::string id = m.Event.event.id;
    seen.insert(id);
    if (cur.emitted.count(id) != 0) continue;
    if (auto s = emitEvent(std::move(m.Event), opts); !s) return {wrote, s.error()};
    cur.emitted.emplace(std::move(id), true);
    cur.last_order = std::max(cur.last_order, m.SourceOrder);
    ++sum.events_emitted;
    wrote = true;
  }
  // After a complete reading the set holds exactly the session's current ids.
  for (auto it = cur.emitted.begin(); it != cur.emitted.end();) {
    it = seen.count(it->first) == 0 ? cur.emitted.erase(it) : std::next(it);
  }
  cur.updated_at_ms = ref.UpdatedAtUnixMS;
  return {wrote, std::nullopt};
}

}  // namespace

std::function<Status(mo::Event&&, const CollectOptions&)> emitEvent = defaultEmitEvent;
std::function<std::chrono::steady_clock::time_point()> checkpointNow = [] {
  return std::chrono::steady_clock::now();
};

Status defaultEmitEvent(mo::Event&& event, const CollectOptions& options) {
  return sessionsync::SinkFor(options, options.guard).Emit(std::move(event));
}

Cursor& State::cursor(const std::string& key) {
  if (!traces) traces.emplace();
  return (*traces)[key];
}

std::string stateKey(const TraceRef& ref) { return ref.Kind + ":" + ref.ID; }

std::string DefaultStatePathFor(const std::string& harness) {
  return sessionsync::UserStatePath(IsKilo(harness) ? "kilo-sessions.json"
                                                    : "opencode-sessions.json");
}

Result<State> LoadStateFor(const std::string& path, const std::string& harness) {
  return StateFileFor(harness).Load(path);
}

Status State::SaveFor(const std::string& path, const std::string& harness) {
  return StateFileFor(harness).Save(path, *this);
}

Status State::Save(const std::string& path) { return kOpenCodeState.Save(path, *this); }

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  CollectOptions opts = options;
  if (opts.Harness.empty()) opts.Harness = "opencode";
  if (sys::TrimSpace(opts.StatePath).empty()) opts.StatePath.clear();

  auto store = NewStoreForHarness(opts.DataDir, opts.Harness);
  if (!store) {
    out.error = store.error();
    return out;
  }
  auto [listed, list_error] = store->List();
  auto recent = sessionsync::RecentListed(out, listed, list_error, opts.Since,
                                          [](const TraceRef& r) { return r.UpdatedAtUnixMS; });
  if (!recent) return out;
  const std::vector<TraceRef>& refs = *recent;
  sum.traces = static_cast<int64_t>(refs.size());

  auto state =
      sessionsync::LoadCursorMap<&State::traces>(out, LoadStateFor(opts.StatePath, opts.Harness));
  if (!state) return out;

  auto journal = sessionsync::BeginGuardedJournal(out, opts);
  if (!journal) return out;

  auto save = [&] { return state->SaveFor(opts.StatePath, opts.Harness); };
  sessionsync::PassErrors pass;
  sessionsync::KeepListError(pass, sum.errors, list_error);
  // Checkpoints come at least 5 seconds apart, and at least ten times as far
  // apart as the last save took, so that saving a large cursor file does not
  // take over the pass; the journal, not the checkpoint, keeps the log free
  // of repeats after a kill.
  auto last_checkpoint = checkpointNow();
  std::chrono::steady_clock::duration spacing = kCheckpoint;
  const std::string trace_word = std::string(PassWord(opts.Harness)) + " trace";
  sessionsync::CollectEach<TraceRef>(
      refs, trace_word, sum.traces_changed, sum.errors, pass, [&](const TraceRef& ref) {
        if (checkpointNow() - last_checkpoint >= spacing) {
          const auto began = checkpointNow();
          if (save()) {
            last_checkpoint = checkpointNow();
            spacing = std::max<std::chrono::steady_clock::duration>(
                kCheckpoint, 10 * (last_checkpoint - began));
          }
        }
        return CollectTrace(*store, *state, ref, opts, sum);
      });
  sessionsync::FinishPass(out, pass, sessionsync::SinkFor(opts, opts.guard), PassWord(opts.Harness),
                          save, &*journal);
  return out;
}

}  // namespace wispen::opencodesession
