#include "lib/errors/errors.h"

#include <gtest/gtest.h>

namespace wispen::errors {
namespace {

inline constexpr Sentinel ErrFirst{"first failure"};
inline constexpr Sentinel ErrSecond{"first failure"};  // same text, other identity

Result<int> Parse(int v) {
  if (v < 0) return Wrap(ErrFirst, "parse {}", v);
  return v * 2;
}

TEST(Errors, WrapRendersContextAndKeepsIdentity) {
  Error inner = Wrap(ErrFirst, "read collector state {}", "/tmp/x");
  Error outer = Wrap(inner, "sync claude");
  EXPECT_EQ(outer.Message(), "sync claude: read collector state /tmp/x: first failure");
  EXPECT_TRUE(Is(outer, ErrFirst));
  EXPECT_FALSE(Is(outer, ErrSecond));
  EXPECT_EQ(fmt::format("{}", outer), outer.Message());
  // An error takes a string's format specifications.
  EXPECT_EQ(fmt::format("[{:>8}|{:.4}]", Error(ErrFirst), outer), "[first failure|sync]");
  EXPECT_EQ(fmt::format("[{:*^7}]", errors::New("abc")), "[**abc**]");
}

TEST(Errors, ResultCarriesValueOrError) {
  auto ok = Parse(2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4);
  auto bad = Parse(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse -1: first failure");
  Status done = {};
  EXPECT_TRUE(done);
  Status failed = Errorf("bad {}", 1);
  EXPECT_EQ(failed.error().Message(), "bad 1");
}

TEST(Errors, JoinReportsEveryPartAndFindsEachIdentity) {
  Error joined = Join({Error("one"), Wrap(ErrSecond, "two")});
  EXPECT_EQ(joined.Message(), "one\ntwo: first failure");
  EXPECT_TRUE(Is(Wrap(joined, "sync"), ErrSecond));
  EXPECT_FALSE(Is(joined, ErrFirst));
}

TEST(Errors, ExitStatusFoundThroughWrapping) {
  Error plain("x");
  EXPECT_FALSE(ExitStatusOf(plain).has_value());
  Error code = Wrap(ExitStatus(3), "run npm");
  EXPECT_EQ(ExitStatus(3).Message(), "exit status 3");
  EXPECT_EQ(ExitStatusOf(code), 3);
  EXPECT_EQ(ExitStatusOf(Join({plain, code})), 3);

  // A status given to an error keeps its text and identity, and wins over
  // one its chain carries.
  Error named = WithExitStatus(Wrap(ErrFirst, "load"), 2);
  EXPECT_EQ(named.Message(), "load: first failure");
  EXPECT_TRUE(Is(named, ErrFirst));
  EXPECT_EQ(ExitStatusOf(named), 2);
  EXPECT_EQ(ExitStatusOf(WithExitStatus(code, 2)), 2);
  EXPECT_EQ(ExitStatusOf(Wrap(named, "scan")), 2);
}

TEST(Errors, ErrnoFoundThroughWrapping) {
  Error os = Error::FromErrno(2, "open x: no such file", nullptr);
  EXPECT_EQ(ErrnoOf(Wrap(os, "load")), 2);
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

}  // namespace
}  // namespace wispen::errors
