#include "lib/civil/civil.h"

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wispen::civil {
namespace {

TEST(Civil, KnownDays) {
  struct Case {
    int64_t days;
    Date date;
  };
  const Case cases[] = {
      {0, {1970, 1, 1}},          {-1, {1969, 12, 31}},       {59, {1970, 3, 1}},
      {11016, {2000, 2, 29}},     {11017, {2000, 3, 1}},      {-719468, {0, 3, 1}},
      {-719162, {1, 1, 1}},       {2932896, {9999, 12, 31}},  {-25567, {1900, 1, 1}},
      {20803, {2026, 12, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CivilFromDays(c.days), c.date) << c.days;
    EXPECT_EQ(DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
  }
}

// Every day over four centuries on both sides of the epoch goes there and
// back, and agrees with the C library's calendar.
TEST(Civil, RoundTripsAndAgreesWithTimegm) {
  for (int64_t days = -146097 * 2; days <= 146097 * 2; ++days) {
    Date d = CivilFromDays(days);
    ASSERT_EQ(DaysFromCivil(d.year, d.month, d.day), days);
    if (days % 997 == 0) {
      std::tm tm{};
      tm.tm_year = static_cast<int>(d.year - 1900);
      tm.tm_mon = static_cast<int>(d.month) - 1;
      tm.tm_mday = static_cast<int>(d.day);
      ASSERT_EQ(static_cast<int64_t>(::timegm(&tm)), days * 86400) << days;
    }
  }
}

// The RFC 3339 text is what the "{:04}-{:02}-..." formatting of the date
// and time gives, with each fraction and zone form, for seconds from before
// the year 0 to after 9999 and around the ends of days and years.
TEST(Civil, RFC3339WritesWhatTheFormattedFieldsGive) {
  const int64_t seconds[] = {0,
                             -1,
                             59,
                             86399,
                             86400,
                             951782399,
                             1798467600,
                             253402300799,
                             253402300800,
                             -62167219200,
                             -62167219201,
                             -62198755200 - 86400 * 366,
                             1000000000000LL * 86,
                             -1000000000000LL * 86};
  const int64_t nanos[] = {0, 1, 500000000, 123456780, 999999999, -1, -120, 1000000000};
  const int64_t offsets[] = {0, 3600, -19800, 5 * 3600 + 45 * 60, -12 * 3600};
  for (int64_t secs : seconds) {
    for (int64_t ns : nanos) {
      for (int64_t off : offsets) {
        const int64_t local = secs + off;
        const int64_t days = FloorDiv(local, 86400);
        const int64_t of_day = local - days * 86400;
        const Date d = CivilFromDays(days);
        const std::string base = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month,
                                             d.day, of_day / 3600, of_day / 60 % 60, of_day % 60);
        std::string zone = "Z";
        if (off != 0) {
          const int64_t a = off < 0 ? -off : off;
          zone = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
        }
        std::string trimmed = fmt::format("{:09}", ns);
        while (!trimmed.empty() && trimmed.back() == '0') trimmed.pop_back();
        const std::string context = fmt::format("{} {} {}", secs, ns, off);
        EXPECT_EQ(RFC3339(secs, ns, Fraction::kNone, off), base + zone) << context;
        EXPECT_EQ(RFC3339(secs, ns, Fraction::kNanos, off),
                  fmt::format("{}.{:09}{}", base, ns, zone))
            << context;
        EXPECT_EQ(RFC3339(secs, ns, Fraction::kTrimmed, off),
                  ns == 0 ? base + zone : base + "." + trimmed + zone)
            << context;
        std::string date_time = "x";
        AppendDateTime(date_time, local);
        EXPECT_EQ(date_time, "x" + base) << context;
      }
    }
  }
  EXPECT_EQ(RFC3339(1798467600, 5, Fraction::kTrimmed), "2026-12-28T14:20:00.000000005Z");
  EXPECT_EQ(RFC3339(-62167219201, 0, Fraction::kNone), "-001-12-31T23:59:59Z");
  EXPECT_EQ(RFC3339(253402300800, 0, Fraction::kNone), "10000-01-01T00:00:00Z");
  // A time point before 1970 takes the second before it, and the rest.
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(RFC3339(system_clock::time_point(nanoseconds(-1)), Fraction::kTrimmed),
            "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(RFC3339(system_clock::time_point(nanoseconds(1'798'467'600'250'000'000)),
                    Fraction::kNanos),
            "2026-12-28T14:20:00.250000000Z");
  // The clock's ends, where the seconds times 10^9 would not fit.
  EXPECT_EQ(RFC3339(system_clock::time_point::min(), Fraction::kNanos),
            "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(RFC3339(system_clock::time_point::max(), Fraction::kNanos),
            "2262-04-11T23:47:16.854775807Z");
}

}  // namespace
}  // namespace wispen::civil
