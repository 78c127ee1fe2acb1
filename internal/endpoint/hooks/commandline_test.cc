#include <gtest/gtest.h>

#include <string>

#include "internal/endpoint/hooks/hooks.h"
#include "lib/testutil/testutil.h"

namespace wispen::endpoint::hooks {
namespace {

TEST(CommandLine, PrefixesInTheThreeForms) {
  struct Case {
    const char* name;
    CommandForm form;
    std::string program, log, config;
    std::string want;
  };
  const Case cases[] = {
      {"posix quote inside", CommandForm::kPosix, "/h/it's/wispen-hooks", "/l/runtime.jsonl",
       "/c/config.json",
       "'/h/it'\\''s/wispen-hooks' --platform claude --log '/l/runtime.jsonl' --config "
       "'/c/config.json'"},
      {"powershell quote doubled", CommandForm::kPowerShell, "C:\\it's\\wispen-hooks.exe",
       "C:\\l", "C:\\c",
       "& 'C:\\it''s\\wispen-hooks.exe' --platform claude --log 'C:\\l' --config 'C:\\c'"},
      {"cmd with spaces", CommandForm::kWindowsCmd, "C:\\Program Files\\w\\wispen-hooks.exe",
       "C:\\my logs\\r.jsonl", "",
       "\"C:\\Program Files\\w\\wispen-hooks.exe\" --platform claude --log \"C:\\my "
       "logs\\r.jsonl\""},
      {"no log path", CommandForm::kPosix, "/h/wispen-hooks", "", "/c/config.json",
       "'/h/wispen-hooks' --platform claude --config '/c/config.json'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandPrefix(c.form, "claude", c.program, c.log, c.config), c.want) << c.name;
  }
  // Every runtime gets the POSIX form on this host.
  EXPECT_EQ(DefaultShellCommandForm(CommandForm::kPowerShell), CommandForm::kPosix);
  EXPECT_EQ(DefaultShellCommandForm(CommandForm::kWindowsCmd), CommandForm::kPosix);
  // Acting as Windows, such a runtime gets its own form.
  testutil::Override windows{ShellCommandForm, [](CommandForm f) { return f; }};
  EXPECT_EQ(commandPrefix(ShellCommandForm(CommandForm::kPowerShell), "cortex", "C:\\h.exe", "",
                          ""),
            "& 'C:\\h.exe' --platform cortex");
}

TEST(CommandLine, ConfigHasEndpointHook) {
  const std::string own_cortex =
      "'/h/.wispen/endpoint/hooks/wispen-hooks' --platform cortex --log '/l' --config '/c' stop";
  const std::string json_doc = "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"command\":\"" +
                               std::string("/h/wispen-hooks --platform claude --log /l stop") +
                               "\"}]}]}}";
  const std::string yaml_doc = "hooks:\n  - name: a\n    command: echo hi\n  - command: >-\n      " +
                               own_cortex + "\n";
  struct Case {
    const char* name;
    std::string doc;
    std::string platform;
    bool want;
  };
  const Case cases[] = {
      {"json nested", json_doc, "claude", true},
      {"json other platform", json_doc, "codex", false},
      {"json every platform", json_doc, "", true},
      {"yaml list", yaml_doc, "cortex", true},
      {"yaml other platform", yaml_doc, "claude", false},
      {"Command key is not searched",
       "{\"Command\":\"/h/wispen-hooks --platform claude --log /l stop\"}", "claude", false},
      {"command that is not text", "{\"command\":[\"/h/wispen-hooks --log l\"]}", "", false},
      {"yaml mapping with a non-text key", "1: {command: /h/wispen-hooks --log l stop}\n", "",
       false},
      {"yaml number command", "command: 12\n", "", false},
  };
  for (const Case& c : cases) {
    auto got = ConfigHasEndpointHook(c.doc, c.platform);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  auto bad = ConfigHasEndpointHook("{\"a\": [1,\n  b: : c", "claude");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("yaml: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace wispen::endpoint::hooks
