// Sessions known from the runtime log: every session the log records, merged
// with the sessions of the stores, and one session with all its events, for
// runtimes whose store is not read or a session its store has dropped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handoff/session.h"
#include "internal/handoff/sources.h"

namespace wispen::handoff {

// The runtime log could not be read: "runtime log %s: %v".
struct LogReadError {
  std::string Path;
  Error Err;
  Error ToError() const;
};

// Walks the log's retained archives (at most the five most recent, oldest
// first) and then the live log, handing each non-blank line of at most 4 MiB
// to `line`. A missing file is skipped; any other failure ends the walk with
// that error.
Status StreamLogLines(const std::string& log_path,
                      const std::function<void(std::string_view)>& line);
// The same, with each line that parses as an event.
Status StreamEvents(const std::string& log_path,
                    const std::function<void(morvellanobserve::Event&&)>& each);

// The sessions the log knows, filtered and ordered like List; on a read error
// no sessions and the error.
Result<std::vector<Session>> LogSessions(const std::string& log_path, const ListOptions& opts);

// The store sessions plus the log sessions no store lists, filtered and
// ordered like List. Sessions come back also with an error (one line per
// failed store, then the log's failure). An empty log path skips the log.
ListResult ListWithLog(const SourceList& sources, const std::string& log_path,
                       const ListOptions& opts);

// One session of the log and every one of its events in log order: the
// session whose id is exactly `id`, else the one whose id starts with it (at
// least 6 bytes; of `harness` when one is given). Only the records of the
// found session's harness are kept, so two runtimes' sessions that share an
// id never mix: an exact id logged under several harnesses with no harness
// asked for is ambiguous, as is a prefix shared by several sessions.
// With `keep_lines`, `lines` holds beside each event the log line it was
// decoded from when the event is exactly that line's decoding (the channel
// fold left it as it was), else "".
struct LogSessionResult {
  Session session;
  EventList events;
  std::vector<std::string> lines;  // empty unless keep_lines; else one per event
  bool found = false;
  std::optional<AmbiguousError> ambiguous;
  std::optional<Error> error;  // a read failure
};
LogSessionResult LogSession(const std::string& log_path, std::string_view id,
                            std::string_view harness, bool keep_lines = false);

}  // namespace wispen::handoff
