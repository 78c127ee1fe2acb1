#include "pkg/morvellanobserve/learning/skill_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace wispen::morvellanobserve {
namespace {

std::string ReadSkillTestdata(const std::string& name) {
  std::ifstream in(
      std::string(WISPEN_SOURCE_DIR "/pkg/morvellanobserve/learning/testdata") + "/" + name,
      std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

LearningMemoryV1 Memory(std::string title, std::string applicability = "") {
  LearningMemoryV1 m;
  m.id = "memory_1";
  m.title = std::move(title);
  m.applicability = std::move(applicability);
  m.body = "Body.";
  return m;
}

// The "description: " line of the rendered file, unquoted.
std::string DescriptionOf(const LearningMemoryV1& m) {
  std::string file = RenderLearningSkill({}, m);
  size_t start = file.find("description: \"") + 14;
  size_t end = file.find("\"\n", start);
  return file.substr(start, end - start);
}

TEST(SkillFile, RendersTheFullFileByteForByte) {
  LearningCandidateV1 c;
  c.id = "candidate_\"quoted\"\\path";
  LearningMemoryV1 m;
  m.id = "memory_0123456789abcdef0123456789abcdef";
  m.kind = "convention";
  m.title = "Prefer pnpm over npm. It is faster.";
  m.body = "\n  Run `pnpm install` instead of `npm install`.\n\nKeep the lock file committed.\n\n";
  m.applicability = "When  installing\n packages";
  m.tags = {"node", "package-manager"};
  m.evidence.resize(2);
  m.evidence[0].trace_id = "trace-1";
  m.evidence[0].summary = "Switched the repo to pnpm";
  m.evidence[1].trace_id = "trace-2";
  EXPECT_EQ(RenderLearningSkill(c, m), ReadSkillTestdata("skill_full.md"));
}

TEST(SkillFile, MinimalMemoryLeavesOutOptionalLines) {
  LearningCandidateV1 c;
  c.id = "candidate_9";
  LearningMemoryV1 m;
  m.id = "memory_9";
  m.title = "Use Bun";
  m.body = "Always.";
  EXPECT_EQ(RenderLearningSkill(c, m),
            "---\n"
            "name: wispen-use-bun\n"
            "description: \"Use Bun.\"\n"
            "metadata:\n"
            "  wispen_memory_id: \"memory_9\"\n"
            "  wispen_candidate_id: \"candidate_9\"\n"
            "---\n"
            "\n"
            "# Use Bun\n"
            "\n"
            "## Guidance\n"
            "\n"
            "Always.\n"
            "\n");
}

TEST(SkillFile, Descriptions) {
  struct Case {
    std::string title;
    std::string applicability;
    std::string want;
  };
  const Case cases[] = {
      {"Prefer pnpm over npm. It is faster.", "", "Prefer pnpm over npm."},
      {"Prefer pnpm over npm. It is faster.", "When  installing\n packages",
       "Prefer pnpm over npm. Use when installing packages."},
      {"Node 18.4 notes", "", "Node 18.4 notes."},
      {"Wait...", "", "Wait..."},
      {"First line\nsecond line. More", "", "First line."},
      {"Ends here.", "", "Ends here."},
      {"  ", "", "Wispen approved project memory."},
      {"x", "Django migrations", "x. Use Django migrations."},
      {"x", "WHEN editing", "x. Use WHEN editing."},
      {"x", "Whenever tests fail.", "x. Use whenever tests fail."},
      {"x", "Unlessly odd", "x. Use Unlessly odd."},
      {"x", " \n ", "x."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescriptionOf(Memory(c.title, c.applicability)), c.want) << c.title;
  }
  // Over 1024 characters: the first 1023, trimmed, and an ellipsis.
  std::string title = std::string(1022, 'a') + " " + std::string(977, 'b');
  EXPECT_EQ(DescriptionOf(Memory(title)), std::string(1022, 'a') + "\xE2\x80\xA6");
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(DescriptionOf(Memory(wide)), std::string(wide.substr(0, 2 * 1023)) + "\xE2\x80\xA6");
}

TEST(SkillFile, ApplicabilityLine) {
  std::string file = RenderLearningSkill({}, Memory("t", "When editing migrations"));
  EXPECT_NE(file.find("\n\nUse this skill when editing migrations.\n\n## Guidance"),
            std::string::npos);
  file = RenderLearningSkill({}, Memory("t", "Django migrations."));
  EXPECT_NE(file.find("\n\nUse this skill Django migrations.\n\n## Guidance"), std::string::npos);
}

TEST(SkillFile, Slugs) {
  struct Case {
    std::string title;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"", "", "wispen-memory"},
      {"  ", "Memory_ABC", "wispen-memory-abc"},
      {"Wispen: Use Bun", "m", "wispen-use-bun"},
      {"  \xC3\x9C"
       "ber Gr\xC3\xB6\xC3\x9F"
       "e  ",
       "m",
       "wispen-\xC3\xBC"
       "ber-gr\xC3\xB6\xC3\x9F"
       "e"},
      {"--Hello,   World!--", "m", "wispen-hello-world"},
      {"!!!", "m", "wispen-memory"},
      {"Version 2.0 \xD9\xA3", "m", "wispen-version-2-0-\xD9\xA3"},  // Arabic-Indic digit
      {std::string(100, 'a'), "m", "wispen-" + std::string(48, 'a')},
      {std::string(47, 'a') + "\xC3\xA9" + "zzz", "m",
       "wispen-" + std::string(47, 'a') + "\xC3\xA9"},
      {std::string(47, 'a') + " b", "m", "wispen-" + std::string(47, 'a')},
  };
  for (const auto& c : cases) {
    LearningMemoryV1 m;
    m.title = c.title;
    m.id = c.id;
    EXPECT_EQ(LearningSkillSlug(m), c.want) << c.title;
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve
