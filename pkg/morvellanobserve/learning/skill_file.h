// Approved project memory rendered as an agent skill file: Markdown with YAML
// front matter. The bytes are fixed, because installed files are compared
// with freshly rendered ones.
#pragma once

#include <string>

#include "pkg/morvellanobserve/learning/learning_records.h"

namespace wispen::morvellanobserve {

// The whole skill file for a memory and the candidate it came from. Reads the
// candidate's id and the memory's id, kind, title, body, applicability, tags
// and evidence; deterministic.
std::string RenderLearningSkill(const LearningCandidateV1& candidate,
                                const LearningMemoryV1& memory);

// The skill's name and directory name: "wispen-" and the lower-cased title
// (or id when the title is blank) with every run of characters other than
// letters and digits turned into one hyphen, cut after about 48 bytes;
// "wispen-memory" when nothing is left.
std::string LearningSkillSlug(const LearningMemoryV1& memory);

}  // namespace wispen::morvellanobserve
