// devkit subcommands over learning skill files.
#include <istream>
#include <ostream>
#include <tuple>

#include "lib/json/mapping.h"
#include "pkg/morvellanobserve/learning/learning_records.h"
#include "pkg/morvellanobserve/learning/skill_file.h"
#include "tools/devkit/devkit.h"

namespace wispen::devkit {
namespace {

struct SkillInput {
  morvellanobserve::LearningCandidateV1 candidate;
  morvellanobserve::LearningMemoryV1 memory;
};

constexpr auto JsonFields(json::Tag<SkillInput>) {
  return json::List{json::Field{"candidate", &SkillInput::candidate},
                    json::Field{"memory", &SkillInput::memory}};
}

}  // namespace

// skill render: {"candidate":...,"memory":...} on standard input, the skill
// file on standard output.
Status RunSkill(std::span<const std::string> args, std::istream& in, std::ostream& out) {
  if (args.size() != 1 || args[0] != "render") return errors::New("usage: skill render < JSON");
  SkillInput input;
  Status s = json::Unmarshal(ReadAll(in), input);
  if (!s) return errors::Wrap(s.error(), "read skill input");
  out << morvellanobserve::RenderLearningSkill(input.candidate, input.memory);
  return {};
}

}  // namespace wispen::devkit
