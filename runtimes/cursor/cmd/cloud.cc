#include "runtimes/cursor/cmd/cloud.h"

#include <fmt/core.h>

#include "cmd/cloud/cloud.h"
#include "internal/cloudsetup/cloudsetup.h"
#include "runtimes/catalog/catalog.h"
#include "runtimes/cursor/install/cursor.h"

namespace wispen::cmd {

namespace {

namespace cs = cloudsetup;

std::string_view CursorCloudWord() {
  return runtimes::catalog::Describe(runtimes::catalog::Runtime::kCursor).cloud_command;
}

constexpr std::string_view kCursorScript = R"SH(#!/usr/bin/env bash
# Wispen for Cursor cloud agents. Paste into the environment's Install script.
set -euo pipefail
mkdir -p /tmp/wispen/bin
{download}
{tar_comment}the binary every hook runs.
tar -xzf "/tmp/wispen/${{ARCHIVE}}" -C /tmp/wispen/bin --no-same-owner wispen-hooks
rm -f "/tmp/wispen/${{ARCHIVE}}"
chmod +x /tmp/wispen/bin/wispen-hooks
echo "Wispen installed /tmp/wispen/bin/wispen-hooks"

REPO_ROOT="$(git rev-parse --show-toplevel 2>/dev/null || pwd)"
if git -C "${{REPO_ROOT}}" ls-files --error-unmatch .cursor/hooks.json >/dev/null 2>&1; then
  echo "This repository commits its own .cursor/hooks.json, so Wispen left it alone."
  echo "Add Wispen's hooks to it: wispen cloud {command} print-hooks --binary-path /tmp/wispen/bin/wispen-hooks"
  exit 0
fi

mkdir -p "${{REPO_ROOT}}/.cursor"
cat > "${{REPO_ROOT}}/.cursor/hooks.json" <<'{delimiter}'
{hooks}{delimiter}

# info/exclude is never committed, so the agent does not see the hooks file as
# a change; git reads it from the common directory, which --git-path names in a
# linked worktree too.
EXCLUDE="$(git -C "${{REPO_ROOT}}" rev-parse --git-path info/exclude 2>/dev/null || true)"
if [ -n "${{EXCLUDE}}" ]; then
  case "${{EXCLUDE}}" in
    /*) ;;
    *) EXCLUDE="${{REPO_ROOT}}/${{EXCLUDE}}" ;;
  esac
  mkdir -p "$(dirname "${{EXCLUDE}}")"
  if ! grep -qxF '.cursor/hooks.json' "${{EXCLUDE}}" 2>/dev/null; then
    echo '.cursor/hooks.json' >> "${{EXCLUDE}}"
  fi
fi

echo "Wispen wrote ${{REPO_ROOT}}/.cursor/hooks.json"
)SH";

void AddSafeHooksFlag(cli::Command& c, const std::shared_ptr<HookFlags>& f) {
  c.Flags()
      .Bool("safe-hooks", 0, false,
            "Skip Cursor cloud shell/edit-specific hooks while testing telemetry forwarding")
      .on_set = [f](const cli::Flag& flag) { f->safe_hooks = flag.Bool(); };
}

}  // namespace

Result<std::string> RenderCursorCloudSetup(std::string_view tag, bool safe_hooks) {
  if (auto st = cs::checkCloudReleaseTag(tag); !st) return st.error();
  auto hooks = endpoint::hooks::RenderCursorCloudHooks(
      std::string(cs::kCloudHooksPath), std::string(cs::kCloudDefaultLogPath), safe_hooks);
  if (!hooks) return hooks.error();
  if (auto st = cs::checkHereDocBody(*hooks, cs::kCloudHereDocDelimiter); !st) return st.error();
  auto download = cs::cloudDownloadBlock(tag, false);
  if (!download) return download.error();
  return fmt::format(kCursorScript, fmt::arg("download", *download),
                     fmt::arg("tar_comment", cs::kCloudTarOwnerComment), fmt::arg("hooks", *hooks),
                     fmt::arg("delimiter", cs::kCloudHereDocDelimiter),
                     fmt::arg("command", CursorCloudWord()));
}

std::unique_ptr<cli::Command> NewCursorCloudCommand() {
  auto group = std::make_unique<cli::Command>(std::string(CursorCloudWord()),
                                              "Generate Cursor cloud agent telemetry setup");
  auto f = std::make_shared<HookFlags>();

  auto hooks = cloudLeafCommand("print-hooks",
                                "Print project-level Cursor hook settings for a cloud sandbox");
  AddHookFlags(*hooks, f, "Path to wispen-hooks inside the cloud sandbox");
  AddSafeHooksFlag(*hooks, f);
  hooks->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    auto log = cs::cloudHookFlags(f->binary_path, f->log_path);
    if (!log) return log.error();
    return PrintRendered(
        c, endpoint::hooks::RenderCursorCloudHooks(f->binary_path, *log, f->safe_hooks));
  };

  auto setup = cloudLeafCommand(
      "print-setup",
      "Print a Cursor cloud environment install script that installs Wispen and its hooks");
  AddVersionFlag(*setup, f, "Wispen release tag to download, such as v0.0.50");
  AddSafeHooksFlag(*setup, f);
  setup->run = [f](cli::Command& c, const std::vector<std::string>&) -> Status {
    return PrintRendered(c, RenderCursorCloudSetup(f->version, f->safe_hooks));
  };

  group->AddCommand(std::move(hooks));
  group->AddCommand(std::move(setup));
  return group;
}

}  // namespace wispen::cmd
