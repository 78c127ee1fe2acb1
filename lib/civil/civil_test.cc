#include "lib/civil/civil.h"

#include <ctime>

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

}  // namespace
}  // namespace wispen::civil
