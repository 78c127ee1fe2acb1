#include "lib/json/gfloat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wispen::json {
namespace {

TEST(FormatGeneral, Cases) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {42, "42"},
      {-7.5, "-7.5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2.5e21, "2.5e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1.5e-7, "1.5e-07"},
      {0.1, "0.1"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneral(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace wispen::json
