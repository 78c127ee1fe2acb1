#include "pkg/morvellanobserve/sanitize/sanitize_event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace wispen::morvellanobserve {
namespace {

// A token the credential scrubber recognises, and what it leaves of it.
constexpr std::string_view kSecret = "ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2";

std::string S(std::string_view before, std::string_view after = "") {
  return std::string(before) + std::string(kSecret) + std::string(after);
}

std::string Masked() {
  std::string m = redactString(kSecret);
  EXPECT_EQ(m.find(kSecret), std::string::npos);
  EXPECT_NE(m.find("[REDACTED]"), std::string::npos);
  return m;
}

Event SanitizedBase() {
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
  Event e = SanitizedBase();
  e.prompt = PromptInfo{"p1", std::string(10000, 'a')};
  e.message = S("token ");
  e.health = HealthInfo{"collector", "degraded", S("auth ", " refused")};
  e.approval = ApprovalInfo{true, "deny", S("")};
  e.run = RunInfo{};
  e.run->actor = S("");
  e.raw["note"] = json::Value::String(S("x "));
  e.gen_ai = GenAIInfo{};
  e.gen_ai->request = GenAIRequestInfo{};
  e.gen_ai->request->seed = (int64_t{1} << 53) + 1;
  e.gen_ai->request->max_tokens = std::numeric_limits<int64_t>::max();
  e.gen_ai->request->temperature = std::numeric_limits<double>::quiet_NaN();
  e.gen_ai->request->stop_sequences = {"--password", "hunter2"};
  Event out = SanitizeEventWith(e, 65536, true, 0, nullptr);
  EXPECT_EQ(out.prompt->text.size(), 4095u);
  EXPECT_TRUE(out.prompt->text.ends_with("...[truncated]"));
  EXPECT_EQ(out.message, "token " + Masked());
  EXPECT_EQ(out.health->reason, "auth " + Masked() + " refused");
  EXPECT_EQ(out.health->component, "collector");
  EXPECT_EQ(out.approval->reason, Masked());
  EXPECT_EQ(out.run->actor, Masked());
  EXPECT_EQ(out.raw["note"].text(), "x " + Masked());
  EXPECT_EQ(out.gen_ai->request->seed, int64_t{1} << 53);
  EXPECT_FALSE(out.gen_ai->request->max_tokens.has_value());
  EXPECT_FALSE(out.gen_ai->request->temperature.has_value());
  EXPECT_EQ(out.gen_ai->request->stop_sequences,
            (std::vector<std::string>{"--password", "[REDACTED]"}));
  EXPECT_FALSE(out.truncated);
  // The caller's event is untouched.
  EXPECT_EQ(e.message, S("token "));
}

// A member that names where a number came from keeps its value; a credential
// under that name is still scrubbed, and a secret name still hides its value.
TEST(SanitizeEventWith, KeepsTokenSourcesAndScrubsSecretValues) {
  Event e = SanitizedBase();
  e.raw["token_source"] = json::Value::String("assistant_message");
  e.raw["tokenSource"] = json::Value::String("turn_summary");
  e.raw["token_origin"] = json::Value::String(S("leaked "));
  e.raw["session_token"] = json::Value::String("plain-looking-value");
  Event out = SanitizeEventWith(e, 65536, true, 0, nullptr);
  EXPECT_EQ(out.raw["token_source"].text(), "assistant_message");
  EXPECT_EQ(out.raw["tokenSource"].text(), "turn_summary");
  EXPECT_EQ(out.raw["token_origin"].text(), "leaked " + Masked());
  EXPECT_EQ(out.raw["session_token"].text(), "[REDACTED]");
}

TEST(SanitizeEventWith, MarksTooLongEventWithoutCutting) {
  Event e = SanitizedBase();
  e.prompt = PromptInfo{"p1", std::string(3000, 'a')};
  Event out = SanitizeEventWith(e, 1000, true, 0, nullptr);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.prompt->text.size(), 3000u);
}

TEST(ToolPath, UrlsAreScrubbedFilePathsOnlyCut) {
  EXPECT_EQ(toolPath(S("https://example.test/?k="), true), "https://example.test/?k=" + Masked());
  EXPECT_EQ(toolPath(S("/tmp/"), true), S("/tmp/"));
  EXPECT_EQ(toolPath(S("file:///"), true), S("file:///"));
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
