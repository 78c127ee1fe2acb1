#include "internal/feedback/feedback.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "lib/crypto/crypto.h"

namespace wispen::feedback {
namespace {

std::string DraftMessage(std::string_view draft) {
  auto r = ParseDraft(draft);
  if (r) return "";
  EXPECT_TRUE(errors::Is(r.error(), ErrDraft)) << r.error().Message();
  return r.error().Message();
}

const std::string kBugOK = R"("kind":"bug","summary":"s","trying":"t","expected":"e","actual":"a")";

TEST(FeedbackDraftTest, ChecksInOrder) {
  struct Case {
    std::string draft;
    std::string want;  // "" for accepted
  };
  const std::string a200(200, 'x');
  std::string multibyte;
  for (int i = 0; i < 200; ++i) multibyte += "\u00e9";
  const std::vector<Case> cases = {
      {"{" + kBugOK + "}", ""},
      // The first missing required answer in table order, not key order.
      {R"({"kind":"bug","summary":"s","trying":"t","expected":"e"})",
       "a bug report needs \"actual\": What did happen, as observed: output, errors, missing "
       "events. No guesses at the cause."},
      {R"({"kind":"bug","summary":"s"})",
       "a bug report needs \"trying\": The task and the Wispen "
       "command or feature in use."},
      {"{" + kBugOK + R"(,"feedback":"x"})",
       "\"feedback\" belongs to a general report, not a bug report"},
      {"{" + kBugOK + R"(,"title":"x"})",
       "\"title\" is not an answer of a bug report; it takes \"summary\", \"trying\", "
       "\"expected\", \"actual\", \"context\""},
      {"{" + kBugOK + R"(,"alpha":"x","Zeta":1})",
       "\"Zeta\" is not an answer of a bug report; it takes \"summary\", \"trying\", "
       "\"expected\", \"actual\", \"context\""},
      {R"({"kind":"bug","summary":5})", "\"summary\" must be a string"},
      {R"({"kind":5})", "\"kind\" must be a string: \"bug\" or \"general\""},
      {R"({"summary":"x"})", "the draft needs \"kind\": \"bug\" or \"general\""},
      {R"({"kind":"idea"})", "\"kind\" is \"idea\"; it must be \"bug\" or \"general\""},
      {"null", "the draft is not a JSON object"},
      {"{" + kBugOK + "} {}", "the draft holds more than one JSON value"},
      {R"({"kind":"general","feedback":" \n "})",
       "\"feedback\" is empty: leave an answer out instead of sending it blank"},
      {"{\"kind\":\"general\",\"feedback\":\"a\u200bb\"}",
       "\"feedback\" contains the invisible character U+200B, which could hide text from the "
       "review"},
      {"{\"kind\":\"general\",\"feedback\":\"a\u00adb\"}",
       "\"feedback\" contains the invisible character U+00AD, which could hide text from the "
       "review"},
      {"{\"kind\":\"general\",\"feedback\":\"a\u2800b\"}",
       "\"feedback\" contains the invisible character U+2800, which could hide text from the "
       "review"},
      {R"({"kind":"general","feedback":"a\rb"})",
       "\"feedback\" contains the invisible character U+000D, which could hide text from the "
       "review"},
      {R"({"kind":"general","feedback":"a\u0000b"})", "\"feedback\" is not valid text"},
      {"{\"kind\":\"general\",\"feedback\":\"ok \u263a\ufe0f\\ttab\\nline\"}", ""},
      {"{\"kind\":\"general\",\"feedback\":\"a\ufe0f\"}",
       "\"feedback\" contains the invisible character U+FE0F, which could hide text from the "
       "review"},
      {"{\"kind\":\"general\",\"feedback\":\"\ufe0fa\"}",
       "\"feedback\" contains the invisible character U+FE0F, which could hide text from the "
       "review"},
      {"{\"kind\":\"general\",\"feedback\":\"\u263a\ufe0f\ufe0f\"}",
       "\"feedback\" contains the invisible character U+FE0F, which could hide text from the "
       "review"},
      {R"({"kind":"bug","summary":"a\nb","trying":"t","expected":"e","actual":"a"})",
       "\"summary\" must be one line"},
      {R"({"kind":"bug","trying":"t","expected":"e","actual":"a","summary":")" + a200 + "\"}", ""},
      {R"({"kind":"bug","trying":"t","expected":"e","actual":"a","summary":")" + a200 + "x\"}",
       "\"summary\" is 201 characters; the limit is 200"},
      {R"({"kind":"general","area":")" + multibyte + R"(","feedback":"f"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DraftMessage(c.draft), c.want) << c.draft;
  EXPECT_TRUE(DraftMessage("[1]").starts_with("the draft is not a JSON object: "));
  EXPECT_TRUE(DraftMessage("{").starts_with("the draft is not a JSON object: "));
}

TEST(FeedbackDraftTest, AnswersComeBackAsWritten) {
  auto d = ParseDraft(R"({"kind":"general","feedback":"  keep  \n"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Kind, "general");
  EXPECT_EQ(d->Answers.at("feedback"), "  keep  \n");
  EXPECT_EQ(Fields("x").error().Message(), "kind must be bug or general");
}

TEST(FeedbackScrubTest, HomeForms) {
  struct Case {
    std::string home, text, want;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\Ann\\", "c:/users/ann/x", "~/x"},
      {"C:\\Users\\Ann", "C:\\\\Users\\\\Ann\\\\x", "~\\\\x"},
      {"C:\\Users\\Ann", "/mnt/c/Users/Ann/x", "~/x"},
      {"C:\\Users\\Ann", "C:\\Users\\Ann\\repo\\x.go", "~\\repo\\x.go"},
      {"C:\\Users\\Ann", "C:\\Users\\Annie", "C:\\Users\\Annie"},
      {"C:\\Users\\Ann", "C:\\Users\\Ann.txt", "C:\\Users\\Ann.txt"},
      {"C:\\Users\\Ann", "see C:\\Users\\Ann.", "see ~."},
      {"/home/ann", "/home/ann/.config", "~/.config"},
      {"/home/ann", "/home/ANN", "/home/ANN"},
      {"/home/ann", "/home/ann/", "~/"},
      {"/home/ann", "/home/annie /home/ann-old /home/ann.bak x/home/ann",
       "/home/annie /home/ann-old /home/ann.bak x/home/ann"},
      {"/home/ann", "(/home/ann) /home/ann. /home/ann/src", "(~) ~. ~/src"},
      {"", "/x", "/x"},
      {"/", "/x", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubHome(c.text, c.home), c.want) << c.text;
  auto [forms, fold] = homeSpellings("C:\\Users\\Ann\\");
  EXPECT_TRUE(fold);
  EXPECT_EQ(forms, (std::vector<std::string>{"/cygdrive/c/users/ann", "/mnt/c/users/ann",
                                             "c:\\\\users\\\\ann", "/c/users/ann", "c:/users/ann",
                                             "c:\\users\\ann"}));
}

TEST(FeedbackReportTest, EnvironmentWireReviewAndIds) {
  Environment env;
  env.OS = "linux";
  env.Arch = "amd64";
  env.Version = "1.2.3";
  env.Endpoint = "has space";
  env.LogAccess = "/path";
  env.Destination = std::string(201, 'a');
  env.Harnesses = {"codex", "claude"};
  env.SignedIn = "no";
  std::map<std::string, std::string> answers = {{"feedback", "hi from /home/ann/x"},
                                                {"area", "share"}};
  auto r = Prepare("general", answers, "/home/ann", env, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(std::regex_match(r->ReportID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]"
                                                       "[0-9a-f]{3}-[0-9a-f]{12}")))
      << r->ReportID;
  r->ReportID = "id-1";
  EXPECT_EQ(r->Wire(),
            R"({"schema":"wispen.feedback.v1","report_id":"id-1","kind":"general","answers":)"
            R"({"area":"share","feedback":"hi from ~/x"},"environment":{"arch":"amd64",)"
            R"("harnesses":"claude,codex","os":"linux","signed_in":"no","wispen_version":)"
            R"("1.2.3"}})");
  EXPECT_EQ(r->Review(),
            "Feedback for the Wispen team\n\nFeedback (feedback):\n  hi from ~/x\n\nArea "
            "(area):\n  share\n\nEnvironment (added by the Wispen CLI):\n  arch: amd64\n  "
            "harnesses: claude,codex\n  os: linux\n  signed_in: no\n  wispen_version: 1.2.3\n");

  // The keyed id is the HMAC of the length-prefixed items.
  Report one;
  one.Kind = "general";
  one.Answers = {{"feedback", "Feedback", "hi"}};
  one.Environment = {{"os", "linux"}};
  const std::string key(32, '\x07');
  const std::string fixed =
      "18:wispen.feedback.v17:general6:answer8:feedback2:hi11:environment2:"
      "os5:linux12:shared_trace0:";
  auto d = crypto::HmacSha256(key, fixed);
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  const std::string hex = crypto::Hex(d.data(), 16);
  const std::string want = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) +
                           "-" + hex.substr(16, 4) + "-" + hex.substr(20, 12);
  EXPECT_EQ(ReportIDFor(key, one), want);
  Report changed = one;
  changed.ReportID = "other";
  changed.SharedURL = "https://x";
  EXPECT_EQ(ReportIDFor(key, changed), want);
  changed.SharedTrace = "qwen_code:s";
  EXPECT_NE(ReportIDFor(key, changed), want);
  changed = one;
  changed.Answers[0].Text = "hj";
  EXPECT_NE(ReportIDFor(key, changed), want);
  changed = one;
  changed.Environment[0].Value = "linuz";
  EXPECT_NE(ReportIDFor(key, changed), want);

  changed = one;
  changed.SharedTrace = "qwen_code:s";
  changed.SharedURL = "https://t";
  EXPECT_TRUE(changed.Wire().ends_with(R"(,"shared_trace":{"external_id":"qwen_code:s"}})"));
  EXPECT_TRUE(changed.Review().ends_with("\nAttached shared trace: qwen_code:s (https://t)\n"));
}

TEST(FeedbackReportTest, RedactionCanPushAnAnswerOverItsLimit) {
  // A short password becomes the longer "[REDACTED]".
  const std::string secret = "password=hunter2";
  ASSERT_GT(cleanAnswer(secret, "").size(), secret.size()) << cleanAnswer(secret, "");
  const std::string text = std::string(200 - secret.size() - 1, 'x') + " " + secret;
  auto r = Prepare("general", {{"area", text}, {"feedback", "f"}}, "", {}, "id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("\"area\" is {} characters once secrets are redacted; the limit is 200",
                        cleanAnswer(text, "").size()));
  auto unknown = Prepare("general", {{"feedback", "f"}, {"x", "y"}}, "", {}, "id");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "\"x\" is not an answer of a general report");
}

}  // namespace
}  // namespace wispen::feedback
