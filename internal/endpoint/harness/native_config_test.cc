#include "internal/endpoint/harness/native_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/endpoint/harness/detect/harness_support_test.h"
#include "lib/sys/sys.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::endpoint::harness {
namespace {

namespace fs = std::filesystem;

using Names = std::vector<std::string>;

std::vector<std::string> NamesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class NativeConfigTest : public ClockedHarnessTest {};

TEST_F(NativeConfigTest, TargetsOfTheNamesOrTheDefaults) {
  struct Case {
    const char* name;
    Names names;
    Names native, hooks;
    std::string error;
  };
  const Case cases[] = {
      {"one runtime", {"claude"}, {"claude"}, {"claude"}, ""},
      {"named twice", {"claude", " claude "}, {"claude"}, {"claude"}, ""},
      {"nothing named", {}, {"claude", "codex"}, {"claude", "codex", "cursor"}, ""},
      {"only blanks", {" ", ""}, {"claude", "codex"}, {"claude", "codex", "cursor"}, ""},
      {"unknown name", {"claude", "nope"}, {}, {}, "unsupported user config harness \"nope\""},
  };
  for (const Case& c : cases) {
    auto got = ResolveUserConfigTargets(c.names);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->native, c.native) << c.name;
    EXPECT_EQ(got->hooks, c.hooks) << c.name;
  }
  // The defaults as the repair commands' --harness defaults print them.
  EXPECT_EQ(DefaultUserConfigList(runtimes::catalog::kOtlp), "claude,codex");
  EXPECT_EQ(DefaultUserConfigList(runtimes::catalog::kHooks), "claude,codex,cursor");
}

TEST_F(NativeConfigTest, ApplyWritesEachRuntimeOnceWithOneBackupAndStopsAtAFailure) {
  const fs::path claude = Home() / ".claude/settings.json";
  testutil::WriteFileOrDie(claude, "{\"a\":true}");
  NativeConfigOutcome out =
      ApplyNativeRuntimeConfig({"claude", " claude ", "vscode", "codex"}, 4317, false);
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.written.native_config_targets, (Names{"claude", "codex"}));
  ASSERT_EQ(out.written.native_config_paths.size(), 2u);
  EXPECT_EQ(out.written.native_config_paths[0], claude.string());
  EXPECT_NE(testutil::ReadFileOrDie(claude).find("http://127.0.0.1:4317"), std::string::npos);
  EXPECT_EQ(NamesIn(claude.parent_path()), (Names{"settings.json", "settings.json.wispen.bak"}));
  EXPECT_EQ(testutil::ReadFileOrDie(claude.string() + ".wispen.bak"), "{\"a\":true}");

  // A runtime whose folder is a file fails; what was written before it stays.
  fs::remove_all(Home() / ".codex");
  testutil::WriteFileOrDie(Home() / ".codex", "not a folder");
  out = ApplyNativeRuntimeConfig({"claude", "codex", "gemini"}, 4317, false);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.written.native_config_targets, (Names{"claude"}));
  EXPECT_EQ(out.written.native_config_paths, (Names{claude.string()}));
}

TEST_F(NativeConfigTest, ResultJSONBothWays) {
  const NativeConfigResult r{{"claude", "codex"}, {"/h/a.json", "/h/b.toml"}};
  const std::string text = EncodeNativeConfigResult(r);
  EXPECT_EQ(text,
            "{\"native_config_targets\":[\"claude\",\"codex\"],\"native_config_paths\":[\"/h/"
            "a.json\",\"/h/b.toml\"]}");
  EXPECT_EQ(EncodeNativeConfigResult({}),
            "{\"native_config_targets\":[],\"native_config_paths\":[]}");
  auto back = DecodeNativeConfigResult(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->native_config_targets, r.native_config_targets);
  EXPECT_EQ(back->native_config_paths, r.native_config_paths);
  auto empty = DecodeNativeConfigResult("{\"native_config_targets\":null}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->native_config_targets.empty());
  EXPECT_TRUE(empty->native_config_paths.empty());

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& b : {Bad{"[]", "the result is not a JSON object"},
                       Bad{"{\"native_config_paths\":\"x\"}", "native_config_paths is not a list"},
                       Bad{"{\"native_config_targets\":[1]}",
                           "native_config_targets holds a value that is not text"}}) {
    auto got = DecodeNativeConfigResult(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Message(), b.error) << b.text;
  }
  EXPECT_FALSE(DecodeNativeConfigResult("not json"));
}

TEST_F(NativeConfigTest, StampedBackupsCollapseToTheLatest) {
  const fs::path dir = Home() / "cfg";
  const std::string file = (dir / "set[1]*.json").string();
  testutil::WriteFileOrDie(file, "now");
  testutil::WriteFileOrDie(file + ".wispen.20260105T093000Z.bak", "older");
  testutil::WriteFileOrDie(file + ".wispen.20260105T093001Z.bak", "later");
  testutil::WriteFileOrDie(file + ".wispen.bak", "oldest");
  testutil::WriteFileOrDie((dir / "set1x.json.wispen.20270101T000000Z.bak").string(), "other");
  ASSERT_TRUE(CollapseConfigBackups(file));
  EXPECT_EQ(NamesIn(dir), (Names{"set1x.json.wispen.20270101T000000Z.bak", "set[1]*.json",
                                 "set[1]*.json.wispen.bak"}));
  EXPECT_EQ(testutil::ReadFileOrDie(file + ".wispen.bak"), "later");
  struct stat st {};
  ASSERT_EQ(::stat((file + ".wispen.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing stamped, or no folder: nothing to do.
  EXPECT_TRUE(CollapseConfigBackups(file));
  EXPECT_TRUE(CollapseConfigBackups((Home() / "missing/x.json").string()));
}

}  // namespace
}  // namespace wispen::endpoint::harness
