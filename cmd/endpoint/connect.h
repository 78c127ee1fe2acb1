// `wispen endpoint connect` and `wispen endpoint disconnect`: the checks of
// the mode and the sign-in, the connect flow `endpoint install` shares, and
// the forwarding line of the endpoint status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/account/account.h"
#include "internal/endpoint/morvellan/connect.h"
#include "internal/endpoint/morvellan/status.h"
#include "lib/cli/cli.h"
#include "lib/errors/errors.h"

namespace wispen::context {
class Context;
}  // namespace wispen::context

namespace wispen::cmd {

struct cloudSummary;

std::unique_ptr<cli::Command> newEndpointConnectCommand();
std::unique_ptr<cli::Command> newEndpointDisconnectCommand();

// The connect flow after the command's own checks: the modes, the backfill
// hook, the sign-in (user mode), Connect, and the result printed (or, with
// a summary, collected for the install's report).
Status connectEndpointFor(cli::Command& c, bool user_mode, const std::string& log_path,
                          bool skip_sync, cloudSummary* summary);

// "Wispen is installed and connected to Wispen Cloud[ as NAME] (device D,
// LABEL privacy)."
std::string connectedSummaryLine(const std::string& signed_in_email,
                                 const wispen::morvellan::Enrollment& e);
// --privacy-mode, else the record's, else (user mode) onboarding's, else
// "standard"; normalised.
Result<std::string> selectedManagedPrivacyMode(bool user_mode);
// --metadata-hash, else "plain" without a record, else the record's;
// normalised.
Result<std::string> selectedMetadataHash(bool user_mode);
// The browser opener of connect: none here (the enrolment's default).
std::function<Status(const std::string&)> connectBrowserOpener(bool user_mode);

// The platform's advice for running a system-mode command elevated: "run
// this as root (for example with sudo)", or the elevated-shell advice on
// Windows.
std::string_view elevationHint();

// The forwarding line of the endpoint status.
std::string managedIngestStatusLine(const endpoint::morvellan::ManagedIngestStatus& s);

// Replaceable: the signed-in session, and Connect itself.
extern std::function<Result<account::Session>()> connectLoadSession;
extern std::function<Result<endpoint::morvellan::ConnectResult>(
    const context::Context&, const endpoint::morvellan::ConnectOptions&)>
    connectRun;

}  // namespace wispen::cmd
