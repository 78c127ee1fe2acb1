#include "internal/account/feedback.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::account {
namespace {

// 2026-01-01T00:00:00Z.
const auto kFeedbackNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

Session FeedbackSession(std::string base, std::vector<std::string> scopes, bool expires_now) {
  Session s;
  s.BaseURL = std::move(base);
  s.AccessToken = "tok-SECRET";
  s.User = {"u1", "a@b.test", "Ann"};
  s.Scopes = std::move(scopes);
  if (expires_now) s.ExpiresAt = Time::FromTimePoint(kFeedbackNow);
  return s;
}

TEST(FeedbackSenderTest, WhoAReportGoesAs) {
  const std::string def(DefaultBaseURL());
  const std::string api_def = ShareAPIBaseURL(def, nullptr);
  const std::vector<std::string> both = {"traces:write", "feedback:write"};
  struct Case {
    std::string base;
    bool anonymous;
    std::optional<Session> session;  // nullopt: not signed in
    bool broken = false;
    std::string want_api;
    std::string want_reason;  // "" for signed
  };
  const std::vector<Case> cases = {
      {"", false, std::nullopt, false, api_def, "not signed in to Wispen"},
      {"", true, std::nullopt, false, api_def, "--anonymous was given"},
      {"", false, std::nullopt, true, api_def, "the Wispen sign-in could not be read"},
      {"", false, FeedbackSession(def, both, false), false, api_def, ""},
      {"", true, FeedbackSession(def, both, false), false, api_def, "--anonymous was given"},
      {"", false, FeedbackSession(def, {"traces:write"}, false), false, api_def,
       "this Wispen sign-in cannot sign reports"},
      {"", false, FeedbackSession(def, both, true), false, api_def,
       "the Wispen sign-in has expired"},
      // A sign-in for another cloud moves the report there, even anonymous.
      {"", true, FeedbackSession("https://other.test/", both, false), false, "https://other.test",
       "--anonymous was given"},
      {"https://named.test/", false, FeedbackSession(def, both, false), false, "https://named.test",
       "the Wispen sign-in is for another service"},
  };
  for (const Case& c : cases) {
    auto loader = [&]() -> Result<Session> {
      if (c.broken) return errors::New("parse Wispen session: bad");
      if (!c.session) return Error(ErrNotSignedIn);
      return *c.session;
    };
    auto s = ResolveFeedbackSender(c.base, c.anonymous, loader, nullptr, kFeedbackNow);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->APIBase, c.want_api) << c.want_reason;
    EXPECT_EQ(s->AnonymousReason, c.want_reason);
    EXPECT_EQ(s->Signed(), c.want_reason.empty());
    EXPECT_EQ(s->String(), c.want_reason.empty() ? "Wispen sign-in a@b.test" : "anonymous");
  }
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "WISPEN_API_URL") return "http://api.example.test";
    return std::nullopt;
  };
  auto insecure = ResolveFeedbackSender(
      "", false, [] { return Result<Session>(Error(ErrNotSignedIn)); }, env, kFeedbackNow);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().Message(),
            "refusing to send feedback to an insecure URL (http://api.example.test)");
}

TEST(FeedbackSenderTest, OneLine) {
  EXPECT_EQ(oneLine(" a\tb\x7f"
                    "c\u0085d ",
                    300),
            "a b c d");
  EXPECT_EQ(oneLine("abcdef", 3), "abc\u2026");
  EXPECT_EQ(oneLine("abc", 3), "abc\u2026");
  EXPECT_EQ(oneLine("ab", 3), "ab");
}

class FeedbackClientTest : public testutil::TempHomeTest {
 protected:
  FeedbackSender Sender(bool signed_in) {
    FeedbackSender s;
    s.APIBase = cloud_.BaseURL();
    if (signed_in) {
      s.Token = "tok-SECRET";
      s.User = {"u1", "a@b.test", "Ann"};
    } else {
      s.AnonymousReason = "not signed in to Wispen";
    }
    return s;
  }
  Result<FeedbackResult> Send(bool signed_in) {
    return SendFeedback(context::Context::Background(), R"({"schema":"x"})", std::nullopt,
                        Sender(signed_in));
  }
  cloudfake::FakeCloud cloud_;
};

TEST_F(FeedbackClientTest, AnswersAndRefusals) {
  cloud_.ScriptOnce("/v1/feedback", {200, R"({"id":"r1","attributed":true,"duplicate":true})"});
  auto ok = Send(true);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ID, "r1");
  EXPECT_TRUE(ok->Attributed);
  EXPECT_TRUE(ok->Duplicate);
  auto sent = cloud_.RequestsTo("/v1/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"schema":"x"})");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer tok-SECRET");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("User-Agent"), "wispen-cli");
  cloud_.ScriptOnce("/v1/feedback", {200, R"({"id":"r2"})"});
  ASSERT_TRUE(Send(false));
  EXPECT_EQ(cloud_.RequestsTo("/v1/feedback").back().Header("Authorization"), "");

  const std::string base = cloud_.BaseURL();
  struct Case {
    cloudfake::Answer answer;
    bool signed_in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{200, R"({"attributed":true})"}, true, "feedback response did not include a report id"},
      {{302, "", {{"Location", "https://elsewhere.test/"}}},
       true,
       base + " answered with a redirect (HTTP 302); not following it"},
      {{401, R"({"detail":"bad token tok-SECRET"})"},
       true,
       "Wispen refused the sign-in (bad token [REDACTED]): run `wispen login` again, or pass "
       "--anonymous"},
      {{403, R"({"error":"no"})"}, false, "Wispen refused the report (no)"},
      {{404, "<html>nope</html>", {}, "text/html"},
       false,
       base + " has no feedback API (HTTP 404)"},
      {{404, ""}, false, base + " has no feedback API (HTTP 404)"},
      {{404, R"({"detail":"gone"})"}, false, "Wispen refused the report: gone"},
      {{500, "{}"}, false, "Wispen refused the report: HTTP 500"},
      {{429, "{}", {{"Retry-After", "90"}}},
       false,
       "Wispen is taking no more reports from here for now; try again in 1m30s"},
      {{429, "{}", {{"Retry-After", "3600"}}},
       false,
       "Wispen is taking no more reports from here for now; try again in 1h0m0s"},
      {{429, "{}", {{"Retry-After", "0"}}},
       false,
       "Wispen is taking no more reports from here for now; try again later"},
      {{429, "{}", {{"Retry-After", "86401"}}},
       false,
       "Wispen is taking no more reports from here for now; try again later"},
      {{429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
       false,
       "Wispen is taking no more reports from here for now; try again later"},
  };
  for (const Case& c : cases) {
    cloud_.ScriptOnce("/v1/feedback", c.answer);
    auto r = Send(c.signed_in);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The redirect went nowhere.
  for (const auto& r : cloud_.Requests()) EXPECT_EQ(r.path, "/v1/feedback");
  auto rate = (cloud_.ScriptOnce("/v1/feedback", {429, "{}"}), Send(false));
  ASSERT_FALSE(rate);
  EXPECT_TRUE(errors::Is(rate.error(), ErrFeedbackRateLimit));

  FeedbackSender insecure = Sender(false);
  insecure.APIBase = "http://example.test";
  auto refused = SendFeedback(context::Context::Background(), "{}", std::nullopt, insecure);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "refusing to send feedback to an insecure URL (http://example.test)");
}

}  // namespace
}  // namespace wispen::account
