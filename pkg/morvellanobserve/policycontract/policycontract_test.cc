#include "pkg/morvellanobserve/policycontract/policycontract.h"

#include <gtest/gtest.h>

#include "lib/json/value.h"

namespace wispen::morvellanobserve::policycontract {
namespace {

TEST(PolicyContractTest, RequestCarriesVersionPhasePlatformAndNormalisedEvent) {
  Request req;
  req.phase = "pre-tool";
  req.platform = "claude";
  req.event = *json::Parse(
      R"({"vendor":"wispen","event":{"kind":"agent_runtime","action":"command.executed","category":"command"},"command":{"command":"rm -rf /"}})");
  auto parsed = json::Parse(EncodeRequest(req));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Find("version")->text(), "1");
  EXPECT_EQ(parsed->Find("phase")->text(), "pre-tool");
  EXPECT_EQ(parsed->Find("platform")->text(), "claude");
  const json::Value* event = parsed->Find("event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Find("event")->Find("action")->text(), "command.executed");
  EXPECT_EQ(event->Find("command")->Find("command")->text(), "rm -rf /");
}

TEST(PolicyContractTest, ResponsesAndTheDenyTest) {
  struct Case {
    const char* text;
    bool decodes;
    bool denied;
    const char* reason;
  };
  const Case cases[] = {
      {R"({"decision":"deny","reason":"no rm","rule_id":"r1"})", true, true, "no rm"},
      {" {\"decision\":\" DENY \"}\n", true, true, ""},
      {R"({"decision":"allow"})", true, false, ""},
      {R"({"decision":"block"})", true, false, ""},
      {R"({})", true, false, ""},
      {"", false, false, ""},
      {"not json", false, false, ""},
      {"[1]", false, false, ""},
      {R"({"decision":3})", false, false, ""},
  };
  for (const Case& c : cases) {
    auto r = DecodeResponse(c.text);
    EXPECT_EQ(r.has_value(), c.decodes) << c.text;
    if (!r) continue;
    EXPECT_EQ(Denied(*r), c.denied) << c.text;
    EXPECT_EQ(r->reason, c.reason) << c.text;
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve::policycontract
