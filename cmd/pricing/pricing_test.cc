#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "internal/pricing/pricing.h"
#include "lib/crypto/crypto.h"
#include "lib/json/value.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

struct Output {
  std::string out;
  std::string err;
  Status status;
};

Output RunPricing(std::vector<std::string> args) {
  auto cmd = NewPricingCommand();
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  cli::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  Status st = cmd->Execute(args);
  return {out.str(), err.str(), st};
}

json::Value MustParse(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::vector<std::string> StringList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const auto& item : v->items()) out.push_back(item.text());
  return out;
}

std::string Footer() {
  pricing::Catalog c = pricing::BuiltinCatalog();
  return "\nCatalog:    " + c.Source().name + ", generated " + c.GeneratedAt() + "\n";
}

constexpr std::string_view kOverrides =
    R"({"schema":"wispen.pricing.overrides/v1","models":{"my-model":{"input_usd_per_mtok":3,)"
    R"("output_usd_per_mtok":15}},"aliases":{"sonnet":"claude-sonnet-4-5"}})";

class PricingCommandTest : public testutil::TempHomeTest {
 protected:
  std::string WriteOverrides(std::string_view name, std::string_view body) {
    auto path = TempDir() / std::string(name);
    testutil::WriteFileOrDie(path, std::string(body));
    return path.string();
  }
};

TEST_F(PricingCommandTest, ShowPrintsTheRatesAndBands) {
  Output r = RunPricing({"show", "claude-sonnet-4-5"});
  ASSERT_TRUE(r.status.has_value()) << r.status.error().Message();
  EXPECT_EQ(r.out,
            "Model:      claude-sonnet-4-5\n"
            "Priced by:  catalog key \"claude-sonnet-4-5\"\n"
            "Provider:   anthropic\n"
            "Match:      exact\n"
            "Rates (USD per million tokens):\n"
            "  input             3.00\n"
            "  output            15.00\n"
            "  cache read        0.30\n"
            "  cache write (5m)  3.75\n"
            "  cache write (1h)  6.00\n"
            "Long-context bands (a single request whose prompt is above the threshold is billed "
            "at the band's rates for every token):\n"
            "  above 200000: input 6.00, output 22.50, cache read 0.60, cache write 7.50, cache "
            "write 1h 12.00\n" +
                Footer());
  EXPECT_EQ(MustParse(RunPricing({"show", "claude-sonnet-4-5", "--json"}).out).Find("fallbacks"),
            nullptr);

  Output gpt = RunPricing({"show", "gpt-5", "--json"});
  json::Value v = MustParse(gpt.out);
  EXPECT_EQ(StringList(v.Find("fallbacks")),
            (std::vector<std::string>{"cache_write_at_input_rate", "cache_write_1h_at_write_rate"}));
  const json::Value* rates = v.Find("rates_usd_per_mtok");
  ASSERT_NE(rates, nullptr);
  EXPECT_EQ(rates->Find("input")->text(), "1.25");
  EXPECT_EQ(rates->Find("cache_read")->text(), "0.125");
  EXPECT_EQ(rates->Find("cache_write"), nullptr);
  EXPECT_EQ(rates->Find("cache_write_1h"), nullptr);
  EXPECT_EQ(v.Find("bands"), nullptr);
  EXPECT_EQ(v.Find("overrides"), nullptr);
  EXPECT_EQ(v.Find("catalog")->Find("license")->text(), "MIT");
  EXPECT_TRUE(gpt.out.starts_with("{\n  \"model\": \"gpt-5\",\n  \"priced\": true,\n"));
  Output text = RunPricing({"show", "gpt-5"});
  EXPECT_NE(text.out.find("  cache write (5m)  unpublished: priced at the input rate\n"
                          "  cache write (1h)  unpublished: priced at the 5m write rate\n"),
            std::string::npos)
      << text.out;
}

TEST_F(PricingCommandTest, ShowOfUnpricedNames) {
  Output amb = RunPricing({"show", "glm-5.2"});
  ASSERT_TRUE(amb.status.has_value());
  EXPECT_EQ(amb.out,
            "Model:      glm-5.2\n"
            "Not priced: 2 catalog entries match at the canonical rung with different prices:\n"
            "  GLM-5.2\n"
            "  zhipuai/GLM-5.2\n"
            "Report the model under one of those names, or add it to the overrides file under its "
            "own name.\n" +
                Footer());
  Output unknown = RunPricing({"show", "no-such-model"});
  ASSERT_TRUE(unknown.status.has_value());
  EXPECT_EQ(unknown.out,
            "Model:      no-such-model\n"
            "Not priced: no catalog key or override matches it at any rung.\n"
            "Estimates leave its tokens out. Add it to the overrides file, or alias it to a "
            "catalog key.\n" +
                Footer());
  json::Value v = MustParse(RunPricing({"show", "glm-5.2-high", "--json"}).out);
  EXPECT_EQ(v.Find("candidates_source")->text(), "catalog");
  EXPECT_EQ(v.Find("stripped"), nullptr);
  EXPECT_FALSE(RunPricing({"show"}).status.has_value());
}

// The ladder as `show --json` reports it.
TEST_F(PricingCommandTest, ShowJsonReportsTheLadder) {
  struct Case {
    std::string name, match, key;
    std::vector<std::string> stripped, candidates;
  } cases[] = {
      {" gpt-5 ", "exact", "gpt-5", {}, {}},
      {"openai/gpt-5", "canonical", "gpt-5", {}, {}},
      {"Claude-Sonnet-4.5", "dotted_version", "claude-sonnet-4-5", {}, {}},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", "exact",
       "us.anthropic.claude-sonnet-4-5-20250929-v1:0", {}, {}},
      {"eu.anthropic.claude-sonnet-4-5-20250929-v1:0", "exact",
       "eu.anthropic.claude-sonnet-4-5-20250929-v1:0", {}, {}},
      {"EU.anthropic.claude-sonnet-4-5-20250929-v1:0", "canonical",
       "eu.anthropic.claude-sonnet-4-5-20250929-v1:0", {}, {}},
      {"claude-sonnet-4-5[1m]", "exact", "claude-sonnet-4-5", {"context_window"}, {}},
      {"claude-haiku-4-5@20251001", "exact", "claude-haiku-4-5", {"date_snapshot"}, {}},
      {"gpt-5-mini-2025-08-07", "exact", "gpt-5-mini", {"date_snapshot"}, {}},
      {"claude-opus-4-1-20250805-thinking", "provider_prefix",
       "anthropic.claude-opus-4-1-20250805-v1:0", {"effort_suffix"}, {}},
      {"gpt-5-20250807-xhigh", "exact", "gpt-5", {"effort_suffix", "date_snapshot"}, {}},
      {"gemini-2-5-pro", "dotted_version", "gemini-2.5-pro", {}, {}},
      {"glm-5.2", "canonical", "", {}, {"GLM-5.2", "zhipuai/GLM-5.2"}},
      {"nothing-like-it", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    json::Value v = MustParse(RunPricing({"show", c.name, "--json"}).out);
    EXPECT_EQ(v.Find("model")->text(), c.name);
    EXPECT_EQ(v.Find("match") ? v.Find("match")->text() : "", c.match) << c.name;
    EXPECT_EQ(v.Find("key") ? v.Find("key")->text() : "", c.key) << c.name;
    EXPECT_EQ(StringList(v.Find("stripped")), c.stripped) << c.name;
    EXPECT_EQ(StringList(v.Find("candidates")), c.candidates) << c.name;
    EXPECT_EQ(v.Find("priced")->AsBool(), !c.key.empty()) << c.name;
  }
}

TEST_F(PricingCommandTest, ValidateAndShowWithAnOverridesFile) {
  const std::string path = WriteOverrides("o.json", kOverrides);
  const std::string digest = crypto::Sha256Hex(kOverrides);
  Output v = RunPricing({"validate", "--pricing-file", " " + path + " "});
  ASSERT_TRUE(v.status.has_value()) << v.status.error().Message();
  EXPECT_EQ(v.out, "ok: " + path + " (sha256 " + digest.substr(0, 12) +
                       "): 1 model(s), 1 alias(es)\n"
                       "  model  my-model\n"
                       "         unpublished, priced by fallback: cache_read_at_input_rate, "
                       "cache_write_at_input_rate, cache_write_1h_at_write_rate\n"
                       "  alias  sonnet -> claude-sonnet-4-5 (catalog)\n");
  EXPECT_EQ(v.err, "");
  json::Value vj = MustParse(RunPricing({"validate", "--pricing-file", path, "--json"}).out);
  EXPECT_EQ(vj.Find("sha256")->text(), digest);
  EXPECT_TRUE(vj.Find("valid")->AsBool());
  EXPECT_EQ(vj.Find("warnings")->items().size(), 0u);
  EXPECT_EQ(vj.Find("entries")->items()[1].Find("target_source")->text(), "catalog");

  Output show = RunPricing({"show", "my-model-20250101", "--pricing-file", path});
  ASSERT_TRUE(show.status.has_value());
  EXPECT_TRUE(show.out.starts_with("Model:      my-model-20250101\n"
                                   "Priced by:  override \"my-model\"\n"
                                   "Match:      exact after stripping date_snapshot\n"))
      << show.out;
  EXPECT_TRUE(show.out.ends_with(Footer() + "Overrides:  " + path + " (sha256 " +
                                 digest.substr(0, 12) + ")\n"))
      << show.out;
  Output alias = RunPricing({"show", "sonnet", "--pricing-file", path});
  EXPECT_NE(alias.out.find("Priced by:  catalog key \"claude-sonnet-4-5\"\n"
                           "Alias:      sonnet -> claude-sonnet-4-5 (overrides file)\n"),
            std::string::npos)
      << alias.out;

  const std::string replace = WriteOverrides(
      "r.json", R"({"schema":"wispen.pricing.overrides/v1","models":{"claude-sonnet-4-5":)"
                R"({"comment":"our rate","input_usd_per_mtok":1,"output_usd_per_mtok":2}}})");
  Output dated = RunPricing({"show", "claude-sonnet-4-5-20250929", "--pricing-file", replace});
  EXPECT_TRUE(dated.out.starts_with("Model:      claude-sonnet-4-5-20250929\n"
                                    "Priced by:  override \"claude-sonnet-4-5\"\n"
                                    "Comment:    our rate\n"
                                    "            (replaces the catalog entry of the same name)\n"))
      << dated.out;
  Output rv = RunPricing({"validate", "--pricing-file", replace});
  EXPECT_NE(rv.out.find("  model  claude-sonnet-4-5 replaces the catalog entry of the same name\n"),
            std::string::npos);
}

TEST_F(PricingCommandTest, ValidateWarnsOfCollisions) {
  const std::string path = WriteOverrides(
      "c.json", R"({"schema":"wispen.pricing.overrides/v1","models":{)"
                R"("Foo-1.5":{"input_usd_per_mtok":1,"output_usd_per_mtok":2},)"
                R"("foo-1.5":{"input_usd_per_mtok":3,"output_usd_per_mtok":4}}})");
  Output v = RunPricing({"validate", "--pricing-file", path});
  ASSERT_TRUE(v.status.has_value());
  EXPECT_EQ(v.err,
            "warning: \"Foo-1.5\", \"foo-1.5\" are the same name at the canonical rung "
            "(\"foo-1.5\") with different prices; a model reported as \"foo-1.5\" is left "
            "unpriced\n"
            "warning: \"Foo-1.5\", \"foo-1.5\" are the same name at the dotted_version rung "
            "(\"foo-1-5\") with different prices; a model reported as \"foo-1-5\" is left "
            "unpriced\n");
  json::Value upper = MustParse(RunPricing({"show", "FOO-1.5", "--json", "--pricing-file", path}).out);
  EXPECT_FALSE(upper.Find("priced")->AsBool());
  EXPECT_EQ(upper.Find("candidates_source")->text(), "override");
  json::Value own = MustParse(RunPricing({"show", "Foo-1.5", "--json", "--pricing-file", path}).out);
  EXPECT_EQ(own.Find("key")->text(), "Foo-1.5");
  EXPECT_EQ(own.Find("match")->text(), "exact");
}

TEST_F(PricingCommandTest, MissingAndBrokenFiles) {
  const std::string user_default = pricing::DefaultOverridesPath(true).string();
  Output v = RunPricing({"validate"});
  ASSERT_FALSE(v.status.has_value());
  EXPECT_TRUE(v.status.error().Message().starts_with("no pricing overrides file at " +
                                                     user_default + ": "))
      << v.status.error().Message();

  const std::string missing = (TempDir() / "none.json").string();
  Output info_missing = RunPricing({"info", "--pricing-file", missing});
  ASSERT_TRUE(info_missing.status.has_value());
  EXPECT_TRUE(info_missing.out.ends_with("\nOverrides:  " + missing +
                                         "\n            not present; estimates use the catalog "
                                         "alone\n"))
      << info_missing.out;
  Output show_missing = RunPricing({"show", "gpt-5", "--pricing-file", missing});
  ASSERT_FALSE(show_missing.status.has_value());
  EXPECT_TRUE(show_missing.status.error().Message().starts_with("no pricing overrides file at " +
                                                                missing + ": "));

  const std::string broken = WriteOverrides("b.json", "{");
  Output info = RunPricing({"info", "--pricing-file", broken});
  ASSERT_TRUE(info.status.has_value());
  EXPECT_NE(info.out.find("\n            NOT usable: pricing overrides " + broken + ": parse: "),
            std::string::npos)
      << info.out;
  json::Value ij = MustParse(RunPricing({"info", "--pricing-file", broken, "--json"}).out);
  EXPECT_TRUE(ij.Find("overrides_found")->AsBool());
  EXPECT_NE(ij.Find("overrides")->Find("error"), nullptr);
  EXPECT_EQ(ij.Find("unit")->text(), "USD per million tokens");
  EXPECT_EQ(ij.Find("tier")->text(), "standard");

  Output plain = RunPricing({"info"});
  EXPECT_TRUE(plain.out.starts_with("Catalog:    " + pricing::BuiltinCatalog().Source().name +
                                    " (MIT license)\nSource:     "))
      << plain.out;
  EXPECT_FALSE(RunPricing({"info", "extra"}).status.has_value());
}

TEST_F(PricingCommandTest, ListFiltersAndModes) {
  Output all = RunPricing({"list", "--json"});
  json::Value v = MustParse(all.out);
  EXPECT_EQ(v.Find("aliases")->kind(), json::Kind::kArray);
  EXPECT_EQ(v.Find("aliases")->items().size(), 0u);
  EXPECT_TRUE(v.Find("overrides")->is_null());
  EXPECT_EQ(v.Find("models")->items().size(), pricing::BuiltinCatalog().Size());
  EXPECT_TRUE(all.out.starts_with("{\n  \"aliases\": [],\n  \"catalog\": {"));

  Output text = RunPricing({"list"});
  EXPECT_TRUE(text.out.starts_with("MODEL  "));
  EXPECT_EQ(text.out.find("catalog*"), std::string::npos);
  EXPECT_EQ(text.out.find("ALIAS"), std::string::npos);
  EXPECT_TRUE(text.out.ends_with(
      "\n\n" + std::to_string(pricing::BuiltinCatalog().Size()) +
      " entr(ies). Rates are USD per million tokens; - is unpublished.\n"));

  // The system endpoint's file, with --system or with --user=false.
  const auto system_file = ProgramData() / "Wispen" / "Endpoint" / "pricing" / "overrides.json";
  testutil::WriteFileOrDie(
      system_file,
      R"({"schema":"wispen.pricing.overrides/v1","models":{"gpt-5":{"provider":"openai",)"
      R"("input_usd_per_mtok":2,"output_usd_per_mtok":8}},"aliases":{"fast":"gpt-5-mini",)"
      R"("haiku":"claude-haiku-4-5"}})");
  for (std::vector<std::string> mode : {std::vector<std::string>{"--system"},
                                        std::vector<std::string>{"--user=false"}}) {
    std::vector<std::string> args = {"list", "--provider", " ANTHROPIC "};
    args.insert(args.end(), mode.begin(), mode.end());
    Output sys_list = RunPricing(args);
    ASSERT_TRUE(sys_list.status.has_value()) << sys_list.status.error().Message();
    EXPECT_EQ(sys_list.out.find("gpt-5"), std::string::npos) << sys_list.out;
    EXPECT_EQ(sys_list.out.find("fast"), std::string::npos);
    EXPECT_NE(sys_list.out.find("\n\nALIAS  TARGET            TARGET SOURCE\n"
                                "haiku  claude-haiku-4-5  catalog\n"),
              std::string::npos)
        << sys_list.out;
    EXPECT_NE(sys_list.out.find("\nclaude-haiku-4-5          catalog  anthropic  1.00   5.00    0.10"
                                "        1.25         0\n"),
              std::string::npos)
        << sys_list.out;
    EXPECT_NE(sys_list.out.find(" catalog* is replaced by an override.\nOverrides: " +
                                system_file.string() + "\n"),
              std::string::npos);
  }
  Output openai = RunPricing({"list", "--system", "--provider", "openai"});
  EXPECT_TRUE(openai.out.find("\ngpt-5  ") != std::string::npos || openai.out.find("gpt-5 ") != std::string::npos);
  EXPECT_NE(openai.out.find("catalog*"), std::string::npos);
  json::Value sj = MustParse(RunPricing({"list", "--system", "--json", "--provider", "openai"}).out);
  EXPECT_EQ(sj.Find("models")->items()[0].Find("source")->text(), "override");
  EXPECT_EQ(sj.Find("overrides")->Find("models")->AsInt64(), 1);
  bool overridden = false;
  for (const auto& m : sj.Find("models")->items()) {
    if (m.Find("key")->text() == "gpt-5" && m.Find("source")->text() == "catalog") {
      overridden = m.Find("overridden") && m.Find("overridden")->AsBool();
    }
  }
  EXPECT_TRUE(overridden);
  EXPECT_FALSE(RunPricing({"list", "extra"}).status.has_value());
}

// Every refusal of the file through the built executable: one error line on
// standard error, exit status 1, nothing on standard output.
TEST_F(PricingCommandTest, RefusalsPrintOneErrorLine) {
  const std::string wispen = std::string(WISPEN_BINARY_DIR) + "/cmd/wispen";
  auto run = [&](const std::string& path, std::string* out, std::string* err) {
    const auto o = TempDir() / "stdout";
    const auto e = TempDir() / "stderr";
    const std::string line = "'" + wispen + "' pricing validate --pricing-file '" + path + "' >'" +
                             o.string() + "' 2>'" + e.string() + "' </dev/null";
    int status = std::system(line.c_str());
    *out = testutil::ReadFileOrDie(o);
    *err = testutil::ReadFileOrDie(e);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto row = [](std::string_view rate) {
    return std::string(R"({"schema":"wispen.pricing.overrides/v1","models":{"x":{"input_usd_per_mtok":)") +
           std::string(rate) + R"(,"output_usd_per_mtok":15}}})";
  };
  struct Case {
    std::string name, body, place;
  } cases[] = {
      {"zero", row("0"),
       R"(models["x"].input_usd_per_mtok: 0 is not a price; leave the field out when the rate is unpublished)"},
      {"fine", row("0.0000001"),
       R"(models["x"].input_usd_per_mtok: 0.0000001 is finer than one microdollar per million tokens (6 decimal places))"},
      {"range", row("1e31"), R"(models["x"].input_usd_per_mtok: 1e31 is out of range)"},
      {"string", row(R"("3")"), R"(models["x"].input_usd_per_mtok: "3" is not a JSON number)"},
      {"twice", R"({"schema":"wispen.pricing.overrides/v1","models":{},"models":{}})",
       R"(document: key "models" appears twice)"},
      {"v2", R"({"schema":"wispen.pricing.overrides/v2"})",
       R"(schema "wispen.pricing.overrides/v2", want "wispen.pricing.overrides/v1")"},
      {"unknown", R"({"schema":"wispen.pricing.overrides/v1","models":{"x":{"input_per_mtok":1}}})",
       R"(parse: unknown field "input_per_mtok")"},
      {"alias model",
       R"({"schema":"wispen.pricing.overrides/v1","models":{"x":{"input_usd_per_mtok":1,"output_usd_per_mtok":1}},"aliases":{"x":"gpt-5"}})",
       R"(aliases["x"]: "x" is also a model in this file; a name is either priced or an alias)"},
  };
  for (const auto& c : cases) {
    const std::string path = WriteOverrides(c.name + ".json", c.body);
    std::string out, err;
    EXPECT_EQ(run(path, &out, &err), 1) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(err, "Error: pricing overrides " + path + ": " + c.place + "\n") << c.name;
  }
  // The size limit: one byte more than 4 MiB is refused before parsing.
  const std::string head = R"({"schema":"wispen.pricing.overrides/v1","comment":")";
  const std::string at = WriteOverrides(
      "at.json", head + std::string(pricing::kMaxOverridesBytes - head.size() - 2, 'a') + "\"}");
  const std::string over = WriteOverrides("over.json", std::string(pricing::kMaxOverridesBytes + 1, '{'));
  std::string out, err;
  EXPECT_EQ(run(at, &out, &err), 0) << err;
  EXPECT_EQ(run(over, &out, &err), 1);
  EXPECT_EQ(err, "Error: pricing overrides " + over + ": larger than 4194304 bytes\n");
  // Accepted rates.
  for (std::string rate : {"0.000001", "100000", "1.5e1", "3.0000000"}) {
    const std::string path = WriteOverrides("ok.json", row(rate));
    EXPECT_EQ(run(path, &out, &err), 0) << rate << ": " << err;
    EXPECT_EQ(err, "") << rate;
  }
}

}  // namespace
}  // namespace wispen::cmd
