#include "internal/onboarding/decide.h"

namespace wispen::onboarding {

std::string SkipReason(const Profile& p, const InstallSituation& s) {
  if (p.Prompted()) return "already_completed";
  if (!s.enabled()) return "opted_out";
  if (s.system_or_root()) return "system_install";
  if (s.ci()) return "ci";
  if (s.terminal()) return "";
  return "not_a_terminal";
}

std::string DestinationSkipReason(const Profile& p, const InstallSituation& s) {
  if (!p.onboarding.destination.empty()) return "already_completed";
  if (s.system_or_root()) return "system_install";
  if (s.ci()) return "ci";
  if (!s.terminal()) return "not_a_terminal";
  if (s.destination_askable()) return "";
  return "already_connected";
}

WizardPlan PlanWizard(const Profile& p, const InstallSituation& s) {
  if (p.Prompted()) {
    if (!p.onboarding.destination.empty() || !s.enabled()) return {false, true};
    return {DestinationSkipReason(p, s).empty(), true};
  }
  if (s.env_answers()) return {false, false};
  return {SkipReason(p, s).empty(), false};
}

}  // namespace wispen::onboarding
