// Installing into a JSON file the user formatted by hand changes only our
// entries, and uninstalling gives the file back byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "internal/endpoint/hooks/jsonsplice.h"
#include "internal/endpoint/hooks/targets/targets.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class KeepLayoutTest : public HookFileTest {};

TEST_F(KeepLayoutTest, HandFormattedFilesKeepTheirBytes) {
  // Keys out of byte order, four-space and tab indents, a compact object,
  // an escape the writer would spell differently and no final newline. (An
  // emptied hook map stays in the file, so the seeds that have one start
  // with it.)
  struct Case {
    const char* target;
    fs::path file;
    std::string seed;
  };
  const std::string user_members =
      "    \"zeta\": {\"b\":2,  \"a\":\"\\u00e9\"},\n"
      "\t\"alpha\" : [1,2 , 3]";
  const Case cases[] = {
      {"cursor", Home() / ".cursor" / "hooks.json",
       "{\n    \"version\": 1,\n" + user_members + ",\n    \"hooks\": {}\n}"},
      {"devin-cli", Home() / ".config" / "devin" / "config.json", "{\n" + user_members + "\n}"},
      {"devin-desktop", Home() / ".codeium" / "windsurf" / "hooks.json",
       "{\n" + user_members + "\n}"},
      {"antigravity", Home() / ".gemini" / "config" / "hooks.json", "{\n" + user_members + "\n}"},
      {"openhands", Home() / ".openhands" / "hooks.json",
       "{\n" + user_members + ",\n    \"hooks\": {}\n}"},
      {"muse", Home() / ".config" / "muse" / "settings.json", "{\n" + user_members + "\n}"},
  };
  const std::string log = (UserBaseDir() / "logs" / "runtime.jsonl").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fs::create_directories(c.file.parent_path());
    testutil::WriteFileOrDie(c.file, c.seed);
    auto installed = InstallTarget(c.target, "user", log, true);
    ASSERT_TRUE(installed) << installed.error().Message();
    const std::string text = testutil::ReadFileOrDie(c.file);
    EXPECT_NE(text, c.seed) << "nothing was installed into " << c.file;
    // The user's members stand as written, in their order.
    const size_t zeta = text.find("\"zeta\": {\"b\":2,  \"a\":\"\\u00e9\"}");
    const size_t alpha = text.find("\t\"alpha\" : [1,2 , 3]");
    EXPECT_NE(zeta, std::string::npos) << text;
    EXPECT_NE(alpha, std::string::npos) << text;
    EXPECT_LT(zeta, alpha) << text;
    auto removed = UninstallTarget(c.target, "user", log, true);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(testutil::ReadFileOrDie(c.file), c.seed);
  }
}

TEST(KeepJSONLayout, EditsOnlyWhatChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string encoded;
    std::string want;
  };
  const Case cases[] = {
      {"no file: the encoding", std::nullopt, "{\"a\":1}", "{\"a\":1}"},
      {"member order and layout kept, new member last",
       "{\n  \"z\": 1,\n  \"a\": [ 1, 2 ]\n}", "{\"a\":[1,2],\"n\":true,\"z\":1}",
       "{\n  \"z\": 1,\n  \"a\": [ 1, 2 ],\n  \"n\": true\n}"},
      {"an element kept in order, one cut, one appended",
       "{\"l\": [ \"x\",  \"ours\", \"y\" ]}", "{\"l\":[\"x\",\"y\",\"new\"]}",
       "{\"l\": [ \"x\", \"y\", \"new\" ]}"},
      {"a member removed", "{\n  \"keep\": 1,\n  \"drop\": 2\n}", "{\"keep\":1}",
       "{\n  \"keep\": 1\n}"},
      {"not strict JSON: the encoding", "{// note\n\"a\": 1}", "{\"a\":2}", "{\"a\":2}"},
      {"a repeated key: the encoding", "{\"a\": 1, \"a\": 2}", "{\"a\":3}", "{\"a\":3}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeepJSONLayout(c.before, c.encoded), c.want) << c.name;
  }
}

}  // namespace
}  // namespace wispen::endpoint::hooks
