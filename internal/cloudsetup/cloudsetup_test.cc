#include "internal/cloudsetup/cloudsetup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/selfupdate/selfupdate.h"
#include "lib/testutil/testutil.h"

namespace wispen::cloudsetup {
namespace {

TEST(CloudSetupScripts, HereDocumentBodies) {
  const std::pair<std::string, bool> cases[] = {
      {"{}\n", true},
      {"a\nWISPEN_HOOKS_X\n", true},
      {"", false},
      {"{}", false},
      {"WISPEN_HOOKS\n", false},
      {"a\nWISPEN_HOOKS\nb\n", false},
      {"a\nWISPEN_HOOKS\n", false},
  };
  for (const auto& [body, ok] : cases) {
    auto st = checkHereDocBody(body, "WISPEN_HOOKS");
    EXPECT_EQ(static_cast<bool>(st), ok) << body;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "hooks cannot be embedded in a WISPEN_HOOKS here-document");
    }
  }
}

// The Modal texts come from the runtime Modal sandboxes run: its hook
// document over the provider's run variables, the settings drop-in it reads
// and its names in the script's advice; the handler and log paths are
// shell-quoted.
TEST(CloudSetupModal, RuntimeHooksAndSettings) {
  const std::string hooks = renderModalHooks("/tmp/wispen/bin/wispen hooks", "/tmp/wispen/a'b.jsonl");
  EXPECT_TRUE(hooks.starts_with("{\n  \"hooks\": {\n    \"PermissionRequest\": [")) << hooks;
  EXPECT_NE(hooks.find(
                R"("command": "WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud WISPEN_RUN_PROVIDER=modal )"
                R"(WISPEN_RUN_EPHEMERAL=true WISPEN_RUN_ID=\"${WISPEN_RUN_ID:-${MODAL_SANDBOX_ID:-)"
                R"($MODAL_TASK_ID}}\" WISPEN_ENDPOINT_LOG='/tmp/wispen/a'\\''b.jsonl' )"
                R"('/tmp/wispen/bin/wispen hooks' --platform claude stop",)"),
            std::string::npos)
      << hooks;
  EXPECT_TRUE(hooks.ends_with("}\n"));

  testutil::Override keys{selfupdate::pinnedReleaseKeys,
                          [] { return std::vector<std::string>{"0123456789abcdef"}; }};
  auto script = renderModalSetup("v1.3.60");
  ASSERT_TRUE(script) << script.error().Message();
  for (const std::string& want : std::vector<std::string>{
           "# Run one Claude Code session at a time in each container: no @modal.concurrent\n"
           "# on the Function, and no overlapping claude processes from parallel\n",
           "mkdir -p \"$(dirname /etc/claude-code/managed-settings.d/wispen-modal-hooks.json)\"\n"
           "cat > /etc/claude-code/managed-settings.d/wispen-modal-hooks.json <<'WISPEN_HOOKS'\n" +
               renderModalHooks("/tmp/wispen/bin/wispen-hooks", "/tmp/wispen/runtime.jsonl") +
               "WISPEN_HOOKS\n"
               "echo \"Wispen wrote /etc/claude-code/managed-settings.d/wispen-modal-hooks.json\"\n",
           "WISPEN_RELEASE_KEYS=\"0123456789ABCDEF\"\n",
       }) {
    EXPECT_NE(script->find(want), std::string::npos) << want;
  }
  EXPECT_FALSE(renderModalSetup("1.3.60"));
}

TEST(CloudSetupGCS, NamesPrefixesAndConditionFlags) {
  EXPECT_EQ(serviceAccountEmail(" uploader ", "p1"), "uploader@p1.iam.gserviceaccount.com");
  EXPECT_EQ(serviceAccountEmail("u@other.test", "p1"), "u@other.test");
  EXPECT_EQ(serviceAccountID(" u@other.test"), "u");
  EXPECT_EQ(gcsUploaderPrefix(" /team a/../b\\c/ "), "team a/b-c");
  EXPECT_EQ(gcsPrefixConditionExpression("b", "team a/b-c"),
            R"(resource.name.startsWith("projects/_/buckets/b/objects/team a/b-c/"))");
  EXPECT_EQ(gcsPrefixConditionExpression("b", R"(q"x\y)"),
            R"(resource.name.startsWith("projects/_/buckets/b/objects/q\"x\\y/"))");
  const std::pair<std::string, std::string> flags[] = {
      {"a,b", "--condition=^;^expression=E a,b;title=T;description=D"},
      {"a,b;c", "--condition=^|^expression=E a,b;c|title=T|description=D"},
      {"a,b;c|~#!%+", "--condition=^@^expression=E a,b;c|~#!%+@title=T@description=D"},
      {"a,b;c|~#!%+@", ""},
      {"a,b^c", ""},
      {"a^c", "--condition=expression=E a^c,title=T,description=D"},
  };
  for (const auto& [expr, want] : flags) {
    EXPECT_EQ(gcsConditionFlag("E " + expr, "T", "D"), want) << expr;
  }
  EXPECT_TRUE(isNotFoundOutput("ERROR: (gcloud) NOT_FOUND"));
  EXPECT_TRUE(isAlreadyExistsOutput("EntityAlreadyExists"));
  EXPECT_FALSE(isNotFoundOutput("permission denied"));
}

}  // namespace
}  // namespace wispen::cloudsetup
