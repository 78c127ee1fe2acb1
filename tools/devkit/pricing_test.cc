#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunPricing(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

struct Ran {
  std::string out;
  std::string err;  // empty on success
};

Ran Pricing(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  Status s = RunPricing(args, in, out);
  return {out.str(), s ? "" : s.error().Message()};
}

class DevkitPricingTest : public testutil::TempHomeTest {};

TEST_F(DevkitPricingTest, CostOfOneRequest) {
  struct Case {
    std::string model, counts, want;
  } cases[] = {
      {"claude-sonnet-4-5",
       R"({"input":1000,"cache_read":150000,"cache_write":60000,"cache_write_1h":10000,"output":2000,"request_scoped":true})",
       R"({"key":"claude-sonnet-4-5","amount":636000,"band_above":200000,"fallbacks":[],"saturated":false})"},
      {"claude-sonnet-4-5",
       R"({"input":1000,"cache_read":150000,"cache_write":60000,"cache_write_1h":10000,"output":2000})",
       R"({"key":"claude-sonnet-4-5","amount":325500,"band_above":0,"fallbacks":[],"saturated":false})"},
      {"claude-sonnet-4-5",
       R"({"input":1000,"cache_read":150000,"cache_write":49000,"output":2000,"request_scoped":true})",
       R"({"key":"claude-sonnet-4-5","amount":261750,"band_above":0,"fallbacks":[],"saturated":false})"},
      {"gpt-5", R"({"input":10000,"cache_write":2000,"output":500,"reasoning":300})",
       R"({"key":"gpt-5","amount":20000,"band_above":0,"fallbacks":["cache_write_at_input_rate"],"saturated":false})"},
      {"gpt-5", R"({"input":10000,"reasoning":400})",
       R"({"key":"gpt-5","amount":16500,"band_above":0,"fallbacks":["reasoning_at_output_rate"],"saturated":false})"},
      {"gpt-5", R"({"input":-5,"output":100,"cache_read":-1,"cache_write":10,"cache_write_1h":20})",
       R"({"key":"gpt-5","amount":1013,"band_above":0,"fallbacks":["cache_write_at_input_rate","cache_write_1h_at_write_rate"],"saturated":false})"},
      {"gpt-5", R"({"request_scoped":true})",
       R"({"key":"gpt-5","amount":0,"band_above":0,"fallbacks":[],"saturated":false})"},
      {"gpt-5", R"({"input":9223372036854775807,"output":9223372036854775807})",
       R"({"key":"gpt-5","amount":9223372036854775807,"band_above":0,"fallbacks":[],"saturated":true})"},
      // Past the long-context threshold every token takes the band's rate:
      // 100,001 x $5/M + 1,000 x $25/M = 52,500.5 microdollars, rounded half up.
      {"claude-haiku-5-5", R"({"input":100001,"output":1000,"request_scoped":true})",
       R"({"key":"claude-haiku-5-5","amount":52501,"band_above":100000,"fallbacks":[],"saturated":false})"},
      {"claude-haiku-5-5", R"({"input":100000,"output":1000,"request_scoped":true})",
       R"({"key":"claude-haiku-5-5","amount":10500,"band_above":0,"fallbacks":[],"saturated":false})"},
  };
  for (const auto& c : cases) {
    Ran r = Pricing({"cost", c.model}, c.counts);
    EXPECT_EQ(r.err, "") << c.counts;
    EXPECT_EQ(r.out, c.want + "\n") << c.counts;
  }
  EXPECT_EQ(Pricing({"cost", "glm-5.2"}, "{}").err, R"(model "glm-5.2" is not priced)");

  const auto file = TempDir() / "o.json";
  testutil::WriteFileOrDie(file, R"({"schema":"wispen.pricing.overrides/v1","models":{"my-model":)"
                                 R"({"input_usd_per_mtok":3,"output_usd_per_mtok":15}}})");
  EXPECT_EQ(Pricing({"cost", "my-model", "--pricing-file", file.string()}, R"({"input":3,"cache_read":1000000})").out,
            R"({"key":"my-model","amount":3000009,"band_above":0,"fallbacks":["cache_read_at_input_rate"],"saturated":false})"
            "\n");
  EXPECT_TRUE(Pricing({"cost", "gpt-5", "--pricing-file", (TempDir() / "none").string()}, "{}")
                  .err.starts_with("no pricing overrides file at "));
}

TEST_F(DevkitPricingTest, FormatAndLoadCatalog) {
  EXPECT_EQ(Pricing({"format", "1234567", "2"}).out, "1.23\n");
  EXPECT_EQ(Pricing({"format", "-4999", "2"}).out, "0.00\n");
  EXPECT_EQ(Pricing({"format", "-9223372036854775808", "6"}).out, "-9223372036854.775808\n");
  EXPECT_NE(Pricing({"format", "x", "2"}).err, "");

  const std::string head =
      R"({"schema_version":1,"source":{"name":"t"},"generated_at":"2025-01-01",)";
  struct Case {
    std::string body, want_out, want_err;
  } cases[] = {
      {head + R"("unit":"microdollars per million tokens","models":{"a":{"input":1,"output":2},"b":{"input":1,"output":2}}})",
       "2 model(s)\n", ""},
      {"[", "", "parse catalog: "},
      {R"({"schema_version":2})", "", "catalog schema_version 2, want 1"},
      {R"({"schema_version":1,"unit":"USD per million tokens"})", "",
       R"(catalog unit "USD per million tokens", want "microdollars per million tokens")"},
      {head + R"("unit":"microdollars per million tokens","models":{}})", "", "catalog has no models"},
      {head + R"("unit":"microdollars per million tokens","models":{"a":{"input":0,"output":2}}})", "",
       R"(model "a": input and output rates must be positive (input 0, output 2))"},
      {head + R"("unit":"microdollars per million tokens","models":{"a":{"input":1,"output":2,"cache_write":-3}}})",
       "", R"(model "a": negative cache rate)"},
      {head + R"("unit":"microdollars per million tokens","models":{"a":{"input":1,"output":2,"bands":[{"above_tokens":5,"input":1,"output":1},{"above_tokens":5,"input":1,"output":1}]}}})",
       "", R"(model "a": band 1 threshold 5 is not above 5)"},
      {head + R"("unit":"microdollars per million tokens","models":{"a":{"input":1,"output":2,"bands":[{"above_tokens":5,"input":0,"output":1}]}}})",
       "", R"(model "a": band above 5: input and output rates must be positive (input 0, output 1))"},
  };
  for (const auto& c : cases) {
    const auto path = TempDir() / "catalog.json";
    testutil::WriteFileOrDie(path, c.body);
    Ran r = Pricing({"load-catalog", path.string()});
    EXPECT_EQ(r.out, c.want_out) << c.body;
    if (c.want_err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(c.want_err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.want_err) << c.body;
    }
  }
  EXPECT_EQ(Pricing({"load-catalog", std::string(WISPEN_SOURCE_DIR) + "/internal/pricing/catalog.json"}).err,
            "");
}

}  // namespace
}  // namespace wispen::devkit
