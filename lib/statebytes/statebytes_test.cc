#include "lib/statebytes/statebytes.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace wispen::statebytes {
namespace {

TEST(StateBytes, ReadsBackWhatWasWrittenAndFailsForGoodOnAnyShortOrBadRead) {
  std::string lent = "x";
  Writer w(lent);
  w.U(0);
  w.U(std::numeric_limits<uint64_t>::max());
  w.I(-1);
  w.I(std::numeric_limits<int64_t>::min());
  w.I(INT32_MAX);
  w.B(true);
  w.D(-0.0);
  w.S("");
  w.S(std::string("a\0b", 3));
  ASSERT_EQ(lent[0], 'x');  // appends to the lent string

  Reader r(std::string_view(lent).substr(1));
  EXPECT_EQ(r.U(), 0u);
  EXPECT_EQ(r.U(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.I(), -1);
  EXPECT_EQ(r.I(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.I32(), INT32_MAX);
  EXPECT_TRUE(r.B());
  const double d = r.D();
  EXPECT_TRUE(d == 0.0 && std::signbit(d));
  EXPECT_EQ(r.S(), "");
  EXPECT_EQ(r.S(), std::string("a\0b", 3));
  EXPECT_TRUE(r.Done());

  struct Case {
    const char* name;
    std::string bytes;
    int (*read)(Reader&);
  };
  const Case cases[] = {
      {"empty", "", [](Reader& r) { return static_cast<int>(r.U()); }},
      {"varint cut", "\x80", [](Reader& r) { return static_cast<int>(r.U()); }},
      {"varint past 64 bits", std::string(10, '\xff') + "\x01",
       [](Reader& r) { return static_cast<int>(r.U()); }},
      {"text longer than the rest", "\x05" "abc", [](Reader& r) { return static_cast<int>(r.S().size()); }},
      {"bool of 2", "\x02", [](Reader& r) { return static_cast<int>(r.B()); }},
      {"int32 out of range", "\x80\x80\x80\x80\x10", [](Reader& r) { return r.I32(); }},
      {"count past the rest", "\x03" "ab", [](Reader& r) { return static_cast<int>(r.Count()); }},
      {"count past most", "\x02" "ab", [](Reader& r) { return static_cast<int>(r.Count(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader bad(c.bytes);
    EXPECT_EQ(c.read(bad), 0);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.U(), 0u);  // stays failed
    EXPECT_FALSE(bad.Done());
  }
}

}  // namespace
}  // namespace wispen::statebytes
