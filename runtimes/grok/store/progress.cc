// The Grok Build collector's cursor file and how much of both layouts it
// has collected.
#include "runtimes/grok/store/store.h"
#include "runtimes/grok/store/store_json.h"
#include "internal/sessionsync/state_file.h"

namespace wispen::groksession {

namespace {

constexpr sessionsync::StateFile<State> kStateFile{
    .name = "Grok session",
    .new_state =
        [] {
          State fresh;
          fresh.Version = 1;
          fresh.Sessions.emplace();
          return fresh;
        },
    .valid = [](const State& s) { return s.Version == 1 && s.Sessions.has_value(); },
    .stamp =
        [](State& s) {
          s.Version = 1;
          if (!s.Sessions) s.Sessions.emplace();
        },
    .version_of = [](const State& s) -> int64_t { return s.Version; },
    .version = 1,
};

}  // namespace

std::string DefaultStatePath() { return sessionsync::UserStatePath("grok-sessions.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("grok-sessions.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

ProgressResult Progress(const std::string& sessions_dir, const std::string& agent_host_dir,
                        const std::string& state_path) {
  ProgressResult out;
  auto legacy = NewStore(sessions_dir).List();
  if (!legacy) {
    out.error = legacy.error();
    return out;
  }
  auto host = NewAgentHostStore(agent_host_dir).List();
  if (!host) {
    out.error = host.error();
    return out;
  }
  out.total = static_cast<int64_t>(legacy->size() + host->size());
  if (out.total == 0) return out;
  auto state = LoadState(state_path);
  if (!state) {
    out.error = state.error();
    return out;
  }
  for (const SessionRef& ref : *legacy) {
    if (!state->Sessions) break;
    auto it = state->Sessions->find(ref.ID);
    if (it == state->Sessions->end()) continue;
    if (it->second.UpdatedAtMS >= ref.ModTimeUnixMS && it->second.Events > 0) ++out.collected;
  }
  for (const AgentHostRef& ref : *host) {
    if (!state->AgentHost) break;
    auto it = state->AgentHost->find(ref.ID);
    if (it == state->AgentHost->end()) continue;
    if (it->second.UpdatedAtMS > 0 && it->second.UpdatedAtMS >= ref.ModTimeUnixMS) ++out.collected;
  }
  return out;
}

}  // namespace wispen::groksession
