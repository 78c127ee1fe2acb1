// One collection pass of the DeepSeek Harness collector: list the session
// logs, keep those that pass the session and workspace filters and the time
// window, drain each session's workspace spool of staged hook events, read
// each changed log, emit the events past its cursor through the sink and
// save the cursors in dsh.json. A log is streamed, never held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/dsh/store/mapping.h"
#include "runtimes/dsh/store/store.h"
#include "internal/runtimelog/writer/retention.h"
#include "internal/sessionsync/sessionsync.h"

namespace wispen::dshsession {

inline constexpr std::string_view kHarness = "deepseek_harness";

struct CollectOptions : sessionsync::GuardedPassOptions {
  std::string DSHHome;  // blank: DefaultDSHHome
  // Keep only sessions of this working directory / with this id (trimmed).
  std::string Workspace;
  std::string SessionID;
};

// The pass's counts; JSON keys in collect_json.h.
struct Summary : sessionsync::SessionCounts {
  int64_t spool_events = 0;
  int64_t spool_rejected = 0;
  int64_t malformed_lines = 0;
  int64_t partial_sessions = 0;
};

// How far one log has been collected.
struct Cursor {
  int64_t last_line = 0;
  bool started = false;
  int64_t size_bytes = 0;
  int64_t mod_time_ms = 0;
  int64_t events = 0;
  bool partial_tail = false;
  bool partial_frame = false;
};

// The cursor file: version 1 and one cursor per log path.
struct State {
  int64_t version = 0;
  std::optional<std::map<std::string, Cursor>> sources;
};

// Every event of a pass (mapped or spooled) goes through here. The default
// prints or appends it through a sink built from the options.
Status DefaultEmitEvent(const morvellanobserve::Event& event, const CollectOptions& options);
inline std::function<Status(const morvellanobserve::Event&, const CollectOptions&)> EmitEvent =
    DefaultEmitEvent;

// The user-mode cursor file: .wispen/endpoint/state/dsh.json in the home, or
// wispen/endpoint/state/dsh.json below the temporary folder.
std::string DefaultStatePath();
// The system-mode cursor file: dsh.json in the system base's state folder.
std::string SystemStatePath();
// Empty path or missing file: a fresh state. Not JSON: "read DeepSeek
// collector state PATH: ...". Another version or no "sources": fresh.
Result<State> LoadState(const std::string& path);
// Empty path: nothing. Otherwise stamps version 1 and replaces the file.
Status SaveState(const std::string& path, State& state);

// The sessions that pass the SessionID filter (trimmed, exact) and the
// Workspace filter (both sides made absolute and lexically clean against
// Meta.CWD; a log without header facts never passes), in the given order.
std::vector<SessionRef> FilterRefs(const std::vector<SessionRef>& refs,
                                   const CollectOptions& options);

// One pass. With Print no cursor file is read or written, nothing is
// appended and no spool is drained. No session left after the filters and
// the window: an empty summary and no cursor file touched. Failures of
// single sessions ("DeepSeek session ID: ...", "DeepSeek session ID spool:
// ...") are counted and joined; a stop (budget spent, retention refusal)
// ends the pass and is returned unchanged; cursors are saved on every way
// out ("save DeepSeek collector state: ..." when nothing else failed).
sessionsync::Collected<Summary> CollectOnce(const CollectOptions& options);

// The bytes waiting in the workspace spools of a listed session (its
// working directory, this harness, its id); 0 without header facts.
int64_t SpoolPendingBytes(const SessionRef& ref);

namespace detail {
// A path made comparable: trimmed, absolute against the current folder and
// lexically cleaned; "" stays "".
std::string cleanPath(std::string_view path);
}  // namespace detail

}  // namespace wispen::dshsession
