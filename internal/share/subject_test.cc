#include "internal/share/subject.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/testutil/testutil.h"

namespace wispen::share {
namespace {

namespace fs = std::filesystem;

// 2026-01-01T00:00:00Z.
const auto kSubjectTestNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

class ShareSubjectTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    SetEnv("TZ", "UTC");
    SetEnv("WISPEN_SESSION_ID", std::nullopt);
    SetEnv("WISPEN_HARNESS", std::nullopt);
    w_ = (TempDir() / "w").string();
    other_ = (TempDir() / "other").string();
    empty_ = (TempDir() / "empty").string();
    for (const auto& d : {w_, other_, empty_}) fs::create_directories(d);
    log_ = (TempDir() / "runtime.jsonl").string();
    testutil::WriteFileOrDie(
        log_, Line("s-111111", 1, w_) + Line("s-222222", 2, w_) + Line("s-333333", 3, other_));
  }

  static std::string Line(std::string_view id, int minute, const std::string& dir) {
    return fmt::format(R"({{"timestamp":"2025-01-02T03:{:02d}:00Z","event":{{"action":)"
                       R"("prompt.submitted"}},"harness":{{"name":"qwen"}},"session":{{"id":)"
                       R"("{}","working_directory":"{}"}},"prompt":{{"text":"hi"}}}})",
                       minute, id, dir) +
           "\n";
  }

  SubjectStores Stores() const {
    return {sources_, log_, [] { return kSubjectTestNow; }};
  }

  handoff::SourceList sources_;
  std::string w_, other_, empty_, log_;
};

// Each selector names the session it should, from the runtime log when no
// store is read, and says how it was chosen.
TEST_F(ShareSubjectTest, SelectorsChooseFromTheRuntimeLog) {
  struct Case {
    const char* name;
    std::optional<std::string> env_id;
    bool use_env;
    std::string dir;
    std::string want_id;
    std::string want_selected_by;
  };
  const Case cases[] = {
      {"newest in the directory", std::nullopt, true, w_, "s-222222", "recent"},
      {"the environment's session", "s-111111", true, w_, "s-111111", "env"},
      {"--cwd ignores the environment", "s-111111", false, w_, "s-222222", "recent"},
      {"another directory", std::nullopt, true, other_, "s-333333", "recent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("WISPEN_SESSION_ID", c.env_id);
    SetEnv("WISPEN_HARNESS", c.env_id ? std::optional<std::string>("qwen") : std::nullopt);
    auto s = CurrentSubject(Stores(), "", c.dir, c.use_env);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->session.ID, c.want_id);
    EXPECT_EQ(s->selectedBy, c.want_selected_by);
    EXPECT_TRUE(s->fromLog);
    EXPECT_FALSE(s->logEvents.empty());
  }

  auto by_id = SubjectByID(Stores(), "", "s-1111");
  ASSERT_TRUE(by_id) << by_id.error().Message();
  EXPECT_EQ(by_id->session.ID, "s-111111");
  EXPECT_EQ(by_id->selectedBy, "session");

  auto candidates = SubjectCandidates(Stores(), "", w_, 0);
  ASSERT_TRUE(candidates) << candidates.error().Message();
  ASSERT_EQ(candidates->size(), 2u);
  EXPECT_EQ((*candidates)[0].ID, "s-222222");
  EXPECT_EQ((*candidates)[1].ID, "s-111111");
}

TEST_F(ShareSubjectTest, RefusalsNameWhereTheyLooked) {
  auto unknown = SubjectByID(Stores(), "", "s-999999");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("not in the runtime log " + log_ + " either"),
            std::string::npos)
      << unknown.error().Message();

  auto none = CurrentSubject(Stores(), "", empty_, true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with(
      "no agent session found in " + empty_ +
      "; recent sessions elsewhere (pass one with --session, or use --cwd DIR):"))
      << none.error().Message();

  SetEnv("WISPEN_SESSION_ID", "s-111111");
  auto half = CurrentSubject(Stores(), "", w_, true);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Message(),
            "WISPEN_SESSION_ID=s-111111 is set but WISPEN_HARNESS is not; set both, or name the "
            "session with --session");

  auto missing = LogSubject(log_, "qwen_code", "s-999999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "qwen_code session s-999999 is not in the runtime log " + log_);
}

}  // namespace
}  // namespace wispen::share
