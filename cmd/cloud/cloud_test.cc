// The sandbox printers of `wispen cloud`: hook settings, refusals and the
// setup scripts, including a run of the Claude web script against a local
// release in a private mount namespace.
#include "cmd/cloud/cloud.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/endpoint/hooks/hookfiles.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_testsupport.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/process.h"
#include "lib/testutil/testutil.h"
#include "runtimes/claude/cmd/web.h"
#include "runtimes/claude/install/cloud.h"
#include "runtimes/cursor/cmd/cloud.h"
#include "runtimes/cursor/install/cursor.h"

namespace wispen::cmd {
namespace {

namespace fs = std::filesystem;
namespace ts = selfupdate::testsupport;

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

  // The Cursor form is the Cursor hooks file of the cloud agents.
  st = RunCloud({"cursor", "print-hooks", "--binary-path", "/b/h", "--log-path", "/tmp/wispen/l.jsonl",
                 "--safe-hooks"});
  ASSERT_TRUE(st) << st.error().Message();
  auto cursor = endpoint::hooks::RenderCursorCloudHooks("/b/h", "/tmp/wispen/l.jsonl", true);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(out_.str(), *cursor);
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
  auto cursor = RenderCursorCloudSetup("v1.3.60", true);
  ASSERT_TRUE(cursor);
  // A repository with hooks of its own is told the command that prints ours.
  EXPECT_NE(cursor->find("\n  echo \"Add Wispen's hooks to it: wispen cloud cursor print-hooks "
                         "--binary-path /tmp/wispen/bin/wispen-hooks\"\n"),
            std::string::npos);
  auto hooks = endpoint::hooks::RenderCursorCloudHooks("/tmp/wispen/bin/wispen-hooks",
                                                       "/tmp/wispen/runtime.jsonl", true);
  ASSERT_TRUE(hooks);
  EXPECT_NE(cursor->find("<<'WISPEN_HOOKS'\n" + *hooks + "WISPEN_HOOKS\n"), std::string::npos);
  EXPECT_TRUE(cursor->starts_with("#!/usr/bin/env bash\n"));
  auto modal = cloudsetup::renderModalSetup("v1.3.60");
  ASSERT_TRUE(modal);
  EXPECT_NE(modal->find("/etc/claude-code/managed-settings.d/wispen-modal-hooks.json <<'WISPEN_HOOKS'\n" +
                        cloudsetup::renderModalHooks("/tmp/wispen/bin/wispen-hooks", "/tmp/wispen/runtime.jsonl") +
                        "WISPEN_HOOKS\n"),
            std::string::npos);
  auto web = RenderClaudeWebSetup("v1.3.60");
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->starts_with("set -euo pipefail\n"));

  // Without a pinned release key no script can check its download.
  testutil::Override none{selfupdate::pinnedReleaseKeys, [] { return std::vector<std::string>{}; }};
  auto st = RunCloud({"modal", "print-setup", "--version", "v1.3.60"});
  ASSERT_FALSE(st);
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(st.error().Message().find("pins no Wispen release key"), std::string::npos);
}

// The Claude web script run for real: a curl stand-in serves a release from a
// local folder, gpgv checks the signature with a key made for the test, and
// /tmp is a private tmpfs of a mount namespace of the test's own, so the
// script's fixed paths touch nothing of this machine.
class CloudScriptRunTest : public CloudPrintTest {
 protected:
  void SetUp() override {
    CloudPrintTest::SetUp();
    if (::geteuid() != 0 || !UnshareWorks()) {
      GTEST_SKIP() << "needs root and mount namespaces to give the script its own /tmp";
    }
    fixture_ = TempDir() / "fixture";
    fs::create_directories(fixture_ / "release");
    fs::create_directories(fixture_ / "bin");
    fs::create_directories(fixture_ / "repo");
    testutil::WriteFileOrDie(fixture_ / "wispen-cli", "");  // where the built wispen is bound
    ASSERT_TRUE(Succeeds({"git", "init", "-q", (fixture_ / "repo").string()}));
    // The stand-in maps each URL to the file of the same name.
    testutil::WriteFileOrDie(fixture_ / "bin" / "curl",
                             "#!/bin/bash\n"
                             "url=\"\" out=\"\"\n"
                             "while [ $# -gt 0 ]; do case \"$1\" in -o) out=\"$2\"; shift 2;; -*) shift;;"
                             " *) url=\"$1\"; shift;; esac; done\n"
                             "echo \"$url\" >> /mnt/curl.log\n"
                             "cp \"/mnt/release/${url##*/}\" \"$out\"\n");
    fs::permissions(fixture_ / "bin" / "curl", fs::perms::owner_all);
  }

  static bool Succeeds(std::vector<std::string> argv) {
    sys::RunOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    return sys::RunProgram(o).Succeeded();
  }

  static bool UnshareWorks() {
    return Succeeds({"unshare", "--mount", "--propagation", "private", "true"});
  }

  // Publishes the archive under the name the script asks for, with
  // checksums.txt signed by `signer`.
  void Publish(const std::string& archive, const ts::Keys::Key& signer, bool corrupt = false) {
    struct utsname u {};
    ::uname(&u);
    const std::string machine = u.machine;
    const std::string arch = machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
    const std::string name = "wispen_1.3.60_linux_" + arch + ".tar.gz";
    const std::string sums = crypto::Sha256Hex(archive) + "  " + name + "\n";
    testutil::WriteFileOrDie(fixture_ / "release" / name, corrupt ? archive + "x" : archive);
    testutil::WriteFileOrDie(fixture_ / "release" / "checksums.txt", sums);
    testutil::WriteFileOrDie(fixture_ / "release" / "checksums.txt.sig",
                             ts::Keys::Get().Sign(signer, sums));
    testutil::WriteFileOrDie(fixture_ / "release" / "wispen-release-key.gpg",
                             ts::Keys::Get().release().public_binary);
  }

  // Runs the script with the fixture at /mnt and a fresh tmpfs on /tmp; the
  // script's files under /tmp/wispen are listed into /mnt/after.txt.
  sys::RunResult RunScript(const std::string& script) {
    testutil::WriteFileOrDie(fixture_ / "setup.sh", script);
    const std::string inner =
        "set -e; mount --bind \"$FIXTURE\" /mnt; mount --bind \"$WISPEN_CLI\" /mnt/wispen-cli; "
        "mount -t tmpfs tmpfs /tmp; "
        "export PATH=/mnt/bin:$PATH WISPEN_CLOUD_REPO_DIR=/mnt/repo; "
        "set +e; bash /mnt/setup.sh; rc=$?; "
        "(cd /tmp && find wispen -type f | sort) > /mnt/after.txt; exit $rc";
    sys::RunOptions o;
    o.argv = {"unshare", "--mount", "--propagation", "private", "bash", "-c", inner};
    o.search_path = true;
    o.env = std::vector<std::string>{"FIXTURE=" + fixture_.string(), "PATH=" + sys::GetenvOr("PATH"),
                                     "HOME=" + Home().string(), "WISPEN_CLI=" + BuiltWispen()};
    o.stderr_to = sys::RunOptions::Stderr::kCapture;
    o.deadline = std::chrono::seconds(60);
    return sys::RunProgram(o);
  }

  static std::string BuiltWispen() { return std::string(WISPEN_BINARY_DIR) + "/cmd/wispen"; }

  // The release's CLI hands over to the built one, bound at /mnt/wispen-cli
  // before /tmp is covered (the build folder may itself lie under /tmp);
  // packing the whole executable would only cost time.
  std::string Archive() {
    EXPECT_TRUE(fs::exists(BuiltWispen())) << BuiltWispen();
    return ts::Tarball({{"wispen", "#!/bin/sh\nexec /mnt/wispen-cli \"$@\"\n"},
                        {"wispen-hooks", "#!/bin/sh\n"}});
  }

  fs::path fixture_;
};

TEST_F(CloudScriptRunTest, ClaudeWebScriptInstallsHooksFromAVerifiedRelease) {
  testutil::Override pinned{selfupdate::pinnedReleaseKeys, [] {
                              return std::vector<std::string>{ts::Keys::Get().release().fingerprint};
                            }};
  auto script = RenderClaudeWebSetup("v1.3.60");
  ASSERT_TRUE(script) << script.error().Message();
  const std::string archive = Archive();
  Publish(archive, ts::Keys::Get().release());
  sys::RunResult r = RunScript(*script);
  ASSERT_TRUE(r.Succeeded()) << r.output << r.error_output;
  EXPECT_EQ(r.output, "Wispen hooks installed at /mnt/repo/.claude/settings.local.json\n");
  EXPECT_EQ(testutil::ReadFileOrDie(fixture_ / "repo" / ".claude" / "settings.local.json"),
            endpoint::hooks::RenderClaudeWebHooks("/tmp/wispen/bin/wispen-hooks", "/tmp/wispen/runtime.jsonl"));
  EXPECT_TRUE(testutil::ReadFileOrDie(fixture_ / "repo" / ".git" / "info" / "exclude")
                  .ends_with(".claude/settings.local.json\n.claude/settings.json\n"));

  // Signed by a key that is not pinned, or an archive that does not match its
  // signed digest: nothing is unpacked.
  for (bool corrupt : {false, true}) {
    Publish(archive, corrupt ? ts::Keys::Get().release() : ts::Keys::Get().other(), corrupt);
    r = RunScript(*script);
    EXPECT_EQ(r.ExitCode(), 1) << corrupt;
    EXPECT_NE(r.error_output.find("wispen release archive failed verification\n"), std::string::npos)
        << r.error_output;
    const std::string after = testutil::ReadFileOrDie(fixture_ / "after.txt");
    EXPECT_EQ(after.find("wispen/bin/"), std::string::npos) << after;
  }
}

}  // namespace
}  // namespace wispen::cmd
