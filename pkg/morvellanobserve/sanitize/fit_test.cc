#include "pkg/morvellanobserve/sanitize/fit.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"
#include "pkg/morvellanobserve/redact/redact.h"

namespace wispen::morvellanobserve {
namespace {

json::Value Parsed(const std::string& line) {
  auto v = json::Parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : json::Value();
}

std::string FitLine(const std::string& extra) {
  return R"({"timestamp":"t","sequence":12345678901234567890,"event":{"kind":"agent_runtime","action":"tool.invoked"},"harness":{"name":"x"})" +
         extra + "}";
}

TEST(FitEventLine, LineWithinCapIsUnchangedAndStamped) {
  std::string line = FitLine("");
  auto same = FitEventLine(line, static_cast<int64_t>(line.size()), nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, line);
  std::string seen_id;
  auto stamped = FitEventLine(line, 1 << 20, [&](std::string_view id) -> Result<std::string> {
    seen_id = std::string(id);
    return std::string("stamped");
  });
  ASSERT_TRUE(stamped);
  EXPECT_EQ(*stamped, "stamped");
  EXPECT_EQ(seen_id.size(), 36u);
  // A stamp that would outgrow the cap leaves the line without an id.
  auto unstamped =
      FitEventLine(line, static_cast<int64_t>(line.size()),
                   [&](std::string_view) -> Result<std::string> { return line + " "; });
  ASSERT_TRUE(unstamped);
  EXPECT_EQ(*unstamped, line);
}

TEST(FitEventLine, FourSteps) {
  std::string big(70000, 'a');
  std::string message(4000, 'm');
  struct Case {
    std::string name;
    std::string extra;
    // Members that must be present / absent after fitting.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {"raw only", R"(,"message":"hi","raw":{"x":")" + big + R"("})", {"message"}, {"raw"}},
      {"excerpts",
       R"(,"content":{"retention":"full","included":true,"excerpts":[{"field":"prompt.text","offset":1,"text":")" +
           big + R"("}],"excerpt_scan":{"plan":"p","scanned":1,"complete":true}})",
       {"content"},
       {}},
      {"prompt text",
       R"(,"prompt":{"id":"p","text":")" + big + R"("},"message":")" + message + "\"",
       {"prompt", "message"},
       {}},
      {"system context",
       R"(,"system_context":{"kind":"skill","source":")" + big + R"("})",
       {"event"},
       {"system_context"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fitted = FitEventLine(FitLine(c.extra), 65536, nullptr);
    ASSERT_TRUE(fitted) << fitted.error().Message();
    EXPECT_LE(fitted->size(), 65536u);
    json::Value v = Parsed(*fitted);
    ASSERT_NE(v.Find("field_truncated"), nullptr);
    EXPECT_TRUE(v.Find("field_truncated")->AsBool());
    // Numbers keep their digits; keys come back sorted.
    EXPECT_NE(fitted->find("12345678901234567890"), std::string::npos);
    EXPECT_EQ(fitted->find("\"event\""), fitted->find("\"event\":{\"action\""));
    for (const auto& key : c.present) EXPECT_NE(v.Find(key), nullptr) << key;
    for (const auto& key : c.absent) EXPECT_EQ(v.Find(key), nullptr) << key;
  }
  // The 4,000-byte message is cut to 1,024 bytes and kept so.
  auto fitted = FitEventLine(FitLine(cases[2].extra), 65536, nullptr);
  ASSERT_TRUE(fitted);
  json::Value v = Parsed(*fitted);
  EXPECT_LE(v.Find("message")->text().size(), 1024u);
  EXPECT_TRUE(v.Find("message")->text().ends_with("...[truncated]"));
  EXPECT_EQ(v.Find("prompt")->Find("text"), nullptr);
  // Excerpts dropped mark the scan incomplete.
  fitted = FitEventLine(FitLine(cases[1].extra), 65536, nullptr);
  ASSERT_TRUE(fitted);
  v = Parsed(*fitted);
  EXPECT_EQ(v.Find("content")->Find("excerpts"), nullptr);
  EXPECT_FALSE(v.Find("content")->Find("excerpt_scan")->Find("complete")->AsBool());
}

TEST(FitEventLine, MinimalEventKeepsToolCallId) {
  std::string big(70000, 'a');
  std::string extra =
      R"(,"turn":{"status":")" + big +
      R"("},"gen_ai":{"operation":{"name":"execute_tool"},"tool":{"name":"Bash","description":"d","call":{"id":"c1","arguments":"a"}}})";
  auto fitted = FitEventLine(FitLine(extra), 65536, nullptr);
  ASSERT_TRUE(fitted);
  json::Value v = Parsed(*fitted);
  EXPECT_EQ(v.Find("turn"), nullptr);
  const json::Value* tool = v.Find("gen_ai")->Find("tool");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->Find("call")->Find("id")->text(), "c1");
  EXPECT_TRUE(tool->Find("type")->is_null());
  EXPECT_EQ(tool->Find("description"), nullptr);
}

TEST(FitEventLine, Errors) {
  auto not_object = FitEventLine(std::string(100, 'x'), 10, nullptr);
  ASSERT_FALSE(not_object);
  EXPECT_TRUE(not_object.error().Message().starts_with("decode oversized event: "));
  std::string big(70000, 'a');
  auto too_long =
      FitEventLine(FitLine(R"(,"message":"x","tool":{"name":")" + big + R"("})"), 65536, nullptr);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "event exceeds 65536 bytes after truncation");
}

TEST(FitEventLine, StampsFittedLineWithIdOfUnstampedForm) {
  std::string big(70000, 'a');
  auto fitted = FitEventLine(FitLine(R"(,"raw":{"x":")" + big + R"("})"), 65536,
                             [](std::string_view) -> Result<std::string> { return std::string(); });
  ASSERT_TRUE(fitted);
  json::Value v = Parsed(*fitted);
  EXPECT_EQ(v.Find("event")->Find("id")->text().size(), 36u);
}

TEST(RetainedContent, SummarisesText) {
  EXPECT_FALSE(RetainedContent("", 10).has_value());
  const std::string text = "key ghp_Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8Qr9St0Uv1Wx2";
  const std::string scrubbed = redactString(text);
  ASSERT_NE(scrubbed, text);
  auto secret = RetainedContent(text, 0);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->redacted);
  EXPECT_EQ(secret->hash, crypto::Sha256Hex(scrubbed));
  EXPECT_EQ(secret->bytes, static_cast<int64_t>(text.size()));
  EXPECT_FALSE(secret->truncated);
  auto long_text = RetainedContent(std::string(3000, 'a'), 2048);
  ASSERT_TRUE(long_text);
  EXPECT_TRUE(long_text->truncated);
  EXPECT_EQ(long_text->bytes, 3000);
  EXPECT_EQ(long_text->retention, "full");
  EXPECT_TRUE(long_text->included);
  ASSERT_TRUE(long_text->redaction.has_value());
}

TEST(CollectGenAIText, RolesAndPartTypes) {
  auto v = json::Parse(
      R"([{"role":"user","content":"question"},{"role":"assistant","content":"  answer  "},{"role":"assistant","parts":[{"type":"thinking","content":"hmm"}]}])");
  ASSERT_TRUE(v);
  std::vector<std::string> out;
  collectGenAIText(&*v, "assistant", "text", &out);
  EXPECT_EQ(out, std::vector<std::string>{"answer"});
  out.clear();
  collectGenAIText(&*v, "assistant", "thinking", &out);
  EXPECT_EQ(out, std::vector<std::string>{"hmm"});
}

}  // namespace
}  // namespace wispen::morvellanobserve
