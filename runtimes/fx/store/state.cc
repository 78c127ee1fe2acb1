// The fx collector's cursor file.
#include "runtimes/fx/store/state.h"

#include "runtimes/fx/store/store_json.h"
#include "internal/sessionsync/state_file.h"

namespace wispen::fxsession {

namespace {

constexpr auto kStateFile = sessionsync::VersionOneStateFile<State, &State::sessions>("fx");

}  // namespace

std::string DefaultStatePath() { return sessionsync::UserStatePath("fx.json"); }

std::string SystemStatePath() { return sessionsync::SystemStatePath("fx.json"); }

Result<State> LoadState(const std::string& path) { return kStateFile.Load(path); }

Status SaveState(const std::string& path, State& state) { return kStateFile.Save(path, state); }

}  // namespace wispen::fxsession
