// The built program over runtime settings files that do not parse, its own
// configuration that does not parse, and a settings file the user made
// read-only: every command reports the file and the line, nothing ever
// writes into such a file, and the commands that would have to fail.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json/value.h"
#include "lib/testutil/ports.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

class BrokenSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands probe the collector's ports; in a network of the test's
    // own they answer only as the test arranges.
    if (auto own = testutil::EnterOwnNetwork(); !own) {
      GTEST_SKIP() << "needs a network namespace of its own: " << own.error().Message();
    }
    char tmpl[] = "/tmp/wispen-broken-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/work");
    fs::create_directories(root_ + "/bin");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  std::string Home() const { return root_ + "/home"; }
  // Runs the built program in the work folder with the test's HOME (as
  // `prefix`, such as a setpriv line, when given).
  std::tuple<int, std::string, std::string> Wispen(const std::string& args,
                                                   const std::string& prefix = "") {
    std::string line = fmt::format(
        "cd {0}/work && {3} env -i PATH={0}/bin:/usr/bin:/bin HOME={0}/home "
        "WISPEN_TELEMETRY=0 WISPEN_UPDATE_CHECK=off WISPEN_ONBOARDING=0 WISPEN_BACKFILL=0 "
        "{1} {2} >{0}/out 2>{0}/err </dev/null",
        root_, std::string(WISPEN_BINARY_DIR) + "/cmd/wispen", args, prefix);
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testutil::ReadFileOrDie(root_ + "/out"),
            testutil::ReadFileOrDie(root_ + "/err")};
  }
  std::string root_;
};

// True when one line of `text` names `path` and a line of it.
bool NamesFileAndLine(const std::string& text, const std::string& path) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const size_t at = line.find(path);
    if (at != std::string_view::npos &&
        (line.find(path + " does not parse (line ", at) != std::string_view::npos ||
         line.find(path + " could not be parsed and was left unchanged: line ", at) !=
             std::string_view::npos)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// What a broken file of each format holds.
std::string BrokenText(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".json") return "{\n  \"hooks\": {\n    \"Stop\": [\n";
  if (ext == ".toml") return "model = \"gpt\n[otel]\n";
  if (ext == ".yaml" || ext == ".yml") return "hooks:\n  - [1, 2\nmodel: x\n";
  return "";
}

TEST_F(BrokenSettingsTest, EveryRuntimeFileThatDoesNotParseIsReportedAndLeftAlone) {
  // The files every hook target edits, as its status names them.
  auto [code, out, err] = Wispen("endpoint hooks status --all --json");
  ASSERT_EQ(code, 0) << err;
  auto records = json::Parse(out);
  ASSERT_TRUE(records && records->is_object()) << out;
  std::map<std::string, std::string> files;  // path -> broken bytes
  std::map<std::string, std::string> target_of;
  for (const json::Member& target : records->members()) {
    for (const json::Member& m : target.value.members()) {
      if (!m.key.ends_with("_path") || m.key == "binary_path" || !m.value.is_string()) continue;
      if (std::string text = BrokenText(m.value.text()); !text.empty()) {
        files[m.value.text()] = text;
        target_of[m.value.text()] = target.key;
      }
    }
  }
  // The telemetry settings the endpoint install edits, and Claude Code's
  // hooks, which come with it.
  for (const char* rel : {"/.claude/settings.json", "/.codex/config.toml", "/.gemini/settings.json"}) {
    files[Home() + rel] = BrokenText(rel);
  }
  ASSERT_GE(files.size(), 25u);
  for (const auto& [path, text] : files) {
    fs::create_directories(fs::path(path).parent_path());
    testutil::WriteFileOrDie(path, text);
  }
  // A runtime to configure: Codex CLI on the PATH.
  testutil::WriteFileOrDie(root_ + "/bin/codex", "#!/bin/sh\necho codex-cli 0.50.0\n");
  ASSERT_EQ(::chmod((root_ + "/bin/codex").c_str(), 0755), 0);

  auto unchanged = [&](const std::string& command) {
    for (const auto& [path, text] : files) {
      EXPECT_EQ(testutil::ReadFileOrDie(path), text) << command << " changed " << path;
    }
  };
  // The runtimes' own files the status and doctor know of; Copilot CLI's and
  // Crush's hook files are not among the configuration files they read.
  auto reported_by_status = [&](const std::string& path) {
    const std::string& target = target_of[path];
    return target != "copilot" && target != "crush";
  };
  const int free_grpc = testutil::FreeLoopbackPort();
  const int free_http = testutil::FreeLoopbackPort();
  struct Step {
    std::string args;
    int code;
    bool all_named;  // every broken file is named with its line
  };
  const std::vector<Step> steps = {
      {"endpoint status", 0, false},
      {"doctor", 1, false},
      {"endpoint hooks status --all", 0, true},
      {"endpoint hooks install --all", 1, true},
      {fmt::format("endpoint install --no-start --no-backfill --harness all --otlp-grpc-port {} "
                   "--otlp-http-port {}",
                   free_grpc, free_http),
       1, false},
      {"endpoint uninstall --purge", 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    std::tie(code, out, err) = Wispen(step.args);
    EXPECT_EQ(code, step.code) << out << err;
    EXPECT_EQ(out.find("Aborted"), std::string::npos);
    const std::string text = out + err;
    if (step.args == "endpoint status" || step.args == "doctor") {
      for (const auto& [path, broken] : files) {
        if (target_of.contains(path) && !reported_by_status(path)) continue;
        EXPECT_TRUE(NamesFileAndLine(text, path)) << path << "\n" << text;
      }
    } else if (step.all_named) {
      // A hook target is refused at its first file that does not parse.
      std::map<std::string, bool> named;
      for (const auto& [path, target] : target_of) {
        named[target] = named[target] || NamesFileAndLine(text, path);
      }
      for (const auto& [target, yes] : named) EXPECT_TRUE(yes) << target << "\n" << text;
    }
    unchanged(step.args);
  }
  // The install stops at Claude Code's settings, before anything is written;
  // the uninstall names every hook file it could not read.
  std::tie(code, out, err) = Wispen(steps[4].args);
  EXPECT_TRUE(NamesFileAndLine(out + err, Home() + "/.claude/settings.json") ||
              (out + err).find(Home() + "/.claude/settings.json is not valid JSON: line 4 column 1") !=
                  std::string::npos)
      << out << err;
  EXPECT_FALSE(fs::exists(Home() + "/.wispen/endpoint/install-manifest.json"));
  unchanged("the second install");
}

TEST_F(BrokenSettingsTest, CodexConfigThatDoesNotParseIsNeverEdited) {
  const std::string config = Home() + "/.codex/config.toml";
  fs::create_directories(Home() + "/.codex");
  testutil::WriteFileOrDie(root_ + "/bin/codex", "#!/bin/sh\necho codex-cli 0.50.0\n");
  ASSERT_EQ(::chmod((root_ + "/bin/codex").c_str(), 0755), 0);
  // Installed while the config was fine, then broken by hand.
  auto [code, out, err] = Wispen("endpoint hooks install --harness codex");
  ASSERT_EQ(code, 0) << out << err;
  const std::string broken = "model = \"gpt\n[x]\n";
  testutil::WriteFileOrDie(config, broken);
  const std::string where = config + " does not parse (line 1 column 13: ";

  std::tie(code, out, err) = Wispen("endpoint hooks status --harness codex");
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("Codex CLI endpoint hooks are installed, but Codex cannot start with its "
                     "config: " + where),
            std::string::npos)
      << out;
  std::tie(code, out, err) = Wispen("endpoint hooks install --harness codex");
  EXPECT_EQ(code, 1) << out << err;
  EXPECT_NE(err.find("Error: Codex CLI config " + config +
                     " could not be parsed and was left unchanged: line 1 column 13: "),
            std::string::npos)
      << err;
  const int grpc = testutil::FreeLoopbackPort();
  const int http = testutil::FreeLoopbackPort();
  std::tie(code, out, err) = Wispen(fmt::format(
      "endpoint install --no-start --no-backfill --otlp-grpc-port {} --otlp-http-port {}", grpc,
      http));
  EXPECT_EQ(code, 1) << out << err;
  EXPECT_NE(err.find("Codex CLI config " + config + " could not be parsed and was left unchanged"),
            std::string::npos)
      << err;
  EXPECT_EQ(testutil::ReadFileOrDie(config), broken);
  std::tie(code, out, err) = Wispen("endpoint status");
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("Diagnostic: runtime_settings warn (Codex CLI settings " + where),
            std::string::npos)
      << out;
  EXPECT_EQ(testutil::ReadFileOrDie(config), broken);
}

TEST_F(BrokenSettingsTest, OwnConfigThatDoesNotParseFailsTheStatus) {
  const std::string config = Home() + "/.wispen/endpoint/config.json";
  fs::create_directories(fs::path(config).parent_path());
  testutil::WriteFileOrDie(config, "{\"log_path\": ");
  const std::string why = "endpoint config " + config +
                          " could not be read (fix it, or move it aside and run `wispen endpoint "
                          "install` to write a new one): line 1 column 14: unexpected end of JSON "
                          "input";
  for (const char* command : {"endpoint status", "status", "endpoint status --json"}) {
    SCOPED_TRACE(command);
    auto [code, out, err] = Wispen(command);
    EXPECT_EQ(code, 1) << out << err;
    EXPECT_NE(err.find("Error: " + why + "\n"), std::string::npos) << err;
  }
  auto [code, out, err] = Wispen("doctor");
  EXPECT_EQ(code, 1) << out << err;
  EXPECT_NE(out.find(why), std::string::npos) << out;
  EXPECT_EQ(testutil::ReadFileOrDie(config), "{\"log_path\": ");
}

TEST_F(BrokenSettingsTest, ReadOnlySettingsAreLeftAloneForRootAndAnOrdinaryUser) {
  ASSERT_EQ(::geteuid(), 0u) << "the test drops root with setpriv";
  const std::string settings = Home() + "/.claude/settings.json";
  fs::create_directories(Home() + "/.claude");
  const std::string mine = "{\n  \"model\": \"opus\"\n}\n";
  struct Case {
    const char* name;
    uint32_t mode;
    bool as_nobody;
    const char* why;
  } cases[] = {
      {"root, read-only", 0444, false, " is read-only (mode 0444), so Wispen left it unchanged"},
      {"ordinary user, read-only", 0444, true,
       " is read-only (mode 0444), so Wispen left it unchanged"},
      {"ordinary user, root's file", 0644, true,
       " is not writable by this account, so Wispen left it unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home() + "/.wispen");
    testutil::WriteFileOrDie(settings, mine);
    ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
    // The ordinary user owns the home and its folders (so a rename over the
    // file would be allowed); root keeps the file in the last case.
    const uid_t owner = c.as_nobody ? 65534 : 0;
    for (const std::string& p : {Home(), Home() + "/.claude", root_ + "/work"}) {
      ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::chown(settings.c_str(), c.mode == 0644 ? 0 : owner, c.mode == 0644 ? 0 : owner), 0);
    const std::string prefix =
        c.as_nobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    auto [code, out, err] = Wispen("endpoint hooks install --harness claude", prefix);
    EXPECT_EQ(code, 1) << out << err;
    EXPECT_NE(err.find(settings + c.why), std::string::npos) << err;
    EXPECT_EQ(testutil::ReadFileOrDie(settings), mine);
    struct stat st;
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    std::tie(code, out, err) = Wispen("endpoint hooks status --harness claude", prefix);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(out.find("installed=false"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace wispen::cmd
