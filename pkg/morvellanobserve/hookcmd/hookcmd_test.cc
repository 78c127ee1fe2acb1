#include "pkg/morvellanobserve/hookcmd/hookcmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wispen::morvellanobserve::hookcmd {
namespace {

using Strings = std::vector<std::string>;

const char kPosix[] =
    "'/home/u/.wispen/endpoint/hooks/wispen-hooks' --platform claude --log "
    "'/home/u/.wispen/endpoint/logs/runtime.jsonl' --config '/home/u/.wispen/endpoint/config.json' "
    "pre-tool";
const char kCmd[] =
    "\"C:\\Users\\u\\.wispen\\endpoint\\hooks\\wispen-hooks.exe\" --platform cursor --log "
    "\"C:\\Users\\u\\.wispen\\endpoint\\logs\\runtime.jsonl\" --config "
    "\"C:\\Users\\u\\.wispen\\endpoint\\config.json\" stop";
const char kPowerShell[] =
    "& 'C:\\h\\wispen-hooks.exe' --platform cortex --log 'C:\\it''s\\runtime.jsonl' --config "
    "'C:\\c\\config.json' session-start; exit $LASTEXITCODE";

TEST(HookcmdFields, SplitsEveryQuotingForm) {
  struct Case {
    const char* name;
    std::string line;
    Strings fields;
  };
  const Case cases[] = {
      {"posix", kPosix,
       {"/home/u/.wispen/endpoint/hooks/wispen-hooks", "--platform", "claude", "--log",
        "/home/u/.wispen/endpoint/logs/runtime.jsonl", "--config",
        "/home/u/.wispen/endpoint/config.json", "pre-tool"}},
      {"cmd keeps backslashes", kCmd,
       {"C:\\Users\\u\\.wispen\\endpoint\\hooks\\wispen-hooks.exe", "--platform", "cursor",
        "--log", "C:\\Users\\u\\.wispen\\endpoint\\logs\\runtime.jsonl", "--config",
        "C:\\Users\\u\\.wispen\\endpoint\\config.json", "stop"}},
      {"powershell nine fields", kPowerShell,
       {"&", "C:\\h\\wispen-hooks.exe", "--platform", "cortex", "--log", "C:\\it's\\runtime.jsonl",
        "--config", "C:\\c\\config.json", "session-start"}},
      {"posix escaped quote inside a word", "'/tmp/it'\\''s/wispen-hooks' stop",
       {"/tmp/it's/wispen-hooks", "stop"}},
      {"empty quoted word", "wispen-hooks --log '' stop", {"wispen-hooks", "--log", "", "stop"}},
      {"tabs and runs of blanks", " \ta \t b\t", {"a", "b"}},
      {"semicolon is ordinary outside powershell", "a;b c", {"a;b", "c"}},
      {"unclosed quote runs to the end", "a 'b c", {"a", "b c"}},
      {"blank line", "  \t ", {}},
      {"empty line", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields(c.line), c.fields) << c.name;
  }
}

TEST(HookcmdRecognition, OwnLinesPerPlatform) {
  struct Case {
    const char* name;
    std::string line;
    std::string platform;
    bool own;
  };
  const std::string legacy = "/opt/morv-hooks --platform claude stop";
  const Case cases[] = {
      {"posix claude", kPosix, "claude", true},
      {"posix any platform", kPosix, "", true},
      {"posix other platform", kPosix, "codex", false},
      {"cmd form", kCmd, "cursor", true},
      {"powershell form", kPowerShell, "cortex", true},
      {"assignments before the executable",
       "WISPEN_ENDPOINT_MODE=1 OTHER=x /usr/local/bin/wispen-hooks --platform cursor stop", "cursor",
       true},
      {"env with an assignment and --cli",
       "/usr/bin/env A_1=2 /x/wispen-hooks --cli /x/wispen stop", "codex", true},
      {"env and --cli for every platform", "env A=1 wispen-hooks --cli=/x stop", "claude", true},
      {"own name without marker", "/x/wispen-hooks version", "", false},
      {"legacy with platform", legacy, "claude", true},
      {"legacy for every platform", legacy, "", true},
      {"legacy other platform", legacy, "codex", false},
      {"legacy without platform, any", "morv-hooks stop", "", true},
      {"legacy without platform, claude", "morv-hooks stop", "claude", false},
      {"upper-case .exe", "C:\\x\\wispen-hooks.EXE --log x stop", "", true},
      {"whole name upper case", "C:\\x\\WISPEN-HOOKS.EXE --log x stop", "", false},
      {"longer name with the ending", "/x/my-wispen-hooks --config c stop", "", true},
      {"platform flag without value, any", "wispen-hooks --log l --platform", "", true},
      {"platform flag without value, claude", "wispen-hooks --log l --platform", "claude", false},
      {"two platform flags, first", "wispen-hooks --platform claude --platform codex --log l x",
       "claude", true},
      {"two platform flags, second", "wispen-hooks --platform claude --platform codex --log l x",
       "codex", false},
      {"platform= form", "wispen-hooks --platform=codex --log=l x", "codex", true},
      {"marker before the executable", "--log wispen-hooks x", "", false},
      {"blank line", "   ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsEndpointHook(c.line, c.platform), c.own) << c.name;
  }
}

TEST(HookcmdRecognition, RunsAndHasPlatform) {
  struct Case {
    const char* name;
    std::string line;
    std::string platform;
    std::string word;
    bool runs;
  };
  const Case cases[] = {
      {"pre-tool", kPosix, "claude", "pre-tool", true},
      {"other word", kPosix, "claude", "stop", false},
      {"empty platform needs an empty value", kPosix, "", "pre-tool", false},
      {"powershell word is the last field", kPowerShell, "cortex", "session-start", true},
      {"marked line without platform", "wispen-hooks --log l stop", "claude", "stop", false},
      {"blank", "", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Runs(c.line, c.platform, c.word), c.runs) << c.name;
  }
  EXPECT_TRUE(HasPlatform(kPosix, "claude"));
  EXPECT_FALSE(HasPlatform(kPosix, "codex"));
  EXPECT_FALSE(HasPlatform("wispen-hooks --log l stop", "claude"));
  EXPECT_TRUE(HasPlatform("wispen-hooks --platform= stop", ""));
}

TEST(HookcmdExecutable, SkipsCallOperatorEnvAndAssignments) {
  EXPECT_EQ(Executable(kPowerShell), "C:\\h\\wispen-hooks.exe");
  EXPECT_EQ(Executable("/usr/bin/env A=1 _B2=x 1C=y /x/h"), "1C=y");
  EXPECT_EQ(Executable("env env x"), "env");
  EXPECT_EQ(Executable("A=1 =x"), "=x");
  EXPECT_EQ(Executable("A=1 B=2"), "");
  EXPECT_EQ(Executable(""), "");
}

TEST(HookcmdMaps, EventNames) {
  EXPECT_EQ(CursorEventsByHook().size(), 8u);
  EXPECT_EQ(CursorEventsByHook().at("post-tool"),
            (Strings{"afterFileEdit", "postToolUse", "postToolUseFailure"}));
  EXPECT_EQ(ClaudeEventByHook().size(), 9u);
  EXPECT_EQ(ClaudeEventByHook().at("prompt-submit"), "UserPromptSubmit");
  EXPECT_EQ(ClaudeEventsByHook().size(), 10u);
  EXPECT_EQ(ClaudeEventsByHook().at("post-tool"), (Strings{"PostToolUse", "PostToolUseFailure"}));
  EXPECT_EQ(ClaudeEventsByHook().at("post-compact"), (Strings{"PostCompact"}));
  EXPECT_EQ(ClaudeEventsByHook().at("pre-compact"), (Strings{"PreCompact"}));
}

}  // namespace
}  // namespace wispen::morvellanobserve::hookcmd
