#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/commands.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

struct RulesOutput {
  std::string out;
  Status status;
};

RulesOutput RunRules(std::vector<std::string> args) {
  auto cmd = NewRulesCommand();
  cmd->silence_errors = true;
  cmd->silence_usage = true;
  cli::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  Status st = cmd->Execute(args);
  return {out.str(), st};
}

class RulesCommandTest : public testutil::TempHomeTest {};

TEST_F(RulesCommandTest, FieldsListingAndMarkdown) {
  auto plain = RunRules({"fields"});
  ASSERT_TRUE(plain.status) << plain.status.error().Message();
  EXPECT_EQ(plain.out.rfind("e.approval.decision                            string\n", 0), 0u) << plain.out;
  EXPECT_NE(plain.out.find("\ne.gen_ai.tool.call.arguments_text"), std::string::npos);
  EXPECT_EQ(plain.out.find("e.tool.argument "), std::string::npos);
  EXPECT_EQ(plain.out.find("e.raw "), std::string::npos);

  auto md = RunRules({"fields", "--markdown"});
  ASSERT_TRUE(md.status);
  EXPECT_EQ(md.out.rfind("# Threat Rules", 0), 0u);
  EXPECT_NE(md.out.find("## Derived fields"), std::string::npos);

  EXPECT_FALSE(RunRules({"fields", "extra"}).status);
}

TEST_F(RulesCommandTest, TheGroupHoldsTheStoreCommands) {
  auto cmd = NewRulesCommand();
  std::vector<std::string> names;
  for (const auto& c : cmd->Commands()) names.push_back(c->Name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"add", "candidates", "diff", "fields", "lint", "list",
                                             "pull", "remove", "snapshot"}));
  auto listed = RunRules({"list"});
  ASSERT_TRUE(listed.status) << listed.status.error().Message();
  // A fresh home lists the built-in baseline.
  EXPECT_NE(listed.out.find("recursive-root-delete            critical stable       baseline\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\n7 rule(s): 0 from the store, 7 from the built-in baseline. Store: "),
            std::string::npos)
      << listed.out;
}

}  // namespace
}  // namespace wispen::cmd
