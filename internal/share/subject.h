// The session to share: named by id (a session store's, else the runtime
// log's), by its file in a store, by the agent shell's environment
// (WISPEN_SESSION_ID and WISPEN_HARNESS), by the live-session registry, or as
// the most recent session in a directory; and the candidates `share --list`
// shows. Knows nothing of the command line: the caller hands over the stores,
// the runtime log and the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/handoff/session.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/event/event.h"

namespace wispen::share {

// The session chosen to share.
struct Subject {
  handoff::Session session;
  bool fromLog = false;
  std::vector<morvellanobserve::Event> logEvents;
  // Beside each of logEvents, the log line it is exactly the decoding of, or
  // ""; empty when not known. Whoever changes or reorders logEvents without
  // it clears it.
  std::vector<std::string> logLines;
  std::string selectedBy;  // "session", "source_path", "env", "active", "recent"
  bool alternate = false;
};

// Where the choice looks: the session stores, the runtime log (the sessions
// of runtimes whose store is not read) and the clock the live-session
// registry's entries are aged by.
struct SubjectStores {
  const handoff::SourceList& sources;
  std::string log_path;
  std::function<std::chrono::system_clock::time_point()> now;
};

// The session `id` (or a unique prefix) names in a store, else in the runtime
// log; the error tells where it was looked for.
Result<Subject> SubjectByID(const SubjectStores& stores, const std::string& harness,
                            const std::string& id);
// The session whose store file is `path` (`abs` its absolute form), compared
// also after resolving links.
Result<Subject> SubjectBySourcePath(const SubjectStores& stores, const std::string& harness,
                                    const std::string& path, const std::string& abs);
// The session a command run in `dir` runs inside: the one the environment
// names (unless `use_env` is false, as with --cwd), else the one the
// live-session registry last saw there when it is the newest, else the most
// recent session in `dir`.
Result<Subject> CurrentSubject(const SubjectStores& stores, const std::string& harness,
                               const std::string& dir, bool use_env);
// The session as the runtime log at `log_path` records it.
Result<Subject> LogSubject(const std::string& log_path, const std::string& harness,
                           const std::string& id);
// The sessions that ran in `dir`, newest first (at most `limit`, 0 for all);
// only a runtime log that cannot be read is an error.
Result<std::vector<handoff::Session>> SubjectCandidates(const SubjectStores& stores,
                                                        const std::string& harness,
                                                        const std::string& dir, int64_t limit);

}  // namespace wispen::share
