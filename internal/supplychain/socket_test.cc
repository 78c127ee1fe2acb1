#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "internal/intelapi/fake_intel.h"
#include "internal/supplychain/socket.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::supplychain::socketapi {
namespace {

using FakeSocket = intelapi::FakeIntel;
const auto kCtx = context::Context::Background();

ClientConfig Config(const std::string& base, std::string org = "", std::string token = "") {
  return {base, std::move(org), std::move(token), false};
}

Client MustNew(const ClientConfig& c) {
  auto client = New(c, "wispen-test");
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
  return *client;
}

TEST(SocketConfig, FromEnvAndNew) {
  std::map<std::string, std::string, std::less<>> env = {
      {"WISPEN_SOCKET", " Off "}, {"SOCKET_ORG", " acme "}, {"SOCKET_API_TOKEN", " tok "}};
  auto lookup = [&](std::string_view k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
  ClientConfig c = ConfigFromEnv(lookup);
  EXPECT_EQ(c.BaseURL, DefaultSocketOrigin());
  EXPECT_EQ(c.Org, "acme");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_TRUE(c.Disabled);
  auto off = New(c, "");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), "Socket lookups are turned off (WISPEN_SOCKET=0)");
  for (const char* on : {"1", "yes", ""}) {
    env["WISPEN_SOCKET"] = on;
    EXPECT_FALSE(ConfigFromEnv(lookup).Disabled) << on;
  }

  struct Row {
    ClientConfig config;
    std::string error;  // empty: accepted
  } rows[] = {
      {Config("http://127.0.0.1:1", "", "tok"),
       "SOCKET_API_TOKEN is set but SOCKET_ORG is not: name the Socket organization the token "
       "belongs to"},
      {Config("http://127.0.0.1:1", "bad slug"), "SOCKET_ORG \"bad slug\" is not an organization slug"},
      {Config("http://127.0.0.1:1", "acme"), ""},
      {Config("ftp://h.invalid"), "\"ftp://h.invalid\" must use https"},
      {Config("http://h.invalid"),
       "\"http://h.invalid\" must use https (plain http is allowed only for loopback hosts)"},
      {Config("https://h.invalid/api"),
       fmt::format("\"https://h.invalid/api\" must be a bare origin such as {}",
                   DefaultSocketOrigin())},
      {Config("https://u@h.invalid"),
       fmt::format("\"https://u@h.invalid\" must be a bare origin such as {}", DefaultSocketOrigin())},
      {Config("https://h.invalid/?q=1"),
       fmt::format("\"https://h.invalid/?q=1\" must be a bare origin such as {}",
                   DefaultSocketOrigin())},
      {Config("nohost"), "\"nohost\" is not an absolute URL"},
  };
  for (const Row& row : rows) {
    auto r = New(row.config, "");
    EXPECT_EQ(r ? "" : r.error().Message(), row.error) << row.config.BaseURL;
  }
  auto base = NormalizeBaseURL(" http://LocalHost:8080/ ");
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "http://LocalHost:8080");
  EXPECT_EQ(*NormalizeBaseURL("https://h.invalid:444"), "https://h.invalid:444");
}

TEST(SocketOrg, RequestAndPairing) {
  FakeSocket fake;
  fake.Answer(200,
              // Echoed input URL; the three alerts' strongest action wins.
              R"({"type":"npm","name":"left-pad","version":"1.3.0","inputPurl":"pkg:npm/left-pad@1.3.0",)"
              R"("publishedAt":" 2024-01-02T03:04:05.5+01:00 ","alerts":[)"
              R"({"type":"a","action":"warn","severity":"low","category":"quality"},)"
              R"({"type":"b","action":"error"},{"type":"c","action":"warn"},{"type":"d","action":"block"},)"
              R"({"type":"cve","category":"vulnerability","severity":"high","props":{"cveId":"CVE-2024-1234","ghsaId":"nope"}},)"
              R"({"type":"malware","props":{"ghsaId":"GHSA-2345-6789-cfgh"}}]})"
              "\r\n\n"
              // No input URL, no version: pairs by its rebuilt unversioned URL.
              R"({"type":"npm","name":"x","alerts":[{"type":"notFound"}]})"
              "\n"
              R"({"_type":"summary","value":{}})"
              "\n"
              R"({"_type":"purlError","value":{"inputPurl":"pkg:npm/bad@1.0.0","error":"bad   purl)"
              R"( text"}})"
              "\n"
              // A version that matches no versioned request falls back.
              R"({"type":"npm","namespace":"@s","name":"y","version":"9.9.9","alerts":[{"type":"pendingScan"}]})"
              "\n");
  Client c = MustNew(Config(fake.Base(), "acme", "tok"));
  auto r = c.Check(kCtx, {"pkg:npm/left-pad@1.3.0", "pkg:npm/x", "pkg:npm/bad@1.0.0",
                          "pkg:npm/%40s/y", "pkg:npm/missing", "pkg:npm/x"});
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v0/orgs/acme/purl?alerts=true&compact=true&purlErrors=true&summary=true");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].user_agent, "wispen-test");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].accept, "application/x-ndjson, application/json");
  EXPECT_EQ(seen[0].body,
            R"({"components":[{"purl":"pkg:npm/left-pad@1.3.0"},{"purl":"pkg:npm/x"},)"
            R"({"purl":"pkg:npm/bad@1.0.0"},{"purl":"pkg:npm/%40s/y"},{"purl":"pkg:npm/missing"},)"
            R"({"purl":"pkg:npm/x"}]})");
  ASSERT_EQ(r->size(), 6u);
  const Verdict& lp = (*r)[0];
  EXPECT_EQ(lp.Status, "found");
  EXPECT_EQ(lp.Action, "error");
  EXPECT_TRUE(lp.Malware);
  EXPECT_EQ(lp.Ecosystem, "npm");
  EXPECT_EQ(lp.Name, "left-pad");
  EXPECT_EQ(lp.PublishedAt.Text(), "2024-01-02T02:04:05.5Z");
  ASSERT_EQ(lp.Alerts.size(), 6u);
  EXPECT_EQ(lp.Alerts[0].Category, "quality");
  ASSERT_EQ(lp.Vulnerabilities.size(), 2u);
  EXPECT_EQ(lp.Vulnerabilities[0].CVE, "CVE-2024-1234");
  EXPECT_EQ(lp.Vulnerabilities[0].GHSA, "");
  EXPECT_EQ(lp.Vulnerabilities[0].Severity, "high");
  EXPECT_EQ(lp.Vulnerabilities[1].GHSA, "GHSA-2345-6789-cfgh");
  EXPECT_EQ((*r)[1].Status, "not_found");
  EXPECT_EQ((*r)[1].PURL, "pkg:npm/x");
  EXPECT_TRUE((*r)[1].Alerts.empty());
  EXPECT_EQ((*r)[2].Status, "error");
  EXPECT_EQ((*r)[2].Error, "bad purl text");
  EXPECT_EQ((*r)[3].Status, "pending");
  EXPECT_EQ((*r)[3].Name, "@s/y");
  EXPECT_EQ((*r)[4].Status, "not_found");
  EXPECT_EQ((*r)[4].Error, "");
  EXPECT_EQ((*r)[5].Status, "not_found");
}

TEST(SocketOrg, UnmatchedRecordMarksTheRest) {
  std::map<std::string, Verdict> table;
  ASSERT_TRUE(readPURLStream(R"({"type":"npm","name":"a","inputPurl":"pkg:npm/a"})"
                             "\n"
                             R"({"type":"npm","name":"stranger","version":"1.0.0"})",
                             {"pkg:npm/a", "pkg:npm/b@1.0.0"}, table));
  EXPECT_EQ(table["pkg:npm/a"].Status, "found");
  EXPECT_EQ(table["pkg:npm/b@1.0.0"].Status, "error");
  EXPECT_EQ(table["pkg:npm/b@1.0.0"].Error,
            "Socket answered for a package this client could not match to its request, which may "
            "be this one");

  struct Bad {
    std::string answer, error;
  } bad[] = {
      {"[1]", "Socket: the answer is not one JSON record per line"},
      {"{\"_type\":3}", "Socket: the answer is not one JSON record per line"},
      {"not json", "Socket: the answer is not one JSON record per line"},
  };
  for (const Bad& b : bad) {
    std::map<std::string, Verdict> t;
    auto s = readPURLStream(b.answer, {"pkg:npm/a"}, t);
    ASSERT_FALSE(s) << b.answer;
    EXPECT_EQ(s.error().Message(), b.error);
  }
  std::map<std::string, Verdict> t;
  auto s = readPURLStream(R"({"name":5})", {"pkg:npm/a"}, t);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("Socket: decoding a package record: ")) << s.error().Message();
}

TEST(SocketOrg, BatchesAndRefusals) {
  FakeSocket fake;
  fake.Answer(200, "");
  Client c = MustNew(Config(fake.Base(), "acme", "tok"));
  std::vector<std::string> many;
  for (int i = 0; i < 1025; ++i) many.push_back(fmt::format("pkg:npm/p{}", i));
  auto r = c.Check(kCtx, many);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), 1025u);
  EXPECT_EQ(fake.Requests().size(), 2u);

  Client anonymous = MustNew(Config(fake.Base(), "acme"));
  auto no_org = anonymous.Check(kCtx, {"pkg:npm/x"});
  ASSERT_FALSE(no_org);
  EXPECT_EQ(no_org.error().Message(), "Socket's organization route needs SOCKET_API_TOKEN and SOCKET_ORG");
  struct Row {
    std::vector<std::string> purls;
    std::string error;
  } rows[] = {
      {{}, "name at least one package URL"},
      {{"pkg:npm/a", "npm/b"}, "package URL 2 is not one Socket accepts: \"npm/b\""},
      {{"pkg:npm/a b"}, "package URL 1 is not one Socket accepts: \"pkg:npm/a b\""},
      {{"pkg:npm/" + std::string(2041, 'a')},
       "package URL 1 is not one Socket accepts: \"pkg:npm/" + std::string(111, 'a') + "\u2026\""},
  };
  const size_t before = fake.Requests().size();
  for (const Row& row : rows) {
    auto v = c.Check(kCtx, row.purls);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), row.error);
    auto m = c.CheckMalware(kCtx, row.purls);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), row.error);
  }
  EXPECT_EQ(fake.Requests().size(), before);
}

TEST(SocketMalware, Route) {
  FakeSocket fake;
  fake.SetHandler([](const http::Incoming& in, http::Answer& out) {
    auto body = json::Parse(in.body);
    const auto& list = body->Find("packages")->items();
    std::string results;
    static const char* kStatus[] = {"no_known_malware", "confirmed_malware", "unknown",
                                    "unsupported",      "weird"};
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string& purl = list[i].Find("purl")->text();
      if (purl.find("skip") != std::string::npos) continue;
      if (!results.empty()) results += ",";
      // "wrongidx" answers under the wrong position, "wrongurl" under another URL.
      const size_t index = purl.find("wrongidx") != std::string::npos ? i + 50 : i;
      const std::string echoed = purl.find("wrongurl") != std::string::npos ? purl + "x" : purl;
      results += fmt::format(R"({{"index":{},"inputPurl":"{}","status":"{}"}})", index, echoed,
                             kStatus[i % 5]);
    }
    out.body = "{\"results\":[" + results + "]}";
  });
  Client c = MustNew(Config(fake.Base(), "acme", "tok"));
  auto r = c.CheckMalware(kCtx, {"pkg:npm/a@1.0.0", "pkg:npm/x", "pkg:npm/%40s/b@2.0.0",
                                 "pkg:pypi/p@1.0", "pkg:npm/c@1.0.0", "pkg:npm/d@1.0.0",
                                 "pkg:npm/e@1.0.0", "pkg:npm/wrongidx@1.0.0",
                                 "pkg:npm/wrongurl@1.0.0", "pkg:npm/skip@1.0.0", "pkg:cargo/c"});
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/packages/malware/checks");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].body,
            R"({"packages":[{"purl":"pkg:npm/a@1.0.0"},{"purl":"pkg:npm/%40s/b@2.0.0"},)"
            R"({"purl":"pkg:npm/c@1.0.0"},{"purl":"pkg:npm/d@1.0.0"},{"purl":"pkg:npm/e@1.0.0"},)"
            R"({"purl":"pkg:npm/wrongidx@1.0.0"},{"purl":"pkg:npm/wrongurl@1.0.0"},)"
            R"({"purl":"pkg:npm/skip@1.0.0"}]})");
  std::vector<std::string> statuses;
  for (const Verdict& v : *r) statuses.push_back(v.Status + (v.Malware ? "!" : ""));
  EXPECT_EQ(statuses, (std::vector<std::string>{"found", "unsupported", "found!", "unsupported",
                                                "unknown", "unsupported", "error", "not_found",
                                                "not_found", "not_found", "unsupported"}));
  EXPECT_EQ((*r)[3].Ecosystem, "pypi");

  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back(fmt::format("pkg:npm/p{}@1.0.0", i));
  ASSERT_TRUE(c.CheckMalware(kCtx, many));
  EXPECT_EQ(fake.Requests().size(), 3u);
}

TEST(SocketErrors, Answers) {
  FakeSocket fake;
  Client c = MustNew(Config(fake.Base(), "acme", "sk_live_ZZ9"));
  const std::string long_prefix(294, 'a');
  struct Row {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  } rows[] = {
      {500, R"({"error":{"message":"bad key sk_live_ZZ9"}})", {}, "Socket: bad key [REDACTED] (HTTP 500)"},
      {500, R"({"error":{"message":"bad key sk_live_\u005aZ9"}})", {},
       "Socket: bad key [REDACTED] (HTTP 500)"},
      {500, R"({"error":"key sk_live_\u0007ZZ9 refused"})", {}, "Socket: key [REDACTED] refused (HTTP 500)"},
      {500, R"({"message":")" + long_prefix + R"(sk_live_Z and more"})", {},
       "Socket: " + long_prefix + "[REDACTED]\u2026 (HTTP 500)"},
      {500, R"({"error":{},"message":"top"})", {}, "Socket: top (HTTP 500)"},
      {502, "<html>", {}, "Socket answered HTTP 502"},
      {201, "{}", {}, "Socket answered HTTP 201"},
      {429, "", {{"Retry-After", "120"}}, "Socket's rate limit is reached; try again in 2m0s"},
      {429, "", {{"Retry-After", "soon"}}, "Socket's rate limit is reached; try again later"},
      {401, R"({"message":"no"})", {}, "Socket: the token was refused: no (HTTP 401)"},
      {403, "", {},
       "Socket: the token may not use this route (it needs the packages:list scope, on a plan "
       "that includes it) (HTTP 403)"},
      {302, "", {{"Location", "http://127.0.0.1:1/"}},
       "Socket: redirected; redirects are not followed (HTTP 302)"},
  };
  for (const Row& row : rows) {
    fake.Answer(row.status, row.body, row.headers);
    auto r = c.Check(kCtx, {"pkg:npm/x"});
    ASSERT_FALSE(r) << row.body;
    EXPECT_EQ(r.error().Message(), row.error) << row.body;
    EXPECT_EQ(r.error().Message().find("sk_live_Z"), std::string::npos);
  }
  fake.Answer(429, "", {{"Retry-After", "1"}});
  auto limited = c.Check(kCtx, {"pkg:npm/x"});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(errors::Is(limited.error(), ErrSocketRateLimit));
  EXPECT_FALSE(AsAPIError(limited.error()));
  fake.Answer(404, "{}");
  auto missing = c.CheckMalware(kCtx, {"pkg:npm/x@1.0.0"});
  ASSERT_FALSE(missing);
  auto api = AsAPIError(missing.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->StatusCode, 404);
  fake.Answer(200, std::string(kMaxSocketAnswerBytes + 1, ' '));
  auto big = c.Check(kCtx, {"pkg:npm/x"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "Socket: the answer is larger than 4194304 bytes");
  fake.Answer(200, "[]");
  auto undecodable = c.CheckMalware(kCtx, {"pkg:npm/x@1.0.0"});
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().Message().starts_with("Socket: decoding the malware answer: "));

  Client unreachable = MustNew(Config("http://127.0.0.1:1", "acme", "sk_live_ZZ9"));
  auto down = unreachable.Check(kCtx, {"pkg:npm/x"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("Socket could not be reached: ")) << down.error().Message();
}

TEST(SocketErrors, Helpers) {
  Client c = MustNew(Config("http://127.0.0.1:1", "acme", "sk_live_ZZ9"));
  EXPECT_EQ(c.redactCutToken("x sk_l"), "x [REDACTED]");
  EXPECT_EQ(c.redactCutToken("x sk_\u2026"), "x sk_\u2026");  // three bytes stay
  EXPECT_EQ(c.redactCutToken("x sk_live\u2026"), "x [REDACTED]\u2026");
  EXPECT_EQ(errorMessage(R"({"error":"plain","message":"m"})"), "plain");
  EXPECT_EQ(errorMessage(R"({"error":{"message":""},"message":"m"})"), "m");
  EXPECT_EQ(errorMessage("[]"), "");
  EXPECT_EQ(formatSeconds(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(formatSeconds(std::chrono::seconds(3600)), "1h0m0s");
  EXPECT_EQ(formatSeconds(std::chrono::seconds(7)), "7s");
  EXPECT_EQ(purlType("pkg:pypi/x"), "pypi");
  EXPECT_EQ(purlType("weird"), "weird");

  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14T22:13:20Z
  testutil::Override clock{sys::Now, sys::Clock([now] { return now; })};
  EXPECT_EQ(retryAfter(" 120 ").count(), 120);
  EXPECT_EQ(retryAfter("").count(), 0);
  EXPECT_EQ(retryAfter("Tue, 14 Nov 2023 22:13:30 GMT").count(), 10);
  EXPECT_EQ(retryAfter("Tuesday, 14-Nov-23 22:13:30 GMT").count(), 10);
  EXPECT_EQ(retryAfter("Tue Nov 14 22:13:30 2023").count(), 10);
  EXPECT_EQ(retryAfter("Tue, 14 Nov 2023 22:13:00 GMT").count(), 0);
  EXPECT_EQ(retryAfter("-5").count(), 0);
  EXPECT_EQ(retryAfter("later").count(), 0);
}

}  // namespace
}  // namespace wispen::supplychain::socketapi
