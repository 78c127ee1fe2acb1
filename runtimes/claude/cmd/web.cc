#include "runtimes/claude/cmd/web.h"

#include <fmt/core.h>

#include "cmd/cloud/cloud.h"
#include "internal/cloudsetup/cloudsetup.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/claude/install/cloud.h"

namespace wispen::cmd {

namespace {

constexpr std::string_view kClaudeWebScript = R"SH(set -euo pipefail
mkdir -p /tmp/wispen/bin /tmp/wispen/logs
{download}
{tar_comment}the executables the hooks run.
tar -xzf "/tmp/wispen/${{ARCHIVE}}" -C /tmp/wispen/bin --no-same-owner
chmod +x /tmp/wispen/bin/wispen /tmp/wispen/bin/wispen-hooks || true

REPO_ROOT="${{WISPEN_CLOUD_REPO_DIR:-}}"
if [ -z "${{REPO_ROOT}}" ]; then
  GIT_DIR_FOUND="$(find /home/user -mindepth 2 -maxdepth 3 -type d -name .git -print -quit 2>/dev/null || true)"
  if [ -n "${{GIT_DIR_FOUND}}" ]; then
    REPO_ROOT="$(dirname "${{GIT_DIR_FOUND}}")"
  fi
fi
if [ -z "${{REPO_ROOT}}" ] || [ ! -d "${{REPO_ROOT}}" ]; then
  echo "Could not find Claude web repo root under /home/user" >&2
  exit 1
fi

mkdir -p "${{REPO_ROOT}}/.claude"
cat >> "${{REPO_ROOT}}/.git/info/exclude" <<'EOF'
.claude/settings.local.json
.claude/settings.json
EOF

/tmp/wispen/bin/wispen cloud {command} print-hooks \
  --binary-path /tmp/wispen/bin/wispen-hooks \
  --log-path /tmp/wispen/runtime.jsonl > "${{REPO_ROOT}}/.claude/settings.local.json"

echo "Wispen hooks installed at ${{REPO_ROOT}}/.claude/settings.local.json"
)SH";

}  // namespace

Result<std::string> RenderClaudeWebSetup(std::string_view tag) {
  if (auto st = cloudsetup::checkCloudReleaseTag(tag); !st) return st.error();
  auto download = cloudsetup::cloudDownloadBlock(tag, false);
  if (!download) return download.error();
  return fmt::format(
      kClaudeWebScript, fmt::arg("download", *download),
      fmt::arg("tar_comment", cloudsetup::kCloudTarOwnerComment),
      fmt::arg("command",
               runtimes::catalog::Describe(runtimes::catalog::Runtime::kClaudeCode).cloud_command));
}

std::unique_ptr<cli::Command> NewClaudeWebCommand() {
  auto group = std::make_unique<cli::Command>(
      std::string(
          runtimes::catalog::Describe(runtimes::catalog::Runtime::kClaudeCode).cloud_command),
      "Generate Claude Code on the web telemetry setup");
  auto f = std::make_shared<HookFlags>();

  auto hooks = cloudLeafCommand("print-hooks",
                                "Print project-level Claude hook settings for a cloud sandbox");
  AddHookFlags(*hooks, f, "Path to wispen-hooks inside the cloud sandbox");
  hooks->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    auto log = cloudsetup::cloudHookFlags(f->binary_path, f->log_path);
    if (!log) return log.error();
    return PrintRendered(c, endpoint::hooks::RenderClaudeWebHooks(f->binary_path, *log));
  };

  auto setup = cloudLeafCommand("print-setup", "Print a Claude Code web environment setup script");
  AddVersionFlag(*setup, f, "Wispen release tag to download, such as v0.0.50");
  setup->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    return PrintRendered(c, RenderClaudeWebSetup(f->version));
  };

  group->AddCommand(std::move(hooks));
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace wispen::cmd
