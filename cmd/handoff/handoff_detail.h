// What handoff.cc and sessions.cc share: the flags that choose the runtimes,
// and sessions looked up in the runtime log.
#pragma once

#include <string>

#include "cmd/handoff/handoff.h"
#include "internal/handoff/session.h"
#include "internal/handoff/sources.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::cmd::handoffcmd {

// --harness, parsed (empty for every runtime).
Result<std::string> ParsedHarness(const cli::Command& c);
// The session stores to read, from the store flags.
Result<handoff::SourceList> Sources(const cli::Command& c);
// The stores' not-found error, saying the runtime log lacks the session too.
Error NotFoundAnywhere(const Error& not_found, const std::string& log_path);
// The session `id` read from the runtime log when no store has it; refused
// when the store of its runtime exists but could not be read.
Result<handoffSubject> resolveHandoffLogSession(const cli::Command& c, const std::string& id,
                                                const std::string& harness,
                                                const handoff::NotFoundError* not_found);
// The runtime's name, marked when the session is a subagent's.
std::string handoffRuntimeLabel(const handoff::Session& s);
// Why a session known only from the runtime log has no store to resume from.
std::string handoffLogReason(const handoff::Session& s);

}  // namespace wispen::cmd::handoffcmd
