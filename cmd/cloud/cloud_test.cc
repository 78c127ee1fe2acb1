// The sandbox printers of `wispen cloud`: hook settings, refusals and the
// setup scripts, through the command tree. A runtime's own group is tested
// in its folder (runtimes/<folder>/cmd/).
#include "cmd/cloud/cloud.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTestKey = "00112233445566778899AABBCCDDEEFF00112233";

// The settings document with every command's prefix written as PREFIX.
constexpr std::string_view kClaudeHooksGolden = R"({
  "hooks": {
    "PermissionRequest": [
      {
        "hooks": [
          {
            "command": "PREFIX permission-request",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "PostToolUse": [
      {
        "hooks": [
          {
            "command": "PREFIX post-tool",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "PostToolUseFailure": [
      {
        "hooks": [
          {
            "command": "PREFIX post-tool",
            "type": "command"
          }
        ],
        "matcher": "*"
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "PREFIX pre-tool",
            "type": "command"
          }
        ],
        "matcher": "Bash|PowerShell|Edit|Write|MultiEdit|Read|Glob|Grep|WebFetch|WebSearch|Agent|mcp__.*"
      }
    ],
    "SessionEnd": [
      {
        "hooks": [
          {
            "command": "PREFIX session-end",
            "type": "command"
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "PREFIX session-start",
            "type": "command"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "PREFIX stop",
            "timeout": 45,
            "type": "command"
          }
        ]
      }
    ],
    "SubagentStart": [
      {
        "hooks": [
          {
            "command": "PREFIX subagent-start",
            "type": "command"
          }
        ]
      }
    ],
    "SubagentStop": [
      {
        "hooks": [
          {
            "command": "PREFIX subagent-stop",
            "type": "command"
          }
        ]
      }
    ],
    "UserPromptSubmit": [
      {
        "hooks": [
          {
            "command": "PREFIX prompt-submit",
            "timeout": 30,
            "type": "command"
          }
        ]
      }
    ]
  }
}
)";

std::string GoldenWith(std::string_view prefix) {
  std::string out(kClaudeHooksGolden);
  for (size_t at; (at = out.find("PREFIX")) != std::string::npos;) out.replace(at, 6, prefix);
  return out;
}

class CloudPrintTest : public testutil::TempHomeTest {
 protected:
  // Runs `wispen cloud ARGS` with the output captured.
  Status RunCloud(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    auto root = std::make_unique<cli::Command>("wispen", "test root");
    root->silence_errors = true;
    root->AddCommand(NewCloudCommand());
    root->SetOut(&out_);
    root->SetErr(&err_);
    args.insert(args.begin(), "cloud");
    return root->Execute(args);
  }

  // True when bash reads the script without a syntax error.
  static bool BashParses(const std::string& script) {
    sys::RunOptions o;
    o.argv = {"bash", "-n"};
    o.search_path = true;
    o.input = script;
    o.stderr_to = sys::RunOptions::Stderr::kMerge;
    sys::RunResult r = sys::RunProgram(o);
    EXPECT_TRUE(r.Succeeded()) << r.output;
    return r.Succeeded();
  }

  testutil::Override<std::function<std::vector<std::string>()>> keys_{
      selfupdate::pinnedReleaseKeys, [] { return std::vector<std::string>{std::string(kTestKey)}; }};
  cli::StringWriter out_, err_;
};

TEST_F(CloudPrintTest, ClaudeWebAndModalHookSettings) {
  auto st = RunCloud({"claude-web", "print-hooks", "--binary-path", "/tmp/wispen/bin/wispen-hooks"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), GoldenWith("WISPEN_ENDPOINT_MODE=1 WISPEN_ENDPOINT_LOG=/tmp/wispen/runtime.jsonl "
                                   "/tmp/wispen/bin/wispen-hooks --platform claude"));

  // The run-id assignment is written literally, its double quotes escaped in JSON.
  st = RunCloud({"modal", "print-hooks", "--binary-path", "/tmp/wispen/bin/wispen-hooks"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(),
            GoldenWith("WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud WISPEN_RUN_PROVIDER=modal "
                       "WISPEN_RUN_EPHEMERAL=true "
                       R"(WISPEN_RUN_ID=\"${WISPEN_RUN_ID:-${MODAL_SANDBOX_ID:-$MODAL_TASK_ID}}\" )"
                       "WISPEN_ENDPOINT_LOG=/tmp/wispen/runtime.jsonl /tmp/wispen/bin/wispen-hooks "
                       "--platform claude"));

  // A handler path with a blank and a quote is one quoted word in every
  // command; a cleaned log path is used in its clean form.
  st = RunCloud({"claude-web", "print-hooks", "--binary-path", "/opt/my hooks/it's/wispen-hooks",
                 "--log-path", " /tmp/wispen//x/../runtime.jsonl "});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out_.str(), GoldenWith("WISPEN_ENDPOINT_MODE=1 WISPEN_ENDPOINT_LOG=/tmp/wispen/runtime.jsonl "
                                   "'/opt/my hooks/it'\\\\''s/wispen-hooks' --platform claude"));

}

TEST_F(CloudPrintTest, RefusalsPrintNothing) {
  const std::string bin = "--binary-path=/tmp/wispen/bin/wispen-hooks";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"claude-web", "print-hooks"}, "--binary-path is required"},
      {{"modal", "print-hooks", "--binary-path", "  "}, "--binary-path is required"},
      {{"cursor", "print-hooks", bin, "--log-path", "/tmp/wispen/../etc/log"},
       "--log-path /tmp/wispen/../etc/log must be under /tmp/wispen, the only directory the cloud "
       "shuttle uploads from"},
      {{"claude-web", "print-hooks", bin, "--log-path", " /tmp/wispen "},
       "--log-path /tmp/wispen must be under /tmp/wispen, the only directory the cloud shuttle "
       "uploads from"},
      {{"modal", "print-hooks", bin, "--log-path", "/var/tmp/x"},
       "--log-path /var/tmp/x must be under /tmp/wispen, the only directory the cloud shuttle "
       "uploads from"},
      {{"claude-web", "print-setup"}, "--version is required"},
      {{"claude-web", "print-setup", "--version", "v1.3"},
       "--version must be a Wispen release tag such as v1.3.60, got \"v1.3\""},
      {{"cursor", "print-setup", "--version", "1.3.76"},
       "--version must be a Wispen release tag such as v1.3.60, got \"1.3.76\""},
      {{"modal", "print-setup", "--version", "v1.3.76_x"},
       "--version must be a Wispen release tag such as v1.3.60, got \"v1.3.76_x\""},
      {{"modal", "print-setup", "--version", " v1.3.76"},
       "--version must be a Wispen release tag such as v1.3.60, got \" v1.3.76\""},
      {{"cursor", "print-setup", "--version", "v1.3.76-"},
       "--version must be a Wispen release tag such as v1.3.60, got \"v1.3.76-\""},
  };
  for (const auto& [args, want] : cases) {
    auto st = RunCloud(args);
    ASSERT_FALSE(st) << args[0] << " " << args[1];
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_EQ(out_.str(), "") << want;
  }
  // Blank log paths fall back to the default.
  ASSERT_TRUE(RunCloud({"claude-web", "print-hooks", bin, "--log-path", "  "}));
  EXPECT_NE(out_.str().find("WISPEN_ENDPOINT_LOG=/tmp/wispen/runtime.jsonl "), std::string::npos);
}

TEST_F(CloudPrintTest, SetupScriptsParseAndEmbedWhatTheyWrite) {
  for (const char* provider : {"claude-web", "cursor", "modal"}) {
    auto st = RunCloud({provider, "print-setup", "--version", "v1.3.76-rc.1"});
    ASSERT_TRUE(st) << provider << ": " << st.error().Message();
    const std::string script = out_.str();
    EXPECT_TRUE(BashParses(script)) << provider;
    EXPECT_NE(script.find("WISPEN_VERSION=\"v1.3.76-rc.1\"\n"), std::string::npos) << provider;
    EXPECT_NE(script.find(fmt::format("WISPEN_RELEASE_KEYS=\"{}\"", kTestKey)), std::string::npos);
    // The archive is checked before it is unpacked.
    const size_t check = script.find("sha256sum -c");
    const size_t tar = script.find("tar -xzf");
    ASSERT_NE(check, std::string::npos) << provider;
    EXPECT_LT(check, tar) << provider;
    EXPECT_NE(script.find("--no-same-owner"), std::string::npos) << provider;
  }
  auto modal = cloudsetup::renderModalSetup("v1.3.60");
  ASSERT_TRUE(modal);
  EXPECT_NE(modal->find("/etc/claude-code/managed-settings.d/wispen-modal-hooks.json <<'WISPEN_HOOKS'\n" +
                        cloudsetup::renderModalHooks("/tmp/wispen/bin/wispen-hooks", "/tmp/wispen/runtime.jsonl") +
                        "WISPEN_HOOKS\n"),
            std::string::npos);

  // Without a pinned release key no script can check its download.
  testutil::Override none{selfupdate::pinnedReleaseKeys, [] { return std::vector<std::string>{}; }};
  auto st = RunCloud({"modal", "print-setup", "--version", "v1.3.60"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(st.error().Message().find("pins no Wispen release key"), std::string::npos);
}

}  // namespace
}  // namespace wispen::cmd
