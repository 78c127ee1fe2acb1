// Shared by the tests of the installers whose hooks are [[hooks]] blocks of
// a TOML file: the hook-file fixture with a reader of the file's entries.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "lib/testutil/testutil.h"
#include "lib/toml/toml.h"

namespace wispen::endpoint::hooks::testing {

class TomlHookFileTest : public HookFileTest {
 protected:
  // A TOML basic string of a command line (the POSIX form holds quotes).
  static std::string B(const std::string& s) { return "\"" + s + "\""; }
  // How many entries the file's `hooks` array holds.
  static size_t Entries(const std::filesystem::path& p) {
    auto v = toml::Decode(testutil::ReadFileOrDie(p));
    EXPECT_TRUE(v) << p;
    if (!v || v->Find("hooks") == nullptr) return 0;
    return v->Find("hooks")->size();
  }
};

}  // namespace wispen::endpoint::hooks::testing
