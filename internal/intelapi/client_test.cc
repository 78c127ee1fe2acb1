#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/intelapi/fake_intel.h"
#include "internal/intelapi/intelapi.h"
#include "lib/http/listener.h"
#include "lib/json/mapping.h"
#include "lib/testutil/testutil.h"

namespace wispen::intelapi {
namespace {

template <class R>
errors::Status StatusOf(R r) {
  if (r) return {};
  return r.error();
}

TEST(NormalizeBaseURLTest, Origins) {
  struct Case {
    std::string in;
    std::string want;  // origin, or the error text
    bool ok;
  };
  const std::string bare = "must be a bare origin such as " + std::string(DefaultOrigin());
  const Case cases[] = {
      {"intel.test", "\"intel.test\" is not an absolute URL", false},
      {"", "\"\" is not an absolute URL", false},
      {"https://intel.test/api", "\"https://intel.test/api\" " + bare, false},
      {"https://u@intel.test", "\"https://u@intel.test\" " + bare, false},
      {"https://intel.test/?a=1", "\"https://intel.test/?a=1\" " + bare, false},
      {"https://intel.test#x", "\"https://intel.test#x\" " + bare, false},
      {"https://Intel.test:8443/", "https://Intel.test:8443", true},
      {"  https://intel.test  ", "https://intel.test", true},
      {"http://LOCALHOST:9", "http://LOCALHOST:9", true},
      {"http://[::1]:9", "http://[::1]:9", true},
      {"http://127.3.4.5", "http://127.3.4.5", true},
      {"http://[::ffff:127.0.0.1]:9", "http://[::ffff:127.0.0.1]:9", true},
      {"http://10.0.0.1",
       "\"http://10.0.0.1\" must use https (plain http is allowed only for loopback hosts)", false},
      {"http://localhost.example",
       "\"http://localhost.example\" must use https (plain http is allowed only for loopback hosts)",
       false},
      {"ftp://intel.test", "\"ftp://intel.test\" must use https", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeBaseURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(ClipLineTest, OneLine) {
  EXPECT_EQ(clipLine("  a\n\tb \u202e c\u2028 ", 300), "a b c");
  EXPECT_EQ(clipLine("\x01\x7f\xc2\x85", 10), "");
  EXPECT_EQ(clipLine("a\xff" "b", 10), "a\uFFFD" "b");
  EXPECT_EQ(clipLine("abcdef", 4), "abc\u2026");
  EXPECT_EQ(clipLine("abcd", 4), "abcd");
  EXPECT_EQ(clipLine("\u00e9\u00e9\u00e9", 2), "\u00e9\u2026");
}

TEST(ValidateTest, KindQueryKey) {
  EXPECT_TRUE(ValidateKind(""));
  EXPECT_TRUE(ValidateKind("skill"));
  auto e = ValidateKind(" mcp");
  ASSERT_FALSE(e);
  EXPECT_TRUE(IsInputError(e.error()));
  EXPECT_EQ(e.error().Message(), "kind must be mcp or skill, not \"mcp\"");
  e = ValidateKind("x\"" + std::string(60, 'y'));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(),
            "kind must be mcp or skill, not \"x\\\"" + std::string(37, 'y') + "\u2026\"");

  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  auto q = validateQuery("q", " " + accented + " ");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, accented);
  q = validateQuery("q", accented + "\u00e9");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "q is at most 300 characters");
  q = validateQuery("q", "   ");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "q is required");
  EXPECT_TRUE(validateKey(" mcp:a/b "));
  EXPECT_FALSE(validateKey("MCP:a/b"));
}

class ClientTest : public testutil::TempHomeTest {
 protected:
  Client Make() {
    auto c = New(fake_.Base(), "wispen-test");
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  FakeIntel fake_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(ClientTest, LookupRequestAndAnswer) {
  fake_.Answer(200, R"({"api":"intel.v1","query":{"q":"foo","kind":"mcp","limit":25,"matched_by":"name"},)"
                    R"("results":[{"entity_key":"mcp:o/r","risk":"low","stars":null,"registries":["x"]},)"
                    R"({"entity_key":"mcp:o/s","stars":0,"extra":1}],"more":true,"note":"n"})");
  Client c = Make();
  auto got = c.Lookup(ctx_, " foo ", "mcp", 100);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Record.Query.MatchedBy, "name");
  ASSERT_EQ(got->Record.Results.size(), 2u);
  EXPECT_EQ(got->Record.Results[0].Risk, "low");
  EXPECT_FALSE(got->Record.Results[0].Stars.has_value());
  EXPECT_EQ(got->Record.Results[1].Stars, std::optional<int64_t>(0));
  EXPECT_TRUE(got->Record.More);
  EXPECT_NE(got->Raw.find("\"extra\":1"), std::string::npos);

  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/lookup?kind=mcp&limit=25&q=foo");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].user_agent, "wispen-test");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "");

  // No limit at 0 or below; no kind when empty.
  ASSERT_TRUE(c.Lookup(ctx_, "a b", "", 0).has_value());
  ASSERT_TRUE(c.Lookup(ctx_, "a", "skill", -3).has_value());
  seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/api/v1/lookup?q=a+b");
  EXPECT_EQ(seen[2].target, "/api/v1/lookup?kind=skill&q=a");
}

TEST_F(ClientTest, RefusedArgumentsSendNothing) {
  Client c = Make();
  std::string long_q;
  for (int i = 0; i < 301; ++i) long_q += "\u00e9";
  std::vector<CheckItem> many(51, CheckItem{"x", ""});
  struct Case {
    std::string name;
    std::function<errors::Status()> call;
    std::string want;
  };
  const Case cases[] = {
      {"long q", [&] { return StatusOf(c.Lookup(ctx_, long_q, "", 5)); }, "q is at most 300 characters"},
      {"kind with a blank", [&] { return StatusOf(c.Lookup(ctx_, "x", " mcp", 5)); },
       "kind must be mcp or skill, not \"mcp\""},
      {"bare key", [&] { return StatusOf(c.Artifact(ctx_, "owner/repo")); },
       "key must be an entity key such as mcp:<owner>/<repo>, as a lookup returns it"},
      {"empty check", [&] { return StatusOf(c.Check(ctx_, {})); }, "name at least one artifact to check"},
      {"51 items", [&] { return StatusOf(c.Check(ctx_, many)); }, "at most 50 artifacts per check, got 51"},
      {"blank second item", [&] { return StatusOf(c.Check(ctx_, {{"a", ""}, {"  ", ""}})); },
       "artifact 2 is required"},
      {"bad kind of an item", [&] { return StatusOf(c.Check(ctx_, {{"a", "MCP"}})); },
       "kind must be mcp or skill, not \"MCP\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    errors::Status s = k.call();
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsInputError(s.error()));
    EXPECT_EQ(s.error().Message(), k.want);
  }
  EXPECT_TRUE(fake_.Requests().empty());
  std::string ok_q;
  for (int i = 0; i < 300; ++i) ok_q += "\u00e9";
  EXPECT_TRUE(c.Lookup(ctx_, ok_q, "", 0).has_value());
}

TEST_F(ClientTest, ArtifactCheckAndStatus) {
  Client c = Make();
  fake_.Answer(200, R"({"api":"intel.v1","artifact":{"entity_key":"mcp:o/r","verdict":{"risk":"high",)"
                    R"("findings":[{"id":"f1","lines":[3,4]}],"findings_total":1},"repository_lineage":null,)"
                    R"("execution_chain":{"runs":["sh"]}}})");
  auto art = c.Artifact(ctx_, " mcp:o/r ");
  ASSERT_TRUE(art.has_value()) << art.error().Message();
  ASSERT_TRUE(art->Record.Verdict.has_value());
  EXPECT_EQ(art->Record.Verdict->Findings.at(0).Lines, (std::vector<int64_t>{3, 4}));
  EXPECT_FALSE(art->Record.RepositoryLineage.has_value());
  EXPECT_EQ(art->Record.ExecutionChain.at("runs"), std::vector<std::string>{"sh"});

  fake_.Answer(200, R"({"api":"intel.v1","results":[{"q":"a","status":"matched","matches":[]}],"counts":{"matched":1}})");
  auto chk = c.Check(ctx_, {{" a ", "mcp"}, {"b", ""}});
  ASSERT_TRUE(chk.has_value()) << chk.error().Message();
  EXPECT_EQ(chk->Record.Counts.at("matched"), 1);

  fake_.Answer(200, R"({"api":"intel.v1","index":{"mcp":{"artifacts":5,"high":1,"new_today":3,)"
                    R"("label":"x","other":7,"ratio":0.5},"skill":{"artifacts":2}},"latest_listed_at":"t"})");
  auto st = c.Status(ctx_);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const IndexCounts& mcp = st->Record.Index.at("mcp");
  EXPECT_EQ(mcp.Artifacts, 5);
  EXPECT_EQ(mcp.High, 1);
  EXPECT_EQ(mcp.Other, (std::map<std::string, int64_t>{{"new_today", 3}, {"other", 7}}));
  EXPECT_TRUE(st->Record.Index.at("skill").Other.empty());

  // A count of the wrong type fails the whole answer.
  fake_.Answer(200, R"({"api":"intel.v1","index":{"mcp":{"artifacts":"5"}}})");
  auto bad = c.Status(ctx_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("Wispen Intel: decoding the answer: ")) << bad.error().Message();

  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v1/artifact?key=mcp%3Ao%2Fr");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/v1/check");
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].body, R"({"artifacts":[{"q":"a","kind":"mcp"},{"q":"b"}]})");
  EXPECT_EQ(seen[2].target, "/api/v1/status");
}

TEST_F(ClientTest, FailedAnswers) {
  Client c = Make();
  std::string long_message;
  for (int i = 0; i < 50; ++i) long_message += "line\u202e\nnine ";
  long_message.resize(500, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
    int api_status;  // 0: not an APIError
    std::string code;
  };
  const std::string base = fake_.Base();
  const Case cases[] = {
      {"other api", 200, R"({"api":"intel.v2"})", {},
       "Wispen Intel: " + base + " did not answer as the intel.v1 API", 0, ""},
      {"not json", 200, "<html>", {}, "Wispen Intel: " + base + " did not answer as the intel.v1 API", 0, ""},
      {"404 with a message", 404, R"({"api":"intel.v1","error":"not_found","message":"no such artifact"})", {},
       "Wispen Intel: no such artifact (HTTP 404)", 404, "not_found"},
      {"502 page", 502, "<html>bad gateway</html>", {}, "Wispen Intel answered HTTP 502", 502, ""},
      {"201", 201, R"({"api":"intel.v1"})", {}, "Wispen Intel answered HTTP 201", 201, ""},
      {"redirect", 302, "", {{"Location", "/elsewhere"}}, "Wispen Intel answered HTTP 302", 302, ""},
      {"other api error", 400, R"({"api":"intel.v0","error":"bad","message":"hidden"})", {},
       "Wispen Intel answered HTTP 400", 400, ""},
      {"oversized", 200, std::string(4194305, ' '), {},
       "Wispen Intel: the answer is larger than 4194304 bytes", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_.Answer(k.status, k.body, k.headers);
    auto got = c.Status(ctx_);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), k.want);
    auto api = AsAPIError(got.error());
    EXPECT_EQ(api.has_value(), k.api_status != 0);
    if (api) {
      EXPECT_EQ(api->StatusCode, k.api_status);
      EXPECT_EQ(api->Code, k.code);
    }
    EXPECT_FALSE(IsInputError(got.error()));
  }
  for (const auto& seen : fake_.Requests()) EXPECT_NE(seen.target, "/elsewhere");

  // A long message with line breaks and an override comes back as one line.
  fake_.Answer(404, R"({"api":"intel.v1","error":")" + std::string(80, 'c') + R"(","message":)" +
                        json::Marshal(json::Value::String(long_message)) + "}");
  auto got = c.Status(ctx_);
  ASSERT_FALSE(got.has_value());
  auto api = AsAPIError(got.error());
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Code.size(), 64u - 1 + 3);  // 63 letters and the ellipsis
  const std::string& m = api->Message;
  EXPECT_EQ(m.find('\n'), std::string::npos);
  EXPECT_EQ(m.find("\u202e"), std::string::npos);
  EXPECT_TRUE(m.ends_with("\u2026"));
  size_t points = 0;
  for (unsigned char ch : m) points += (ch & 0xC0) != 0x80;
  EXPECT_EQ(points, 300u);
  EXPECT_EQ(got.error().Message(), "Wispen Intel: " + m + " (HTTP 404)");
}

TEST_F(ClientTest, UnreachableAndCancelled) {
  auto c = New("http://127.0.0.1:1", "", HTTPClient{std::chrono::seconds(5)});
  ASSERT_TRUE(c.has_value());
  auto got = c->Status(ctx_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("Wispen Intel could not be reached: "))
      << got.error().Message();

  auto cancelled = context::Context::WithCancel(context::Context::Background());
  cancelled.Cancel();
  got = Make().Status(cancelled);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "Wispen Intel could not be reached: context canceled");
}

}  // namespace
}  // namespace wispen::intelapi
