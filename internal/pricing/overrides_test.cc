#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pricing/pricing.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::pricing {
namespace {

using Strings = std::vector<std::string>;

std::string WithModels(std::string_view models, std::string_view aliases = "{}") {
  return std::string(R"({"schema":"wispen.pricing.overrides/v1","models":)") +
         std::string(models) + R"(,"aliases":)" + std::string(aliases) + "}";
}

std::string Row(std::string_view rate) {
  return WithModels(std::string(R"({"x":{"input_usd_per_mtok":)") + std::string(rate) +
                    R"(,"output_usd_per_mtok":15}})");
}

TEST(LoadOverrides, RefusesEachProblemAtItsPlace) {
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"zero rate", Row("0"),
       R"(models["x"].input_usd_per_mtok: 0 is not a price; leave the field out when the rate is unpublished)"},
      {"negative", Row("-1.5"), R"(models["x"].input_usd_per_mtok: -1.5 is negative)"},
      {"finer than a microdollar", Row("0.0000001"),
       R"(models["x"].input_usd_per_mtok: 0.0000001 is finer than one microdollar per million tokens (6 decimal places))"},
      {"above the limit", Row("100000.000001"),
       R"(models["x"].input_usd_per_mtok: 100000.000001 is above the 100000 USD per million tokens limit; rates are per million tokens)"},
      {"exponent out of range", Row("1e31"), R"(models["x"].input_usd_per_mtok: 1e31 is out of range)"},
      {"a string", Row(R"("3")"), R"(models["x"].input_usd_per_mtok: "3" is not a JSON number)"},
      {"a boolean", Row("true"), R"(models["x"].input_usd_per_mtok: true is not a JSON number)"},
      {"input required", WithModels(R"({"x":{"output_usd_per_mtok":1}})"),
       R"(models["x"].input_usd_per_mtok: required)"},
      {"output required", WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":null}})"),
       R"(models["x"].output_usd_per_mtok: required)"},
      {"models twice",
       R"({"schema":"wispen.pricing.overrides/v1","models":{},"models":{}})",
       R"(document: key "models" appears twice)"},
      {"a key twice in a row",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"input_usd_per_mtok":2,"output_usd_per_mtok":1}})"),
       R"(models["x"]: key "input_usd_per_mtok" appears twice)"},
      {"a key twice in a band",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1,"bands":[{"above_tokens":1,"above_tokens":2}]}})"),
       R"(models["x"]["bands"][]: key "above_tokens" appears twice)"},
      {"stray bracket", "]", "parse: unexpected ']'"},
      {"schema v2", R"({"schema":"wispen.pricing.overrides/v2"})",
       R"(schema "wispen.pricing.overrides/v2", want "wispen.pricing.overrides/v1")"},
      {"no schema", "{}", R"(schema "", want "wispen.pricing.overrides/v1")"},
      {"unknown row key", WithModels(R"({"x":{"input_per_mtok":1}})"),
       R"(parse: unknown field "input_per_mtok")"},
      {"unknown top key", R"({"schema":"wispen.pricing.overrides/v1","extra":1})",
       R"(parse: unknown field "extra")"},
      {"trailing data", R"({"schema":"wispen.pricing.overrides/v1"} {})",
       "parse: trailing data after the JSON value"},
      {"band threshold zero",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1,"bands":[{"above_tokens":0}]}})"),
       R"(models["x"].bands[0].above_tokens: 0 is not a positive whole number of tokens)"},
      {"band threshold fraction",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1,"bands":[{"above_tokens":1.5}]}})"),
       R"(models["x"].bands[0].above_tokens: 1.5 is not a positive whole number of tokens)"},
      {"band threshold too large",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1,"bands":[{"above_tokens":1000000000001}]}})"),
       R"(models["x"].bands[0].above_tokens: 1000000000001 is above 1000000000000 tokens)"},
      {"band threshold missing",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1,"bands":[{"input_usd_per_mtok":2}]}})"),
       R"(models["x"].bands[0].above_tokens: required)"},
      {"two bands at one threshold",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1,"bands":[{"above_tokens":200000},{"above_tokens":200000}]}})"),
       R"(models["x"].bands: two bands above 200000 tokens)"},
      {"padded model name", WithModels(R"({" x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1}})"),
       R"(models[" x"]: the name has leading or trailing white space)"},
      {"empty alias name", WithModels("{}", R"({"":"gpt-5"})"), R"(aliases[""]: the name is empty)"},
      {"alias that is a model",
       WithModels(R"({"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1}})", R"({"x":"gpt-5"})"),
       R"(aliases["x"]: "x" is also a model in this file; a name is either priced or an alias)"},
      {"empty target", WithModels("{}", R"({"a":"  "})"), R"(aliases["a"]: target is empty)"},
      {"target by spelling only", WithModels("{}", R"({"a":"Claude-Sonnet-4-5"})"),
       R"(aliases["a"]: target "Claude-Sonnet-4-5" is neither a model in this file nor a catalog key (wispen pricing list prints the catalog keys))"},
  };
  Catalog catalog = BuiltinCatalog();
  for (const auto& c : cases) {
    auto got = LoadOverrides(c.doc, catalog);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

TEST(LoadOverrides, ConvertsRatesExactly) {
  struct Case {
    std::string rate;
    int64_t want;
  } cases[] = {
      {"0.000001", 1}, {"100000", 100000000000}, {"1.5e1", 15000000}, {"3.0000000", 3000000},
      {"25E-1", 2500000}, {"1.5e+0", 1500000},
  };
  Catalog catalog = BuiltinCatalog();
  for (const auto& c : cases) {
    auto got = LoadOverrides(Row(c.rate), catalog);
    ASSERT_TRUE(got.has_value()) << c.rate << ": " << got.error().Message();
    EXPECT_EQ(got->Find("x")->base.input, c.want) << c.rate;
  }
}

TEST(LoadOverrides, BandsInheritTheRowAndAreSorted) {
  auto got = LoadOverrides(
      WithModels(R"({"x":{"provider":"  mine ","comment":"note","input_usd_per_mtok":3,
        "Output_USD_per_mtok":15,"cache_read_usd_per_mtok":0.3,
        "bands":[{"above_tokens":300000,"input_usd_per_mtok":9},
                 {"above_tokens":200000,"input_usd_per_mtok":6}]}})",
                 R"({"b":"x","c":"claude-sonnet-4-5"})"),
      BuiltinCatalog());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Rates* r = got->Find("x");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->provider, "mine");
  EXPECT_EQ(r->base, (RateSet{3000000, 15000000, 300000, 0, 0}));
  EXPECT_EQ(r->bands, (std::vector<Band>{{200000, {6000000, 15000000, 300000, 0, 0}},
                                         {300000, {9000000, 15000000, 300000, 0, 0}}}));
  EXPECT_EQ(got->ModelComment("x"), "note");
  EXPECT_EQ(got->AliasTarget("b"), (std::pair<std::string, std::string>{"x", "override"}));
  EXPECT_EQ(got->AliasTarget("c"),
            (std::pair<std::string, std::string>{"claude-sonnet-4-5", "catalog"}));
  EXPECT_EQ(got->Aliases(), (Strings{"b", "c"}));
  EXPECT_EQ(got->SHA256().size(), 64u);
  EXPECT_TRUE(got->Warnings().empty());
}

TEST(LoadOverrides, WarnsOfCollidingSpellingsOncePerPair) {
  Catalog catalog = BuiltinCatalog();
  auto got = LoadOverrides(
      WithModels(R"({"Foo-1.5":{"input_usd_per_mtok":1,"output_usd_per_mtok":2},
                     "foo-1.5":{"input_usd_per_mtok":3,"output_usd_per_mtok":4}})"),
      catalog);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Warnings(),
            (Strings{R"("Foo-1.5", "foo-1.5" are the same name at the canonical rung ("foo-1.5") with different prices; a model reported as "foo-1.5" is left unpriced)",
                     R"("Foo-1.5", "foo-1.5" are the same name at the dotted_version rung ("foo-1-5") with different prices; a model reported as "foo-1-5" is left unpriced)"}));
  Pricer p = NewPricer(catalog, *got);
  struct Case {
    std::string name;
    bool priced;
    std::string key;
  } cases[] = {{"FOO-1.5", false, ""}, {"foo-1-5", false, ""}, {"Foo-1.5", true, "Foo-1.5"},
               {"foo-1.5", true, "foo-1.5"}};
  for (const auto& c : cases) {
    Resolution r;
    EXPECT_EQ(p.Lookup(c.name, &r), c.priced) << c.name;
    EXPECT_EQ(r.key, c.key) << c.name;
    EXPECT_EQ(r.source, "override") << c.name;
  }
  auto same = LoadOverrides(
      WithModels(R"({"Foo-1.5":{"input_usd_per_mtok":1,"output_usd_per_mtok":2},
                     "foo-1.5":{"input_usd_per_mtok":1,"output_usd_per_mtok":2}})"),
      catalog);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->Warnings().empty());
}

class PricerTest : public testutil::TempHomeTest {};

TEST_F(PricerTest, OverridesTakePrecedenceAndAliasesResolve) {
  Catalog catalog = BuiltinCatalog();
  auto o = LoadOverrides(
      WithModels(R"({"claude-sonnet-4-5":{"input_usd_per_mtok":1,"output_usd_per_mtok":2}})",
                 R"({"sonnet":"claude-haiku-4-5"})"),
      catalog);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  Pricer p = NewPricer(catalog, *o);
  Resolution r;
  ASSERT_TRUE(p.Lookup("claude-sonnet-4-5-20250929", &r));
  EXPECT_EQ(r.key, "claude-sonnet-4-5");
  EXPECT_EQ(r.source, "override");
  EXPECT_EQ(r.stripped, Strings{"date_snapshot"});
  ASSERT_TRUE(p.Lookup("Sonnet", &r));
  EXPECT_EQ(r.key, "claude-haiku-4-5");
  EXPECT_EQ(r.alias, "sonnet");
  EXPECT_EQ(r.source, "catalog");
  EXPECT_EQ(r.rates.base.input, 1000000);
  ASSERT_TRUE(p.Lookup("gpt-5", &r));
  EXPECT_EQ(r.source, "catalog");
}

TEST_F(PricerTest, LoadPricerKeepsTheErrorOfAnUnusableFile) {
  Catalog catalog = BuiltinCatalog();
  const auto missing = TempDir() / "none.json";
  auto quiet = LoadPricer(catalog, DefaultOverridesPath(true), false);
  EXPECT_FALSE(quiet.error.has_value());
  EXPECT_FALSE(quiet.pricer.GetOverrides().has_value());

  auto named = LoadPricer(catalog, missing, true);
  ASSERT_TRUE(named.error.has_value());
  EXPECT_TRUE(named.error->Message().starts_with("no pricing overrides file at " + missing.string() + ": "))
      << named.error->Message();
  EXPECT_TRUE(errors::Is(*named.error, sys::ErrNotExist));
  EXPECT_EQ(named.pricer.OverridesPath(), missing);
  Resolution r;
  EXPECT_TRUE(named.pricer.Lookup("gpt-5", &r));

  const auto big = TempDir() / "big.json";
  std::string body = R"({"schema":"wispen.pricing.overrides/v1","comment":")";
  testutil::WriteFileOrDie(big, body + std::string(kMaxOverridesBytes - body.size() - 2, 'a') + "\"}");
  auto at_limit = ReadOverridesFile(big, catalog);
  EXPECT_TRUE(at_limit.has_value()) << at_limit.error().Message();
  testutil::WriteFileOrDie(big, body + std::string(kMaxOverridesBytes - body.size() - 1, 'a') + "\"}");
  auto over = ReadOverridesFile(big, catalog);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(),
            "pricing overrides " + big.string() + ": larger than 4194304 bytes");

  const auto bad = TempDir() / "bad.json";
  testutil::WriteFileOrDie(bad, Row("0"));
  auto broken = LoadPricer(catalog, bad, false);
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.error->Message(),
            "pricing overrides " + bad.string() +
                R"(: models["x"].input_usd_per_mtok: 0 is not a price; leave the field out when the rate is unpublished)");
  EXPECT_EQ(DefaultOverridesPath(false), ProgramData() / "Wispen" / "Endpoint" / "pricing" / "overrides.json");
  EXPECT_EQ(DefaultOverridesPath(true), UserBaseDir() / "pricing" / "overrides.json");
}

}  // namespace
}  // namespace wispen::pricing
