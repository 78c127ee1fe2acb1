// The per-organisation pull state: what each session's last processing saw
// and the dedup ids of every event already handed on.
#include "internal/devincloud/devincloud_json.h"
#include "internal/sessionsync/state_file.h"

namespace wispen::devincloud {

namespace {

State FreshState() {
  State s;
  s.sessions.emplace();
  return s;
}

bool HasSessions(const State& s) { return s.sessions.has_value(); }

constexpr sessionsync::StateFile<State> kStateFile{
    .name = "",
    .new_state = FreshState,
    .valid = HasSessions,
};

}  // namespace

SessionState& State::get(const std::string& session_id) {
  if (!sessions) sessions.emplace();
  SessionState& entry = (*sessions)[session_id];
  if (!entry.emitted) entry.emitted.emplace();
  return entry;
}

Status State::Save(const std::string& path) { return kStateFile.Save(path, *this); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

}  // namespace wispen::devincloud
