#include "runtimes/cursor/store/usage/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtimes/cursor/store/usage/fake_admin_api_test.h"
#include "lib/crypto/jwt.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cursorusage {
namespace {

using std::chrono::seconds;
using testing::FakeAdminAPI;

TEST(ValidateBaseURLTest, Addresses) {
  struct Case {
    std::string in;
    std::string want;  // the address, or the error text
    bool ok;
  };
  const std::string loopback =
      "cursor Admin API URL must use https (plain http is allowed only to a loopback address)";
  const Case cases[] = {
      {"", std::string(DefaultBaseURL()), true},
      {"  \t", std::string(DefaultBaseURL()), true},
      {"http://LOCALHOST:8080/", "http://LOCALHOST:8080", true},
      {"http://[::1]:9/", "http://[::1]:9", true},
      {"https://api.example.invalid/v1//", "https://api.example.invalid/v1", true},
      {" https://api.example.invalid ", "https://api.example.invalid", true},
      {"http://127.9.9.9", "http://127.9.9.9", true},
      {"http://10.0.0.5", loopback, false},
      {"http://localhost.example.invalid", loopback, false},
      {"ftp://api.example.invalid", "cursor Admin API URL must use https, got \"ftp\"", false},
      {"https://user@api.example.invalid", "cursor Admin API URL must not carry credentials", false},
      {"https://@api.example.invalid", "cursor Admin API URL must not carry credentials", false},
      {"http://u:p@10.0.0.5", "cursor Admin API URL must not carry credentials", false},
      {"https://api.example.invalid/?a=1",
       "cursor Admin API URL must not carry a query or fragment", false},
      {"https://api.example.invalid#top",
       "cursor Admin API URL must not carry a query or fragment", false},
      {"https:///path", "invalid Cursor Admin API URL \"https:///path\": no host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ValidateBaseURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  auto bad = ValidateBaseURL("https://a b\x01");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid Cursor Admin API URL: ")) << bad.error().Message();
}

TEST(RetryDelayTest, HeaderForms) {
  const Time now = Time(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string header;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"", seconds(2)},
      {"  ", seconds(2)},
      {"5", seconds(5)},
      {" 0 ", seconds(0)},
      {"120", seconds(60)},
      {"99999999999999999999999", seconds(60)},
      {"-3", seconds(2)},
      {"soon", seconds(2)},
      {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
      {"Sunday, 06-Nov-94 08:49:47 GMT", seconds(10)},
      {"Sun Nov  6 08:49:47 1994", seconds(10)},
      {"Sun, 06 Nov 1994 09:49:37 GMT", seconds(60)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(detail::retryDelay(c.header, now), c.want);
  }
}

TEST(RequestBodyTest, KeysAndLimits) {
  Query q;
  q.StartDate = Time(std::chrono::milliseconds(1000));
  q.EndDate = Time(std::chrono::milliseconds(2000));
  auto b = detail::requestBody(0, q);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, R"({"startDate":1000,"endDate":2000,"page":1,"pageSize":100})");
  q.PageSize = 5000;
  q.Email = " a@b.invalid ";
  q.UserID = " 42 ";
  b = detail::requestBody(3, q);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b,
            R"({"startDate":1000,"endDate":2000,"page":3,"pageSize":1000,"email":"a@b.invalid","userId":42})");
  for (const char* bad : {"0", "-3", "abc", "4.5"}) {
    q.UserID = bad;
    auto r = detail::requestBody(1, q);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(),
              fmt::format("invalid Cursor user ID \"{}\": Cursor user IDs are numeric", bad));
  }
  EXPECT_EQ(detail::shortestNumber(2.5), "2.5");
  EXPECT_EQ(detail::shortestNumber(123456), "123456");
  EXPECT_EQ(detail::shortestNumber(1e6), "1e+06");
  EXPECT_EQ(detail::shortestNumber(0.0001), "0.0001");
  EXPECT_EQ(detail::shortestNumber(1.5e-5), "1.5e-05");
  EXPECT_EQ(detail::shortestNumber(-0.0), "-0");
  EXPECT_EQ(detail::shortestNumber(0.1), "0.1");
  EXPECT_EQ(detail::shortestNumber(1234567.5), "1.2345675e+06");
}

Result<UsageEvent> One(const std::string& event_json) {
  auto page = DecodePage(R"({"usageEvents":[)" + event_json + "]}");
  if (!page) return page.error();
  if (page->Events.size() != 1) return errors::New("not one event");
  return page->Events[0];
}

TEST(DecodePageTest, FlexibleScalars) {
  const Time ts = Time(std::chrono::milliseconds(1714564800000));
  for (const char* t : {"1714564800000", R"(" 1714564800000 ")", R"("2024-05-01T12:00:00Z")",
                        R"("2024-05-01T14:00:00.000+02:00")"}) {
    auto e = One(fmt::format(R"({{"timestamp":{}}})", t));
    ASSERT_TRUE(e) << t << ": " << e.error().Message();
    EXPECT_EQ(e->Timestamp, ts) << t;
  }
  auto e = One(R"({"timestamp":1,"tokenUsage":{"inputTokens":"12","outputTokens":12.0,)"
               R"("cacheWriteTokens":"1e1","cacheReadTokens":null,"totalCents":"0.5"},)"
               R"("chargedCents":null,"cursorTokenFee":3,"requestsCosts":"1e-5","isChargeable":false,)"
               R"("kind":" ","kindLabel":" Usage-based ","model":" m1 ","userId":123,)"
               R"("userEmail":" A@B.invalid ","maxMode":true,"extra":[1]})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Usage.InputTokens, 12);
  EXPECT_EQ(e->Usage.OutputTokens, 12);
  EXPECT_EQ(e->Usage.CacheWriteTokens, 10);
  EXPECT_EQ(e->Usage.CacheReadTokens, 0);
  EXPECT_EQ(e->Usage.TotalCents, 0.5);
  EXPECT_FALSE(e->ChargedCents);
  EXPECT_EQ(e->CursorTokenFeeCents, 3.0);
  EXPECT_EQ(e->RequestsCosts, 1e-5);
  EXPECT_EQ(e->Chargeable, false);
  EXPECT_EQ(e->Kind, "Usage-based");
  EXPECT_EQ(e->Model, "m1");
  EXPECT_EQ(e->UserID, "123");
  EXPECT_EQ(e->UserEmail, "A@B.invalid");
  EXPECT_TRUE(e->MaxMode);
  EXPECT_FALSE(e->Headless);
  e = One(R"({"timestamp":1,"userId":" u7 "})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UserID, "u7");
  e = One(R"({"timestamp":1,"userId":true})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UserID, "");
  e = One(R"({"timestamp":1,"userId":1.50e2})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UserID, "1.50e2");
}

TEST(DecodePageTest, Errors) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string ev = R"({"usageEvents":[{"timestamp":1},)";
  const Case cases[] = {
      {"{", "decode Cursor usage response: "},
      {R"({"usageEvents":{}})", "decode Cursor usage response: "},
      {R"({"pagination":{"hasNextPage":"yes"}})", "decode Cursor usage response: "},
      {ev + R"({"timestamp":1,"model":5}]})", "decode Cursor usage response: "},
      {ev + R"({"timestamp":1,"tokenUsage":{"inputTokens":1.5}}]})",
       "decode Cursor usage response: invalid token count \"1.5\""},
      {ev + R"({"timestamp":1,"chargedCents":""}]})",
       "decode Cursor usage response: invalid amount \"\""},
      {ev + R"({"timestamp":1,"chargedCents":"abc"}]})",
       "decode Cursor usage response: invalid amount \"abc\""},
      {ev + R"({"timestamp":1,"chargedCents":"1e999"}]})",
       "decode Cursor usage response: invalid amount \"1e999\""},
      {ev + R"({"timestamp":1,"chargedCents":"NaN"}]})", "cursor usage event 1: non-finite chargedCents"},
      {ev + R"({"timestamp":1,"chargedCents":-1}]})", "cursor usage event 1: negative chargedCents -1"},
      {ev + R"({"timestamp":1,"tokenUsage":{"totalCents":-0.5}}]})",
       "cursor usage event 1: negative tokenUsage.totalCents -0.5"},
      {ev + R"({"timestamp":1,"tokenUsage":{"outputTokens":-4}}]})",
       "cursor usage event 1: negative outputTokens -4"},
      {ev + R"({"timestamp":0}]})", "cursor usage event 1: invalid timestamp \"0\""},
      {ev + R"({"timestamp":-5}]})", "cursor usage event 1: invalid timestamp \"-5\""},
      {ev + R"({"timestamp":""}]})", "cursor usage event 1: missing timestamp"},
      {ev + R"({"timestamp":null}]})", "cursor usage event 1: missing timestamp"},
      {ev + R"({"timestamp":"yesterday"}]})", "cursor usage event 1: invalid timestamp \"yesterday\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodePage(c.body);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
}

TEST(DecodePageTest, EnvelopeAndListChoice) {
  auto p = DecodePage(
      R"({"totalUsageEventsCount":"250","pagination":{"hasNextPage":false},)"
      R"("usageEventsDisplay":[],"usageEvents":[{"timestamp":1},{"timestamp":2}]})");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->TotalCount, 250);
  EXPECT_EQ(p->HasNextPage, false);
  ASSERT_EQ(p->Events.size(), 2u);
  p = DecodePage(R"({"usageEventsDisplay":[{"timestamp":3}],"usageEvents":[{"timestamp":1}]})");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Events.size(), 1u);
  EXPECT_EQ(p->Events[0].Timestamp, Time(std::chrono::milliseconds(3)));
  EXPECT_FALSE(p->HasNextPage);
  p = DecodePage(R"({"pagination":null,"totalUsageEventsCount":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TotalCount, 0);
  EXPECT_TRUE(p->Events.empty());
}

class ClientTest : public testutil::TempHomeTest {
 protected:
  Client Make() {
    Client c = NewClient("sk-test-key");
    c.BaseURL = fake_.Base();
    c.UserAgent = "wispen/test";
    c.Sleep = [this](const context::Context&, std::chrono::nanoseconds d) -> Status {
      waits_.push_back(d);
      return {};
    };
    return c;
  }
  static std::string Events(int n, int64_t first_ms = 1) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += fmt::format(R"({{"timestamp":{}}})", first_ms + i);
    }
    return out;
  }
  FakeAdminAPI fake_;
  std::vector<std::chrono::nanoseconds> waits_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(ClientTest, RequestOnTheWire) {
  fake_.Script({{200, R"({"usageEvents":[{"timestamp":5}]})"}});
  Client c = Make();
  Query q;
  q.StartDate = Time(std::chrono::milliseconds(1000));
  q.EndDate = Time(std::chrono::milliseconds(2000));
  q.UserID = " 42 ";
  q.PageSize = 0;
  auto got = c.FetchAll(ctx_, q);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/teams/filtered-usage-events");
  EXPECT_EQ(seen[0].authorization, "Basic " + crypto::Base64Encode("sk-test-key:"));
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].user_agent, "wispen/test");
  EXPECT_EQ(seen[0].body, R"({"startDate":1000,"endDate":2000,"page":1,"pageSize":100,"userId":42})");

  // Refused before anything is sent.
  for (const char* id : {"0", "-3", "x"}) {
    q.UserID = id;
    EXPECT_FALSE(c.ListUsageEvents(ctx_, 1, q));
  }
  q.UserID.clear();
  Client blank = Make();
  blank.APIKey = "  ";
  auto r = blank.ListUsageEvents(ctx_, 1, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing Cursor Admin API key");
  blank = Make();
  blank.BaseURL = "http://10.0.0.5";
  EXPECT_FALSE(blank.ListUsageEvents(ctx_, 1, q));
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(ClientTest, RetriesAndStatusErrors) {
  using Script = std::vector<FakeAdminAPI::Reply>;
  const std::string ok = R"({"usageEvents":[]})";
  struct Case {
    std::string name;
    Script script;
    size_t requests;
    std::vector<std::chrono::nanoseconds> waits;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"429 then success", {{429, "", {{"Retry-After", "1"}}}, {200, ok}}, 2, {seconds(1)}, ""},
      {"retry-after capped and unreadable",
       {{503, "", {{"Retry-After", "120"}}}, {500, "", {{"Retry-After", "later"}}}, {200, ok}},
       3,
       {seconds(60), seconds(2)},
       ""},
      {"five 503s",
       {{503, "x"}, {503, "x"}, {503, "x"}, {503, "x"}, {503, "x"}},
       4,
       {seconds(2), seconds(2), seconds(2)},
       "cursor admin API returned 503 Service Unavailable"},
      {"400 once", {{400, "bad"}}, 1, {}, "cursor admin API returned 400 Bad Request"},
      {"401 hint",
       {{401, ""}},
       1,
       {},
       "cursor admin API returned 401 Unauthorized: check that the key is a Cursor Admin API key "
       "for a team admin"},
      {"404 short", {{404, ""}}, 1, {}, "cursor admin API returned 404 Not Found"},
      {"302 not followed",
       {{302, "", {{"Location", "/elsewhere"}}}},
       1,
       {},
       "cursor admin API returned 302 Found"},
      {"big error body", {{500, std::string(1 << 20, 'e')}, {200, ok}}, 2, {seconds(2)}, ""},
      {"undecodable", {{200, "not json"}}, 1, {}, "decode Cursor usage response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script(c.script);
    waits_.clear();
    Client client = Make();
    auto got = client.ListUsageEvents(ctx_, 1, Query{});
    EXPECT_EQ(fake_.Requests().size(), c.requests);
    EXPECT_EQ(waits_, c.waits);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
      EXPECT_EQ(got.error().Message().find("sk-test-key"), std::string::npos);
    }
  }
}

TEST_F(ClientTest, BodyLimit) {
  // A JSON document of exactly the limit decodes; one byte more fails at once.
  const size_t limit = 33554432;
  const std::string head = R"({"usageEvents":[{"timestamp":7}],"pad":")";
  std::string exact = head + std::string(limit - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  fake_.Script({{200, exact}});
  Client c = Make();
  auto got = c.ListUsageEvents(ctx_, 1, Query{});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Events.size(), 1u);
  exact.insert(head.size(), "p");
  fake_.Script({{200, exact}, {200, R"({})"}});
  got = c.ListUsageEvents(ctx_, 1, Query{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "cursor usage response exceeds 33554432 bytes");
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ClientTest, TransportFailureAndCancel) {
  Client c = Make();
  c.BaseURL = "http://127.0.0.1:1";
  auto got = c.ListUsageEvents(ctx_, 1, Query{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("call Cursor Admin API: ")) << got.error().Message();
  EXPECT_EQ(waits_, (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(1), seconds(1)}));

  // The context ending during a wait ends the call with its error.
  fake_.Script({{503, ""}});
  context::Context ctx = context::Context::WithCancel(ctx_);
  Client waiting = Make();
  waiting.Sleep = {};
  testutil::Override<std::function<Status(const context::Context&, std::chrono::nanoseconds)>>
      guard{RetrySleep, [](const context::Context& ctx, std::chrono::nanoseconds d) {
              ctx.Cancel();
              return DefaultRetrySleep(ctx, d);
            }};
  got = waiting.ListUsageEvents(ctx, 1, Query{});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(ClientTest, PagingStops) {
  struct Case {
    std::string name;
    std::vector<FakeAdminAPI::Reply> pages;
    int64_t page_size;
    size_t requests;
    size_t events;
  };
  auto page = [](const std::string& events, const std::string& extra = "") {
    return FakeAdminAPI::Reply{200, R"({"usageEvents":[)" + events + "]" + extra + "}"};
  };
  const std::string more = R"(,"pagination":{"hasNextPage":true})";
  const std::string last = R"(,"pagination":{"hasNextPage":false})";
  const Case cases[] = {
      {"has next after short page", {page(Events(2), more), page(Events(2), last)}, 100, 2, 4},
      {"total count", {page(Events(100), R"(,"totalUsageEventsCount":250)"),
                       page(Events(100), R"(,"totalUsageEventsCount":250)"),
                       page(Events(50), R"(,"totalUsageEventsCount":250)"), page(Events(1))},
       100, 3, 250},
      {"short page", {page(Events(99)), page(Events(1))}, 100, 1, 99},
      {"full pages then empty", {page(Events(3)), page(Events(3)), page("")}, 3, 3, 6},
      {"empty page even with more", {page("", more), page(Events(1))}, 100, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script(c.pages, /*by_page=*/true);
    Client client = Make();
    Query q;
    q.PageSize = c.page_size;
    auto got = client.FetchAll(ctx_, q);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(fake_.Requests().size(), c.requests);
    EXPECT_EQ(got->size(), c.events);
    auto seen = fake_.Requests();
    for (size_t i = 0; i < seen.size(); ++i) {
      auto body = json::Parse(seen[i].body);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->Find("page")->text(), std::to_string(i + 1));
      EXPECT_EQ(body->Find("pageSize")->text(), std::to_string(c.page_size));
    }
  }
}

}  // namespace
}  // namespace wispen::cursorusage
