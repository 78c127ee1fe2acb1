#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "internal/pricing/pricing.h"
#include "internal/pricing/pricing_detail.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"

namespace wispen::pricing {
namespace {

TEST(Microdollars, FormatRoundsTheMagnitudeHalfUp) {
  struct Case {
    int64_t value;
    int decimals;
    std::string want;
  } cases[] = {
      {1234567, 2, "1.23"},
      {1235000, 2, "1.24"},
      {1500000, 0, "2"},
      {5, 0, "0"},
      {2500, 3, "0.003"},
      {-4999, 2, "0.00"},
      {-5000, 2, "-0.01"},
      {-1, 6, "-0.000001"},
      {1, 9, "0.000001"},
      {123, -1, "0"},
      {0, 2, "0.00"},
      {std::numeric_limits<int64_t>::min(), 6, "-9223372036854.775808"},
      {std::numeric_limits<int64_t>::max(), 0, "9223372036855"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Microdollars{c.value}.Format(c.decimals), c.want) << c.value << " " << c.decimals;
  }
  EXPECT_EQ(Microdollars{1500000}.String(), "1.500000");
  EXPECT_EQ(Microdollars{1500000}.USD(), 1.5);
}

TEST(LineItem, SumsExactlyAndRoundsOnceAtTheEnd) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> adds;
    int64_t want;
    bool saturated;
  } cases[] = {
      {"half rounds up", {{3, 166667}}, 1, false},
      {"below half rounds down", {{1, 499999}}, 0, false},
      {"non-positive terms add nothing", {{0, 5}, {-3, 5}, {5, 0}, {5, -1}}, 0, false},
      {"sum of halves rounds once", {{1, 500000}, {1, 500000}}, 1, false},
      {"largest that fits", {{kMax, 1000000}}, kMax, false},
      {"beyond 64 bits", {{kMax, 1000000}, {1, 1000000}}, kMax, true},
      {"beyond 128 bits", {{kMax, kMax}, {kMax, kMax}, {kMax, kMax}, {kMax, kMax}, {kMax, kMax}},
       kMax, true},
  };
  for (const auto& c : cases) {
    detail::lineItem item;
    for (auto [t, r] : c.adds) item.add(t, r);
    bool saturated = false;
    EXPECT_EQ(item.total(&saturated).value, c.want) << c.name;
    EXPECT_EQ(saturated, c.saturated) << c.name;
  }
}

std::string Doc(std::string_view models, std::string_view extra = "") {
  return std::string(R"({"schema_version":1,"source":{"name":"t","license":"MIT","url":"u",)"
                     R"("fetched_at":"2025-01-01"},"generated_at":"2025-01-02",)") +
         std::string(extra) + R"("unit":"microdollars per million tokens","models":)" +
         std::string(models) + "}";
}

TEST(LoadCatalog, RefusesEachBadDocumentWithItsMessage) {
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"syntax", "{", ""},
      {"schema", R"({"schema_version":2,"unit":"microdollars per million tokens","models":{}})",
       "catalog schema_version 2, want 1"},
      {"unit",
       R"({"schema_version":1,"unit":"USD per million tokens","models":{"a":{"input":1,"output":1}}})",
       R"(catalog unit "USD per million tokens", want "microdollars per million tokens")"},
      {"no models", Doc("{}"), "catalog has no models"},
      {"absent models", R"({"schema_version":1,"unit":"microdollars per million tokens"})",
       "catalog has no models"},
      {"zero input", Doc(R"({"m":{"input":0,"output":5}})"),
       R"(model "m": input and output rates must be positive (input 0, output 5))"},
      {"negative cache", Doc(R"({"m":{"input":1,"output":5,"cache_read":-1}})"),
       R"(model "m": negative cache rate)"},
      {"equal thresholds",
       Doc(R"({"m":{"input":1,"output":5,"bands":[{"above_tokens":200000,"input":2,"output":6},)"
           R"({"above_tokens":200000,"input":3,"output":7}]}})"),
       R"(model "m": band 1 threshold 200000 is not above 200000)"},
      {"zero threshold",
       Doc(R"({"m":{"input":1,"output":5,"bands":[{"above_tokens":0,"input":2,"output":6}]}})"),
       R"(model "m": band 0 threshold 0 is not above 0)"},
      {"band output zero",
       Doc(R"({"m":{"input":1,"output":5,"bands":[{"above_tokens":10,"input":2,"output":0}]}})"),
       R"(model "m": band above 10: input and output rates must be positive (input 2, output 0))"},
  };
  for (const auto& c : cases) {
    auto got = LoadCatalog(c.doc);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got.error().Message().starts_with("parse catalog: ")) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST(LoadCatalog, ReadsLenientlyAndKeepsTheSource) {
  auto got = LoadCatalog(Doc(R"({"m":{"Input":1,"OUTPUT":5,"extra":true,"provider":"p"}})",
                             R"("unknown":1,)"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Source().name, "t");
  EXPECT_EQ(got->GeneratedAt(), "2025-01-02");
  ASSERT_NE(got->Find("m"), nullptr);
  EXPECT_EQ(got->Find("m")->base, (RateSet{1, 5, 0, 0, 0}));
  EXPECT_EQ(got->Keys(), std::vector<std::string>{"m"});
}

TEST(BuiltinCatalog, HoldsTheTellingRowsExactly) {
  Catalog c = BuiltinCatalog();
  struct Row {
    std::string key, provider;
    RateSet base;
    std::vector<Band> bands;
  } rows[] = {
      {"claude-sonnet-4-5", "anthropic", {3000000, 15000000, 300000, 3750000, 6000000},
       {{200000, {6000000, 22500000, 600000, 7500000, 12000000}}}},
      {"claude-haiku-4-5", "anthropic", {1000000, 5000000, 100000, 1250000, 2000000}, {}},
      // Flat across the whole window since the long-context premium ended.
      {"claude-opus-4-6", "anthropic", {5000000, 25000000, 500000, 6250000, 10000000}, {}},
      {"gpt-5", "openai", {1250000, 10000000, 125000, 0, 0}, {}},
      {"gpt-5.3-codex", "openai", {1750000, 14000000, 175000, 0, 0}, {}},
      {"gemini-2.5-pro", "google", {1250000, 10000000, 125000, 0, 0},
       {{200000, {2500000, 15000000, 250000, 0, 0}}}},
      // The rates of the larger part of the day (00:30 to 16:30 UTC).
      {"deepseek-chat", "deepseek", {270000, 1100000, 70000, 0, 0}, {}},
      // A second provider of one model id is keyed under its own name.
      {"google/claude-opus-4-6", "google", {5000000, 25000000, 500000, 6250000, 10000000}, {}},
  };
  for (const auto& r : rows) {
    const Rates* got = c.Find(r.key);
    ASSERT_NE(got, nullptr) << r.key;
    EXPECT_EQ(got->provider, r.provider) << r.key;
    EXPECT_EQ(got->base, r.base) << r.key;
    EXPECT_EQ(got->bands, r.bands) << r.key;
  }
  EXPECT_EQ(c.Source().license, "MIT");
  // The same catalog for the life of the process.
  EXPECT_EQ(BuiltinCatalog().Find("gpt-5"), c.Find("gpt-5"));
}

// The committed catalog is the one the pinned price database generates: its
// source names the version that tools/pricing/package.json pins (and its
// lock), and the catalog carried in the executable is that file.
json::Value SourceFileJSON(const std::string& relative) {
  auto text = sys::ReadFile(std::string(WISPEN_SOURCE_DIR "/") + relative);
  EXPECT_TRUE(text.has_value()) << relative;
  auto v = text ? json::Parse(*text) : json::Parse("");
  EXPECT_TRUE(v.has_value()) << relative;
  return v ? *v : json::Value();
}

TEST(BuiltinCatalog, ComesFromThePinnedPriceDatabase) {
  const json::Value pin = SourceFileJSON("tools/pricing/package.json");
  const json::Value* deps = pin.Find("dependencies");
  ASSERT_NE(deps, nullptr);
  const json::Value* version = deps->Find("@pydantic/genai-prices");
  ASSERT_NE(version, nullptr);
  const std::string pinned = version->text();
  ASSERT_FALSE(pinned.empty());
  for (char c : pinned) ASSERT_TRUE((c >= '0' && c <= '9') || c == '.') << "pin an exact version";

  // The lock holds the same version with the digest npm checks it against.
  const json::Value lock = SourceFileJSON("tools/pricing/package-lock.json");
  const json::Value* packages = lock.Find("packages");
  ASSERT_NE(packages, nullptr);
  const json::Value* locked = packages->Find("node_modules/@pydantic/genai-prices");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->Find("version")->text(), pinned);
  EXPECT_TRUE(locked->Find("integrity")->text().starts_with("sha512-"));
  EXPECT_EQ(locked->Find("resolved"), nullptr) << "the lock names no registry";

  const json::Value doc = SourceFileJSON("internal/pricing/catalog.json");
  const json::Value* source = doc.Find("source");
  ASSERT_NE(source, nullptr);
  ASSERT_NE(source->Find("version"), nullptr);
  EXPECT_EQ(source->Find("version")->text(), pinned);
  EXPECT_EQ(source->Find("name")->text(), "@pydantic/genai-prices " + pinned);
  EXPECT_EQ(source->Find("url")->text(), "npm:@pydantic/genai-prices@" + pinned);
  EXPECT_EQ(source->Find("fetched_at")->text(), doc.Find("generated_at")->text());

  Catalog c = BuiltinCatalog();
  EXPECT_EQ(c.Source().name, "@pydantic/genai-prices " + pinned);
  EXPECT_EQ(c.Source().license, "MIT");
  EXPECT_EQ(c.GeneratedAt(), doc.Find("generated_at")->text());
  EXPECT_EQ(c.Keys().size(), doc.Find("models")->members().size());
}

}  // namespace
}  // namespace wispen::pricing
