#include "cmd/cmdutil/timeflag.h"

#include <gtest/gtest.h>

#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

class TimeFlagTest : public testutil::TempHomeTest {};

// 2026-03-10T12:00:00Z
const system_clock::time_point kNow = system_clock::time_point(seconds(1773144000));

TEST_F(TimeFlagTest, Accepted) {
  // Local time is five hours behind UTC for the date case.
  SetEnv("TZ", "UTC+5");
  struct Case {
    const char* value;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"90s", kNow - seconds(90)},
      {"1h30m", kNow - minutes(90)},
      {" 24h ", kNow - hours(24)},
      {"0", kNow},
      {"7d", kNow - hours(24 * 7)},
      {"0d", kNow},
      {"106751d", kNow - hours(24) * 106751},
      {"2026-01-02", system_clock::time_point(seconds(1767312000 + 5 * 3600))},
      {"2026-01-02T03:04:05Z", system_clock::time_point(seconds(1767323045))},
      {"2026-01-02T03:04:05.5+01:30",
       system_clock::time_point(seconds(1767323045 - 5400) + std::chrono::milliseconds(500))},
      {"2024-02-29T00:00:00-00:00", system_clock::time_point(seconds(1709164800))},
      // Past the nanosecond clock's range: far future or far past, not refused.
      {"2999-01-01T00:00:00Z", system_clock::time_point::max()},
      {"2999-01-01", system_clock::time_point::max()},
      {"1000-01-01T00:00:00Z", system_clock::time_point::min()},
  };
  for (const auto& c : cases) {
    auto got = parseTimeFlag("--since", c.value, kNow);
    ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
    ASSERT_TRUE(got->has_value()) << c.value;
    EXPECT_EQ((**got - c.want).count(), 0) << c.value;
  }
}

TEST_F(TimeFlagTest, BlankIsUnset) {
  for (const char* v : {"", "   ", "\t\n"}) {
    auto got = parseTimeFlag("--since", v, kNow);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
  }
}

TEST_F(TimeFlagTest, RejectedWithFlagAndValue) {
  const char* bad[] = {"-1h",
                       "106752d",
                       "-1d",
                       "1.5d",
                       "yesterday",
                       "2026-02-30",
                       "2026-1-02",
                       "2026-01-02T25:00:00Z",
                       "2026-01-02T03:04:05",
                       "2026-01-02 03:04:05Z",
                       "d",
                       "7 d"};
  for (const char* v : bad) {
    auto got = parseTimeFlag("--until", v, kNow);
    ASSERT_FALSE(got) << v;
    EXPECT_EQ(got.error().Message(),
              fmt::format("invalid --until \"{}\": use a duration such as 24h or 7d, a date "
                          "YYYY-MM-DD, or RFC3339",
                          v));
  }
  // The value is shown trimmed and quoted with escapes.
  auto got = parseTimeFlag("--since", "  bad\"x  ", kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "invalid --since \"bad\\\"x\": use a duration such as 24h or 7d, a date YYYY-MM-DD, "
            "or RFC3339");
}

}  // namespace
}  // namespace wispen::cmd
