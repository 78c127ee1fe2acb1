// One collection pass of the Codex collector: list the rollouts, keep the
// recent ones, stream each changed rollout through the mapper, emit the
// events past its cursor through the sink and save the cursors in
// codex.json. A rollout is never held whole: memory stays bounded by the
// line cap, whatever the rollout's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtimes/codex/store/mapping.h"
#include "runtimes/codex/store/store.h"
#include "internal/runtimelog/writer/budget.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/path_cursors_json.h"
#include "internal/sessionsync/sessionsync.h"
#include "lib/cli/cli.h"

namespace wispen::codexsession {

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string CodexDir;  // blank: the default Codex home
  // Set by the pass itself when it appends through the runtime log's writer:
  // the emissions are held under the log lock and written in batches, which
  // the pass flushes between a rollout's lines and at the end of each one.
  std::shared_ptr<runtimelog::writer::Batch> batch;
};

struct Summary : sessionsync::SessionCounts {
  int64_t malformed_lines = 0;
  int64_t partial_sessions = 0;
};
constexpr auto JsonFields(json::Tag<Summary>) {
  return std::tuple_cat(sessionsync::SessionCountFields(),
                        std::tuple{json::Field{"malformed_lines", &Summary::malformed_lines},
                                   json::Field{"partial_sessions", &Summary::partial_sessions}},
                        sessionsync::RetentionFields());
}

// How far one rollout has been collected. `token_count_turns` are the last
// few turns whose usage was taken from running token_count reports; a usage
// record of such a turn written after them is not counted again.
struct Cursor {
  int64_t last_line = 0;
  int64_t size_bytes = 0;
  int64_t mtime_unix_ms = 0;
  bool started = false;
  std::vector<std::string> token_count_turns;
};
constexpr auto JsonFields(json::Tag<Cursor>) {
  return json::List{json::Field{"last_line", &Cursor::last_line},
                    json::Field{"size_bytes", &Cursor::size_bytes, json::kOmitEmpty},
                    json::Field{"mtime_unix_ms", &Cursor::mtime_unix_ms, json::kOmitEmpty},
                    json::Field{"started", &Cursor::started, json::kOmitEmpty},
                    json::Field{"token_count_turns", &Cursor::token_count_turns, json::kOmitEmpty}};
}

// At most this many turns are remembered per rollout: a turn's usage record
// follows its reports closely.
inline constexpr size_t kMaxCountedTurns = 8;

// The cursor file: one cursor per rollout path.
using State = sessionsync::PathCursors<Cursor>;

// The user-mode cursor file: .wispen/endpoint/state/codex.json in the home,
// or under the temporary folder without a home.
std::string DefaultStatePath();
// The system-mode cursor file: codex.json in the system base's state folder.
std::string SystemStatePath();
// Missing or empty path: a fresh state. Not JSON: "read Codex collector
// state PATH: ...". Another version or no "files": a fresh state.
Result<State> LoadState(const std::string& path);
Status SaveState(const std::string& path, State& state);

// Every event of a pass goes through here. The default prints or appends
// it through a sink built from the options (log path, mode, rotation size,
// budget and the pass's retention guard).
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent =
    DefaultEmitEvent;

// One pass. Errors of single rollouts ("Codex session ID: ...") are counted
// and joined; a stop (budget spent, retention refusal) ends the pass and is
// returned unchanged; cursors are saved on every way out ("save Codex
// collector state: ..." when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

}  // namespace wispen::codexsession
