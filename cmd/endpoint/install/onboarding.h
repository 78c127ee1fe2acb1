// The first-run onboarding of `endpoint install`: when the wizard runs, what
// it is given, how its answers become the install's choices and the profile
// record, the answers given in the environment with their sign-up, the
// queued sign-up's retry, and `wispen endpoint onboarding`, which shows,
// resets or resends the record. Every collaborator is a replaceable hook.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/onboarding/decide.h"
#include "internal/onboarding/profile.h"
#include "internal/onboarding/signup.h"
#include "internal/onboarding/wizard.h"
#include "lib/cli/cli.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

// The wizard ended without completing; `endpoint install` words it.
inline constexpr errors::Sentinel ErrOnboardingCancelled{"onboarding cancelled"};

// Replaceable collaborators. -------------------------------------------------

inline std::function<onboarding::Profile()> loadOnboardingProfile = [] {
  return onboarding::Load();
};
inline std::function<Status(onboarding::Profile)> saveOnboardingProfile =
    [](onboarding::Profile p) { return onboarding::Save(std::move(p)); };
inline std::function<onboarding::SubmitResult(const context::Context&,
                                              const onboarding::Submission&)>
    submitSignup = [](const context::Context& ctx, const onboarding::Submission& s) {
      return onboarding::Submit(ctx, s);
    };
inline std::function<Result<onboarding::WizardResult>(int, int, onboarding::WizardOptions)>
    runOnboardingWizard = [](int in, int out, onboarding::WizardOptions o) {
      return onboarding::RunWizard(in, out, std::move(o));
    };
inline sys::Clock onboardingNow = [] { return sys::Now(); };
// The display check handed to the wizard (none when a browser can be shown).
inline std::function<Status()> onboardingDisplayCheck = nullptr;
// False for TERM=dumb; else standard input and output are both terminals.
bool defaultOnboardingIsTTY();
inline std::function<bool()> onboardingIsTTY = defaultOnboardingIsTTY;
// True exactly when this endpoint is not connected to the cloud in the mode.
bool defaultDestinationAskable(bool user_mode);
inline std::function<bool(bool)> destinationAskable = defaultDestinationAskable;

// Switches and environment answers. ------------------------------------------

// WISPEN_ONBOARDING / WISPEN_MANAGED_INGEST: off only for 0, no, off, false.
bool onboardingEnabledByEnv();
bool managedIngestEnabledByEnv();
struct EnvAnswers {
  std::string email;
  std::string usage;
};
// Both WISPEN_ONBOARDING_EMAIL and WISPEN_ONBOARDING_USAGE set, valid and
// onboarding on; invalid values warn on `warnings` (when given) and give none.
std::optional<EnvAnswers> onboardingAnswersFromEnv(cli::Writer* warnings);

// Why the wizard would not run now (empty: it may run), and what it asks:
// onboarding::SkipReason, DestinationSkipReason and PlanWizard over the
// environment, the mode and the replaceable terminal and cloud checks.
std::string onboardingSkipReason(const onboarding::Profile& p, bool user_mode);
std::string destinationSkipReason(const onboarding::Profile& p, bool user_mode);
using WizardPlan = onboarding::WizardPlan;
WizardPlan onboardingWizardPlan(const onboarding::Profile& p, bool user_mode);

// What the install-time onboarding decided.
struct OnboardingOutcome {
  bool connect = false;                 // the wizard chose the cloud, not yet connected
  std::function<Status()> completion;   // run after the lifecycle install; may be empty
  bool cloud_mcp = false;
  bool skills = false;
};
// Reads the install's stored flags (--connect, --email, --no-browser,
// --dry-run, --no-backfill) and the selected mode. The wizard's cancellation
// is ErrOnboardingCancelled.
Result<OnboardingOutcome> maybeRunOnboarding(cli::Command& c);
Result<OnboardingOutcome> runAccountOnboarding(cli::Command& c, const onboarding::Profile& p,
                                               bool destination_only);
// Records environment answers and submits the sign-up; only warns.
void completeOnboarding(cli::Command& c, onboarding::Profile p, const std::string& email,
                        const std::string& usage);
// After a successful cloud connection: records "morvellan" when onboarding
// is completed without a destination.
void recordDestinationMorvellan(cli::Writer& warnings);
// Submits a queued sign-up again; any answer but "pending" becomes the
// outcome and clears the queue. Returns the (possibly changed) profile.
onboarding::Profile resendPendingOnboarding(onboarding::Profile p);
// For `endpoint repair`: resends only for a completed onboarding with a queue.
void retryPendingOnboarding();

// `wispen endpoint onboarding`.
Status runEndpointOnboarding(cli::Command& c, const std::vector<std::string>& args);

}  // namespace wispen::cmd
