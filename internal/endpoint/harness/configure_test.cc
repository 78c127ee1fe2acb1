#include "internal/endpoint/harness/configure.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "internal/endpoint/harness/otelconfig/otlp_config_row.h"
#include "internal/jsonc/jsonc.h"
#include "internal/tomledit/tomledit.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::harness {
namespace {

namespace catalog = runtimes::catalog;
namespace fs = std::filesystem;

class ConfigureTest : public ClockedHarnessTest {};

// An uninstall knows a configured file by its path alone: each profile's file
// goes to its own runtime's undo (any other finds nothing of its own in it and
// leaves it), and a copy of the file known by its name alone, in a folder of
// no runtime, to that runtime's.
TEST_F(ConfigureTest, UnconfigureByPathTellsTheRuntimeByThePath) {
  std::vector<std::string> paths;
  int by_name = 0;
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    auto path = ConfigureProfileOtlp(r, "http://127.0.0.1:4317", false);
    if (!path) continue;
    SCOPED_TRACE(catalog::Describe(r).id);
    ASSERT_TRUE(*path) << path->error().Message();
    paths.push_back(**path);
    if (!OtlpConfigRowOf(r)->by_name_only) continue;
    ++by_name;
    const fs::path moved = Home() / "profile-elsewhere" / fs::path(**path).filename();
    testutil::WriteFileOrDie(moved, testutil::ReadFileOrDie(**path));
    paths.push_back(moved.string());
  }
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(by_name, 1);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto cleaned = UnconfigureByPath(path, std::nullopt);
    ASSERT_TRUE(cleaned.has_value());
    ASSERT_TRUE(*cleaned) << cleaned->error().Message();
    EXPECT_TRUE(**cleaned);
    EXPECT_EQ(testutil::ReadFileOrDie(path).find("127.0.0.1"), std::string::npos);
  }
  testutil::WriteFileOrDie(Home() / "notes.yaml", "a: 1\n");
  EXPECT_FALSE(UnconfigureByPath((Home() / "notes.yaml").string(), std::nullopt).has_value());
}

// Every runtime whose descriptor says its profile's OTLP file is written has
// a configurator for it, and no other runtime is configured per profile.
TEST(ConfigureRows, ProfileConfiguratorsFollowTheDescriptors) {
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    const catalog::Descriptor& d = catalog::Describe(r);
    SCOPED_TRACE(d.id);
    const OtlpConfigRow* row = OtlpConfigRowOf(r);
    EXPECT_EQ(row != nullptr, !d.otlp_target.empty());
    EXPECT_EQ(row != nullptr && row->configure_profile != nullptr, d.profile_otlp_config);
    if (row != nullptr) {
      EXPECT_EQ(row->claims != nullptr, row->unconfigure != nullptr);
    }
    if (!d.profile_otlp_config) {
      EXPECT_FALSE(ConfigureProfileOtlp(r, "http://127.0.0.1:1", false).has_value());
    }
  }
}

TEST(SettingsEditor, SetMemberAndDecode) {
  struct Case {
    std::string text, want, error;
  };
  const Case cases[] = {
      {"", "{\n  \"k\": 1\n}\n", ""},
      {"// only a comment\n", "{\n  \"k\": 1\n}\n", ""},
      {"{}", "{\n  \"k\": 1\n}", ""},
      {"{\"a\": \"x\\\"y\", \"k\": [1, {\"k\": 2}]}", "{\"a\": \"x\\\"y\", \"k\": 1}", ""},
      {"{\"a\": 1}", "{\"a\": 1,\"k\": 1}", ""},
      {"{\"a\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2, \"k\": 1}", ""},
      {"{\r\n\t\"a\": 1 // c\r\n}", "{\r\n\t\"a\": 1,\r\n\t\"k\": 1 // c\r\n}", ""},
      {"{\"a\": \"unterminated\\", "", "line 1: unterminated string"},
      {"{\n\"a\":1,,}", "", "line 2: expected a quoted key"},
      {"\n/* open\n", "", "line 2: unterminated comment"},
      {"[1]", "", "the document is not a JSON object"},
  };
  for (const Case& c : cases) {
    auto got = jsonc::SetMember(c.text, {}, "k", jsonc::Raw("1"));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
      EXPECT_FALSE(jsonc::Decode(c.text)) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
    auto decoded = jsonc::Decode(*got);
    ASSERT_TRUE(decoded) << *got;
    EXPECT_EQ(decoded->Find("k")->text(), "1");
  }
  auto trailing = jsonc::Decode("{\"a\": [1, 2,], /* x */ \"b\": 3,}");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->Find("b")->text(), "3");
  EXPECT_EQ(tomledit::LineEnding("a\nb\r\n", "\n"), "\r\n");
  EXPECT_EQ(tomledit::LineEnding("ab", "\r\n"), "\r\n");
}

}  // namespace
}  // namespace wispen::endpoint::harness
