#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "internal/pricing/pricing.h"

namespace wispen::pricing {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Cost, BandsFallbacksAndRounding) {
  const Rates sonnet{"anthropic",
                     {3000000, 15000000, 300000, 3750000, 6000000},
                     {{200000, {6000000, 22500000, 600000, 7500000, 12000000}}}};
  const Rates gpt5{"openai", {1250000, 10000000, 125000, 0, 0}, {}};
  const Rates two_bands{"x", {1, 1, 0, 0, 0}, {{10, {2, 2, 0, 0, 0}}, {20, {3, 3, 0, 0, 0}}}};
  const Rates unit_rate{"x", {1, 1, 0, 0, 0}, {}};
  struct Case {
    std::string name;
    Rates rates;
    Tokens tokens;
    int64_t amount, band;
    std::vector<std::string> fallbacks;
    bool saturated;
  } cases[] = {
      {"request-scoped prompt above the band", sonnet, {1000, 2000, 150000, 60000, 10000, 0, true},
       636000, 200000, {}, false},
      {"not request-scoped keeps the base rates", sonnet,
       {1000, 2000, 150000, 60000, 10000, 0, false}, 325500, 0, {}, false},
      {"prompt equal to the threshold stays below", sonnet,
       {1000, 2000, 150000, 49000, 0, 0, true}, 261750, 0, {}, false},
      {"unpublished write rate", gpt5, {10000, 500, 0, 2000, 0, 300, false}, 20000, 0,
       {"cache_write_at_input_rate"}, false},
      {"reasoning billed for a zero output", gpt5, {10000, 0, 0, 0, 0, 400, false}, 16500, 0,
       {"reasoning_at_output_rate"}, false},
      {"negative counts clamp", gpt5, {-5, 100, -1, 10, 20, 0, false}, 1013, 0,
       {"cache_write_at_input_rate", "cache_write_1h_at_write_rate"}, false},
      {"cache read at the input rate", unit_rate, {0, 0, 1000000, 0, 0, 0, false}, 1, 0,
       {"cache_read_at_input_rate"}, false},
      {"all zero", sonnet, {0, 0, 0, 0, 0, 0, true}, 0, 0, {}, false},
      {"one millionth rounds down", unit_rate, {1, 0, 0, 0, 0, 0, false}, 0, 0, {}, false},
      {"saturates", gpt5, {kMax, kMax, 0, 0, 0, 0, false}, kMax, 0, {}, true},
      {"prompt sum sticks at the limit and takes the highest band", two_bands,
       {kMax, 0, kMax, kMax, 0, 0, true}, 83010348331693, 20, {"cache_read_at_input_rate",
       "cache_write_at_input_rate"}, false},
  };
  for (const auto& c : cases) {
    CostResult r = Cost(c.tokens, c.rates);
    EXPECT_EQ(r.amount.value, c.amount) << c.name;
    EXPECT_EQ(r.band_above, c.band) << c.name;
    EXPECT_EQ(r.Fallbacks(), c.fallbacks) << c.name;
    EXPECT_EQ(r.saturated, c.saturated) << c.name;
  }
}

TEST(Cost, OneHourWritesWithoutTheirRateUseTheWriteRate) {
  const Rates r{"x", {1000000, 1000000, 0, 2000000, 0}, {}};
  CostResult c = Cost(Tokens{0, 0, 0, 10, 10, 0, false}, r);
  EXPECT_EQ(c.amount.value, 20);
  EXPECT_EQ(c.Fallbacks(), std::vector<std::string>{"cache_write_1h_at_write_rate"});
}

}  // namespace
}  // namespace wispen::pricing
