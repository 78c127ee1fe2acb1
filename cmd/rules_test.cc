#include <gtest/gtest.h>

#include "cmd/commands.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

struct Output {
  std::string out;
  Status status;
};

Output RunRules(std::vector<std::string> args) {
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

}  // namespace
}  // namespace wispen::cmd
