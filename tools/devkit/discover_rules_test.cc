// The discovery rules of the hook, plug-in and session-log runtimes through
// the built tool: every case gets its own HOME, working folder and PATH of
// fake programs, fixtures are written by the test or by the tool's own hook
// installers, and discovery must leave every file as it found it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/json.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
namespace discover_rules_test {

namespace fs = std::filesystem;

// One case's folders.
struct Dirs {
  fs::path home, bin, work;

  // "$HOME", "$BIN" and "$WORK" in `text` replaced by the folders.
  std::string Expand(std::string text) const {
    for (const auto& [name, dir] : {std::pair{"$HOME", home}, {"$BIN", bin}, {"$WORK", work}}) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
        text.replace(at, std::string_view(name).size(), dir.string());
        at += dir.string().size();
      }
    }
    return text;
  }
  // A path written "./x" lies in the working folder, "$..." where it says,
  // anything else in the home.
  fs::path Place(const std::string& rel) const {
    if (rel.rfind("./", 0) == 0) return work / rel.substr(2);
    if (rel.rfind("$", 0) == 0) return fs::path(Expand(rel));
    return home / rel;
  }
};

// What one runtime's record must say; unset fields are not compared. A
// message ending in "*" is compared as a prefix.
struct Expect {
  std::string runtime;
  std::string status;
  std::string message;
  std::optional<bool> detected = std::nullopt;
  std::optional<std::string> config_path = std::nullopt;
  std::optional<std::string> executable_path = std::nullopt;
  std::optional<std::string> version = std::nullopt;
};

struct Case {
  std::string name;
  std::map<std::string, std::string> files;
  // Fake programs: a bare name goes in the bin folder; a placed path is
  // added to PATH after it.
  std::map<std::string, std::string> programs;
  std::map<std::string, std::string> env;
  // Hook installs run before discovery: (harness, level).
  std::vector<std::pair<std::string, std::string>> installs;
  // Anything else the fixture needs, after the installs.
  std::function<void(const Dirs&)> after;
  std::vector<Expect> expects;
  // Anything the fixture needs before the installs.
  std::function<void(const Dirs&)> before = nullptr;
};

// Every entry under `root`, links not followed: type, mode, size,
// modification time in nanoseconds and link target.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string row = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) row += " -> " + fs::read_symlink(it->path(), ec).string();
    out[it->path().string()] = row;
  }
  return out;
}

class DiscoverRulesTest : public testutil::TempHomeTest {
 protected:
  Dirs Fresh(const std::string& name) {
    const fs::path base = TempDir() / ("case-" + std::to_string(++cases_));
    Dirs d{base / "home", base / "bin", base / "work"};
    for (const fs::path& p : {d.home, d.bin, d.work}) fs::create_directories(p);
    (void)name;
    return d;
  }

  // Runs the tool in the case's working folder with only the case's
  // variables; returns (exit status, standard output, standard error).
  std::tuple<int, std::string, std::string> Tool(const Dirs& d, const Case& c,
                                                 const std::string& args) {
    const std::string out = (d.work.parent_path() / "out").string();
    const std::string err = (d.work.parent_path() / "err").string();
    std::string path = d.bin.string();
    for (const auto& [where, body] : c.programs) {
      if (where.find('/') != std::string::npos) {
        path += ":" + d.Place(where).parent_path().string();
      }
    }
    std::string line = "cd '" + d.work.string() + "' && env -i HOME='" + d.home.string() +
                       "' ProgramData='" + ProgramData().string() + "' SHELL=/bin/sh PATH='" +
                       path + "'";
    for (const auto& [name, value] : c.env) line += " " + name + "='" + d.Expand(value) + "'";
    line += " '" + std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit' " + args + " >'" + out +
            "' 2>'" + err + "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(out),
            testutil::ReadFileOrDie(err)};
  }

  // Builds the case's fixture, runs `discover --all` and checks every
  // expectation and that no file under the home or working folder changed.
  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    const Dirs d = Fresh(c.name);
    for (const auto& [rel, content] : c.files) {
      testutil::WriteFileOrDie(d.Place(rel), d.Expand(content));
    }
    for (const auto& [where, body] : c.programs) {
      const fs::path p = where.find('/') == std::string::npos ? d.bin / where : d.Place(where);
      testutil::WriteFileOrDie(p, "#!/bin/sh\n" + body + "\n");
      ::chmod(p.c_str(), 0755);
    }
    if (c.before) c.before(d);
    for (const auto& [harness, level] : c.installs) {
      auto [code, out, err] =
          Tool(d, c, "hooks install --harness " + harness + " --level " + level);
      ASSERT_EQ(code, 0) << harness << " " << level << ": " << err << out;
    }
    if (c.after) c.after(d);
    const auto home_before = Snapshot(d.home);
    const auto work_before = Snapshot(d.work);
    auto [code, out, err] = Tool(d, c, "discover --all");
    ASSERT_EQ(code, 0) << err;
    EXPECT_EQ(Snapshot(d.home), home_before) << "discovery changed the home";
    EXPECT_EQ(Snapshot(d.work), work_before) << "discovery changed the working folder";
    auto list = json::Parse(out);
    ASSERT_TRUE(list && list->is_array()) << out;
    ASSERT_EQ(list->items().size(), 38u);
    for (const Expect& e : c.expects) {
      SCOPED_TRACE(e.runtime);
      const json::Value* got = nullptr;
      for (const json::Value& h : list->items()) {
        if (h.Find("name")->text() == e.runtime) got = &h;
      }
      ASSERT_NE(got, nullptr);
      auto text = [&](std::string_view key) {
        const json::Value* v = got->Find(key);
        return v == nullptr ? std::string() : v->text();
      };
      EXPECT_EQ(text("telemetry_status"), e.status);
      const std::string want = d.Expand(e.message);
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(text("message").rfind(want.substr(0, want.size() - 1), 0), 0u) << text("message");
      } else {
        EXPECT_EQ(text("message"), want);
      }
      if (e.detected) {
        EXPECT_EQ(got->Find("detected")->AsBool(), *e.detected);
      }
      if (e.config_path) {
        EXPECT_EQ(text("config_path"), d.Expand(*e.config_path));
      }
      if (e.executable_path) {
        EXPECT_EQ(text("executable_path"), d.Expand(*e.executable_path));
      }
      if (e.version) {
        EXPECT_EQ(text("version"), *e.version);
      }
    }
  }

 private:
  int cases_ = 0;
};

// Replaces `from` by `to` in a fixture file.
std::function<void(const Dirs&)> Edit(std::string rel, std::string from, std::string to) {
  return [=](const Dirs& d) {
    const fs::path p = d.Place(rel);
    std::string text = testutil::ReadFileOrDie(p);
    const std::string needle = d.Expand(from);
    const size_t at = text.find(needle);
    ASSERT_NE(at, std::string::npos) << text;
    while (text.find(needle) != std::string::npos) {
      text.replace(text.find(needle), needle.size(), d.Expand(to));
    }
    testutil::WriteFileOrDie(p, text);
  };
}

constexpr const char* kKiloPlugin = "// wispen-managed-kilo-plugin:v1\nexport default {}\n";

TEST_F(DiscoverRulesTest, HookAndPluginRuntimes) {
  const std::string kilo_editor =
      "a `kilo` executable was found at $BIN/kilo, but nothing identifies it as Kilo Code (no "
      "$HOME/.local/share/kilo); it may be the kilo text editor";
  const std::string handler = "$HOME/.wispen/endpoint/hooks/wispen-hooks";
  const Case cases[] = {
      {"empty home",
       {},
       {},
       {},
       {},
       nullptr,
       {
           {"kilo_code", "missing", "Wispen Kilo Code plugin was not found", false,
            "$HOME/.config/kilo/plugin/wispen.ts"},
           {"pi_cli", "missing", "Wispen Pi extension was not found", false,
            "$HOME/.pi/agent/extensions/wispen.ts"},
           {"omp", "missing", "Wispen Oh My Pi extension was not found", false},
           {"openclaw", "missing", "Wispen OpenClaw plugin was not found", false,
            "$HOME/.openclaw/extensions/wispen-endpoint/wispen.js"},
           {"prime_agent", "missing", "Wispen Prime Agent extension was not found", false},
           {"omo_senpi", "missing", "Wispen Senpi extension was not found", false},
           {"amp", "missing", "Amp was not found", false, "$HOME/.config/amp/plugins/wispen.ts"},
           {"qwen_code", "missing", "Qwen Code settings file was not found", false,
            "$HOME/.qwen/settings.json"},
           {"kimi_code", "missing", "Kimi Code config file was not found", false},
           {"cortex_code", "missing", "Cortex Code hooks file was not found", false},
           {"auggie", "missing", "Auggie settings.json was not found", false},
           {"mistral_vibe", "missing", "Mistral Vibe hooks.toml was not found", false},
           {"junie_cli", "missing", "Junie config.json was not found", false},
           {"crush", "missing", "Crush endpoint hooks are not installed", false,
            "$HOME/.config/crush/crush.json"},
           {"kiro", "missing", "Kiro endpoint hooks are not installed", false},
           {"goose", "missing", "goose endpoint hooks are not installed", false},
           {"muse_code", "missing", "Muse Code endpoint hooks are not installed", false},
           {"openhands", "missing", "OpenHands project hooks are not installed", false},
       }},
      {"a kilo that is the text editor",
       {{".config/kilo/plugin/wispen.ts", kKiloPlugin}},
       {{"kilo", "echo kilo 1.0"}},
       {},
       {},
       nullptr,
       {{"kilo_code", "missing", kilo_editor, false, "$HOME/.config/kilo/plugin/wispen.ts",
         "$BIN/kilo", "kilo 1.0"}}},
      {"a kilo configuration holding only the managed plug-in",
       {{".config/kilo/plugin/wispen.ts", kKiloPlugin}},
       {},
       {},
       {},
       nullptr,
       {{"kilo_code", "enabled", "Wispen Kilo Code plugin is configured", false}}},
      {"KILO_PURE=1 with the data folder",
       {{".local/share/kilo/kilo.db", ""}, {".config/kilo/plugin/wispen.ts", kKiloPlugin}},
       {{"kilo", "echo kilo 1.0"}},
       {{"KILO_PURE", "1"}},
       {},
       nullptr,
       {{"kilo_code", "disabled",
         "KILO_PURE=1 disables all external plugins, so Kilo will not load the Wispen plugin",
         true}}},
      {"KILO_PURE=true",
       {{".local/share/kilo/kilo.db", ""}, {".config/kilo/plugin/wispen.ts", kKiloPlugin}},
       {},
       {{"KILO_PURE", "true"}},
       {},
       nullptr,
       {{"kilo_code", "enabled", "Wispen Kilo Code plugin is configured", true}}},
      {"kilocode executable and a foreign plug-in",
       {{".config/kilo/plugin/wispen.ts", "export default {}\n"}},
       {{"kilocode", "echo 2.0"}},
       {},
       {},
       nullptr,
       {{"kilo_code", "disabled",
         "Kilo plugin file exists but Wispen endpoint plugin was not found", true, std::nullopt,
         "$BIN/kilocode"}}},
      {"an amp that is the text editor",
       {},
       {{"amp", "echo amp 1.0"}},
       {},
       {},
       nullptr,
       {{"amp", "missing",
         "an `amp` executable was found at $BIN/amp, but nothing identifies it as Sourcegraph Amp "
         "(no $HOME/.config/amp/settings.json); it may be the amp text editor",
         false, std::nullopt, "$BIN/amp", "amp 1.0"}}},
      {"an amp under .amp/bin",
       {},
       {{"$HOME/.amp/bin/amp", "echo 0.9"}},
       {},
       {},
       nullptr,
       {{"amp", "missing", "Wispen Amp plugin was not found", true, std::nullopt,
         "$HOME/.amp/bin/amp"}}},
      {"extensions installed",
       {{".config/amp/settings.json", "{}"}},
       {},
       {},
       {{"amp", "user"}, {"pi", "user"}, {"omp", "user"}, {"prime", "user"}, {"omo", "user"}},
       nullptr,
       {{"amp", "enabled", "Wispen Amp plugin is configured", true},
        {"pi_cli", "enabled", "Wispen Pi extension is configured", true},
        {"omp", "enabled", "Wispen Oh My Pi extension is configured", true},
        {"prime_agent", "enabled", "Wispen Prime Agent extension is configured", true},
        {"omo_senpi", "enabled", "Wispen Senpi extension is configured", true}}},
      {"extension files without the marker",
       {{".pi/agent/extensions/wispen.ts", "export {}\n"},
        {".config/amp/plugins/wispen.ts", "export {}\n"}},
       {},
       {},
       {},
       nullptr,
       {{"pi_cli", "disabled",
         "Pi extension file exists but Wispen endpoint extension was not found", true},
        {"amp", "disabled", "Amp plugin file exists but Wispen endpoint plugin was not found",
         true}}},
      {"an OpenClaw entry without its manifests",
       {{".openclaw/extensions/wispen-endpoint/wispen.js",
         "// wispen-managed-openclaw-plugin:v1\n"}},
       {},
       {},
       {},
       nullptr,
       {{"openclaw", "disabled",
         "Wispen OpenClaw plugin is missing package.json, so OpenClaw will not load it", true}}},
      {"an OpenClaw entry without its plug-in manifest",
       {{".openclaw/extensions/wispen-endpoint/wispen.js",
         "// wispen-managed-openclaw-plugin:v1\n"},
        {".openclaw/extensions/wispen-endpoint/package.json", "{}"}},
       {},
       {},
       {},
       nullptr,
       {{"openclaw", "disabled",
         "Wispen OpenClaw plugin is missing openclaw.plugin.json, so OpenClaw will not load it",
         true}}},
      {"OpenClaw installed",
       {},
       {},
       {},
       {{"openclaw", "user"}},
       nullptr,
       {{"openclaw", "enabled", "Wispen OpenClaw plugin is configured", true}}},
      {"goose that is the migration tool",
       {},
       {{"goose", "echo ' Goose Version: v3'"}},
       {},
       {},
       nullptr,
       {{"goose", "missing", "goose endpoint hooks are not installed", false, std::nullopt, "",
         ""}}},
      {"goose the runtime",
       {},
       {{"goose", "echo goose 1.2"}},
       {},
       {},
       nullptr,
       {{"goose", "missing", "goose endpoint hooks are not installed", true, std::nullopt,
         "$BIN/goose", "goose 1.2"}}},
      {"goose desktop settings folder",
       {{".config/Goose/settings.json", "{}"}},
       {},
       {},
       {},
       nullptr,
       {{"goose", "missing", "goose endpoint hooks are not installed", true, std::nullopt,
         "$HOME/.config/Goose"}}},
      {"goose hooks at both levels",
       {},
       {},
       {},
       {{"goose", "user"}, {"goose", "project"}},
       nullptr,
       {{"goose", "enabled", "goose project endpoint hooks are installed", true,
         "$WORK/.agents/plugins/wispen-endpoint/hooks/hooks.json"}}},
      {"goose plug-in switched off",
       {{".config/goose/settings.json", "{\"disabledPlugins\":[\"wispen-endpoint\"]}"}},
       {},
       {},
       {{"goose", "user"}},
       nullptr,
       {{"goose", "disabled",
         "goose endpoint hooks are installed, but the wispen-endpoint plugin is disabled in "
         "$HOME/.config/goose/settings.json",
         true, "$HOME/.agents/plugins/wispen-endpoint/hooks/hooks.json"}}},
      {"goose user plug-in shadowed by a project folder",
       {{"./.agents/plugins/wispen-endpoint/README", "mine"}},
       {},
       {},
       {{"goose", "user"}},
       nullptr,
       {{"goose", "misconfigured",
         "goose endpoint hooks are installed, but shadowed by project plugin at "
         "$WORK/.agents/plugins/wispen-endpoint",
         true}}},
      {"goose hooks.json not JSON",
       {{".agents/plugins/wispen-endpoint/hooks/hooks.json", "{"}},
       {},
       {},
       {},
       nullptr,
       {{"goose", "misconfigured", "goose plugin hooks.json is not valid JSON"}}},
      {"goose hooks.json of another tool",
       {{".agents/plugins/wispen-endpoint/hooks/hooks.json", "{\"hooks\":{}}"}},
       {},
       {},
       {},
       nullptr,
       {{"goose", "disabled",
         "goose plugin hooks.json exists but Wispen endpoint hooks were not found"}}},
      {"disableAllHooks as a string",
       {{".qwen/settings.json", "{\"disableAllHooks\":\"true\"}"},
        {".snowflake/cortex/hooks.json", "{\"disableAllHooks\":\"true\"}"}},
       {},
       {},
       {},
       nullptr,
       {{"qwen_code", "disabled",
         "Qwen Code settings file exists but Wispen endpoint hooks were not found", true},
        {"cortex_code", "disabled",
         "Cortex Code hooks file exists but Wispen endpoint hooks were not found", true}}},
      {"disableAllHooks true over installed hooks",
       {},
       {},
       {},
       {{"qwen", "user"}, {"cortex", "user"}},
       [](const Dirs& d) {
         for (const char* rel : {".qwen/settings.json", ".snowflake/cortex/hooks.json"}) {
           std::string text = testutil::ReadFileOrDie(d.home / rel);
           text.insert(text.find('{') + 1, "\"disableAllHooks\": true,");
           testutil::WriteFileOrDie(d.home / rel, text);
         }
       },
       {{"qwen_code", "disabled",
         "Qwen Code hooks are disabled by disableAllHooks in settings.json"},
        {"cortex_code", "disabled",
         "Cortex Code hooks are disabled by disableAllHooks in hooks.json"}}},
      {"qwen and cortex installed",
       {},
       {},
       {},
       {{"qwen", "user"}, {"cortex", "user"}},
       nullptr,
       {{"qwen_code", "enabled", "Wispen Qwen Code hooks are configured", true,
         "$HOME/.qwen/settings.json"},
        {"cortex_code", "enabled", "Wispen Cortex Code hooks are configured", true,
         "$HOME/.snowflake/cortex/hooks.json"}}},
      {"qwen settings not JSON",
       {{".qwen/settings.json", "{\"hooks\":"}},
       {},
       {},
       {},
       nullptr,
       {{"qwen_code", "misconfigured",
         "Qwen Code settings file $HOME/.qwen/settings.json is not valid JSON: *"}}},
      {"kimi inline hooks array",
       {{".kimi-code/config.toml", "model = \"k2\"\nhooks = []\n"}},
       {},
       {},
       {},
       nullptr,
       {{"kimi_code", "misconfigured",
         "Kimi Code config.toml defines `hooks` as an inline array; rewrite it as [[hooks]] blocks "
         "before installing Wispen hooks",
         true, "$HOME/.kimi-code/config.toml"}}},
      {"kimi own command in a comment",
       {{".kimi-code/config.toml", "# '/x/wispen-hooks' --platform kimi\nhooks = []\n"}},
       {},
       {},
       {},
       nullptr,
       {{"kimi_code", "enabled", "Wispen Kimi Code hooks are configured"}}},
      {"kimi installed",
       {{".kimi-code/config.toml", "model = \"k2\"\n"}},
       {},
       {},
       {{"kimi", "user"}},
       nullptr,
       {{"kimi_code", "enabled", "Wispen Kimi Code hooks are configured", true}}},
      {"kimi not TOML",
       {{".kimi-code/config.toml", "[hooks\n"}},
       {},
       {},
       {},
       nullptr,
       {{"kimi_code", "misconfigured",
         "Kimi Code config.toml is not valid TOML; Kimi Code will not start until it is fixed"}}},
      {"kimi without hooks",
       {{".kimi-code/config.toml", "model = \"k2\"\n"}},
       {},
       {},
       {},
       nullptr,
       {{"kimi_code", "disabled",
         "Kimi Code config file exists but Wispen endpoint hooks were not found"}}},
      {"hooks files that do not parse",
       {{".augment/settings.json", "{"},
        {".junie/config.json", "[1"},
        {".vibe/hooks.toml", "[[hooks]\n"}},
       {},
       {},
       {},
       nullptr,
       {{"auggie", "misconfigured",
         "Auggie settings.json is not valid JSON; Wispen will not rewrite it until it is fixed",
         true},
        {"junie_cli", "misconfigured",
         "Junie config.json is not valid JSON; Wispen will not rewrite it until it is fixed", true},
        {"mistral_vibe", "misconfigured",
         "Mistral Vibe hooks.toml is not valid TOML; Wispen will not rewrite it until it is fixed",
         true}}},
      {"hooks files with foreign hooks",
       {{".augment/settings.json", "{\"hooks\":{\"PreToolUse\":[]}}"},
        {".junie/config.json", "{\"hooks\":{}}"},
        {".vibe/hooks.toml", "[[hooks]]\nevent = \"pre_tool\"\ncommand = \"echo\"\n"}},
       {},
       {},
       {},
       nullptr,
       {{"auggie", "disabled", "Auggie settings.json has hooks, but not Wispen's"},
        {"junie_cli", "disabled", "Junie config.json has hooks, but not Wispen's"},
        {"mistral_vibe", "disabled", "Mistral Vibe hooks.toml has hooks, but not Wispen's"}}},
      {"hooks files without hooks",
       {{".augment/settings.json", "{\"model\":\"x\"}"},
        {".junie/config.json", "null"},
        {".vibe/hooks.toml", "# nothing yet\n"}},
       {},
       {},
       {},
       nullptr,
       {{"auggie", "disabled", "Auggie settings.json has no Wispen endpoint hooks"},
        {"junie_cli", "disabled", "Junie config.json has no Wispen endpoint hooks"},
        {"mistral_vibe", "disabled", "Mistral Vibe hooks.toml has no Wispen endpoint hooks"}}},
      {"hooks files with own hooks",
       {},
       {},
       {},
       {{"auggie", "user"}, {"junie", "user"}, {"vibe", "user"}},
       nullptr,
       {{"auggie", "enabled", "Wispen endpoint hooks are configured in Auggie settings.json", true,
         "$HOME/.augment/settings.json"},
        {"junie_cli", "enabled", "Wispen endpoint hooks are configured in Junie config.json", true,
         "$HOME/.junie/config.json"},
        {"mistral_vibe", "enabled",
         "Wispen endpoint hooks are configured in Mistral Vibe hooks.toml", true,
         "$HOME/.vibe/hooks.toml"}}},
      {"crush hooks of another handler",
       {},
       {},
       {},
       {{"crush", "user"}},
       Edit(".config/crush/crush.json", handler, "/opt/elsewhere/wispen-hooks"),
       {{"crush", "enabled",
         "Crush endpoint hooks are installed but run a hooks binary or log other than this "
         "install's; run `wispen endpoint hooks install --harness crush` to update them",
         true}}},
      {"crush hooks not an object",
       {{".config/crush/crush.json", "{\"hooks\": 1}"}},
       {},
       {},
       {},
       nullptr,
       {{"crush", "misconfigured",
         "crush.json is not strict JSON with an object `hooks`; Wispen will not edit it until it "
         "is fixed",
         true}}},
      {"crush data folder only",
       {{".local/share/crush/projects.json", "{}"}},
       {},
       {},
       {},
       nullptr,
       {{"crush", "missing", "Crush endpoint hooks are not installed", true}}},
      {"crush configuration without hooks",
       {{".config/crush/crush.json", "{\"options\":{}}"}},
       {},
       {},
       {},
       nullptr,
       {{"crush", "disabled", "Crush endpoint hooks are not installed", true}}},
      {"openhands hooks at both levels",
       {},
       {},
       {},
       {{"openhands", "user"}, {"openhands", "project"}},
       nullptr,
       {{"openhands", "enabled", "OpenHands project hooks are installed", true,
         "$WORK/.openhands/hooks.json"}}},
      {"openhands user hooks only",
       {},
       {},
       {},
       {{"openhands", "user"}},
       nullptr,
       {{"openhands", "enabled",
         "OpenHands user hooks are installed for SDK sessions; project hooks are required for the "
         "CLI and GUI",
         true}}},
      {"kiro and muse installed",
       {},
       {},
       {},
       {{"kiro", "user"}, {"muse", "user"}},
       nullptr,
       {{"kiro", "enabled", "Kiro endpoint hooks are installed", true},
        {"muse_code", "enabled", "Muse Code endpoint hooks are installed", true}}},
  };
  for (const Case& c : cases) Run(c);
}

// 2026-01-01T00:00:00Z, the time every session fixture carries.
constexpr int64_t kFixtureSeconds = 1767225600;
constexpr const char* kFixtureMS = "1767225600000";

// Sets the modification time of `root` and everything under it.
void SetTimes(const fs::path& root, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  std::error_code ec;
  ::utimensat(AT_FDCWD, root.c_str(), times, AT_SYMLINK_NOFOLLOW);
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

// An SQLite database built with the sqlite3 program.
void SQLite(const fs::path& db, const std::string& sql) {
  fs::create_directories(db.parent_path());
  sys::RunOptions run;
  run.argv = {"sqlite3", db.string(), sql};
  run.search_path = true;
  run.stderr_to = sys::RunOptions::Stderr::kMerge;
  sys::RunResult r = sys::RunProgram(run);
  ASSERT_TRUE(r.Succeeded()) << r.output;
}

// dsh installed as a package whose launcher on PATH is its lib/bin.js, with
// or without the hook bridge beside it.
void DshPackage(const Dirs& d, bool with_bridge) {
  const fs::path pkg = d.home / "npm/lib/node_modules/@deepseek-ai/dsh";
  auto package = [](const fs::path& dir, const std::string& name, bool peers) {
    testutil::WriteFileOrDie(
        dir / "package.json",
        "{\"name\":\"" + name + "\",\"version\":\"1.3.0\"" +
            (peers ? ",\"peerDependencies\":{\"@deepseek-ai/dsh-hook-protocol\":\"*\","
                     "\"@deepseek-ai/dsh-core\":\"*\"}"
                   : "") +
            "}");
  };
  package(pkg, "@deepseek-ai/dsh", false);
  if (with_bridge) {
    for (const char* name : {"@deepseek-ai/dsh-hooks-claude-code", "@deepseek-ai/dsh-hook-protocol",
                             "@deepseek-ai/dsh-core"}) {
      package(pkg / "node_modules" / name, name,
              std::string_view(name) == "@deepseek-ai/dsh-hooks-claude-code");
    }
  }
  testutil::WriteFileOrDie(pkg / "lib/bin.js", "#!/bin/sh\necho 1.3.0\n");
  ::chmod((pkg / "lib/bin.js").c_str(), 0755);
  fs::create_symlink(pkg / "lib/bin.js", d.bin / "dsh");
}

// Five DeepSeek Harness session logs, all written at the fixture time; the
// cursor file collects s1 to s3 fully, s4 before it grew and s5 up to a
// partial frame.
void DshSessions(const Dirs& d) {
  for (int i = 1; i <= 5; ++i) {
    testutil::WriteFileOrDie(d.home / (".dsh/sessions/s" + std::to_string(i) + "/session.jsonl"),
                             "{\"type\":\"user\",\"data\":{}}\n");
  }
  SetTimes(d.home / ".dsh/sessions", kFixtureSeconds);
  std::string sources;
  for (int i = 1; i <= 5; ++i) {
    const std::string path =
        (d.home / (".dsh/sessions/s" + std::to_string(i) + "/session.jsonl")).string();
    const auto size = static_cast<int64_t>(fs::file_size(path));
    std::string cursor = "{\"last_line\":1,\"started\":true,\"size_bytes\":" +
                         std::to_string(i == 4 ? size - 5 : size) +
                         ",\"mod_time_ms\":" + (i == 4 ? "1767225700000" : kFixtureMS) +
                         ",\"events\":2" + (i == 5 ? ",\"partial_frame\":true" : "") + "}";
    sources += (sources.empty() ? "" : ",") + ("\"" + path + "\":" + cursor);
  }
  testutil::WriteFileOrDie(d.home / ".wispen/endpoint/state/dsh.json",
                           "{\"version\":1,\"sources\":{" + sources + "}}");
}

// Two pre-2.0 Grok Build sessions and one agent-host session at the
// fixture time; the cursors collect g1 and h1, while g2 has no events yet.
void GrokSessions(const Dirs& d) {
  for (const char* id : {"g1", "g2"}) {
    const fs::path dir = d.home / ".grok/sessions/%2Fsrc%2Fapp" / id;
    testutil::WriteFileOrDie(dir / "summary.json", "{\"generated_title\":\"t\"}");
    testutil::WriteFileOrDie(dir / "chat_history.jsonl", "{\"type\":\"user\"}\n");
  }
  // A folder without summary.json is not a session.
  testutil::WriteFileOrDie(d.home / ".grok/sessions/%2Fsrc%2Fapp/g3/chat_history.jsonl", "{}\n");
  testutil::WriteFileOrDie(
      d.home / ".grok/agent-host/sessions/h1/meta.json",
      std::string("{\"sessionId\":\"h1\",\"updatedAtMs\":") + kFixtureMS + "}");
  SetTimes(d.home / ".grok", kFixtureSeconds);
  testutil::WriteFileOrDie(
      d.home / ".wispen/endpoint/state/grok-sessions.json",
      std::string("{\"version\":1,\"sessions\":{\"g1\":{\"updated_at_ms\":") + kFixtureMS +
          ",\"events\":3},\"g2\":{\"updated_at_ms\":" + kFixtureMS +
          "}},\"agent_host\":{\"h1\":{\"updated_at_ms\":" + kFixtureMS + "}}}");
}

// Three fx sessions: a is collected, b's log moved to a new generation
// after its cursor, c has no manifest; "bad id" is not a session id.
void FxSessions(const Dirs& d, bool with_cursors) {
  auto session = [&](const std::string& id, const std::string& manifest) {
    const fs::path dir = d.home / ".fx/sessions" / id;
    testutil::WriteFileOrDie(dir / "events.jsonl", "{}\n");
    if (!manifest.empty()) testutil::WriteFileOrDie(dir / "session.json", manifest);
  };
  session("a", "{\"schema_version\":3,\"log_generation\":\"g1\",\"last_event_seq\":10}");
  session("b", "{\"schema_version\":3,\"log_generation\":\"g2\",\"last_event_seq\":4}");
  session("c", "");
  session("bad id", "{\"schema_version\":3,\"log_generation\":\"g1\",\"last_event_seq\":1}");
  if (with_cursors) {
    testutil::WriteFileOrDie(
        d.home / ".wispen/endpoint/state/fx.json",
        "{\"version\":1,\"sessions\":{\"a\":{\"generation\":\"g1\",\"last_seq\":10,\"started\":"
        "true},\"b\":{\"generation\":\"g1\",\"last_seq\":99,\"started\":true},\"c\":{"
        "\"generation\":\"g1\",\"last_seq\":5,\"started\":true}}}");
  }
}

// A Warp database: c1 delegated to another runtime, c2 handed to "OZ"
// (Warp's own), c3 Warp's own without orchestration, c4 a remote child;
// the cursor file collects c2 and c4.
void WarpDatabase(const Dirs& d, bool own) {
  const std::string rows = own ? "('c1','{\"orchestration_harness_type\":\"claude_code\"}'),"
                                 "('c2','{\"orchestration_harness_type\":\" OZ \"}'),('c3','{}'),"
                                 "('c4','{\"is_remote_child\":true}')"
                               : "('c1','{\"orchestration_harness_type\":\"claude_code\"}'),"
                                 "('c2','{\"orchestration_avatar_id\":\"Codex\"}')";
  SQLite(d.home / ".local/state/warp-terminal/warp.sqlite",
         "CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY, conversation_id TEXT, "
         "conversation_data TEXT, last_modified_at TEXT, summary TEXT);"
         "CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY, conversation_id TEXT, task BLOB, "
         "last_modified_at TEXT);"
         "CREATE TABLE ai_queries (id INTEGER PRIMARY KEY, conversation_id TEXT, start_ts TEXT, "
         "working_directory TEXT, model_id TEXT);"
         "INSERT INTO agent_conversations (conversation_id, conversation_data) VALUES " +
             rows + ";UPDATE agent_conversations SET last_modified_at = '2026-01-01 00:00:00';");
  std::string cursor = std::string("{\"updated_at_ms\":") + kFixtureMS +
                       ",\"emitted\":{\"e1\":{\"t\":\"\",\"m\":\"\"}}}";
  testutil::WriteFileOrDie(d.home / ".wispen/endpoint/state/warp-sessions.json",
                           "{\"version\":2,\"sessions\":{\"c1\":" + cursor + ",\"c2\":" + cursor +
                               ",\"c4\":" + cursor + "}}");
}

// Two Zed threads: t1's cursor is started and current, t2's is current but
// not started.
void ZedThreads(const Dirs& d) {
  SQLite(d.home / ".local/share/zed/threads/threads.db",
         "CREATE TABLE threads (id TEXT PRIMARY KEY, summary TEXT NOT NULL, updated_at TEXT NOT "
         "NULL, data_type TEXT NOT NULL, data BLOB NOT NULL, created_at TEXT, parent_id TEXT, "
         "folder_paths TEXT, folder_paths_order TEXT);"
         "INSERT INTO threads (id, summary, updated_at, data_type, data) VALUES "
         "('t1','one','2026-01-01T00:00:00Z','json','{}'),"
         "('t2','two','2026-01-01T00:00:00Z','json','{}');");
  testutil::WriteFileOrDie(
      d.home / ".wispen/endpoint/state/zed-sessions.json",
      std::string("{\"version\":1,\"sessions\":{\"t1\":{\"updated_at_ms\":") + kFixtureMS +
          ",\"started\":true},\"t2\":{\"updated_at_ms\":" + kFixtureMS + "}}}");
}

// Replaces a cursor file with bytes that do not decode.
std::function<void(const Dirs&)> BrokenCursor(std::string file,
                                              std::function<void(const Dirs&)> fixture) {
  return [=](const Dirs& d) {
    fixture(d);
    testutil::WriteFileOrDie(d.home / ".wispen/endpoint/state" / file, "{\"version\":");
  };
}

TEST_F(DiscoverRulesTest, SessionLogRuntimes) {
  const std::string state = "$HOME/.wispen/endpoint/state/";
  const Case cases[] = {
      {"empty home",
       {},
       {},
       {},
       {},
       nullptr,
       {{"deepseek_harness", "disabled",
         "DeepSeek Harness endpoint hooks are not installed; run `wispen endpoint hooks install "
         "--harness dsh`",
         false, "$HOME/.dsh/sessions"},
        {"grok", "disabled",
         "Grok Build endpoint hooks are not installed; run `wispen endpoint hooks install "
         "--harness grok`",
         false, "$HOME/.grok/sessions"},
        {"vercel_fx", "missing", "fx has written no sessions on this machine", false,
         "$HOME/.fx/sessions"},
        {"warp", "missing", "Warp has no agent conversation database on this machine", false},
        {"zed_agent", "missing", "Zed has written no agent threads on this machine", false,
         "$HOME/.local/share/zed/threads/threads.db"}}},
      {"dsh hooks installed, 3 of 5 sessions collected",
       {},
       {},
       {},
       {{"dsh", "user"}},
       DshSessions,
       {{"deepseek_harness", "enabled",
         "Wispen DeepSeek Harness hooks are configured; 2 of 5 native session(s) not backfilled, "
         "run `wispen endpoint dsh sync` to collect them",
         true, "$HOME/.dsh/wispen-endpoint-hooks.json", "$BIN/dsh", "1.3.0"}},
       [](const Dirs& d) { DshPackage(d, true); }},
      {"dsh hooks installed, bridge gone",
       {},
       {},
       {},
       {{"dsh", "user"}},
       [](const Dirs& d) {
         DshSessions(d);
         fs::remove_all(d.home / "npm/lib/node_modules/@deepseek-ai/dsh/node_modules");
       },
       {{"deepseek_harness", "misconfigured",
         "Wispen DeepSeek Harness hooks are configured but dsh cannot load them: *", true}},
       [](const Dirs& d) { DshPackage(d, true); }},
      {"dsh sessions without hooks",
       {},
       {},
       {},
       {},
       DshSessions,
       {{"deepseek_harness", "enabled",
         "DeepSeek Harness session telemetry collected for 3 of 5 session(s); run `wispen "
         "endpoint dsh sync` to catch up",
         true, "$HOME/.dsh/sessions"}}},
      {"dsh sessions never collected",
       {},
       {},
       {},
       {},
       [](const Dirs& d) {
         DshSessions(d);
         fs::remove(d.home / ".wispen/endpoint/state/dsh.json");
       },
       {{"deepseek_harness", "disabled",
         "DeepSeek Harness endpoint hooks are not installed and none of 5 native session(s) have "
         "been collected; run `wispen endpoint hooks install --harness dsh`"}}},
      {"dsh cursor file not JSON",
       {},
       {},
       {},
       {},
       BrokenCursor("dsh.json", DshSessions),
       {{"deepseek_harness", "misconfigured",
         "DeepSeek Harness hooks are not installed and the session collector state could not be "
         "read: read DeepSeek collector state " +
             state + "dsh.json: *"}}},
      {"grok sessions of both layouts",
       {},
       {},
       {},
       {},
       GrokSessions,
       {{"grok", "enabled",
         "Grok Build session telemetry collected for 2 of 3 session(s); run `wispen endpoint grok "
         "sync` to catch up",
         true, "$HOME/.grok/sessions"}}},
      {"grok hooks installed",
       {},
       {},
       {},
       {{"grok", "user"}},
       GrokSessions,
       {{"grok", "enabled",
         "Wispen Grok Build hooks are configured; 1 of 3 committed session(s) not backfilled, run "
         "`wispen endpoint grok sync` to collect them",
         true}}},
      {"grok cursor file not JSON",
       {},
       {},
       {},
       {},
       BrokenCursor("grok-sessions.json", GrokSessions),
       {{"grok", "misconfigured",
         "Grok Build hooks are not installed and the session collector state could not be read: "
         "read Grok session collector state " +
             state + "grok-sessions.json: *"}}},
      {"fx sessions, one rotated",
       {},
       {},
       {},
       {},
       [](const Dirs& d) { FxSessions(d, true); },
       {{"vercel_fx", "enabled",
         "fx session telemetry collected for 1 of 3 session(s); run `wispen endpoint fx sync` to "
         "catch up",
         true}}},
      {"fx sessions never collected",
       {},
       {},
       {},
       {},
       [](const Dirs& d) { FxSessions(d, false); },
       {{"vercel_fx", "disabled",
         "3 fx session(s) present and none collected; run `wispen endpoint fx sync`"}}},
      {"fx cursor file not JSON",
       {},
       {},
       {},
       {},
       BrokenCursor("fx.json", [](const Dirs& d) { FxSessions(d, true); }),
       {{"vercel_fx", "misconfigured",
         "fx collector state could not be read: read fx collector state " + state + "fx.json: *"}}},
      {"warp conversations of another harness only",
       {},
       {},
       {},
       {},
       [](const Dirs& d) { WarpDatabase(d, false); },
       {{"warp", "missing", "Warp has no agent conversations on this machine", true,
         "$HOME/.local/state/warp-terminal/warp.sqlite"}}},
      {"warp's own conversations",
       {},
       {},
       {},
       {},
       [](const Dirs& d) { WarpDatabase(d, true); },
       {{"warp", "enabled",
         "Warp telemetry collected for 1 of 2 conversation(s); run `wispen endpoint warp sync` to "
         "catch up",
         true}}},
      {"warp cursor file not JSON",
       {},
       {},
       {},
       {},
       BrokenCursor("warp-sessions.json", [](const Dirs& d) { WarpDatabase(d, true); }),
       {{"warp", "misconfigured", "Warp collector state could not be read: *"}}},
      {"zed threads, one not started",
       {},
       {},
       {},
       {},
       ZedThreads,
       {{"zed_agent", "enabled",
         "Zed thread telemetry collected for 1 of 2 thread(s); run `wispen endpoint zed sync` to "
         "catch up",
         true}}},
      {"zed cursor file not JSON",
       {},
       {},
       {},
       {},
       BrokenCursor("zed-sessions.json", ZedThreads),
       {{"zed_agent", "misconfigured", "Zed collector state could not be read: *"}}},
  };
  for (const Case& c : cases) Run(c);
}

}  // namespace discover_rules_test
}  // namespace wispen::devkit
