#include "internal/account/share.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/account/cloudfake/cloudfake_test.h"
#include "lib/compress/gzip.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::account {
namespace {

namespace mo = morvellanobserve;

ShareEnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Session StoredSession(std::string base, std::vector<std::string> scopes, bool expired = false) {
  Session s;
  s.BaseURL = std::move(base);
  s.AccessToken = "tok-SECRET";
  s.TokenType = "Bearer";
  s.User = {"u1", "a@b.test", "Ann"};
  s.Scopes = std::move(scopes);
  if (expired) {
    s.ExpiresAt = *ParseTime("2020-01-01T00:00:00Z");
  } else {
    s.ExpiresAt = *ParseTime("2999-01-01T00:00:00Z");
  }
  return s;
}

TEST(ShareCredentialTest, ResolutionOrderAndRefusals) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  const Session good = StoredSession("https://auth.test/", {"traces:write"});
  struct Case {
    std::string name;
    std::string key, auth_url;
    std::optional<Session> session;  // none: not signed in
    std::map<std::string, std::string> env;
    std::string want_source;  // empty: an error
    std::string want;         // the token, or the error text
  };
  const std::vector<Case> cases = {
      {"flag key wins", "wsp_cli_abc", "", good, {}, "flag", "wsp_cli_abc"},
      {"flag key without prefix",
       "sk-abc",
       "",
       good,
       {},
       "",
       "--key is not a Wispen API key (they start with wsp_cli_)"},
      {"flag key with a space",
       "wsp_cli_a b",
       "",
       good,
       {},
       "",
       "--key is not a Wispen API key (they start with wsp_cli_)"},
      {"bare prefix",
       "wsp_cli_",
       "",
       good,
       {},
       "",
       "--key is not a Wispen API key (they start with wsp_cli_)"},
      {"sign-in wins over env",
       "",
       "",
       good,
       {{"WISPEN_API_KEY", "wsp_cli_env"}},
       "login",
       "tok-SECRET"},
      {"auth url differing only in case and slash",
       "",
       "HTTPS://AUTH.TEST//",
       good,
       {},
       "login",
       "tok-SECRET"},
      {"not signed in",
       "",
       "",
       std::nullopt,
       {},
       "",
       "not signed in to Wispen: run `wispen login`, or pass an API key with --key or "
       "WISPEN_API_KEY"},
      {"not signed in, env key",
       "",
       "",
       std::nullopt,
       {{"WISPEN_API_KEY", " wsp_cli_env "}},
       "env",
       "wsp_cli_env"},
      {"expired",
       "",
       "",
       StoredSession("https://auth.test", {"traces:write"}, true),
       {},
       "",
       "Wispen sign-in expired: run `wispen login` again"},
      {"expired, env key",
       "",
       "",
       StoredSession("https://auth.test", {"traces:write"}, true),
       {{"WISPEN_API_KEY", "wsp_cli_env"}},
       "env",
       "wsp_cli_env"},
      {"no scope",
       "",
       "",
       StoredSession("https://auth.test", {"profile:read"}),
       {},
       "",
       "this Wispen sign-in cannot share traces: run `wispen login` again"},
      {"other service",
       "",
       "https://other.test",
       good,
       {},
       "",
       "signed in to https://auth.test, not https://other.test: run `wispen login --auth-url "
       "https://other.test`, or pass an API key for it"},
      {"other service from the environment",
       "",
       "",
       good,
       {{"WISPEN_AUTH_URL", "https://other.test/"}},
       "",
       "signed in to https://auth.test, not https://other.test: run `wispen login --auth-url "
       "https://other.test`, or pass an API key for it"},
      {"env key without prefix",
       "",
       "",
       std::nullopt,
       {{"WISPEN_API_KEY", "nope"}},
       "",
       "WISPEN_API_KEY is not a Wispen API key (they start with wsp_cli_)"},
  };
  for (const auto& c : cases) {
    auto loader = [&]() -> Result<Session> {
      if (c.session) return *c.session;
      return Error(ErrNotSignedIn);
    };
    auto cred = ResolveShareCredential(c.key, c.auth_url, loader, EnvOf(c.env), now);
    if (c.want_source.empty()) {
      ASSERT_FALSE(cred) << c.name;
      EXPECT_EQ(cred.error().Message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(cred) << c.name << ": " << cred.error().Message();
    EXPECT_EQ(cred->Source, c.want_source) << c.name;
    EXPECT_EQ(cred->Token, c.want) << c.name;
    EXPECT_EQ(cred->String().find(cred->Token), std::string::npos) << c.name;
  }
  auto login = ResolveShareCredential(
      "", "", [&]() -> Result<Session> { return good; }, {}, now);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->BaseURL, "https://auth.test");
  EXPECT_EQ(login->String(), "Wispen sign-in a@b.test");
  EXPECT_EQ(login->GoString(), "account.ShareCredential{Wispen sign-in a@b.test}");
}

TEST(ShareCredentialTest, APIOriginAndSecureOrigins) {
  const std::string site(SiteHostName());
  const std::string api(DefaultAPIBaseURL());
  struct Case {
    std::string base;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://" + site, {}, api},
      {"https://www." + site + ":8443/", {}, api},
      {"HTTPS://" + site, {}, api},
      {"http://" + site, {}, "http://" + site},
      {"https://auth.test/", {}, "https://auth.test"},
      {"https://" + site, {{"WISPEN_API_URL", " https://api.test/ "}}, "https://api.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShareAPIBaseURL(c.base, EnvOf(c.env)), c.want) << c.base;
  }
  ShareCredential cred{"http://example.test", "tok", "flag", {}};
  auto insecure = NewShareClient(std::nullopt, cred);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().Message(),
            "refusing to send the Wispen credential to an insecure URL");
  cred.BaseURL = "http://127.0.0.1:9";
  EXPECT_TRUE(NewShareClient(std::nullopt, cred));
  {
    testutil::ScopedEnv env("WISPEN_API_URL", "http://api.example.test");
    auto bad_api = NewShareClient(std::nullopt, cred);
    ASSERT_FALSE(bad_api);
    EXPECT_EQ(bad_api.error().Message(),
              "refusing to send the Wispen credential to an insecure URL (WISPEN_API_URL)");
  }
  cred.Token = " ";
  EXPECT_FALSE(NewShareClient(std::nullopt, cred));
}

std::vector<mo::TraceEventV1> NumberedEvents(int n, size_t summary_bytes = 0) {
  std::vector<mo::TraceEventV1> out;
  for (int i = 0; i < n; ++i) {
    mo::TraceEventV1 e;
    e.id = "e" + std::to_string(i);
    e.number = i + 1;
    e.summary = std::string(summary_bytes, 'x');
    out.push_back(std::move(e));
  }
  return out;
}

TEST(ShareBatchesTest, CountAndByteLimits) {
  auto one = ShareBatches(NumberedEvents(1000), kShareBatchMaxEvents, kShareBatchMaxBytes);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE((*one)[0].Body.starts_with("{\"events\":[{\"id\":\"e0\""));
  EXPECT_TRUE((*one)[0].Body.ends_with("}]}"));
  auto two = ShareBatches(NumberedEvents(1001), kShareBatchMaxEvents, kShareBatchMaxBytes);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Events, 1000);
  EXPECT_EQ((*two)[1].Events, 1);

  // Two events of one size: a limit of exactly both fits them, one byte less
  // splits them; an event over the limit fails the call.
  auto events = NumberedEvents(2, 50);
  auto whole = ShareBatches(events, 10, 1 << 20);
  ASSERT_TRUE(whole);
  const int64_t exact = static_cast<int64_t>((*whole)[0].Body.size());
  auto fits = ShareBatches(events, 10, exact);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 1u);
  auto split = ShareBatches(events, 10, exact - 1);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->size(), 2u);
  const int64_t single = static_cast<int64_t>((*split)[0].Body.size());
  auto too_big = ShareBatches(events, 10, single - 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(),
            "event e0 is " + std::to_string(single - 13) + " bytes, more than one batch may carry");
  auto none = ShareBatches({}, 10, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

class ShareClientTest : public testutil::TempHomeTest {
 protected:
  ShareClient Client(std::string source = "login") {
    ShareCredential cred{cloud_.BaseURL(), "tok-SECRET", std::move(source), {"u1", "a@b.test", ""}};
    auto c = NewShareClient(std::nullopt, cred);
    EXPECT_TRUE(c);
    return *c;
  }
  cloudfake::FakeCloud cloud_;
};

TEST_F(ShareClientTest, StatusAnswers) {
  const std::string path = "/v1/traces/qwen_code:s-1";
  const std::string api = cloud_.BaseURL();
  struct Case {
    std::string source;
    cloudfake::Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"login",
       {401, R"({"detail":"bad token tok-SECRET"})"},
       "Wispen rejected the sign-in (bad token [REDACTED]): run `wispen login` again"},
      {"flag", {401, R"({"error":"nope"})"}, "Wispen rejected the API key from --key (nope)"},
      {"login", {403, "{}"}, "this Wispen sign-in cannot share traces: run `wispen login` again"},
      {"env",
       {403, "{}"},
       "the API key from WISPEN_API_KEY cannot share traces: it needs the traces:write scope "
       "(HTTP 403)"},
      {"login",
       {404, "<html>nope</html>", {}, "text/html"},
       "read shared trace: " + api + " has no trace API (HTTP 404: endpoint not found)"},
      {"login",
       {413, R"({"detail":"big"})"},
       "read shared trace: " + std::string(SiteHostName()) +
           " refused the request as too large (big)"},
      {"login", {500, "oops", {}, "text/plain"}, "read shared trace: HTTP 500"},
      {"login",
       {302, "", {{"Location", "/elsewhere"}}},
       api + " answered with a redirect (HTTP 302); not following it with the credential"},
  };
  for (const auto& c : cases) {
    cloud_.ScriptOnce(path, c.answer);
    auto got = Client(c.source).GetTrace(context::Context::Background(), "qwen_code:s-1");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_TRUE(cloud_.RequestsTo("/elsewhere").empty());

  cloud_.ScriptOnce(path, {404, R"({"detail":"no such trace"})"});
  auto missing = Client().GetTrace(context::Context::Background(), "qwen_code:s-1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);

  auto invalid = Client().GetTrace(context::Context::Background(), "-bad");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid external id \"-bad\"");
}

TEST_F(ShareClientTest, TransportFailureHidesTheCredentialAndPath) {
  ShareClient client = Client();
  const std::string api = cloud_.BaseURL();
  cloud_.Stop();
  auto got = client.GetTrace(context::Context::Background(), "qwen_code:s-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("GET " + api + "/v1/traces/\u2026: "))
      << got.error().Message();
  EXPECT_EQ(got.error().Message().find("tok-SECRET"), std::string::npos);
  EXPECT_EQ(got.error().Message().find("qwen_code"), std::string::npos);
}

TEST_F(ShareClientTest, WritesTraceAndBatches) {
  const std::string path = "/v1/traces/qwen_code:s-1";
  cloud_.Script(path, {200, R"({"id":"t1","url":"https://x.test/t1","visibility":"direct",)"
                            R"("event_count":0,"created":true})"});
  cloud_.Script(path + "/events/batch", {200, R"({"upserted":3,"event_count":7})"});
  ShareClient client = Client();
  mo::ShareTraceV1 trace;
  trace.summary.harness.name = "qwen_code";
  auto put = client.PutTrace(context::Context::Background(), "qwen_code:s-1", trace);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_EQ(put->url, "https://x.test/t1");
  auto posted =
      client.PostEvents(context::Context::Background(), "qwen_code:s-1", NumberedEvents(1001));
  ASSERT_FALSE(posted.error) << posted.error->Message();
  EXPECT_EQ(posted.batches, 2);
  EXPECT_EQ(posted.upserted, 6);
  EXPECT_EQ(posted.event_count, 7);

  auto puts = cloud_.RequestsTo(path);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].Header("Authorization"), "Bearer tok-SECRET");
  EXPECT_EQ(puts[0].Header("User-Agent"), "wispen-cli");
  EXPECT_EQ(puts[0].Header("Content-Encoding"), "");
  auto put_body = json::Parse(puts[0].body);
  ASSERT_TRUE(put_body);
  EXPECT_EQ(put_body->Find("visibility"), nullptr);
  EXPECT_TRUE(puts[0].body.starts_with(R"({"schema_version":"wispen.trace.v1")")) << puts[0].body;
  auto batches = cloud_.RequestsTo(path + "/events/batch");
  ASSERT_EQ(batches.size(), 2u);
  for (const auto& b : batches) {
    EXPECT_EQ(b.method, "POST");
    EXPECT_EQ(b.Header("Content-Encoding"), "gzip");
    std::string body = b.body;
    if (body.starts_with("\x1f\x8b")) body = *compress::Gunzip(body, 64 << 20);
    EXPECT_TRUE(body.starts_with("{\"events\":[")) << body.substr(0, 40);
  }

  // A refused trace write sends nothing.
  trace.visibility = "Public";
  auto refused = client.PutTrace(context::Context::Background(), "qwen_code:s-1", trace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown visibility \"Public\"");
  EXPECT_EQ(cloud_.RequestsTo(path).size(), 1u);
}

TEST_F(ShareClientTest, BatchesGoInOrderAndStopAtTheFirstRefusal) {
  // Seven batches (more than are compressed ahead of the one sent), the
  // k-th refused: the ones before it count, none after it is sent (though
  // some may have been compressed meanwhile); with none refused, all seven
  // go, in order.
  static_assert(7 > kShareBatchesPackedAhead + 1);
  const std::string path = "/v1/traces/qwen_code:s-1/events/batch";
  cloud_.Script(path, {200, R"({"upserted":1000,"event_count":1000})"});
  // The first event's id in a batch as the fake recorded it.
  auto first_id = [](const std::string& recorded) {
    std::string body = recorded;
    if (body.starts_with("\x1f\x8b")) body = *compress::Gunzip(body, 64 << 20);
    const std::string head = R"({"events":[{"id":")";
    if (!body.starts_with(head)) return std::string("(") + body.substr(0, 40) + ")";
    return body.substr(head.size(), body.find('"', head.size()) - head.size());
  };
  // 2: refused while later batches are still being cut and compressed; 6:
  // refused once every batch is cut; 0: none refused.
  for (int refused : {2, 6, 0}) {
    SCOPED_TRACE(refused);
    for (int i = 1; i < refused; ++i) {
      cloud_.ScriptOnce(path, {200, R"({"upserted":1000,"event_count":1000})"});
    }
    if (refused > 0) cloud_.ScriptOnce(path, {500, R"({"detail":"store is down"})"});
    const size_t mark = cloud_.RequestsTo(path).size();
    auto posted =
        Client().PostEvents(context::Context::Background(), "qwen_code:s-1", NumberedEvents(6500));
    const int sent = refused > 0 ? refused : 7;
    if (refused > 0) {
      ASSERT_TRUE(posted.error);
      EXPECT_EQ(posted.error->Message(), "upload events: store is down");
    } else {
      ASSERT_FALSE(posted.error) << posted.error->Message();
    }
    const int accepted = refused > 0 ? refused - 1 : 7;
    EXPECT_EQ(posted.batches, accepted);
    EXPECT_EQ(posted.upserted, 1000 * accepted);
    auto batches = cloud_.RequestsTo(path);
    ASSERT_EQ(batches.size(), mark + static_cast<size_t>(sent));
    for (size_t i = mark; i < batches.size(); ++i) {
      EXPECT_EQ(first_id(batches[i].body), "e" + std::to_string((i - mark) * 1000));
    }
  }
}

TEST(ShareBatchesTest, EncodedEventsGiveTheSameBodies) {
  // Events of mixed sizes under limits that cut batches both by count and
  // by bytes, and one too large for any batch.
  std::vector<mo::TraceEventV1> events = NumberedEvents(9, 40);
  events[3].summary = std::string(300, 'x');
  events[6].summary = "\"quoted\" <tag> \u00e9";
  std::vector<std::string> held;
  for (const auto& te : events) held.push_back(json::Marshal(te));
  const ShareEncodedEventsView view{held.size(),
                                    [&](size_t i) -> std::string_view { return held[i]; },
                                    [&](size_t i) -> std::string_view { return events[i].id; }};
  using Each = std::function<wispen::Status(std::string&&, int64_t)>;
  auto collect = [](const std::function<wispen::Status(const Each&)>& run) {
    std::vector<std::pair<std::string, int64_t>> out;
    wispen::Status st = run([&](std::string&& body, int64_t n) {
      out.emplace_back(std::move(body), n);
      return wispen::Status{};
    });
    return std::pair{std::move(out), st ? std::string() : st.error().Message()};
  };
  for (const auto& [max_events, max_bytes] :
       std::vector<std::pair<int64_t, int64_t>>{{3, 1 << 20}, {10, 420}, {2, 500}, {10, 200}}) {
    auto records = collect([&](const Each& each) {
      return ForEachShareBatch(events, max_events, max_bytes, each);
    });
    auto encoded = collect([&](const Each& each) {
      return ForEachShareBatch(view, max_events, max_bytes, each);
    });
    EXPECT_EQ(encoded, records) << max_events << " " << max_bytes;
    EXPECT_TRUE(records.first.size() > 1 || !records.second.empty());
  }
}

}  // namespace
}  // namespace wispen::account
