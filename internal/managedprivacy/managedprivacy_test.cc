#include "internal/managedprivacy/managedprivacy.h"

#include <gtest/gtest.h>

namespace wispen::managedprivacy {
namespace {

TEST(NormalizeTest, Names) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"", "standard"},           {"  Standard ", "standard"},
      {" Metadata-Only ", "metadata_only"}, {"metadata", "metadata_only"},
      {"METADATA_ONLY", "metadata_only"},   {"full", nullptr},
      {"metadata only", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), "privacy mode must be \"standard\" or \"metadata_only\"");
    }
  }
}

TEST(LabelWithHashTest, Labels) {
  EXPECT_EQ(LabelWithHash("standard", "keyed"), "Standard");
  EXPECT_EQ(LabelWithHash("metadata_only", "plain"), "Metadata only");
  EXPECT_EQ(LabelWithHash("metadata_only", "keyed"), "Metadata only (keyed hashes)");
  EXPECT_EQ(LabelWithHash("metadata_only", "omit"), "Metadata only (no hashes)");
}

}  // namespace
}  // namespace wispen::managedprivacy
