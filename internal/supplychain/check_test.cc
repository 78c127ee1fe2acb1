#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/intelapi/fake_intel.h"
#include "internal/supplychain/supplychain.h"
#include "internal/supplychain/supplychain_json.h"
#include "internal/supplychain/public_test.h"
#include "lib/testutil/testutil.h"

namespace wispen::supplychain {
namespace {

namespace fs = std::filesystem;
const auto kCheckCtx = context::Context::Background();

class CheckTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    testutil::TempHomeTest::SetUp();
    fs::create_directories(Home());
  }
  Environment Env() const {
    Environment env;
    env.Registries = {Home().string(), Home().string(), {}, false};
    return env;
  }
  std::vector<Package> Line(const std::string& line) { return FromLine(line, Env()).first; }
  socketapi::Client NewClient(std::string org, std::string token) {
    auto c = socketapi::New({fake_.Base(), std::move(org), std::move(token), false}, "wispen-test");
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  TestPublic pub_;
  intelapi::FakeIntel fake_;
};

TEST_F(CheckTest, OrganizationRoute) {
  fake_.Answer(200,
               R"({"type":"npm","name":"left-pad","version":"1.3.0","inputPurl":"pkg:npm/left-pad@1.3.0",)"
               R"("publishedAt":"2024-05-06T07:08:09Z","alerts":[{"type":"a","action":"warn"},)"
               R"({"type":"b","action":"error","severity":"high"},{"type":"c","action":"warn"}]})"
               "\n"
               R"({"type":"npm","name":"x","alerts":[{"type":"notFound"}]})"
               "\n");
  auto packages = Line("npm i left-pad@1.3.0 x@^2 left-pad@1.3.0 ./local");
  ASSERT_EQ(packages.size(), 4u);
  auto r = Check(kCheckCtx, NewClient("acme", "tok"), packages);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Route, "organization");
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v0/orgs/acme/purl?alerts=true&compact=true&purlErrors=true&summary=true");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
  EXPECT_EQ(seen[0].body,
            R"({"components":[{"purl":"pkg:npm/left-pad@1.3.0"},{"purl":"pkg:npm/x"}]})");
  ASSERT_EQ(r->Results.size(), 4u);
  EXPECT_EQ(MarshalResult(r->Results[0]),
            R"({"command":0,"ecosystem":"npm","spec":"left-pad@1.3.0","name":"left-pad",)"
            R"("version":"1.3.0","source":"registry","purl":"pkg:npm/left-pad@1.3.0","exact":true,)"
            R"("status":"found","level":"error","action":"error","malware":false,)"
            R"("alerts":[{"type":"a","action":"warn"},{"type":"b","severity":"high","action":"error"},)"
            R"({"type":"c","action":"warn"}],"published_at":"2024-05-06T07:08:09Z"})");
  EXPECT_EQ(r->Results[1].Status, "not_found");
  EXPECT_EQ(r->Results[1].Level, "unchecked");
  EXPECT_EQ(r->Results[2].Level, "error");
  EXPECT_EQ(MarshalResult(r->Results[3]),
            R"({"command":0,"ecosystem":"npm","spec":"./local","source":"path","exact":false,)"
            R"("skipped":"path","status":"skipped","level":"unchecked","malware":false})");
}

TEST_F(CheckTest, MalwareRoute) {
  fake_.Answer(200, R"({"results":[{"index":0,"inputPurl":"pkg:npm/left-pad@1.3.0","status":"confirmed_malware"}]})");
  auto r = Check(kCheckCtx, NewClient("", ""), Line("npm i left-pad@1.3.0 x"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Route, "malware");
  auto seen = fake_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/packages/malware/checks");
  EXPECT_EQ(seen[0].body, R"({"packages":[{"purl":"pkg:npm/left-pad@1.3.0"}]})");
  EXPECT_EQ(r->Results[0].Level, "malware");
  EXPECT_EQ(r->Results[1].Status, "unsupported");
  EXPECT_EQ(r->Results[1].Level, "unchecked");

  fake_.Answer(404, "{}");
  auto gone = Check(kCheckCtx, NewClient("acme", ""), Line("npm i left-pad@1.3.0"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(),
            "Socket's anonymous malware route is not available; set SOCKET_API_TOKEN and SOCKET_ORG "
            "to check on your organization's route (Socket answered HTTP 404)");
  EXPECT_TRUE(errors::Is(gone.error(), ErrMalwareRouteUnavailable));

  // Nothing to ask: no request, no route.
  const size_t before = fake_.Requests().size();
  auto none = Check(kCheckCtx, NewClient("", ""), Line("npm i ./x; npm ci"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Route, "");
  EXPECT_EQ(none->Results.size(), 1u);
  auto empty = Check(kCheckCtx, NewClient("", ""), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Results.empty());
  EXPECT_EQ(fake_.Requests().size(), before);
}

TEST(Gate, LevelsAndReasons) {
  auto result = [](std::string level, std::vector<Vulnerability> vulns = {}, std::string status = "found",
                   std::string skipped = "") {
    Result r;
    r.Level = std::move(level);
    r.Vulnerabilities = std::move(vulns);
    r.Status = std::move(status);
    r.Package.Skipped = std::move(skipped);
    return r;
  };
  struct Row {
    Gate gate;
    Result r;
    std::string reason;
  } rows[] = {
      {{"warn", "", false}, result("warn"), "warn"},
      {{"warn", "", false}, result("error"), "error"},
      {{"warn", "", false}, result("malware"), "malware"},
      {{"warn", "", false}, result("ok"), ""},
      {{"warn", "", false}, result("vulnerable", {{"CVE-1", "", "critical"}}), ""},
      {{"malware", "", false}, result("error"), ""},
      {{"malware", "", false}, result("malware"), "malware"},
      {{"", "high", false}, result("vulnerable", {{"CVE-2024-1", "", "CRITICAL"}}), "CVE-2024-1 (CRITICAL)"},
      {{"", "high", false}, result("vulnerable", {{"", "", "middle"}, {"", "GHSA-x", "high"}}),
       "GHSA-x (high)"},
      {{"", "high", false}, result("vulnerable", {{"", "GHSA-y", ""}}), "GHSA-y (unrated)"},
      {{"", "high", false}, result("vulnerable", {{"", "", "odd"}}), "a vulnerability (odd)"},
      {{"", "high", false}, result("vulnerable", {{"", "", "middle"}}), ""},
      {{"", "", true}, result("unchecked", {}, "skipped", "git"), "not checked: git"},
      {{"", "", true}, result("unchecked", {}, "pending"), "not checked: pending"},
      {{"", "", true}, result("ok"), ""},
  };
  for (const Row& row : rows) EXPECT_EQ(row.gate.Fails(row.r), row.reason) << row.r.Level;

  EXPECT_EQ(*ParseLevel("none"), "");
  EXPECT_EQ(*ParseLevel("warn"), "warn");
  EXPECT_EQ(ParseLevel("bad").error().Message(),
            "--fail-on must be malware, error, warn or none, not \"bad\"");
  EXPECT_FALSE(ParseLevel("Warn"));
  EXPECT_EQ(*ParseSeverity(""), "");
  EXPECT_EQ(*ParseSeverity("medium"), "medium");
  EXPECT_EQ(ParseSeverity(" high").error().Message(),
            "--fail-on-vuln must be critical, high, medium, low or none, not \" high\"");
}

}  // namespace
}  // namespace wispen::supplychain
