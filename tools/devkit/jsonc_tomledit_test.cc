// The editors' devkit subcommands and the hook-file runtimes' devkit targets,
// through the built tool where the process boundary matters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/testutil/testutil.h"

namespace wispen::devkit {
Status RunHooks(std::span<const std::string> args, std::istream& in, std::ostream& out);
namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(WISPEN_BINARY_DIR) + "/tools/wispen-devkit";

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Sq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ToolRun Tool(const fs::path& scratch, const std::string& args, const std::string& input) {
  testutil::WriteFileOrDie(scratch / "in", input);
  const std::string line = Sq(kTool) + " " + args + " <" + Sq((scratch / "in").string()) + " >" +
                           Sq((scratch / "out").string()) + " 2>" + Sq((scratch / "err").string());
  ToolRun r;
  const int raw = std::system(line.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testutil::ReadFileOrDie(scratch / "out");
  r.err = testutil::ReadFileOrDie(scratch / "err");
  return r;
}

struct Case {
  std::string name, request, out, error;
  bool want_error = false;
};

std::vector<Case> LoadCases(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::vector<Case> cases;
  std::string line;
  int part = -1;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      cases.push_back(Case{line.substr(4), "", "", "", false});
      part = 0;
    } else if (part < 0 || line.empty()) {
      continue;
    } else if (line == "--- out") {
      part = 1;
    } else if (line == "--- error") {
      part = 2;
      cases.back().want_error = true;
    } else {
      (part == 0 ? cases.back().request : part == 1 ? cases.back().out : cases.back().error) = line;
    }
  }
  return cases;
}

class DevkitEditorsTest : public testutil::TempHomeTest {};

TEST_F(DevkitEditorsTest, CaseFilesThroughTheBuiltTool) {
  const std::string root = std::string(WISPEN_SOURCE_DIR) + "/internal/";
  const std::pair<std::string, std::string> files[] = {
      {"jsonc", root + "jsonc/testdata/cases.txt"},
      {"tomledit", root + "tomledit/testdata/cases.txt"},
  };
  for (const auto& [sub, file] : files) {
    const std::vector<Case> cases = LoadCases(file);
    ASSERT_GT(cases.size(), 20u) << file;
    for (const Case& c : cases) {
      SCOPED_TRACE(sub + ": " + c.name);
      const ToolRun r = Tool(TempDir(), sub, c.request);
      if (c.want_error) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "wispen-devkit " + sub + ": " + c.error + "\n");
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out + "\n");
      }
    }
  }
}

TEST_F(DevkitEditorsTest, CursorCloudPrintsTheFileUnchanged) {
  const ToolRun r = Tool(TempDir(), "hooks cursor-cloud --binary-path /opt/h", "");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n") && !r.out.ends_with("\n\n"));
  EXPECT_NE(r.out.find("\"beforeSubmitPrompt\": [\n      {\n        \"command\": "
                       "\"WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud "
                       "WISPEN_RUN_PROVIDER=cursor_cloud WISPEN_RUN_EPHEMERAL=true "
                       "WISPEN_ENDPOINT_LOG='/tmp/wispen/runtime.jsonl' '/opt/h' --platform "
                       "cursor prompt-submit\",\n        \"timeout\": 30\n      }\n    ]"),
            std::string::npos)
      << r.out;
  auto count = [](const std::string& text) {
    // Event names stand at four spaces of indent.
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      n += line.rfind("    \"", 0) == 0 && line.rfind("     ", 0) != 0 ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(count(r.out), 13u);
  const ToolRun safe =
      Tool(TempDir(), "hooks cursor-cloud --binary-path \"/o'p/h\" --log-path /l --safe-hooks", "");
  ASSERT_EQ(safe.status, 0) << safe.err;
  EXPECT_EQ(count(safe.out), 10u);
  EXPECT_NE(safe.out.find("WISPEN_ENDPOINT_LOG='/l' '/o'\\\\''p/h' --platform cursor"),
            std::string::npos)
      << safe.out;
  const ToolRun blank = Tool(TempDir(), "hooks cursor-cloud --binary-path ' '", "");
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "wispen-devkit hooks: --binary-path is required\n");
}

TEST_F(DevkitEditorsTest, TheEightHookFileTargets) {
  struct Target {
    const char* name;
    const char* display;
    const char* key;
    fs::path file;
  };
  const Target targets[] = {
      {"cursor", "Cursor", "hooks_json_path", Home() / ".cursor" / "hooks.json"},
      {"devin-cli", "Devin CLI", "config_path", Home() / ".config" / "devin" / "config.json"},
      {"devin-desktop", "Devin Desktop via Cascade/Windsurf", "config_path",
       Home() / ".codeium" / "windsurf" / "hooks.json"},
      {"vscode", "VS Code", "hooks_path", Home() / ".copilot" / "hooks" / "wispen.json"},
      {"grok", "Grok", "hooks_path", Home() / ".grok" / "hooks" / "wispen-endpoint.json"},
      {"kiro", "Kiro", "hooks_path", Home() / ".kiro" / "hooks" / "wispen-endpoint.json"},
      {"antigravity", "Antigravity CLI", "config_path",
       Home() / ".gemini" / "config" / "hooks.json"},
      {"openhands", "OpenHands", "hooks_path", Home() / ".openhands" / "hooks.json"},
  };
  SetEnv("KIRO_HOME", std::nullopt);
  SetEnv("OH_PERSISTENCE_DIR", std::nullopt);
  const std::string handler = (Home() / ".wispen" / "endpoint" / "hooks" / "wispen-hooks").string();
  auto call = [](std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out;
    Status s = RunHooks(args, in, out);
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return out.str();
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string path = "\"" + std::string(t.key) + "\":\"" + t.file.string() + "\"";
    EXPECT_EQ(call({"install", "--harness", t.name}),
              "{\"installed\":true,\"binary_path\":\"" + handler + "\"," + path +
                  ",\"message\":\"" + t.display + " endpoint hooks installed\"}\n");
    EXPECT_TRUE(fs::exists(t.file));
    EXPECT_EQ(call({"status", "--harness", t.name}),
              "{\"installed\":true,\"binary_path\":\"" + handler + "\"," + path +
                  ",\"message\":\"" + t.display + " endpoint hooks are installed\"}\n");
    EXPECT_EQ(call({"uninstall", "--harness", t.name}), "{\"installed\":false," + path +
                                                            ",\"message\":\"" + t.display +
                                                            " endpoint hooks removed\"}\n");
  }
}

// An ordinary user's Cursor file stays theirs, with its mode, through an
// install run as that user.
TEST(DevkitHookFilesAsUser, CursorInstallKeepsTheUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user with setpriv";
  char tmpl[] = "/tmp/wispen-cursor-user-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  const fs::path home = root / "home";
  const fs::path file = home / ".cursor" / "hooks.json";
  testutil::WriteFileOrDie(file, "{\"version\": 1, \"hooks\": {\"stop\": [{\"command\": \"x\"}]}}");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  const std::string line =
      "setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME=" +
      home.string() + " ProgramData=" + (root / "pd").string() + " " + Sq(kTool) +
      " hooks install --harness cursor >" + Sq((root / "out").string()) + " 2>&1";
  const int status = std::system(line.c_str());
  const std::string out = testutil::ReadFileOrDie(root / "out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("\"message\":\"Cursor endpoint hooks installed\"}"), std::string::npos) << out;
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(testutil::ReadFileOrDie(file).find("\"command\": \"x\""), std::string::npos);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace wispen::devkit
