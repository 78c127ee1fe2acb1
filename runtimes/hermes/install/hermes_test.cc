#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/endpoint/hooks/hookfiles_test.h"
#include "runtimes/hermes/install/hermes.h"
#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/endpoint/hooks/hookfiles_detail.h"
#include "lib/yaml/tree.h"

namespace wispen::endpoint::hooks {
namespace {

using namespace testing;  // NOLINT: test helpers

class HermesTest : public HookFileTest {
 protected:
  void SetUp() override {
    HookFileTest::SetUp();
    SetEnv("HERMES_HOME", (TempDir() / "h").string());
    fs::create_directories(TempDir() / "h");
  }
  fs::path Config() const { return TempDir() / "h" / "config.yaml"; }
  std::string Cmd(const std::string& word) const { return Prefix("hermes") + " " + word; }
  // The file read back with the plain reader, as compact JSON.
  std::string Data() const {
    auto tree = yaml::ParseYaml(testutil::ReadFileOrDie(Config()));
    EXPECT_TRUE(tree) << (tree ? "" : tree.error().Message());
    if (!tree) return "";
    auto v = yaml::YamlToJson(*tree);
    return v ? json::Encode(*v, {.keep_value_order = true}) : "";
  }
  std::string HooksAt(const std::string& event) const {
    auto v = json::Parse(Data());
    return v ? At(*v, {"hooks", event}) : "";
  }
  ino_t Inode() const {
    struct stat st;
    EXPECT_EQ(::stat(Config().c_str(), &st), 0);
    return st.st_ino;
  }
  // The block the installer writes for a top level at `pad` spaces.
  std::string Block(const std::string& pad = "", const std::string& nl = "\n") const {
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    struct Row {
      const char *event, *matcher, *word, *timeout;
    };
    const Row rows[] = {{"on_session_start", "", "session-start", ""},
                        {"pre_llm_call", "", "prompt-submit", "30"},
                        {"pre_tool_call", ".*", "pre-tool", "10"},
                        {"post_tool_call", ".*", "post-tool", "10"},
                        {"pre_approval_request", "", "permission-request", "10"},
                        {"post_approval_response", "", "permission-request", "10"},
                        {"subagent_stop", "", "subagent-stop", "10"},
                        {"on_session_end", "", "session-end", ""},
                        {"on_session_finalize", "", "session-end", ""}};
    std::string out = pad + "hooks:" + nl;
    for (const Row& r : rows) {
      out += pad + "  " + r.event + ":" + nl;
      std::string lead = pad + "    - ";
      if (*r.matcher) {
        out += lead + "matcher: " + r.matcher + nl;
        lead = pad + "      ";
      }
      out += lead + "command: " + q(Cmd(r.word)) + nl;
      if (*r.timeout) out += pad + "      timeout: " + r.timeout + nl;
    }
    return out;
  }
};

TEST_F(HermesTest, InstallKeepsEveryOtherLineAndUninstallRestoresIt) {
  testutil::WriteFileOrDie(Config(), "# top\nmodel: x # keep");
  auto st = InstallHermes("", "", true);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(EncodeHookFileStatus(*st, kHermesPathKey),
            "{\"installed\":true,\"binary_path\":\"" +
                (UserBaseDir() / "hooks" / "wispen-hooks").string() + "\",\"config_path\":\"" +
                Config().string() + "\",\"message\":\"Hermes Agent endpoint hooks installed\"}");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "# top\nmodel: x # keep\n" + Block());
  EXPECT_EQ(HooksAt("pre_tool_call"),
            "[{\"matcher\":\".*\",\"command\":" + Q(Cmd("pre-tool")) + ",\"timeout\":10}]");
  EXPECT_TRUE(HermesHookStatus("user", "", true).installed);

  const ino_t before = Inode();
  ASSERT_TRUE(InstallHermes("user", "", true));
  EXPECT_EQ(Inode(), before) << "a second install must not write";

  auto un = UninstallHermes("", "", true);
  ASSERT_TRUE(un) << un.error().Message();
  EXPECT_EQ(un->message, "Hermes Agent endpoint hooks removed");
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "# top\nmodel: x # keep\n");
  EXPECT_FALSE(HermesHookStatus("", "", true).installed);

  // A file of only the own block goes away; without a file nothing is removed.
  fs::remove(Config());
  ASSERT_TRUE(InstallHermes("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), Block());
  EXPECT_EQ(Mode(Config()), 0600u);
  ASSERT_TRUE(UninstallHermes("", "", true));
  EXPECT_FALSE(fs::exists(Config()));
  un = UninstallHermes("", "", true);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->message, "Hermes Agent endpoint hooks were not present");
}

TEST_F(HermesTest, LayoutsAreKept) {
  struct Case {
    std::string name, in, want;
  };
  const std::string old_own =
      "    - command: \"'/old/wispen-hooks' --platform hermes --log '/o' pre-tool\"\n";
  const Case cases[] = {
      {"CR LF", "a: 1\r\nb: 2", "a: 1\r\nb: 2\r\n" + Block("", "\r\n")},
      {"indented top level", "  a: 1\n  b: 2\n", "  a: 1\n  b: 2\n" + Block("  ")},
      {"comments around the hooks key stay",
       "a: 1\n# above hooks\nhooks: # on the key\n  pre_tool_call:\n    # mine\n"
       "    - command: echo hi # trailing\n" +
           old_own + "\n# after, top level\nz: 2\n",
       ""},
      {"aliased hooks", "base: &h\n  stop: []\nhooks: *h\nz: 1\n", ""},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(Config(), c.in);
    auto st = InstallHermes("", "", true);
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    const std::string got = testutil::ReadFileOrDie(Config());
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_FALSE(Data().empty()) << c.name;
    if (c.name == "comments around the hooks key stay") {
      EXPECT_TRUE(got.starts_with("a: 1\n# above hooks\nhooks: # on the key\n  pre_tool_call:\n"
                                  "    # mine\n    - command: echo hi # trailing\n    - matcher: "))
          << got;
      EXPECT_TRUE(got.ends_with("\n\n# after, top level\nz: 2\n")) << got;
      EXPECT_EQ(HooksAt("pre_tool_call"),
                "[{\"command\":\"echo hi\"},{\"matcher\":\".*\",\"command\":" +
                    Q(Cmd("pre-tool")) + ",\"timeout\":10}]");
      ASSERT_TRUE(UninstallHermes("", "", true));
      EXPECT_EQ(testutil::ReadFileOrDie(Config()),
                "a: 1\n# above hooks\nhooks: # on the key\n  pre_tool_call:\n    # mine\n"
                "    - command: echo hi # trailing\n\n# after, top level\nz: 2\n");
    }
    if (c.name == "aliased hooks") {
      EXPECT_TRUE(got.starts_with("base: &h\n  stop: []\nhooks:\n  stop: []\n  on_session_start:"))
          << got;
      EXPECT_TRUE(got.ends_with("z: 1\n")) << got;
    }
  }
}

TEST_F(HermesTest, RefusalsLeaveTheFileUnchanged) {
  const std::string p = Config().string();
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a: 1\n---\nb: 2\n", p + ": holds more than one YAML document"},
      {"{a: 1}\n",
       p + ": the top level is a flow mapping ({...}); Wispen edits block-style YAML only"},
      {"a: 1\rb: 2\n",
       p + ": uses a line break other than \\n or \\r\\n; Wispen edits files with those only"},
      {"hooks:\n  pre_llm_call: text\n", p + ": hooks.pre_llm_call is not a list"},
      {"- a\n- b\n", p + ": the top level is not a mapping"},
      {"hooks: [1]\n", p + ": hooks is not a mapping"},
      {"base: &b\n  hooks: {x: []}\n<<: *b\n",
       p + ": hooks come from a YAML merge key (<<) at the top level; Wispen would replace them"},
  };
  for (const Case& c : cases) {
    testutil::WriteFileOrDie(Config(), c.in);
    auto st = InstallHermes("", "", true);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(testutil::ReadFileOrDie(Config()), c.in);
  }
  auto project = InstallHermes("project", "", true);
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().Message(), "Hermes Agent endpoint hooks support user-level config only");
  EXPECT_EQ(HermesHookStatus("project", "", true).message,
            "Hermes Agent endpoint hooks support user-level config only");
}

TEST_F(HermesTest, RemovalTakesOwnEntriesUnderAnyEventName) {
  const std::string own = Q(Cmd("stop"));
  testutil::WriteFileOrDie(Config(),
                           "hooks:\n  custom:\n    - command: " + own +
                               "\n  mixed:\n    - command: keep\n    - command: " + own +
                               "\n  empty: []\n");
  ASSERT_TRUE(UninstallHermes("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Config()),
            "hooks:\n  mixed:\n    - command: keep\n  empty: []\n");

  // A merge key at the top level that brings hooks keeps an empty mapping.
  testutil::WriteFileOrDie(Config(), "base: &b\n  hooks:\n    x: []\n<<: *b\nhooks:\n  stop:\n"
                                     "    - command: " + own + "\n");
  ASSERT_TRUE(UninstallHermes("", "", true));
  EXPECT_EQ(testutil::ReadFileOrDie(Config()), "base: &b\n  hooks:\n    x: []\n<<: *b\nhooks: {}\n");
}

TEST(HermesPlainValuesTest, MergeKeysAndEmptyTexts) {
  auto v = detail::hermesPlainValues("a: &a {x: 1, y: 2}\nb:\n  <<: *a\n  y: 3\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Encode(*v), "{\"a\":{\"x\":1,\"y\":2},\"b\":{\"x\":1,\"y\":3}}");
  v = detail::hermesPlainValues("# only\n\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Encode(*v), "{}");
}

}  // namespace
}  // namespace wispen::endpoint::hooks
