// `wispen git`: linking commits to the agent sessions that wrote them. The
// group with its commands and shared flags, `git link` and `git notes`, and
// the pieces the other git commands share: the runtime-log resolution, the
// recording of link events, the allowed share hosts and the share URLs the
// runtime log already knows. Replaceable hooks let tests swap the sign-in
// loader.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/gitlink/attribution.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewGitCommand();

// The stored cloud sign-in, read when share hosts are allowed (replaceable).
extern std::function<Result<account::Session>()> gitLoadSession;

// The shared flags as the running command sees them ("" / false when the
// command does not offer them).
std::string gitCwdFlag(const cli::Command& cmd);
bool gitJSONFlag(const cli::Command& cmd);
std::string gitLogPathFlag(const cli::Command& cmd);
// The effective runtime log for a `--log-path` value (user mode).
std::string gitRuntimeLog(const std::string& log_path);

Status runGitLink(cli::Command& cmd, const std::vector<std::string>& args);
Status runGitNotes(cli::Command& cmd, const std::vector<std::string>& args);

// The text form of a link result.
void printGitLinkResult(cli::Writer& out, const gitlink::Result& result);
// The first `n` names joined by ", ", then ", +K more" for the rest.
std::string summarizeFiles(const std::vector<std::string>& files, size_t n);
// Appends the link events of a result that wrote its note to the runtime
// log (`log_path` as the --log-path flag gives it); nothing for a dry run,
// an unchanged note or no added link. The first append error is returned.
Status recordLinkEvents(const context::Context& ctx, const gitlink::Repo& repo,
                        const std::string& log_path, const gitlink::Result& result);
// Allows the https hosts of the sign-in address and of the stored sign-in
// as share hosts.
void gitAllowShareHosts();
// The canonical harness name (the harness itself when that is empty), "/"
// and the session id.
std::string gitShareKey(const std::string& harness, const std::string& session_id);
// The share URLs the live runtime log records ("session.shared" events),
// by share key; the later of two wins. Unreadable log: empty.
std::map<std::string, std::string> localShareURLs(const std::string& log_path);
// A lookup for Attribute: on its first call it allows the share hosts and
// reads localShareURLs once.
gitlink::ShareURLFunc gitShareURLLookup(const std::string& log_path);
// The time in the local time zone as "2006-01-02 15:04:05".
std::string gitLocalTime(const gitlink::Stamp& t);

}  // namespace wispen::cmd
