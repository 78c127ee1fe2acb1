#include "internal/onboarding/decide.h"

#include <gtest/gtest.h>

#include <string>

namespace wispen::onboarding {
namespace {

// A situation whose answers are fixed and whose questions are recorded by
// their first letters: e(nabled), s(ystem), c(i), t(erminal),
// d(estination), a(nswers).
struct Facts {
  bool enabled = true, system = false, ci = false, terminal = true, askable = true,
       answers = false;
};
InstallSituation Record(const Facts& f, std::string& asked) {
  auto ask = [&asked](char letter, bool answer) {
    return [&asked, letter, answer] {
      asked += letter;
      return answer;
    };
  };
  return {ask('e', f.enabled), ask('s', f.system),   ask('c', f.ci),
          ask('t', f.terminal), ask('d', f.askable), ask('a', f.answers)};
}

Profile Completed(std::string destination) {
  Profile p;
  p.onboarding.completed_at = "2026-12-01T10:00:00Z";
  p.onboarding.destination = std::move(destination);
  return p;
}

TEST(OnboardingDecideTest, SkipReasonsAskInOrder) {
  using Decide = std::string (*)(const Profile&, const InstallSituation&);
  struct Case {
    const char* name;
    Decide decide;
    Profile profile;
    Facts facts;
    std::string reason, asked;
  };
  const Case cases[] = {
      {"completed", SkipReason, Completed(""), {}, "already_completed", ""},
      {"opted out", SkipReason, {}, {.enabled = false, .system = true}, "opted_out", "e"},
      {"system", SkipReason, {}, {.system = true, .ci = true}, "system_install", "es"},
      {"ci", SkipReason, {}, {.ci = true, .terminal = false}, "ci", "esc"},
      {"no terminal", SkipReason, {}, {.terminal = false}, "not_a_terminal", "esct"},
      {"may run", SkipReason, {}, {}, "", "esct"},
      {"destination recorded", DestinationSkipReason, Completed("local"), {.system = true},
       "already_completed", ""},
      {"destination, system", DestinationSkipReason, Completed(""), {.system = true},
       "system_install", "s"},
      {"destination, ci", DestinationSkipReason, Completed(""), {.ci = true}, "ci", "sc"},
      {"destination, no terminal", DestinationSkipReason, Completed(""), {.terminal = false},
       "not_a_terminal", "sct"},
      {"destination, connected", DestinationSkipReason, Completed(""), {.askable = false},
       "already_connected", "sctd"},
      {"destination may be asked", DestinationSkipReason, Completed(""), {}, "", "sctd"},
  };
  for (const Case& c : cases) {
    std::string asked;
    EXPECT_EQ(c.decide(c.profile, Record(c.facts, asked)), c.reason) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(OnboardingDecideTest, WizardPlan) {
  struct Case {
    const char* name;
    Profile profile;
    Facts facts;
    bool run, destination_only;
  };
  const Case cases[] = {
      {"first run", {}, {}, true, false},
      {"first run, answers in the environment", {}, {.answers = true}, false, false},
      {"first run, not a terminal", {}, {.terminal = false}, false, false},
      {"completed without a destination", Completed(""), {}, true, true},
      {"completed, destination recorded", Completed("morvellan"), {}, false, true},
      {"completed, onboarding switched off", Completed(""), {.enabled = false}, false, true},
      {"completed, already connected", Completed(""), {.askable = false}, false, true},
  };
  for (const Case& c : cases) {
    std::string asked;
    WizardPlan plan = PlanWizard(c.profile, Record(c.facts, asked));
    EXPECT_EQ(plan.run, c.run) << c.name;
    EXPECT_EQ(plan.destination_only, c.destination_only) << c.name;
  }
}

}  // namespace
}  // namespace wispen::onboarding
