#include "lib/protowire/protowire.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/protowire/encode_test.h"

namespace wispen::protowire {
namespace {

using testsupport::Len;
using testsupport::Tag;
using testsupport::Varint;

std::string Fields(std::string_view data, Status* status = nullptr) {
  std::string out;
  Status s = Walk(data, [&](const Field& f) {
    out += std::to_string(f.number) + "/" + std::to_string(f.wire_type);
    if (f.wire_type == kVarint) out += "=" + std::to_string(f.varint);
    if (f.wire_type == kFixed64 || f.wire_type == kFixed32) out += "=" + std::to_string(f.fixed);
    if (f.wire_type == kBytes) out += "='" + std::string(f.bytes) + "'";
    out += " ";
  });
  if (status != nullptr) *status = s;
  if (!s) out += "MALFORMED";
  return out;
}

// The test encoder's bytes, and the walker reading them back.
TEST(ProtowireTest, TestEncoderWritesTheWireFormat) {
  EXPECT_EQ(Varint(0), std::string(1, '\0'));
  EXPECT_EQ(Varint(300), "\xac\x02");
  EXPECT_EQ(Tag(2, 5), "\x15");
  EXPECT_EQ(Len(19, "ab"), "\x9a\x01\x02" "ab");
  EXPECT_EQ(testsupport::VarintField(4, 42), "\x20\x2a");
  EXPECT_EQ(Fields(Len(19, "ab") + testsupport::VarintField(4, 42)), "19/2='ab' 4/0=42 ");
}

TEST(ProtowireTest, WalksFieldsAndStopsAtMalformedData) {
  std::string nested_groups;
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"every wire type",
       Tag(1, 0) + Varint(300) + Tag(2, 1) + std::string("\x01\0\0\0\0\0\0\0", 8) + Len(3, "ab") +
           Tag(4, 5) + std::string("\x02\0\0\0", 4),
       "1/0=300 2/1=1 3/2='ab' 4/5=2 "},
      {"largest varint", Tag(1, 0) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
       "1/0=18446744073709551615 "},
      {"varint over 64 bits", Tag(1, 0) + std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10),
       "MALFORMED"},
      {"varint of 11 bytes", Tag(1, 0) + std::string(10, '\x80') + "\x01", "MALFORMED"},
      {"cut varint", Tag(1, 0) + "\x80", "MALFORMED"},
      {"field number 0", Tag(0, 0) + Varint(1), "MALFORMED"},
      {"field number too large", Tag(2147483648u, 0) + Varint(1), "MALFORMED"},
      {"largest field number", Tag(2147483647u, 0) + Varint(1), "2147483647/0=1 "},
      {"length past the end", Len(1, "ok") + Tag(2, 2) + Varint(5) + "abc", "1/2='ok' MALFORMED"},
      {"short fixed64", Tag(1, 1) + "1234567", "MALFORMED"},
      {"short fixed32", Tag(1, 5) + "123", "MALFORMED"},
      {"stray end group", Tag(1, 4), "MALFORMED"},
      {"wire type 6", Tag(1, 6), "MALFORMED"},
      {"wire type 7", Tag(1, 7), "MALFORMED"},
      {"group skipped with its contents",
       Tag(1, 3) + Tag(2, 0) + Varint(5) + Tag(3, 3) + Len(4, "x") + Tag(3, 4) + Tag(1, 4) +
           Tag(5, 0) + Varint(7),
       "1/3 5/0=7 "},
      {"group closed by another number", Tag(1, 3) + Tag(2, 4), "MALFORMED"},
      {"group cut off", Tag(1, 3) + Tag(2, 0) + Varint(1), "MALFORMED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fields(c.data), c.want);
  }
}

TEST(ProtowireTest, GroupNestingLimit) {
  auto nested = [](int depth) {
    std::string data;
    for (int i = 0; i < depth; ++i) data += Tag(1, 3);
    for (int i = 0; i < depth; ++i) data += Tag(1, 4);
    return data + Tag(2, 0) + Varint(1);
  };
  EXPECT_EQ(Fields(nested(kMaxGroupDepth)), "1/3 2/0=1 ");
  Status s;
  EXPECT_EQ(Fields(nested(kMaxGroupDepth + 1), &s), "MALFORMED");
  EXPECT_TRUE(errors::Is(s.error(), ErrMalformed));
  EXPECT_EQ(s.error().Message(), "malformed protobuf");
}

TEST(ProtowireTest, RepairsInvalidUTF8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff\xfe" "b", "a\xef\xbf\xbd" "b"},
      {"plain", "plain"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      {"\xe2\x82\xac\xc0\xafx", "\xe2\x82\xac\xef\xbf\xbdx"},
      {"\xed\xa0\x80", "\xef\xbf\xbd"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairUTF8(c.in), c.want);
}

}  // namespace
}  // namespace wispen::protowire
