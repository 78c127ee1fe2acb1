// The cloud account commands (`login`, `logout`, `whoami`) and the
// command-layer operations that record who installed the endpoint: the
// sign-in analytics, the install e-mail of `endpoint install` and `endpoint
// repair`, and the onboarding wizard's e-mail. The e-mail operations never
// fail their caller: problems become "wispen: " warnings on the writer given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/onboarding/profile.h"
#include "internal/onboarding/wizard.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/json/value.h"

namespace wispen::cmd {

std::unique_ptr<cli::Command> NewLoginCommand();
std::unique_ptr<cli::Command> NewLogoutCommand();
std::unique_ptr<cli::Command> NewWhoamiCommand();

// The command's standard input descriptor when it is a terminal, else -1:
// where `login` reads pasted callback addresses from.
int defaultLoginInput(cli::Command& cmd);
extern std::function<int(cli::Command&)> loginInput;

// The numeric owner of the user's home directory (stat(2) of the account
// home), or the error of finding or reading it.
Result<int64_t> defaultHomeOwner();
extern std::function<Result<int64_t>()> homeOwner;

// Analytics calls of these operations; replaceable in tests.
extern std::function<void(std::string_view event, json::Value properties)> analyticsCapture;
extern std::function<void(std::string_view email, std::string_view user_id)> analyticsIdentify;

// The onboarding wizard's sign-in: runs the browser sign-in with the
// wizard's prompt drawn from each step (address, whether a browser opens,
// its error, the SSH forwarding line), stores the session, records
// "cli_sign_in_completed" with "wizard" and returns the account's e-mail.
Result<onboarding::Account> defaultWizardSignIn(const context::Context& ctx,
                                                const onboarding::SignInRequest& request,
                                                onboarding::Reporter& reporter);
inline onboarding::SignInFunc wizardSignIn = defaultWizardSignIn;

// Identifies the analytics user by e-mail and user id, then records
// "cli_sign_in_completed" with `trigger` ("login_command" or "wizard").
void recordSignIn(std::string_view trigger, std::string_view user_id, std::string_view email,
                  std::string_view name);

// The install e-mail: the trimmed --email value when non-empty (source
// "flag", label "--email"), else the trimmed WISPEN_EMAIL (source "env",
// label "WISPEN_EMAIL"), else none.
struct InstallEmailInput {
  std::string email;
  std::string source;
  std::string label;
};
std::optional<InstallEmailInput> installEmailInput(std::string_view email_flag);
// An install e-mail was given and normalises without error.
bool installEmailGiven(std::string_view email_flag);
// "--email: %w" when the flag is non-empty and not a valid e-mail; the
// environment variable is not checked here.
Status validateInstallEmailFlag(std::string_view email_flag);
// Records the install e-mail in analytics and the onboarding profile,
// unless a valid signed-in session is stored. Never fails.
void submitInstallEmail(std::string_view email_flag, cli::Writer& warnings);
// Records the wizard's e-mail answer ("prompt") or its skip, when it asked.
void recordWizardEmail(const onboarding::WizardResult& result);
// Stores the wizard's profile when it may be written; warns on failure.
void saveWizardEmail(cli::Writer& warnings, const onboarding::Profile& profile);
// Not running as the superuser, or the home directory belongs to root.
bool onboardingProfileWritable();

}  // namespace wispen::cmd
