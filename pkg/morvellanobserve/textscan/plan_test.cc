#include "pkg/morvellanobserve/textscan/plan.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::textscan {
namespace {

TEST(Plan, BuiltinPlanRoundTrips) {
  const Plan& builtin = BuiltinPlan();
  EXPECT_TRUE(builtin.digest.starts_with("sha256:"));
  EXPECT_EQ(builtin.digest.size(), 7u + 64u);
  EXPECT_EQ(builtin.Short().size(), 12u);
  std::string bytes = builtin.Encode();
  EXPECT_TRUE(bytes.ends_with("}\n"));
  EXPECT_NE(bytes.find("\n  \"digest\": "), std::string::npos);
  auto parsed = ParsePlan(bytes);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->digest, builtin.digest);
  ASSERT_TRUE(parsed->fields);
  EXPECT_EQ(parsed->fields->at("prompt.text")->patterns->size(), 2u);
}

TEST(Plan, Checks) {
  struct Case {
    std::string name;
    Plan plan;
    bool seal;
    std::string want;
  };
  Plan good = BuiltinPlan();
  Plan bad_digest = good;
  bad_digest.engine_spec = "changed";
  Plan bad_version = good;
  bad_version.version = 2;
  Plan bad_field = good;
  (*bad_field.fields)["file.diff"] = PlanField{};
  Plan null_field = good;
  (*null_field.fields)["command.output"] = std::nullopt;
  Plan out_of_range = good;
  (*out_of_range.fields)["prompt.text"]->rules->push_back({"r", Cond{.p = 5}});
  Plan two_set = good;
  (*two_set.fields)["prompt.text"]->rules->push_back({"r2", Cond{.p = 0, .and_ = {Cond{.p = 1}}}});
  std::vector<Case> cases = {
      {"good", good, false, ""},
      {"edited without resealing", bad_digest, false,
       "excerpt plan: the digest does not match the plan"},
      {"version", bad_version, false, "excerpt plan: version 2, this Wispen reads 1"},
      {"unknown field", bad_field, true,
       "excerpt plan: \"file.diff\" is not a field excerpts extend"},
      {"null field", null_field, true, "excerpt plan: command.output: empty"},
      {"pattern range", out_of_range, true,
       "excerpt plan: prompt.text: rule r: pattern 5 out of range"},
      {"two members", two_set, true,
       "excerpt plan: prompt.text: rule r2: a condition sets exactly one of p, and, or"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seal) c.plan.Seal();
    auto parsed = ParsePlan(c.plan.Encode());
    if (c.want.empty()) {
      EXPECT_TRUE(parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.want);
    }
  }
  EXPECT_FALSE(ParsePlan("[1]"));
}

TEST(Plan, CompatPath) {
  EXPECT_EQ(CompatPlanFor("/r/.excerpt-plan-2.json"), "/r/.excerpt-plan.json");
  EXPECT_EQ(CompatPlanFor("/r/other.json"), "");
}

class PlanFileTest : public testutil::TempHomeTest {};

TEST_F(PlanFileTest, ReadsRegularFilesOnly) {
  auto missing = ReadPlanFile(TempDir() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), sys::ErrNotExist));
  std::filesystem::path p = TempDir() / ".excerpt-plan-2.json";
  ASSERT_TRUE(sys::WriteFile(p, BuiltinPlan().Encode()));
  EXPECT_TRUE(ReadPlanFile(p));

  // Messages name the file; a check's reason is not wrapped twice.
  Plan edited = BuiltinPlan();
  edited.engine_spec = "edited after sealing";
  ASSERT_TRUE(sys::WriteFile(p, edited.Encode()));
  auto bad = ReadPlanFile(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "excerpt plan " + p.string() + ": the digest does not match the plan");
  auto dir = ReadPlanFile(TempDir());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "excerpt plan " + TempDir().string() + ": not a regular file");
  std::filesystem::path big = TempDir() / "big.json";
  ASSERT_TRUE(sys::WriteFile(big, std::string(kMaxPlanBytes + 1, ' ')));
  auto large = ReadPlanFile(big);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(),
            "excerpt plan " + big.string() + ": larger than 4194304 bytes");
}

}  // namespace
}  // namespace wispen::morvellanobserve::textscan
