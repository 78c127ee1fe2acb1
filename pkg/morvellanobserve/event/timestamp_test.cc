#include <gtest/gtest.h>

#include "pkg/morvellanobserve/event/event.h"

namespace wispen::morvellanobserve {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

TEST(FormatTimestamp, NineDigitsInUtc) {
  EXPECT_EQ(DefaultFormatTimestamp(At(1772352309, 120000000)), "2026-03-01T08:05:09.120000000Z");
  EXPECT_EQ(DefaultFormatTimestamp(At(1772352309)), "2026-03-01T08:05:09.000000000Z");
  EXPECT_EQ(DefaultFormatTimestamp(At(0, 1)), "1970-01-01T00:00:00.000000001Z");
  EXPECT_EQ(DefaultFormatTimestamp(At(-1, 500000000)), "1969-12-31T23:59:59.500000000Z");
  EXPECT_EQ(DefaultFormatTimestamp(At(951782400)), "2000-02-29T00:00:00.000000000Z");
}

TEST(FormatTimestamp, ReadsBackAcrossTheClocksRange) {
  // Every formatted text parses back to the same instant, and has the one
  // fixed shape, from the clock's earliest to its latest seconds.
  const int64_t lo = -9'000'000'000, hi = 9'000'000'000;
  for (int64_t secs = lo; secs <= hi; secs += 7'777'777) {
    for (int64_t nanos :
         {int64_t{0}, int64_t{1}, int64_t{999'999'999}, (secs & 0x3FFFFFFF) % 1'000'000'000}) {
      const std::string text = DefaultFormatTimestamp(At(secs, nanos));
      ASSERT_EQ(text.size(), 30u) << text;
      auto back = DefaultParseTimestamp(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(back->unix_seconds, secs) << text;
      EXPECT_EQ(back->nanos, nanos) << text;
      EXPECT_EQ(back->offset_seconds, 0) << text;
    }
  }
}

TEST(ParseTimestamp, AcceptedForms) {
  struct Row {
    const char* in;
    int64_t secs;
    int32_t nanos;
    int32_t offset;
  } rows[] = {
      {"2026-03-01T08:05:09.120000000Z", 1772352309, 120000000, 0},
      {"2026-03-01T08:05:09Z", 1772352309, 0, 0},
      {"2026-03-01T10:05:09.5+02:00", 1772352309, 500000000, 7200},
      {"2026-03-01T03:35:09-04:30", 1772352309, 0, -16200},
      {"2026-03-01T08:05:09.1234567891234Z", 1772352309, 123456789, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
  };
  for (const Row& r : rows) {
    auto t = DefaultParseTimestamp(r.in);
    ASSERT_TRUE(t) << r.in << ": " << t.error().Message();
    EXPECT_EQ(t->unix_seconds, r.secs) << r.in;
    EXPECT_EQ(t->nanos, r.nanos) << r.in;
    EXPECT_EQ(t->offset_seconds, r.offset) << r.in;
  }
  EXPECT_TRUE(DefaultParseTimestamp("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_FALSE(DefaultParseTimestamp("0001-01-01T00:00:00.1Z")->IsZero());
  // Formatting what was parsed gives the UTC form back.
  EXPECT_EQ(
      DefaultFormatTimestamp(DefaultParseTimestamp("2026-03-01T10:05:09.5+02:00")->ToTimePoint()),
      "2026-03-01T08:05:09.500000000Z");
}

TEST(ParseTimestamp, RejectedForms) {
  for (const char* bad :
       {"", "2026-03-01", "2026-03-01 08:05:09Z", "2026-03-01T08:05:09", "2026-03-01T08:05:09.Z",
        "2026-13-01T08:05:09Z", "2026-02-29T08:05:09Z", "2026-03-01T24:00:00Z",
        "2026-03-01T08:60:00Z", "2026-03-01T08:05:60Z", "2026-03-01T08:05:09+0200",
        "2026-03-01T08:05:09+24:00", "2026-03-01T08:05:09Zjunk", "2026-03-01t08:05:09z",
        "26-03-01T08:05:09Z"}) {
    auto t = DefaultParseTimestamp(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Message(),
              fmt::format("cannot parse {:?} as an RFC 3339 timestamp", std::string(bad)));
  }
}

TEST(WithinNanos, EitherOrder) {
  Time a = *DefaultParseTimestamp("2026-03-01T08:05:09Z");
  Time b = *DefaultParseTimestamp("2026-03-01T08:05:11Z");
  EXPECT_TRUE(WithinNanos(a, b, 2'000'000'000));
  EXPECT_TRUE(WithinNanos(b, a, 2'000'000'000));
  EXPECT_FALSE(WithinNanos(a, b, 1'999'999'999));
}

}  // namespace
}  // namespace wispen::morvellanobserve
