// `wispen cloud cursor`: the cloud agents' hooks file, printed and embedded
// in the install script.
#include "runtimes/cursor/cmd/cloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "lib/testutil/testutil.h"
#include "runtimes/cursor/install/cursor.h"

namespace wispen::cmd {
namespace {

// Runs `cursor ARGS` of the group with the output captured in `out`.
Status RunCursorCloud(std::vector<std::string> args, cli::StringWriter& out) {
  out.clear();
  cli::StringWriter err;
  auto root = std::make_unique<cli::Command>("cloud", "test root");
  root->silence_errors = true;
  root->AddCommand(NewCursorCloudCommand());
  root->SetOut(&out);
  root->SetErr(&err);
  args.insert(args.begin(), "cursor");
  return root->Execute(args);
}

TEST(CursorCloudCommand, PrintHooksIsTheCloudHooksFile) {
  cli::StringWriter out;
  auto st = RunCursorCloud(
      {"print-hooks", "--binary-path", "/b/h", "--log-path", "/tmp/wispen/l.jsonl", "--safe-hooks"},
      out);
  ASSERT_TRUE(st) << st.error().Message();
  auto hooks = endpoint::hooks::RenderCursorCloudHooks("/b/h", "/tmp/wispen/l.jsonl", true);
  ASSERT_TRUE(hooks);
  EXPECT_EQ(out.str(), *hooks);
}

TEST(CursorCloudCommand, SetupScriptWritesTheHooksFile) {
  testutil::Override keys{
      selfupdate::pinnedReleaseKeys,
      [] { return std::vector<std::string>{"00112233445566778899AABBCCDDEEFF00112233"}; }};
  auto script = RenderCursorCloudSetup("v1.3.60", true);
  ASSERT_TRUE(script) << script.error().Message();
  // A repository with hooks of its own is told the command that prints ours.
  EXPECT_NE(script->find("\n  echo \"Add Wispen's hooks to it: wispen cloud cursor print-hooks "
                         "--binary-path /tmp/wispen/bin/wispen-hooks\"\n"),
            std::string::npos);
  auto hooks = endpoint::hooks::RenderCursorCloudHooks("/tmp/wispen/bin/wispen-hooks",
                                                       "/tmp/wispen/runtime.jsonl", true);
  ASSERT_TRUE(hooks);
  EXPECT_NE(script->find("<<'WISPEN_HOOKS'\n" + *hooks + "WISPEN_HOOKS\n"), std::string::npos);
  EXPECT_TRUE(script->starts_with("#!/usr/bin/env bash\n"));
}

}  // namespace
}  // namespace wispen::cmd
