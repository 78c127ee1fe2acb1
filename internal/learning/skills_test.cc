// Memory skills: finding the approved memory of a candidate, installing its
// skill file (never through a symbolic link), the front matter reader and
// the status of every installed skill.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/learning/evaluate.h"
#include "internal/learning/learning_detail.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::learning {
namespace {

namespace fs = std::filesystem;

class SkillsTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    store_ = Open((TempDir() / "memory.db").string());
    project_ = TempDir() / "P";
    fs::create_directories(project_);
  }

  mo::LearningCandidateV1 Candidate(const std::string& title) {
    mo::TraceShowResultV1 t;
    t.trace.id = "session:claude_code:" + title;
    t.trace.harness.name = "claude_code";
    mo::TraceEventV1 e;
    e.id = "e1";
    e.number = 1;
    t.events.push_back(e);
    mo::LearningProjectV1 p{"sha256:p", project_.string(), "", ""};
    auto c = CandidateFromTrace(p, t, ApprovalEdits{title, "lesson " + title, "", "gotcha", {}});
    EXPECT_TRUE(c);
    auto stored = store_.InsertCandidate(*c);
    EXPECT_TRUE(stored);
    return *stored;
  }
  Approval Approved(const std::string& title) {
    auto a = ApproveCandidateWithEdits(store_, Candidate(title).id, "", {});
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }
  std::vector<InstalledSkill> List() {
    auto l = ListInstalledSkills(store_, project_.string());
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : std::vector<InstalledSkill>{};
  }

  Store store_;
  fs::path project_;
};

TEST_F(SkillsTest, CandidateMemory) {
  Approval a = Approved("Fix flaky CI");
  auto found = CandidateMemoryForSkill(store_, a.candidate.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.id, a.memory.id);

  auto open = Candidate("still open");
  Approval b = Approved("Newer");
  ASSERT_TRUE(SupersedeCandidate(store_, a.candidate.id, b.memory.id, ""));
  struct Case {
    std::string id, error;
  } cases[] = {
      {"nope", "candidate not found: nope"},
      {open.id, "candidate " + open.id + " is not approved"},
      {a.candidate.id, "candidate " + a.candidate.id + " is not approved"},
  };
  for (const Case& c : cases) {
    auto r = CandidateMemoryForSkill(store_, c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Approved, but its memory was superseded by another review.
  Approval d = Approved("Doomed");
  auto db = detail::open(store_.Path());
  ASSERT_TRUE(db);
  mo::LearningMemoryV1 m = d.memory;
  m.superseded_by = b.memory.id;
  ASSERT_TRUE(detail::putMemory(*db, m));
  auto r = CandidateMemoryForSkill(store_, d.candidate.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "approved memory not found: " + d.memory.id);
}

TEST_F(SkillsTest, InstallAndList) {
  EXPECT_TRUE(List().empty());
  Approval a = Approved("Fix: flaky CI!");
  const fs::path file = project_ / ".agents/skills/wispen-fix-flaky-ci/SKILL.md";
  // No root given: the memory's project path.
  auto r = InstallSkill("", false, a.candidate, a.memory);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Path, file.string());
  EXPECT_EQ(r->Slug, "wispen-fix-flaky-ci");
  EXPECT_TRUE(r->Written);
  EXPECT_EQ(testutil::ReadFileOrDie(file), RenderSkill(a.candidate, a.memory));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = InstallSkill(project_.string(), false, a.candidate, a.memory);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "skill already exists: " + file.string() + " (use --force to overwrite)");

  auto l = List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Status, "current");
  EXPECT_EQ(l[0].MemoryID, a.memory.id);
  EXPECT_EQ(l[0].CandidateID, a.candidate.id);

  // CR LF line ends still match; one changed character does not.
  std::string text = testutil::ReadFileOrDie(file), crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  testutil::WriteFileOrDie(file, crlf);
  EXPECT_EQ(List()[0].Status, "current");
  testutil::WriteFileOrDie(file, text + "x");
  EXPECT_EQ(List()[0].Status, "stale");
  ASSERT_TRUE(InstallSkill(project_.string(), true, a.candidate, a.memory));
  EXPECT_EQ(List()[0].Status, "current");

  // A renamed folder is stale with the slug it should have.
  fs::rename(file.parent_path(), file.parent_path().parent_path() / "renamed");
  l = List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Status, "stale");
  EXPECT_EQ(l[0].Slug, "renamed");
  EXPECT_EQ(l[0].ExpectedSlug, "wispen-fix-flaky-ci");

  // Entries that are not memory skills are left out; an unknown memory is missing.
  const fs::path skills = project_ / ".agents/skills";
  testutil::WriteFileOrDie(skills / "plain-file", "x");
  fs::create_directories(skills / "empty");
  testutil::WriteFileOrDie(skills / "hand/SKILL.md", "# no front matter\n");
  testutil::WriteFileOrDie(skills / "other/SKILL.md", "---\nname: x\nmetadata:\n  a: b\n---\n");
  testutil::WriteFileOrDie(skills / "bad/SKILL.md", "---\nmetadata: [\n---\n");
  testutil::WriteFileOrDie(skills / "num/SKILL.md", "---\nmetadata:\n  wispen_memory_id: 12\n---\n");
  testutil::WriteFileOrDie(skills / "away/SKILL.md",
                           "---\r\nmetadata:\r\n  wispen_memory_id: \" mem_gone \"\r\n---\r\n");
  l = List();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Slug, "away");
  EXPECT_EQ(l[0].Status, "missing");
  EXPECT_EQ(l[0].MemoryID, "mem_gone");
  EXPECT_EQ(l[1].Slug, "renamed");

  auto blank = ListInstalledSkills(store_, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "project path is required to list skills");
  mo::LearningCandidateV1 c = a.candidate;
  mo::LearningMemoryV1 m = a.memory;
  c.project.path = m.project.path = "";
  auto none = InstallSkill("", false, c, m);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "project path is required to install a skill");
}

TEST_F(SkillsTest, SupersededChains) {
  Approval a = Approved("First");
  Approval b = Approved("Second");
  Approval c = Approved("Third");
  ASSERT_TRUE(InstallSkill(project_.string(), false, a.candidate, a.memory));
  ASSERT_TRUE(SupersedeCandidate(store_, a.candidate.id, b.memory.id, ""));
  ASSERT_TRUE(SupersedeCandidate(store_, b.candidate.id, c.memory.id, ""));
  auto l = List();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Status, "superseded");
  EXPECT_EQ(l[0].SupersededBy, b.memory.id);
  EXPECT_EQ(l[0].ReplacementCandidateID, c.candidate.id);
  EXPECT_EQ(l[0].ReplacementSlug, "wispen-third");

  // A chain that loops back, or has a missing link, names no replacement.
  auto db = detail::open(store_.Path());
  ASSERT_TRUE(db);
  for (const std::string& next : {a.memory.id, std::string("mem_missing")}) {
    mo::LearningMemoryV1 m = c.memory;
    m.superseded_by = next;
    ASSERT_TRUE(detail::putMemory(*db, m));
    l = List();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].Status, "superseded") << next;
    EXPECT_EQ(l[0].ReplacementCandidateID, "") << next;
    EXPECT_EQ(l[0].ReplacementSlug, "") << next;
  }
}

TEST_F(SkillsTest, NeverThroughSymbolicLinks) {
  Approval a = Approved("Fix flaky CI");
  const fs::path outside = TempDir() / "outside";
  fs::create_directories(outside / "skills/wispen-fix-flaky-ci");
  testutil::WriteFileOrDie(outside / "victim", "user's own file\n");
  struct Case {
    std::string name;
    std::function<void()> plant;
    fs::path refused;  // below the project
  } cases[] = {
      {"agents", [&] { fs::create_directory_symlink(outside, project_ / ".agents"); }, ".agents"},
      {"skills",
       [&] {
         fs::create_directories(project_ / ".agents");
         fs::create_directory_symlink(outside / "skills", project_ / ".agents/skills");
       },
       ".agents/skills"},
      {"slug",
       [&] {
         fs::create_directories(project_ / ".agents/skills");
         fs::create_directory_symlink(outside / "skills/wispen-fix-flaky-ci",
                                      project_ / ".agents/skills/wispen-fix-flaky-ci");
       },
       ".agents/skills/wispen-fix-flaky-ci"},
      {"file",
       [&] {
         fs::create_directories(project_ / ".agents/skills/wispen-fix-flaky-ci");
         fs::create_symlink(outside / "victim",
                            project_ / ".agents/skills/wispen-fix-flaky-ci/SKILL.md");
       },
       ".agents/skills/wispen-fix-flaky-ci/SKILL.md"},
      {"dangling file",
       [&] {
         fs::create_directories(project_ / ".agents/skills/wispen-fix-flaky-ci");
         fs::create_symlink(outside / "absent",
                            project_ / ".agents/skills/wispen-fix-flaky-ci/SKILL.md");
       },
       ".agents/skills/wispen-fix-flaky-ci/SKILL.md"},
  };
  for (const Case& c : cases) {
    for (bool force : {true, false}) {
      fs::remove_all(project_ / ".agents");
      c.plant();
      auto r = InstallSkill(project_.string(), force, a.candidate, a.memory);
      ASSERT_FALSE(r) << c.name;
      if (!force && c.name == "file") {
        // The existence check comes first and sees the link's target.
        EXPECT_TRUE(r.error().Message().starts_with("skill already exists: ")) << c.name;
      } else {
        EXPECT_EQ(r.error().Message(), "refusing to write a skill through a symbolic link: " +
                                           (project_ / c.refused).string())
            << c.name << " force=" << force;
      }
      EXPECT_EQ(testutil::ReadFileOrDie(outside / "victim"), "user's own file\n");
      EXPECT_FALSE(fs::exists(outside / "absent"));
      EXPECT_FALSE(fs::exists(outside / "skills/wispen-fix-flaky-ci/SKILL.md"));
    }
  }
  // No temporary file is left behind by a successful install.
  fs::remove_all(project_ / ".agents");
  ASSERT_TRUE(InstallSkill(project_.string(), false, a.candidate, a.memory));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(project_ / ".agents/skills/wispen-fix-flaky-ci")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(SkillProvenance, FrontMatter) {
  struct Case {
    std::string bytes, memory, candidate;
  } cases[] = {
      {"---\nmetadata:\n  wispen_memory_id: m1\n  wispen_candidate_id: ' c1 '\n---\nbody", "m1",
       "c1"},
      {"---\r\nmetadata:\r\n  wispen_memory_id: m1\r\n---\r\n", "m1", ""},
      {"\n---\nmetadata:\n  wispen_memory_id: m1\n---\n", "", ""},
      {"---\nmetadata:\n  wispen_memory_id: m1\n", "", ""},
      {"---\nmetadata:\n  wispen_memory_id: [m1]\n---\n", "", ""},
      {"---\nwispen_memory_id: m1\n---\n", "", ""},
  };
  for (const Case& c : cases) {
    auto [m, cand] = skillProvenance(c.bytes);
    EXPECT_EQ(m, c.memory) << c.bytes;
    EXPECT_EQ(cand, c.candidate) << c.bytes;
  }
}

}  // namespace
}  // namespace wispen::learning
