#include "runtimes/zed/store/collect.h"

#include <algorithm>

#include "internal/sessionsync/pass.h"
#include "runtimes/zed/store/collect_json.h"

namespace wispen::zedsession {
namespace {

constexpr auto kStateFile =
    sessionsync::VersionOneStateFile<State, &State::sessions>("Zed Agent session");

using Outcome = sessionsync::SourceOutcome;

class ThreadPass {
 public:
  ThreadPass(const Store& store, State& state, const sessionsync::Sink& sink, SummaryResult& sum)
      : store_(store), state_(state), sink_(sink), sum_(sum) {}

  Outcome Collect(const SessionRef& ref) {
    Cursor& cur = (*state_.sessions)[ref.ID];
    const bool read = ref.ModTimeUnixMS > cur.updated_at_ms ||
                      (!cur.skipped && (cur.hashes.empty() || !cur.started));
    if (!read) return {};
    auto got = store_.Read(ref);
    if (!got) return {false, got.error()};
    const Thread& thread = *got;
    if (thread.isLegacy()) {
      ++sum_.skipped;
      cur.skipped = true;
      cur.started = false;
      cur.hashes.clear();
      cur.updated_at_ms = ref.ModTimeUnixMS;
      return {};
    }
    cur.skipped = false;
    const size_t common = CommonPrefix(cur.hashes, thread.MessageHashes);
    std::vector<MappedEvent> events =
        MapSession(static_cast<int64_t>(common), cur.started, thread);
    bool changed = false;
    for (size_t i = 0; i < events.size(); ++i) {
      if (auto s = sink_.Emit(std::move(events[i].Event)); !s) {
        Commit(cur, thread, events, i);
        return {true, s.error()};
      }
      ++sum_.events_emitted;
      changed = true;
    }
    Commit(cur, thread, events, events.size());
    if (auto s = EmitUsage(cur, thread, changed); !s) return {changed, s.error()};
    cur.updated_at_ms = ref.ModTimeUnixMS;
    return {changed, std::nullopt};
  }

 private:
  static size_t CommonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
  }

  // Moves the cursor over the events before `failed` (all when it is the
  // count): the messages before the first one with an event still to emit.
  static void Commit(Cursor& cur, const Thread& thread, const std::vector<MappedEvent>& events,
                     size_t failed) {
    size_t first = thread.MessageHashes.size();
    for (size_t i = failed; i < events.size(); ++i) {
      if (events[i].MessageIndex >= 0) {
        first = std::min(first, static_cast<size_t>(events[i].MessageIndex));
      }
    }
    for (size_t i = 0; i < failed && i < events.size(); ++i) {
      if (events[i].MessageIndex < 0) cur.started = true;
    }
    if (failed == events.size()) cur.started = true;
    cur.hashes.assign(thread.MessageHashes.begin(),
                      thread.MessageHashes.begin() +
                          static_cast<std::ptrdiff_t>(std::min(first, thread.MessageHashes.size())));
  }

  static std::string LastPromptID(const Thread& thread) {
    std::string id;
    for (const Message& m : thread.Messages) {
      if (m.Kind == "User" && m.User) id = m.User->ID;
    }
    return id;
  }

  Status EmitUsage(Cursor& cur, const Thread& thread, bool& changed) {
    bool cumulative = false;
    if (cur.cumulative_tokens) {
      cumulative = true;
    } else if (!cur.request_tokens.empty()) {
      cumulative = false;
    } else if (!thread.CumulativeTokenUsage.empty()) {
      cumulative = true;
    } else {
      bool any = std::any_of(thread.RequestTokenUsage.begin(), thread.RequestTokenUsage.end(),
                             [](const auto& kv) { return !kv.second.empty(); });
      if (!any) return {};
    }
    if (cumulative) {
      const TokenUsage previous = cur.cumulative_tokens.value_or(TokenUsage{});
      const TokenUsage delta = thread.CumulativeTokenUsage.minus(previous);
      if (delta.empty()) return {};
      auto e = TokenUsageEvent(delta, thread.CumulativeTokenUsage, thread, LastPromptID(thread));
      if (auto s = sink_.Emit(std::move(e)); !s) return s;
      ++sum_.events_emitted;
      cur.cumulative_tokens = thread.CumulativeTokenUsage;
      changed = true;
      return {};
    }
    for (const Message& m : thread.Messages) {
      if (m.Kind != "User" || !m.User || sys::TrimSpace(m.User->ID).empty()) continue;
      const std::string& id = m.User->ID;
      auto it = thread.RequestTokenUsage.find(id);
      if (it == thread.RequestTokenUsage.end() || it->second.empty()) continue;
      auto stored = cur.request_tokens.find(id);
      const TokenUsage delta =
          it->second.minus(stored == cur.request_tokens.end() ? TokenUsage{} : stored->second);
      if (delta.empty()) continue;
      auto e = RequestTokenUsageEvent(delta, it->second, thread, id);
      if (auto s = sink_.Emit(std::move(e)); !s) return s;
      ++sum_.events_emitted;
      cur.request_tokens[id] = it->second;
      changed = true;
    }
    return {};
  }

  const Store& store_;
  State& state_;
  const sessionsync::Sink& sink_;
  SummaryResult& sum_;
};

}  // namespace

std::string DefaultStatePath() { return sessionsync::UserStatePath("zed-sessions.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("zed-sessions.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

sessionsync::Collected<SummaryResult> CollectOnce(const CollectOptions& options) {
  sessionsync::Collected<SummaryResult> out;
  SummaryResult& sum = out.summary;
  CollectOptions opts = options;
  // A dry run never reads or writes cursors.
  if (opts.Print && !opts.Write) opts.StatePath.clear();

  const Store store = NewStore(opts.DataDir);
  std::vector<Error> bad_rows;
  auto listed = store.List(&bad_rows);
  if (!listed) {
    out.error = listed.error();
    return out;
  }
  const std::vector<SessionRef> refs = sessionwindow::Recent(
      *listed, opts.Since, [](const SessionRef& r) { return r.ModTimeUnixMS; });
  sum.sessions = static_cast<int64_t>(refs.size());
  if (refs.empty() && bad_rows.empty()) return out;

  auto state = sessionsync::LoadCursorMap<&State::sessions>(out, LoadState(opts.StatePath));
  if (!state) return out;

  auto begun = sessionsync::BeginPass(out, opts);
  if (!begun) return out;
  const sessionsync::Sink& sink = begun->sink;

  auto save = [&] { return state->Save(opts.StatePath); };
  sessionsync::PassErrors pass;
  // Rows the listing could not read are failed threads of this pass.
  for (auto& e : bad_rows) {
    ++sum.errors;
    pass.errs.push_back(std::move(e));
  }
  ThreadPass threads(store, *state, sink, sum);
  sessionsync::CollectEach<SessionRef>(
      refs, "Zed Agent thread", sum.sessions_changed, sum.errors, pass,
      sessionsync::SavingEach<SessionRef>(
          [&](const SessionRef& ref) { return threads.Collect(ref); },
          [&](const SessionRef& ref) { return json::Marshal((*state->sessions)[ref.ID]); }, save));
  sessionsync::FinishPass(out, pass, sink, "Zed Agent session", save, &begun->journal);
  return out;
}

}  // namespace wispen::zedsession
