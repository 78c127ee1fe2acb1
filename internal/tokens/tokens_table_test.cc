#include <gtest/gtest.h>

#include <string>

#include "internal/tokens/tokens_detail.h"
#include "internal/tokens/tokens_row.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::tokens {
namespace {

namespace catalog = runtimes::catalog;

// Every runtime that reports its usage and is its own base has a row; a
// flavour reads its base's; a runtime whose usage is not reported has none.
TEST(TokensTable, RowOfEachRuntimeOrItsBase) {
  catalog::ForEach([](const catalog::Descriptor& d) {
    const catalog::Descriptor& base = catalog::Describe(d.flavour_of);
    const TokensRow* row = TokensRowOf(d.runtime);
    EXPECT_EQ(row != nullptr, HasTokensRow(base)) << d.id;
    if (d.flavour_of != d.runtime) {
      EXPECT_EQ(row, TokensRowOf(base.runtime)) << d.id;
    }
  });
  EXPECT_EQ(TokensRowOf(catalog::Runtime::kCursor), nullptr);
  EXPECT_NE(TokensRowOf(catalog::Runtime::kGeminiCli), nullptr);
}

// Which records of each runtime count one request's tokens, by its row.
TEST(TokensTable, RequestScopedByEachRow) {
  struct Case {
    const char* what;
    detail::usageEvent e;
    bool want;
  };
  auto rec = [](std::string harness) {
    detail::usageEvent e;
    e.harness = std::move(harness);
    return e;
  };
  auto with = [](detail::usageEvent e, auto set) {
    set(e);
    return e;
  };
  auto polled = [](detail::usageEvent& e) { e.collectionMethod = "Poll"; };
  auto usage = [](detail::usageEvent& e) { e.action = "token.usage"; };
  auto metric = [](detail::usageEvent& e) { e.metricName = "tokens"; };
  auto cumulative = [](detail::usageEvent& e) { e.cumulative = true; };
  const Case cases[] = {
      {"opencode: every record", rec("opencode"), true},
      {"kilo reads opencode's row", rec("kilo_code"), true},
      {"opencode: a metric is a series", with(rec("opencode"), metric), false},
      {"opencode: a cumulative total", with(rec("opencode"), cumulative), false},
      {"pi: token.usage", with(rec("pi_cli"), usage), true},
      {"pi: polled", with(rec("pi_cli"), polled), true},
      {"pi: other", rec("pi_cli"), false},
      {"omp reads pi's row", with(rec("omp"), usage), true},
      {"senpi reads pi's row", with(rec("omo_senpi"), polled), true},
      {"prime: token.usage", with(rec("prime_agent"), usage), true},
      {"prime: other", rec("prime_agent"), false},
      {"openclaw: polled", with(rec("openclaw_gateway"), polled), true},
      {"openclaw: token.usage", with(rec("openclaw_gateway"), usage), false},
      {"dsh: assistant messages",
       with(rec("deepseek_harness"),
            [](detail::usageEvent& e) { e.tokenSource = "assistant_message"; }),
       true},
      {"dsh: other source",
       with(rec("deepseek_harness"), [](detail::usageEvent& e) { e.tokenSource = "summary"; }),
       false},
      {"amp: token.usage", with(rec("amp"), usage), true},
      {"amp: polled", with(rec("amp"), polled), false},
      {"claude: polled", with(rec("claude_code"), polled), true},
      {"cowork: polled", with(rec("claude_cowork"), polled), false},
      {"gemini: empty row", with(with(rec("gemini_cli"), usage), polled), false},
      {"cursor: no row", with(with(rec("cursor"), usage), polled), false},
      {"an unknown harness", with(rec("nobody"), usage), false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::requestScoped(c.e), c.want) << c.what;
}

}  // namespace
}  // namespace wispen::tokens
