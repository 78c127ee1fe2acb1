#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/pricing/pricing.h"
#include "internal/pricing/pricing_detail.h"

namespace wispen::pricing {
namespace {

using Strings = std::vector<std::string>;

TEST(Spelling, RungsFoldsAndPrefixes) {
  struct Case {
    int rung;
    std::string name, want;
  } cases[] = {
      {0, "  Claude-Sonnet-4.5 ", "Claude-Sonnet-4.5"},
      {1, "openrouter/anthropic/claude-sonnet-4", "claude-sonnet-4"},
      {1, "/Lead", "/lead"},
      {1, "trail/", "trail/"},
      {2, "claude-sonnet-4.5", "claude-sonnet-4-5"},
      {2, "gpt-5.1-codex", "gpt-5-1-codex"},
      {2, "v1.2.3", "v1-2-3"},
      {2, "v.1", "v.1"},
      {2, "4.", "4."},
      {2, ".5", ".5"},
      {2, "1..2", "1..2"},
      {2, "a1.2b3.4.x", "a1-2b3-4.x"},
      {3, "us.anthropic.claude-sonnet-4-5-20250929-v1:0", "claude-sonnet-4-5-20250929"},
      {3, "anthropic.claude-3-5-haiku-20241022-v2", "claude-3-5-haiku-20241022"},
      {3, "us.meta.llama3-70b", "us.meta.llama3-70b"},
      {3, "global.anthropic.claude-opus-4.1-v1", "claude-opus-4-1"},
      {0, "   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::spell(c.rung, c.name), c.want) << c.name;
  EXPECT_EQ(Spellings("OpenRouter/Anthropic/Claude-Opus-4.1"),
            (Strings{"claude-opus-4.1", "claude-opus-4-1"}));
}

TEST(CatalogLookup, TheLadderOverTheShippedCatalog) {
  Catalog c = BuiltinCatalog();
  struct Case {
    std::string name;
    bool priced;
    std::string key, match;
    Strings stripped, candidates;
  } cases[] = {
      {"claude-sonnet-4-5", true, "claude-sonnet-4-5", "exact", {}, {}},
      {"  gpt-5  ", true, "gpt-5", "exact", {}, {}},
      {"anthropic/claude-sonnet-4-5", true, "claude-sonnet-4-5", "canonical", {}, {}},
      {"openai/gpt-5", true, "gpt-5", "canonical", {}, {}},
      {"Claude-Sonnet-4.5", true, "claude-sonnet-4-5", "dotted_version", {}, {}},
      {"us.anthropic.claude-opus-4-6-v1:0", true, "us.anthropic.claude-opus-4-6-v1:0", "exact",
       {}, {}},
      {"claude-opus-4-6", true, "claude-opus-4-6", "exact", {}, {}},
      {"gpt-5.3-codex", true, "gpt-5.3-codex", "exact", {}, {}},
      {"GPT-5-3-Codex", true, "gpt-5.3-codex", "dotted_version", {}, {}},
      {"claude-sonnet-4-5[1m]", true, "claude-sonnet-4-5", "exact", {"context_window"}, {}},
      {"gpt-5-high", true, "gpt-5", "exact", {"effort_suffix"}, {}},
      {"gemini-2.5-pro-thinking", true, "gemini-2.5-pro", "exact", {"effort_suffix"}, {}},
      {"claude-haiku-4-5-2025-10-01", true, "claude-haiku-4-5", "exact", {"date_snapshot"}, {}},
      {"claude-haiku-4-5-20991231-high", true, "claude-haiku-4-5", "exact",
       {"effort_suffix", "date_snapshot"}, {}},
      {"claude-opus-4-5@20251101", true, "claude-opus-4-5", "exact", {"date_snapshot"}, {}},
      // Two providers of one model at different prices: no guess.
      {"glm-5.2", false, "", "canonical", {}, {"GLM-5.2", "zhipuai/GLM-5.2"}},
      {"glm-5.2-high", false, "", "canonical", {"effort_suffix"}, {"GLM-5.2", "zhipuai/GLM-5.2"}},
      {"gemini-2-5-pro", true, "gemini-2.5-pro", "dotted_version", {}, {}},
      {"", false, "", "", {}, {}},
      {" \t ", false, "", "", {}, {}},
      {"no-such-model-20250101-high", false, "", "", {}, {}},
  };
  for (const auto& cs : cases) {
    Resolution r;
    EXPECT_EQ(c.Lookup(cs.name, &r), cs.priced) << cs.name;
    EXPECT_EQ(r.model, cs.name);
    EXPECT_EQ(r.key, cs.key) << cs.name;
    EXPECT_EQ(r.match, cs.match) << cs.name;
    EXPECT_EQ(r.stripped, cs.stripped) << cs.name;
    EXPECT_EQ(r.candidates, cs.candidates) << cs.name;
    EXPECT_EQ(r.source, cs.match.empty() ? "" : "catalog") << cs.name;
  }
}

TEST(TableLookup, PrefersTheNamedKeyThenTheShortest) {
  const Rates a{"p", {1, 1, 0, 0, 0}, {}};
  const Rates b{"q", {1, 1, 0, 0, 0}, {}};
  detail::table t = detail::newTable({{" padded ", a}, {"x/zeta-1", a}, {"long/zeta-1", b},
                                      {"zeta-1.0", a}, {"y/zeta-1-0", b}});
  struct Case {
    std::string name, key, match;
  } cases[] = {
      {"padded", " padded ", "exact"},  // a key is indexed by its trimmed form
      {" padded ", " padded ", "exact"},
      {"zeta-1", "x/zeta-1", "canonical"},         // shortest of equal prices
      {"ZETA-1.0", "zeta-1.0", "canonical"},       // the key equal to the model part
      {"zeta-1-0", "y/zeta-1-0", "canonical"},
  };
  for (const auto& c : cases) {
    Resolution r;
    t.lookup(c.name, &r);
    EXPECT_EQ(r.key, c.key) << c.name;
    EXPECT_EQ(r.match, c.match) << c.name;
  }
}

}  // namespace
}  // namespace wispen::pricing
