#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtimes/pi/store/pisession.h"
#include "lib/testutil/testutil.h"

namespace wispen::pisession {
namespace {

class AgentDirTest : public testutil::TempHomeTest {};

TEST_F(AgentDirTest, EnvironmentThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::string home;
    std::string want;
    std::string want_error;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "/h", "/h/.pi/agent", ""},
      {"blank value falls back", std::string("  "), "/h", "/h/.pi/agent", ""},
      {"tilde expands", std::string(" ~/pi/agent "), "/h", "/h/pi/agent", ""},
      {"relative stays relative", std::string("rel/agent"), "/h", "rel/agent", ""},
      {"absolute", std::string("/opt/pi"), "", "/opt/pi", ""},
      {"tilde without home", std::string("~/x"), "", "",
       "resolve PI_CODING_AGENT_DIR: home directory is required to resolve \"~/x\""},
      {"no home", std::nullopt, " ", "", "home directory is empty"},
  };
  for (const Case& c : cases) {
    SetEnv("PI_CODING_AGENT_DIR", c.env);
    auto got = AgentDir(c.home);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace wispen::pisession
