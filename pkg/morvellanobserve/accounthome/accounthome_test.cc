#include "pkg/morvellanobserve/accounthome/accounthome.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "lib/testutil/testutil.h"

namespace wispen::morvellanobserve::accounthome {
namespace {

class AccountHomeTest : public testutil::TempHomeTest {};

TEST_F(AccountHomeTest, HomeWhenAbsoluteElsePasswdEntry) {
  struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string passwd_home = pw->pw_dir;
  struct Case {
    std::optional<std::string> home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Home().string(), Home().string()},
      {"relative/home", passwd_home},
      {"", passwd_home},
      {std::nullopt, passwd_home},
  };
  for (const auto& c : cases) {
    SetEnv("HOME", c.home);
    auto got = DefaultLookup();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace wispen::morvellanobserve::accounthome
