// The `handoff` command group's shared pieces: the replaceable source and
// clock hooks, and the helpers the reading commands (and later resume and
// sharing) use to resolve a session and build its brief.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/handoff/brief.h"
#include "internal/handoff/session.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

// The sources every handoff command reads; tests replace it.
inline std::function<handoff::SourceList(const handoff::StoreDirs&)> handoffSources =
    handoff::DefaultSources;
// The clock for --since and for briefs; tests replace it.
inline std::function<std::chrono::system_clock::time_point()> handoffNow = [] {
  return sys::Now();
};

// A session resolved for a command; `events` only when it came from the log.
struct handoffSubject {
  handoff::Session session;
  bool fromLog = false;
  std::vector<morvellanobserve::Event> events;
};

// Registers --harness, --store-dir and the named store-directory flags.
void addHandoffStoreFlags(cli::Command& c);
// The store directories the flags of `c` name, made absolute.
Result<handoff::StoreDirs> handoffStoreDirs(const cli::Command& c);
// Finds the session among the stores, else in the runtime log.
Result<handoffSubject> resolveHandoffSession(const cli::Command& c, const std::string& id);
// The brief of a resolved session.
Result<handoff::Brief> handoffBrief(const cli::Command& c, const handoffSubject& subject);
// The folder briefs are written into.
std::string handoffBriefDir(const cli::Command& c);
// The runtime log the commands fall back to.
std::string handoffRuntimeLogPath(const cli::Command& c);
// The session table (or "No resumable sessions found.").
void printHandoffSessions(cli::Writer& out, const std::vector<handoff::Session>& sessions,
                          std::chrono::system_clock::time_point now);
// The flag's text, or "" when the command has no such flag.
std::string handoffStringFlag(const cli::Command& c, std::string_view name);
bool handoffBoolFlag(const cli::Command& c, std::string_view name);
// The path made absolute against the working directory and cleaned.
Result<std::string> handoffAbsolutePath(const std::string& path);
// The items joined by ", ".
std::string joinComma(const std::vector<std::string>& items);
// "a", "a and b", "a, b and c".
std::string joinWithAnd(const std::vector<std::string>& items);
// The age column: "-", "just now", "5m ago", "3h ago" or the local date.
std::string handoffAge(const handoff::Time& t, std::chrono::system_clock::time_point now);

}  // namespace wispen::cmd
