// Whether the first-run onboarding wizard runs at an install, and why not:
// the skip reasons `endpoint onboarding` shows and the plan `endpoint
// install` follows. The facts come from the caller, each asked only when the
// decision needs it.
#pragma once

#include <functional>
#include <string>

#include "internal/onboarding/profile.h"

namespace wispen::onboarding {

// The facts of the install the decisions ask about.
struct InstallSituation {
  std::function<bool()> enabled;             // WISPEN_ONBOARDING is not switched off
  std::function<bool()> system_or_root;      // a system install, or run as the superuser
  std::function<bool()> ci;                  // a CI environment
  std::function<bool()> terminal;            // standard input and output are terminals
  std::function<bool()> destination_askable; // not connected to the cloud yet
  std::function<bool()> env_answers;         // valid answers given in the environment
};

// Why the wizard would not run for a profile (empty: it may run):
// "already_completed", "opted_out", "system_install", "ci" or
// "not_a_terminal", asked in that order.
std::string SkipReason(const Profile& p, const InstallSituation& s);
// Why the destination question alone would not be asked (empty: it may be):
// "already_completed" (a destination is recorded), "system_install", "ci",
// "not_a_terminal" or "already_connected", asked in that order.
std::string DestinationSkipReason(const Profile& p, const InstallSituation& s);

struct WizardPlan {
  bool run = false;
  bool destination_only = false;
};
// A completed onboarding asks only the destination (when none is recorded,
// onboarding is on and nothing skips it); otherwise answers in the
// environment replace the wizard, else it runs when nothing skips it.
WizardPlan PlanWizard(const Profile& p, const InstallSituation& s);

}  // namespace wispen::onboarding
