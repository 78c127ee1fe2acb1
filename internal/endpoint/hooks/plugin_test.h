// The fixture of the plug-in and extension runtime tests: the hook-file
// fixture, with the embedded hook handler forgotten after each test and
// helpers over the files written and the folders chosen.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "internal/embedded/embedded.h"
#include "internal/endpoint/hooks/hookfiles_test.h"
#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks::testing {

// One folder choice: the path a runtime's file takes at a level under the
// variables set (every other variable of the runtime's unset), or the error.
struct FolderCase {
  const char* name;
  Result<fs::path> (*path)(const Level&);
  Level level;
  std::map<std::string, std::optional<std::string>> env;
  std::string want;  // path or error
  bool fails = false;
};

class PluginFileTest : public HookFileTest {
 protected:
  void TearDown() override {
    embedded::detail::ResetHookBinary();
    HookFileTest::TearDown();
  }
  // The handler a user-mode install points its plug-in at.
  fs::path Handler() const { return UserBaseDir() / "hooks" / "wispen-hooks"; }
  static std::string FirstLine(const fs::path& p) {
    std::string text = testutil::ReadFileOrDie(p);
    return text.substr(0, text.find('\n'));
  }
  static bool Has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
  }
  // Runs each case with `vars` set as the case says and unset otherwise;
  // they are all unset after the last.
  void ExpectFolders(std::span<const FolderCase> cases, std::initializer_list<const char*> vars) {
    for (const FolderCase& c : cases) {
      for (const char* v : vars) {
        auto it = c.env.find(v);
        SetEnv(v, it == c.env.end() ? std::nullopt : it->second);
      }
      auto got = c.path(c.level);
      if (c.fails) {
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().Message(), c.want) << c.name;
        continue;
      }
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->string(), c.want) << c.name;
    }
    for (const char* v : vars) SetEnv(v, std::nullopt);
  }
  // The error a folder lookup without a home gives.
  static void ExpectNoHome(const Result<fs::path>& got, const std::string& want) {
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
};

}  // namespace wispen::endpoint::hooks::testing
