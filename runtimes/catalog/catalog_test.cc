#include "runtimes/catalog/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "runtimes/catalog/descriptors.h"

namespace wispen::runtimes::catalog {
namespace {

TEST(CatalogTest, DescriptorsFollowTheListAndNameEachRuntimeOnce) {
  std::map<std::string, std::string> owner;  // alias -> id
  std::set<std::string> folders;
  size_t i = 0;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    EXPECT_EQ(static_cast<size_t>(d.runtime), i++) << "descriptors follow runtimes.def";
    EXPECT_FALSE(d.id.empty());
    EXPECT_FALSE(d.display_name.empty());
    EXPECT_FALSE(d.harness.empty());
    if (!d.folder.empty()) {
      EXPECT_TRUE(folders.insert(std::string(d.folder)).second);
    }
    if (d.flavour_of != d.runtime) {
      EXPECT_FALSE(Describe(d.flavour_of).folder.empty()) << "a flavour names a runtime with code";
      EXPECT_EQ(Describe(d.flavour_of).flavour_of, d.flavour_of) << "flavours are one level deep";
    }
    ForEachName(d.aliases, [&](std::string_view a) {
      EXPECT_EQ(LookupForm(a), a) << "aliases are in lookup form";
      auto [it, fresh] = owner.emplace(std::string(a), std::string(d.id));
      EXPECT_TRUE(fresh) << a << " names both " << it->second << " and " << d.id;
    });
    // Every name a runtime goes by finds it.
    for (std::string_view name :
         {d.id, d.harness, d.otlp_target, d.hook_target, d.hook_only_alias}) {
      if (name.empty()) continue;
      auto found = Find(name);
      ASSERT_TRUE(found.has_value()) << name;
      EXPECT_EQ(*found, d.runtime) << name;
    }
    ForEachName(d.platforms, [&](std::string_view w) {
      EXPECT_EQ(FindPlatform(w), d.runtime) << w;
      EXPECT_EQ(Find(w), d.runtime) << w;
    });
    EXPECT_EQ(Id(d.runtime), d.id);
    EXPECT_EQ(Harness(d.runtime), d.harness);
    EXPECT_EQ(Folder(d.runtime), d.folder);
    EXPECT_EQ(DisplayName(d.runtime), d.display_name);
    EXPECT_EQ(HookTarget(d.runtime), d.hook_target);
    EXPECT_EQ(OtlpTarget(d.runtime), d.otlp_target);
  });
  EXPECT_EQ(i, kRuntimeCount);
}

// A hook target has what its rows in the hook commands print, a place of its
// own in the refresh order, and exactly one target is the default.
TEST(CatalogTest, HookTargetsCarryTheirRows) {
  std::set<int> ranks;
  int defaults = 0;
  ForEach([&](const Descriptor& d) {
    SCOPED_TRACE(d.id);
    if (d.hook_target.empty()) {
      EXPECT_EQ(d.hook_rank, 0);
      EXPECT_TRUE(d.hook_label.empty());
      EXPECT_FALSE(d.hook_default);
      return;
    }
    EXPECT_FALSE(d.hook_label.empty());
    EXPECT_FALSE(d.hook_status_path_key.empty());
    EXPECT_GT(d.hook_rank, 0);
    EXPECT_TRUE(ranks.insert(d.hook_rank).second) << "ranks are unique";
    defaults += d.hook_default ? 1 : 0;
    for (std::string_view file : {d.user_hook_file, d.project_hook_file}) {
      if (file.empty()) continue;
      EXPECT_NE(file.front(), '/') << "relative to the home or working folder";
    }
  });
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(ranks.size(), static_cast<size_t>(*ranks.rbegin())) << "ranks run 1..n";
}

TEST(CatalogTest, LookupsReadAnyCaseSeparatorAndPadding) {
  struct Row {
    std::string_view name;
    std::optional<Runtime> find;
    std::optional<Runtime> recognise;  // of the name lower-cased
  };
  const Row rows[] = {
      {"Claude-Code", Runtime::kClaudeCode, Runtime::kClaudeCode},
      {"  claude_code\t", Runtime::kClaudeCode, Runtime::kClaudeCode},
      {"oh my pi", Runtime::kOhMyPi, Runtime::kOhMyPi},
      {"DROID", Runtime::kFactory, Runtime::kFactory},
      {"claude.ai", Runtime::kClaudeWeb, Runtime::kClaudeWeb},
      {"my claude desktop app", std::nullopt, Runtime::kClaudeDesktop},
      {"vs code", Runtime::kVSCode, Runtime::kVSCode},
      {"copilot_chat", Runtime::kVSCode, Runtime::kVSCode},
      {"github copilot", std::nullopt, Runtime::kCopilotCli},
      {"harness²", Runtime::kHarness2, Runtime::kHarness2},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
      {"all", std::nullopt, std::nullopt},
      {"clau", std::nullopt, std::nullopt},
      {"claude\tcode", std::nullopt, Runtime::kClaudeCode},
      {"code\n", Runtime::kVSCode, Runtime::kVSCode},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Find(row.name), row.find);
    EXPECT_EQ(Recognise(LookupForm(row.name)), row.recognise);
  }
  EXPECT_EQ(FindPlatform("devin"), Runtime::kDevinCli);
  EXPECT_EQ(FindPlatform("mistral_vibe"), Runtime::kMistralVibe);
  EXPECT_EQ(FindPlatform("Claude"), std::nullopt) << "platform words are exact";
  EXPECT_EQ(Platform(Runtime::kDevinCli), "devin-cli");
  EXPECT_EQ(Platform(Runtime::kWarp), "");
}

}  // namespace
}  // namespace wispen::runtimes::catalog
