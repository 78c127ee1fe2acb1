#include "runtimes/hermes/store/collect.h"

#include <algorithm>

#include "internal/sessionfs/sessionfs.h"
#include "internal/sessionsync/pass.h"
#include "internal/sessionwindow/sessionwindow.h"
#include "lib/sys/sys.h"

namespace wispen::hermessession {
namespace {

std::string DirOf(const std::string& path) {
  std::string clean = detail::Clean(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

double SessionCost(const Session& s) {
  return s.ActualCostUSD > 0 ? s.ActualCostUSD : s.EstimatedCostUSD;
}

void updateCursorTotals(Cursor& cur, const Session& s) {
  cur.input_tokens = std::max(cur.input_tokens, s.InputTokens);
  cur.output_tokens = std::max(cur.output_tokens, s.OutputTokens);
  cur.cache_read_tokens = std::max(cur.cache_read_tokens, s.CacheReadTokens);
  cur.cache_write_tokens = std::max(cur.cache_write_tokens, s.CacheWriteTokens);
  cur.reasoning_tokens = std::max(cur.reasoning_tokens, s.ReasoningTokens);
  cur.cost_usd = std::max(cur.cost_usd, SessionCost(s));
  if (s.EndedAtMS > 0 && cur.ended_at_ms == 0) cur.ended_at_ms = s.EndedAtMS;
}

// Moves the cursor over what the first `emitted` events recorded: the
// messages all of whose events were accepted, the calls still open after
// them, and the totals and end unless their events were refused.
void advanceCursor(Cursor& cur, const std::vector<Message>& messages, const Mapped& mapped,
                   size_t emitted, std::string_view home_key, const Session& session) {
  const Cursor before = cur;
  const auto& events = mapped.events;
  size_t recorded = messages.size();
  if (emitted < events.size()) {
    const MappedEvent& first = events[emitted];
    if (first.SourceMessageID != 0) {
      recorded = 0;
      while (recorded < messages.size() && messages[recorded].ID < first.SourceMessageID) {
        ++recorded;
      }
    } else if (first.Event.event.action == "session.started") {
      recorded = 0;
    }
  }
  if (recorded < messages.size()) {
    std::vector<Message> done(messages.begin(), messages.begin() + recorded);
    cur.pending_calls = mapSession(done, before, home_key, session).pending;
  } else {
    cur.pending_calls = mapped.pending;
  }
  bool usage_unrecorded = false;
  bool end_unrecorded = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& action = events[i].Event.event.action;
    if (i < emitted) {
      if (action == "session.ended") cur.ended_at_ms = session.EndedAtMS;
      if (action == "session.started") cur.started = true;
    } else {
      if (action == "token.usage") usage_unrecorded = true;
      if (action == "session.ended") end_unrecorded = true;
    }
  }
  for (size_t i = 0; i < recorded; ++i) {
    cur.last_message_id = std::max(cur.last_message_id, messages[i].ID);
  }
  if (usage_unrecorded) return;
  const int64_t ended = cur.ended_at_ms;
  updateCursorTotals(cur, session);
  if (end_unrecorded) cur.ended_at_ms = ended;
}

using Outcome = sessionsync::SourceOutcome;

// The database and the journal files SQLite opens beside it must be regular
// files: a device, FIFO or socket in their place (also behind a link) would
// block the open or feed it without end. Missing journal files are fine.
Status CheckRegularStore(const std::string& db_path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = db_path + suffix;
    auto info = sessionfs::Stat(path);
    if (!info) {
      if (*suffix != '\0' && errors::Is(info.error(), sys::ErrNotExist)) continue;
      return info.error();
    }
    if (info->IsDir()) return errors::Errorf("read Hermes state database {}: is a directory", path);
    if (!info->IsRegular()) {
      return errors::Wrap(Error(sys::ErrNotRegular), "read Hermes state database {}", path);
    }
  }
  return {};
}

}  // namespace

sessionsync::Collected<Summary> CollectOnce(const CollectOptions& opts) {
  sessionsync::Collected<Summary> out;
  Summary& sum = out.summary;
  const std::string db_path = opts.DBPath.empty() ? DefaultDBPath() : opts.DBPath;
  if (auto info = sessionfs::Stat(db_path); !info) {
    if (!errors::Is(info.error(), sys::ErrNotExist)) out.error = info.error();
    return out;
  }
  if (auto s = CheckRegularStore(db_path); !s) {
    out.error = s.error();
    return out;
  }
  auto store = OpenStore(db_path);
  if (!store) {
    out.error = store.error();
    return out;
  }
  auto listed = store->ListSessions();
  if (!listed) {
    out.error = listed.error();
    return out;
  }
  auto sessions = sessionwindow::Recent(*listed, opts.Since, [](const Session& s) {
    return std::max({s.StartedAtMS, s.EndedAtMS, s.LastMessageAtMS});
  });
  sum.sessions = static_cast<int64_t>(sessions.size());

  auto state = sessionsync::LoadCursorMap<&State::sessions>(
      out, LoadStateSeeded(opts.StatePath, opts.LegacyStatePath));
  if (!state) return out;
  const std::string home = DirOf(db_path);
  const std::string canonical = canonicalHome(home);
  const std::string profile = Profile(home);
  {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& s : sessions) ids.push_back(s.ID);
    if (auto s = assignEventIDHomes(SessionHomesPath(opts.StatePath), canonical, ids, *state); !s) {
      out.error = errors::Wrap(s.error(), "assign Hermes event id homes");
      return out;
    }
  }

  auto journal = sessionsync::BeginJournal(opts);
  if (!journal) {
    out.error = journal.error();
    (void)store->Close();
    return out;
  }
  CollectOptions run = opts;
  run.written = journal->written();
  sessionsync::Sink sink = sessionsync::PassSink(run);

  auto collect_one = [&](const Session& session) -> Outcome {
    Cursor& cur = (*state->sessions)[session.ID];
    auto messages = store->ReadMessages(session.ID, cur.last_message_id);
    if (!messages) return {false, messages.error()};
    const std::string home_key = cur.keyed_by_home ? canonical : "";
    Mapped mapped = mapSession(*messages, cur, home_key, session);
    for (auto& m : mapped.events) {
      m.Event.harness.config_path = home;
      m.Event.harness.profile = profile;
    }
    if (mapped.events.empty()) {
      cur.pending_calls = mapped.pending;
      for (const auto& m : *messages) cur.last_message_id = std::max(cur.last_message_id, m.ID);
      updateCursorTotals(cur, session);
      return {};
    }
    for (size_t i = 0; i < mapped.events.size(); ++i) {
      if (auto s = sink.Emit(mapped.events[i].Event); !s) {
        if (sessionsync::Stopped(s.error())) {
          advanceCursor(cur, *messages, mapped, i, home_key, session);
        }
        return {true, s.error()};
      }
      ++sum.events_emitted;
    }
    advanceCursor(cur, *messages, mapped, mapped.events.size(), home_key, session);
    return {true, std::nullopt};
  };

  auto save = [&] { return SaveState(opts.StatePath, *state); };
  auto collect = sessionsync::SavingEach<Session>(
      collect_one,
      [&](const Session& session) { return json::Marshal((*state->sessions)[session.ID]); }, save);
  sessionsync::PassErrors pass;
  sessionsync::CollectEach<Session>(sessions, "Hermes session", sum.sessions_changed, sum.errors,
                                    pass, collect);
  sessionsync::FinishPass(out, pass, sink, "Hermes", save, &*journal);
  (void)store->Close();
  return out;
}

}  // namespace wispen::hermessession
