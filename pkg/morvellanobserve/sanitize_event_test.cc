#include "pkg/morvellanobserve/sanitize_event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/redact_hooks.h"

namespace wispen::morvellanobserve {
namespace {

// A stand-in scrubber that knows one secret.
std::string FakeRedact(std::string_view t) {
  std::string s(t);
  for (size_t p; (p = s.find("sk-live-1234")) != std::string::npos;) s.replace(p, 12, "[REDACTED]");
  return s;
}

Event Base() {
  Event e;
  e.timestamp = "2026-03-01T08:05:09.120000000Z";
  e.vendor = "wispen";
  e.product = "endpoint-agent";
  e.schema_version = "1.0";
  e.event.kind = "agent_runtime";
  e.event.action = "prompt.submitted";
  e.severity = "info";
  e.endpoint.os = "linux";
  e.harness.name = "codex";
  return e;
}

TEST(SanitizeEventWith, CapsAndScrubsTextMembers) {
  testutil::Override redact{RedactStringHook, FakeRedact};
  Event e = Base();
  e.prompt = PromptInfo{"p1", std::string(10000, 'a')};
  e.message = "token sk-live-1234";
  e.health = HealthInfo{"collector", "degraded", "auth sk-live-1234 refused"};
  e.approval = ApprovalInfo{true, "deny", "sk-live-1234"};
  e.run = RunInfo{};
  e.run->actor = "sk-live-1234";
  e.raw["note"] = json::Value::String("x sk-live-1234");
  e.gen_ai = GenAIInfo{};
  e.gen_ai->request = GenAIRequestInfo{};
  e.gen_ai->request->seed = (int64_t{1} << 53) + 1;
  e.gen_ai->request->max_tokens = std::numeric_limits<int64_t>::max();
  e.gen_ai->request->temperature = std::numeric_limits<double>::quiet_NaN();
  e.gen_ai->request->stop_sequences = {"--password", "hunter2"};
  Event out = SanitizeEventWith(e, 65536, true, 0, nullptr);
  EXPECT_EQ(out.prompt->text.size(), 4095u);
  EXPECT_TRUE(out.prompt->text.ends_with("...[truncated]"));
  EXPECT_EQ(out.message, "token [REDACTED]");
  EXPECT_EQ(out.health->reason, "auth [REDACTED] refused");
  EXPECT_EQ(out.health->component, "collector");
  EXPECT_EQ(out.approval->reason, "[REDACTED]");
  EXPECT_EQ(out.run->actor, "[REDACTED]");
  EXPECT_EQ(out.raw["note"].text(), "x [REDACTED]");
  EXPECT_EQ(out.gen_ai->request->seed, int64_t{1} << 53);
  EXPECT_FALSE(out.gen_ai->request->max_tokens.has_value());
  EXPECT_FALSE(out.gen_ai->request->temperature.has_value());
  EXPECT_EQ(out.gen_ai->request->stop_sequences,
            (std::vector<std::string>{"--password", "[REDACTED]"}));
  EXPECT_FALSE(out.truncated);
  // The caller's event is untouched.
  EXPECT_EQ(e.message, "token sk-live-1234");
}

TEST(SanitizeEventWith, MarksTooLongEventWithoutCutting) {
  Event e = Base();
  e.prompt = PromptInfo{"p1", std::string(3000, 'a')};
  Event out = SanitizeEventWith(e, 1000, true, 0, nullptr);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.prompt->text.size(), 3000u);
}

TEST(ToolPath, UrlsAreScrubbedFilePathsOnlyCut) {
  testutil::Override redact{RedactStringHook, FakeRedact};
  EXPECT_EQ(toolPath("https://example.test/?k=sk-live-1234", true),
            "https://example.test/?k=[REDACTED]");
  EXPECT_EQ(toolPath("/tmp/sk-live-1234", true), "/tmp/sk-live-1234");
  EXPECT_EQ(toolPath("file:///sk-live-1234", true), "file:///sk-live-1234");
  std::string cut = toolPath("/" + std::string(3000, 'p'), true);
  EXPECT_LE(cut.size(), 2048u);
  EXPECT_TRUE(cut.ends_with("...[truncated]"));
}

TEST(TypedSanitizers, NumbersAndText) {
  struct Case {
    int64_t in;
    std::optional<int64_t> want;
  };
  for (const Case& c : std::vector<Case>{{int64_t{1} << 53, int64_t{1} << 53},
                                         {(int64_t{1} << 53) + 1, int64_t{1} << 53},
                                         {12345678901234567, 12345678901234568},
                                         {int64_t{1} << 60, 1152921504606847000},
                                         {std::numeric_limits<int64_t>::max(), std::nullopt},
                                         {-42, -42}}) {
    EXPECT_EQ(integer(c.in), c.want) << c.in;
  }
  EXPECT_EQ(jsonString("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(jsonString("caf\xC3\xA9"), "caf\xC3\xA9");
  auto run = SanitizeRun(RunInfo{.workflow = std::string(5000, 'w')}, true, 2048);
  EXPECT_EQ(run->workflow.size(), 2047u);
  EXPECT_FALSE(SanitizeVCS(std::nullopt, true, 2048).has_value());
  VCSInfo vcs;
  vcs.ref = VCSRefInfo{};
  auto clean = SanitizeVCS(vcs, true, 2048);
  ASSERT_TRUE(clean && clean->ref);
  EXPECT_FALSE(clean->ref->head.has_value());
}

TEST(CleanExcerpts, DropsUnknownFieldsAndMarksIncomplete) {
  ContentInfo c;
  c.retention = "full";
  c.included = true;
  c.excerpts = {{"prompt.text", 5000, "ok", false}, {"other.field", 1, "x", false}};
  c.excerpt_scan = ExcerptScanInfo{"builtin", 10, true, 0};
  ContentInfo out = cleanExcerpts(c, true);
  ASSERT_EQ(out.excerpts.size(), 1u);
  EXPECT_EQ(out.excerpts[0].field, "prompt.text");
  EXPECT_FALSE(out.excerpt_scan->complete);
}

}  // namespace
}  // namespace wispen::morvellanobserve
