// `endpoint hooks uninstall` and `endpoint hooks status`: in process over
// replaced uninstallers and status records, and the built executable on a
// fresh HOME.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/commands.h"
#include "cmd/endpoint/endpoint_root_test.h"
#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/targets.h"
#include "internal/endpoint/hooks/hooks.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "runtimes/catalog/catalog.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class HooksUninstallStatusTest : public testutil::TempHomeTest {
 protected:
  Status RunHooks(std::vector<std::string> args) {
    auto root = EndpointTestRoot(out_, err_);
    root->silence_errors = true;
    args.insert(args.begin(), {"endpoint", "hooks"});
    return root->Execute(args);
  }
  cli::StringWriter out_, err_;
};

TEST_F(HooksUninstallStatusTest, UninstallSelectionPlansAndRefusals) {
  std::vector<std::string> calls;
  const std::string muse_refusal = "Muse Code already registers a managed hooks file at /o";
  testutil::Override guard{uninstallHookTarget,
                           [&](const std::string& target, const std::string& level,
                               const std::string& log_path, bool user_mode) -> Result<std::string> {
                             calls.push_back(target + "|" + level + "|" + log_path + "|" +
                                             (user_mode ? "user" : "system"));
                             if (target == "muse") return errors::New(muse_refusal);
                             if (target == "hermes") return errors::New("open /k: I/O error");
                             return std::string(hookTargetDisplayName(target)) +
                                    " endpoint hooks removed";
                           }};
  // No options: Cursor at user level in user mode, its message on a line.
  ASSERT_TRUE(RunHooks({"uninstall", "--log-path", "/l.jsonl"}));
  EXPECT_EQ(out_.str(), "Cursor endpoint hooks removed\n");
  EXPECT_EQ(calls, std::vector<std::string>{"cursor|user|/l.jsonl|user"});

  // A dry run reads and writes nothing: one planned line per target.
  calls.clear();
  ASSERT_TRUE(RunHooks({"uninstall", "--dry-run", "--all"}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 31);
  EXPECT_EQ(out_.str().substr(0, out_.str().find('\n') + 1),
            "remove_hook cursor (uninstall endpoint hook integration)\n");
  EXPECT_EQ(out_.str().find("claude"), std::string::npos);

  // --all sweeps past the Muse refusal with a warning, not past an I/O
  // failure: hermes, right after muse, stops the run.
  calls.clear();
  Status st = RunHooks({"uninstall", "--all"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open /k: I/O error");
  EXPECT_EQ(calls.size(), 27u);
  EXPECT_EQ(std::count(out_.str().begin(), out_.str().end(), '\n'), 25);
  EXPECT_EQ(err_.str(), "Warning: skipped Muse Code: " + muse_refusal + "\n");

  // At level project: 23 targets, never claude nor the user-scope-only ones.
  testutil::Override quiet{uninstallHookTarget,
                           [&](const std::string& target, const std::string&, const std::string&,
                               bool) -> Result<std::string> {
                             calls.push_back(target);
                             return std::string("removed ") + target;
                           }};
  calls.clear();
  ASSERT_TRUE(RunHooks({"uninstall", "--all", "--level", "project"}));
  EXPECT_EQ(calls.size(), 24u);
  for (const char* absent : {"claude", "hermes", "muse", "dsh", "kimi", "junie", "vibe", "crush"}) {
    EXPECT_EQ(std::find(calls.begin(), calls.end(), absent), calls.end()) << absent;
  }

  // Unknown names fail before anything is removed.
  calls.clear();
  st = RunHooks({"uninstall", "--harness", "cursor,gemini"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported hook harness \"gemini\"");
  EXPECT_TRUE(calls.empty());
}

TEST_F(HooksUninstallStatusTest, SystemModeRefusalCarriesNoElevationHint) {
  const Error denied = errors::Wrap(
      Error::FromErrno(EACCES, "open /h/.cursor/hooks.json", &sys::ErrPermission), "remove");
  bool saw_system = false;
  testutil::Override guard{uninstallHookTarget,
                           [&](const std::string&, const std::string&, const std::string&,
                               bool user_mode) -> Result<std::string> {
                             saw_system = !user_mode;
                             return denied;
                           }};
  Status st = RunHooks({"uninstall", "--system"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(saw_system);
  EXPECT_EQ(st.error().Message(), denied.Message());
  EXPECT_EQ(out_.str(), "");
}

// Every target's text block from a record that sets each field its line
// and extras read.
TEST_F(HooksUninstallStatusTest, EveryTargetsTextBlock) {
  struct Case {
    std::string target, record, block;
  };
  auto plain = [](std::string target, std::string key, std::string label) {
    return Case{target,
                "{\"installed\":true,\"binary_path\":\"/b\",\"" + key + "\":\"/p/" + target +
                    "\",\"message\":\"m " + target + "\"}",
                label + ": installed=true path=/p/" + target + "\nm " + target + "\n"};
  };
  const std::vector<Case> cases = {
      {"claude",
       R"({"installed":true,"needs_reinstall":true,"settings_path":"/p/c","message":"rerun"})",
       "Claude Code hooks: installed=true needs_reinstall=true path=/p/c\nrerun\n"},
      plain("cursor", "hooks_json_path", "Cursor hooks"),
      plain("codex", "hooks_path", "Codex CLI hooks"),
      plain("vscode", "hooks_path", "VS Code hooks"),
      plain("factory", "settings_path", "Factory hooks"),
      {"opencode",
       R"({"installed":false,"plugin_path":"/p/o","message":"","ignored_plugin_paths":["/i"],"default_plugin_path":"/d"})",
       "opencode plugin: installed=false path=/p/o\n\n"},
      plain("kilo", "plugin_path", "Kilo Code plugin"),
      plain("openhands", "hooks_path", "OpenHands hooks"),
      plain("kiro", "hooks_path", "Kiro hooks"),
      {"goose",
       R"({"installed":true,"disabled":true,"disabled_in":"/c","shadowed_by":"/s","hooks_path":"/p/g","message":"off"})",
       "goose hooks: installed=true disabled=true path=/p/g\noff\n"},
      plain("kimi", "hooks_path", "Kimi Code hooks"),
      plain("cortex", "hooks_path", "Cortex Code hooks"),
      plain("auggie", "settings_path", "Auggie CLI hooks"),
      plain("vibe", "hooks_path", "Mistral Vibe hooks"),
      plain("junie", "config_path", "Junie CLI hooks"),
      {"crush", R"({"installed":true,"state":"stale","config_path":"/p/cr","message":"old"})",
       "Crush hooks: installed=true state=stale path=/p/cr\nold\n"},
      {"dsh",
       R"({"installed":false,"active":false,"hooks_path":"/p/d","patch_path":"/p/patch","bridge":{"dsh_version":"1.3.0","install":{"kind":"install","path":"/n","bridge_path":"/n/b","bridge_version":"1.3.0","protocol_version":"1.3.0","status":"ok"},"ready":true},"message":"DeepSeek Harness endpoint hooks are not installed"})",
       "DeepSeek Harness hooks: installed=false active=false path=/p/d patch=/p/patch\n"
       "DeepSeek Harness endpoint hooks are not installed\n"
       "hook bridge 1.3.0 ships with dsh 1.3.0\n"},
      plain("cline", "plugin_path", "Cline plugin"),
      plain("pi", "extension_path", "Pi extension"),
      plain("omp", "extension_path", "Oh My Pi extension"),
      plain("prime", "extension_path", "Prime Agent extension"),
      plain("omo", "extension_path", "Senpi extension"),
      plain("amp", "plugin_path", "Amp plugin"),
      {"openclaw",
       R"({"installed":true,"plugin_path":"/p/oc","message":"ok","config_advice":["a one","a two"]})",
       "OpenClaw plugin: installed=true path=/p/oc\nok\na one\na two\n"},
      plain("grok", "hooks_path", "Grok hooks"),
      plain("qwen", "settings_path", "Qwen Code hooks"),
      {"muse", R"({"installed":true,"hooks_path":"/p/mh","settings_path":"/p/ms","message":"m"})",
       "Muse Code hooks: installed=true path=/p/mh settings=/p/ms\nm\n"},
      plain("hermes", "config_path", "Hermes Agent hooks"),
      plain("devin-cli", "config_path", "Devin CLI hooks"),
      plain("devin-desktop", "config_path", "Devin Desktop hooks"),
      {"antigravity",
       R"({"installed":false,"needs_reinstall":true,"config_path":"/p/a","message":"legacy"})",
       "Antigravity hooks: installed=false needs_reinstall=true path=/p/a\nlegacy\n"},
  };
  ASSERT_EQ(cases.size(), 31u);
  std::string record;
  testutil::Override guard{hookStatusRecord, [&](const std::string&, const std::string&,
                                                 const std::string&, bool) { return record; }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    record = c.record;
    Status st = RunHooks({"status", "--harness", c.target});
    ASSERT_TRUE(st) << st.error().Message();
    // A runtime whose channels miss something says so on a last line.
    const std::string gaps =
        runtimes::catalog::ChannelGapsNote(*endpoint::hooks::TargetRuntime(c.target));
    EXPECT_EQ(out_.str(), c.block + (gaps.empty() ? "" : "  " + gaps + "\n"));
  }
  // Installed DeepSeek Harness hooks carry the summary in their message only.
  record =
      R"({"installed":true,"active":true,"hooks_path":"/d","patch_path":"/pp","bridge":{"ready":true},"message":"x"})";
  ASSERT_TRUE(RunHooks({"status", "--harness", "dsh"}));
  EXPECT_EQ(out_.str(),
            "DeepSeek Harness hooks: installed=true active=true path=/d patch=/pp\nx\n");
}

// Each runtime whose descriptor names what its channels miss: its status
// block ends in the channels that record it and those gaps, verbatim; a
// runtime without gaps has no such line.
TEST_F(HooksUninstallStatusTest, StatusTellsWhatTheChannelsMiss) {
  testutil::Override guard{hookStatusRecord, [&](const std::string&, const std::string&,
                                                 const std::string&, bool) {
                             return std::string(R"({"installed":true,"message":"m"})");
                           }};
  int with_gaps = 0, without = 0;
  runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
    if (d.hook_target.empty()) return;
    if (endpoint::hooks::TargetRuntime(std::string(d.hook_target)) != d.runtime) return;
    SCOPED_TRACE(std::string(d.hook_target));
    ASSERT_TRUE(RunHooks({"status", "--harness", std::string(d.hook_target)}));
    const std::string text = out_.str();
    if (d.channel_gaps.empty()) {
      EXPECT_EQ(text.find("channels: "), std::string::npos);
      ++without;
      return;
    }
    ++with_gaps;
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("  channels: hooks") || last.starts_with("  channels: plug-in") ||
                last.starts_with("  channels: extension"))
        << last;
    EXPECT_NE(last.find("; gaps: " + std::string(d.channel_gaps) + "\n"), std::string::npos)
        << last;
  });
  EXPECT_GT(with_gaps, 0);
  EXPECT_GT(without, 0);
}

TEST_F(HooksUninstallStatusTest, StatusSelectionAndJSON) {
  std::vector<std::string> calls;
  testutil::Override guard{
      hookStatusRecord,
      [&](const std::string& target, const std::string& level, const std::string&, bool) {
        calls.push_back(target + "|" + level);
        return "{\"installed\":false,\"message\":\"<" + target + "&>\"}";
      }};
  ASSERT_TRUE(RunHooks({"status", "--harness", "codex, cursor,Codex", "--json"}));
  EXPECT_EQ(out_.str(),
            "{\"codex\":{\"installed\":false,\"message\":\"\\u003ccodex\\u0026\\u003e\"},"
            "\"cursor\":{\"installed\":false,\"message\":\"\\u003ccursor\\u0026\\u003e\"}}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"codex|user", "cursor|user"}));

  // Text blocks follow the selection order.
  ASSERT_TRUE(RunHooks({"status", "--harness", "codex,cursor", "--level", "project"}));
  EXPECT_EQ(out_.str(),
            "Codex CLI hooks: installed=false path=\n<codex&>\n"
            "Cursor hooks: installed=false path=\n<cursor&>\n");

  calls.clear();
  ASSERT_TRUE(RunHooks({"status", "--all", "--level", "project", "--json"}));
  EXPECT_EQ(calls.size(), 24u);
  auto parsed = json::Parse(out_.str());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->members().size(), 24u);

  Status st = RunHooks({"status", "--harness", "cursor,nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported hook harness \"nope\"");
  EXPECT_EQ(out_.str(), "");
}

// The built executable on a fresh HOME whose path holds "<", "&" and ">".
class HooksStatusBlackBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wispen-hookstatus-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/h<&>";
    fs::create_directories(home_);
    fs::create_directories(root_ + "/programdata");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::tuple<int, std::string, std::string> Wispen(const std::string& args) {
    std::string line = fmt::format(
        "cd {0} && env -i PATH=/usr/bin:/bin 'HOME={1}' ProgramData={0}/programdata {2} "
        "endpoint hooks {3} >{0}/out 2>{0}/err",
        root_, home_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string root_, home_;
};

TEST_F(HooksStatusBlackBoxTest, InstallUninstallAndStatus) {
  auto [code, out, err] = Wispen("status");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Cursor hooks: installed=false path=" + home_ +
                     "/.cursor/hooks.json\nCursor endpoint hooks are not installed\n");

  std::tie(code, out, err) = Wispen("status --harness= --json");
  EXPECT_EQ(out + err, "{}\n");
  std::tie(code, out, err) = Wispen("status --harness=");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out + err, "");

  std::tie(code, out, err) = Wispen("status --all --json");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(out.find('<'), std::string::npos);
  EXPECT_NE(out.find("h\\u003c\\u0026\\u003e/.cursor/hooks.json"), std::string::npos) << out;
  auto all = json::Parse(out);
  ASSERT_TRUE(all) << out;
  ASSERT_EQ(all->members().size(), 31u);
  EXPECT_EQ(all->members().front().key, "amp");
  EXPECT_EQ(all->members().back().key, "vscode");
  EXPECT_EQ(all->Find("claude"), nullptr);

  // An unknown level: every record is not installed and says why.
  std::tie(code, out, err) = Wispen("status --all --json --level bogus");
  EXPECT_EQ(code, 0) << err;
  all = json::Parse(out);
  ASSERT_TRUE(all) << out;
  for (const json::Member& m : all->members()) {
    const json::Value* installed = m.value.Find("installed");
    ASSERT_NE(installed, nullptr) << m.key;
    EXPECT_FALSE(installed->AsBool()) << m.key;
    const json::Value* message = m.value.Find("message");
    ASSERT_NE(message, nullptr) << m.key;
    EXPECT_NE(message->text().find("bogus"), std::string::npos) << m.key << ": " << message->text();
  }

  // DeepSeek Harness without dsh: not installed, and why the bridge cannot load.
  std::tie(code, out, err) = Wispen("status --harness dsh");
  EXPECT_EQ(code, 0) << err;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0].rfind(
                "DeepSeek Harness hooks: installed=false active=false path=" + home_ + "/.dsh/", 0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], "DeepSeek Harness endpoint hooks are not installed");
  EXPECT_EQ(lines[2].rfind("hook bridge cannot be loaded by dsh unknown: ", 0), 0u) << lines[2];

  // Install, then uninstall twice.
  std::tie(code, out, err) = Wispen("install");
  ASSERT_EQ(code, 0) << err;
  std::tie(code, out, err) = Wispen("status");
  EXPECT_EQ(out, "Cursor hooks: installed=true path=" + home_ +
                     "/.cursor/hooks.json\nCursor endpoint hooks are installed\n");
  std::tie(code, out, err) = Wispen("uninstall --dry-run --all");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 31);
  std::tie(code, out, err) = Wispen("status --json");
  EXPECT_EQ(out.rfind("{\"cursor\":{\"installed\":true,", 0), 0u) << out;
  std::tie(code, out, err) = Wispen("uninstall");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out + err, "Cursor endpoint hooks removed\n");
  std::tie(code, out, err) = Wispen("uninstall");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out + err, "Cursor endpoint hooks were not present\n");
}

TEST_F(HooksStatusBlackBoxTest, OlderClaudeMatcherNeedsReinstall) {
  auto [code, out, err] = Wispen("install --harness claude");
  ASSERT_EQ(code, 0) << err;
  const std::string settings = home_ + "/.claude/settings.json";
  std::string text = testutil::ReadFileOrDie(settings);
  // The matcher the install wrote on its pre-tool group.
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc) << text;
  const json::Value* pre = doc->Find("hooks") ? doc->Find("hooks")->Find("PreToolUse") : nullptr;
  ASSERT_NE(pre, nullptr) << text;
  ASSERT_FALSE(pre->items().empty()) << text;
  ASSERT_NE(pre->items().front().Find("matcher"), nullptr) << text;
  const std::string current = pre->items().front().Find("matcher")->text();
  ASSERT_NE(current.find("Bash|"), std::string::npos) << current;
  size_t at = text.find(current);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, current.size(), "Bash|Edit|Write");
  testutil::WriteFileOrDie(settings, text);

  std::tie(code, out, err) = Wispen("status --harness claude");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "Claude Code hooks: installed=true needs_reinstall=true path=" + settings +
                     "\nWispen's Claude Code pre-tool hook uses an older matcher; rerun wispen "
                     "endpoint hooks install --harness claude to rewrite it\n");
  std::tie(code, out, err) = Wispen("status --harness claude --json");
  EXPECT_NE(out.find("\"needs_reinstall\":true"), std::string::npos) << out;
}

}  // namespace
}  // namespace wispen::cmd
