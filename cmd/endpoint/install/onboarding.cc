// The onboarding command flow: wizard decision, account onboarding,
// environment answers and the queued sign-up (`endpoint onboarding` itself in
// cmd/endpoint/install/onboarding_status.cc).
#include "cmd/endpoint/install/onboarding.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "cmd/account/account.h"
#include "cmd/endpoint/flags.h"
#include "cmd/root.h"
#include "cmd/version.h"
#include "internal/auth/auth.h"
#include "internal/managedprivacy/managedprivacy.h"
#include "internal/sessionsweep/sessionsweep.h"
#include "internal/telemetry/telemetry.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool EnvSwitchOn(const char* name) {
  std::string v = Lower(sys::TrimSpace(sys::GetenvOr(name)));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool InCI() { return onboarding::IsCIEnvironment(onboarding::ProcessEnv); }

bool SystemOrRoot(bool user_mode) { return !user_mode || isSuperuser(); }

void IdentifyUser(std::string_view email, std::string_view user_id) {
  if (analyticsIdentify) {
    analyticsIdentify(email, user_id);
  } else {
    telemetry::Identify(email, user_id);
  }
}

// The sign-in handed to the wizard: the browser sign-in of the account
// commands, with a 5-minute limit under the wizard's context.
onboarding::SignInFunc WizardSignInStep() {
  return [](const context::Context& ctx, const onboarding::SignInRequest& request,
            onboarding::Reporter& reporter) -> Result<onboarding::Account> {
    auto limited = context::Context::WithTimeout(ctx, std::chrono::minutes(5));
    return wizardSignIn(limited, request, reporter);
  };
}

std::string RFC3339Now() { return onboarding::FormatLocalTime(onboardingNow()); }

}  // namespace

bool defaultOnboardingIsTTY() {
  if (sys::EqualFold(sys::TrimSpace(sys::GetenvOr("TERM")), "dumb")) return false;
  return isTerminal(STDIN_FILENO) && isTerminal(STDOUT_FILENO);
}

bool defaultDestinationAskable(bool user_mode) { return !sessionsweep::Connected(user_mode); }

bool onboardingEnabledByEnv() { return EnvSwitchOn("WISPEN_ONBOARDING"); }
bool managedIngestEnabledByEnv() { return EnvSwitchOn("WISPEN_MANAGED_INGEST"); }

std::optional<EnvAnswers> onboardingAnswersFromEnv(cli::Writer* warnings) {
  std::string email(sys::TrimSpace(sys::GetenvOr("WISPEN_ONBOARDING_EMAIL")));
  std::string usage(sys::TrimSpace(sys::GetenvOr("WISPEN_ONBOARDING_USAGE")));
  if (email.empty() || usage.empty() || !onboardingEnabledByEnv()) return std::nullopt;
  auto normalized = onboarding::NormalizeEmail(email);
  if (!normalized) {
    if (warnings) {
      warnings->Write(
          fmt::format("wispen: ignoring {}: {}\n", "WISPEN_ONBOARDING_EMAIL", normalized.error()));
    }
    return std::nullopt;
  }
  auto [word, known] = onboarding::NormalizeUsage(usage);
  if (!known) {
    if (warnings) {
      warnings->Write(
          fmt::format("wispen: ignoring {}={}: expected one of work, personal, evaluating\n",
                      "WISPEN_ONBOARDING_USAGE", textquote::Quote(usage)));
    }
    return std::nullopt;
  }
  return EnvAnswers{*normalized, word};
}

namespace {

// The facts of this install, asked through the replaceable hooks.
onboarding::InstallSituation OnboardingSituation(bool user_mode) {
  return {.enabled = onboardingEnabledByEnv,
          .system_or_root = [user_mode] { return SystemOrRoot(user_mode); },
          .ci = InCI,
          .terminal = [] { return onboardingIsTTY(); },
          .destination_askable = [user_mode] { return destinationAskable(user_mode); },
          .env_answers = [] { return onboardingAnswersFromEnv(nullptr).has_value(); }};
}

}  // namespace

std::string onboardingSkipReason(const onboarding::Profile& p, bool user_mode) {
  return onboarding::SkipReason(p, OnboardingSituation(user_mode));
}

std::string destinationSkipReason(const onboarding::Profile& p, bool user_mode) {
  return onboarding::DestinationSkipReason(p, OnboardingSituation(user_mode));
}

WizardPlan onboardingWizardPlan(const onboarding::Profile& p, bool user_mode) {
  return onboarding::PlanWizard(p, OnboardingSituation(user_mode));
}

Result<OnboardingOutcome> maybeRunOnboarding(cli::Command& c) {
  const bool user_mode = selectedUserMode();
  onboarding::Profile p = loadOnboardingProfile();
  if (p.Prompted()) {
    p = resendPendingOnboarding(std::move(p));
  } else if (auto answers = onboardingAnswersFromEnv(&c.ErrOrStderr())) {
    completeOnboarding(c, std::move(p), answers->email, answers->usage);
    return OnboardingOutcome{};
  }
  WizardPlan plan = onboardingWizardPlan(p, user_mode);
  if (!plan.run) return OnboardingOutcome{};
  return runAccountOnboarding(c, p, plan.destination_only);
}

Result<OnboardingOutcome> runAccountOnboarding(cli::Command& c, const onboarding::Profile& p,
                                               bool destination_only) {
  const bool user_mode = selectedUserMode();
  cli::Writer& out = c.OutOrStdout();
  cli::Writer& err = c.ErrOrStderr();
  auto now = onboardingNow();
  SignInStatus session = inspectSignIn(now);
  const bool signed_in = session.signed_in && !session.expired;
  if (signed_in && !session.user.email.empty()) {
    IdentifyUser(session.user.email, session.user.id);
  }
  const bool askable = destinationAskable(user_mode);
  std::string preset;
  if (storedBool("connect") || !askable) preset = "morvellan";

  onboarding::WizardOptions o;
  o.signed_in = signed_in;
  o.email = session.user.email;
  o.offer_managed = managedIngestEnabledByEnv();
  o.destination_only = destination_only;
  o.preset_destination = preset;
  o.preset_privacy_mode = p.onboarding.privacy_mode;
  o.offer_agent_tools = true;
  o.ask_email = p.onboarding.email.empty() && !installEmailGiven(storedString("email"));
  o.backfill_days =
      sessionsweep::EndpointBackfillEnabled(storedBool("dry-run"), storedBool("no-backfill")) ? 30
                                                                                              : 0;
  o.sign_in = WizardSignInStep();
  o.no_browser = storedBool("no-browser");
  Status display = onboardingDisplayCheck ? onboardingDisplayCheck() : auth::CheckDisplay();
  if (!display) o.no_display = display.error();
  o.now = onboardingNow;
  o.sign_in_timeout = std::chrono::minutes(5);

  auto result = runOnboardingWizard(c.InFd(), out.Fd() >= 0 ? out.Fd() : STDOUT_FILENO, o);
  if (!result) {
    if (result.error().Message() == ErrOnboardingCancelled.text) return ErrOnboardingCancelled;
    return result.error();
  }
  if (!result->completed) return ErrOnboardingCancelled;
  const onboarding::WizardResult& w = *result;

  std::string account_email = session.user.email;
  onboarding::Profile profile = p;
  if (!w.signed_in_email.empty()) {
    account_email = w.signed_in_email;
  } else if (w.without_account) {
    account_email.clear();
    if (!w.email.empty()) {
      profile.onboarding.email = w.email;
      saveWizardEmail(err, profile);
    }
    recordWizardEmail(w);
  }

  std::string privacy;
  if (w.destination == "morvellan") {
    auto normalized = managedprivacy::Normalize(w.privacy_mode);
    if (!normalized) return normalized.error();
    privacy = *normalized;
  }
  const bool connect = w.destination == "morvellan" && askable;
  const bool cloud_mcp = w.destination == "morvellan" && w.connect_cloud_mcp;
  const bool skills = w.install_skills;

  onboarding::Onboarding values;
  if (w.destination == "morvellan") values.cloud_mcp = cloud_mcp ? "installed" : "declined";
  values.agent_skills = skills ? "installed" : "declined";
  values.email = account_email.empty() ? profile.onboarding.email : account_email;
  values.outcome = w.without_account ? "skipped" : "authenticated";
  values.destination = connect ? "" : w.destination;
  values.privacy_mode = privacy;

  if (!connect) {
    if (w.destination == "morvellan") {
      out.Write(fmt::format("Wispen Cloud with {} privacy. This endpoint is already connected.\n",
                            privacy == "metadata_only" ? "Metadata only" : "Standard"));
    } else if (w.destination == "local") {
      out.Write("Local-only telemetry selected. Open it with `wispen traces`.\n");
    }
  }

  OnboardingOutcome outcome;
  outcome.connect = connect;
  outcome.cloud_mcp = cloud_mcp;
  outcome.skills = skills;
  outcome.completion = [profile, values]() mutable -> Status {
    if (profile.Prompted()) {
      profile.onboarding.destination = values.destination;
      profile.onboarding.privacy_mode = values.privacy_mode;
      profile.onboarding.cloud_mcp = values.cloud_mcp;
      profile.onboarding.agent_skills = values.agent_skills;
    } else {
      onboarding::Onboarding record = values;
      record.completed_at = RFC3339Now();
      record.wispen_version = kBuildVersion;
      record.usage.clear();
      profile.onboarding = record;
      profile.pending_submission.reset();
    }
    if (auto id = onboarding::EnsureInstallID(profile); !id) {
      return errors::Wrap(id.error(), "create onboarding install id");
    }
    if (auto st = saveOnboardingProfile(profile); !st) {
      return errors::Wrap(st.error(), "record onboarding");
    }
    return {};
  };
  return outcome;
}

void completeOnboarding(cli::Command& c, onboarding::Profile p, const std::string& email,
                        const std::string& usage) {
  std::string install_id;
  if (auto id = onboarding::EnsureInstallID(p); id) install_id = *id;
  onboarding::Submission s =
      onboarding::NewSubmission(install_id, email, usage, kBuildVersion,
                                selectedUserMode() ? "user" : "system", std::vector<std::string>{});
  auto ctx = context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(6));
  onboarding::SubmitResult r = submitSignup(ctx, s);
  onboarding::Onboarding record;
  record.completed_at = RFC3339Now();
  record.outcome = r.outcome;
  record.email = email;
  record.usage = usage;
  record.wispen_version = kBuildVersion;
  p.onboarding = record;
  if (r.outcome == onboarding::kPending) {
    p.pending_submission = s;
  } else {
    p.pending_submission.reset();
  }
  if (auto st = saveOnboardingProfile(p); !st) {
    c.ErrOrStderr().Write(fmt::format("wispen: could not record onboarding: {}\n", st.error()));
  }
  if (r.error && r.outcome == onboarding::kRejected) {
    c.ErrOrStderr().Write(
        fmt::format("wispen: signup was not accepted ({}); continuing.\n", *r.error));
  }
}

void recordDestinationMorvellan(cli::Writer& warnings) {
  onboarding::Profile p = loadOnboardingProfile();
  if (!p.Prompted() || !p.onboarding.destination.empty()) return;
  p.onboarding.destination = "morvellan";
  if (auto st = saveOnboardingProfile(p); !st) {
    warnings.Write(fmt::format("wispen: could not record onboarding: {}\n", st.error()));
  }
}

onboarding::Profile resendPendingOnboarding(onboarding::Profile p) {
  if (!p.pending_submission) return p;
  auto ctx = context::Context::WithTimeout(context::Context::Background(), std::chrono::seconds(6));
  onboarding::SubmitResult r = submitSignup(ctx, *p.pending_submission);
  if (r.outcome == onboarding::kPending) return p;
  p.onboarding.outcome = r.outcome;
  p.pending_submission.reset();
  (void)saveOnboardingProfile(p);
  return p;
}

void retryPendingOnboarding() {
  onboarding::Profile p = loadOnboardingProfile();
  if (p.Prompted() && p.pending_submission) (void)resendPendingOnboarding(std::move(p));
}

}  // namespace wispen::cmd
