// The hook settings and the image-build script for agents that run in Modal
// sandboxes: the provider's steps here, the settings file and the hook
// document from the cloud row of the runtime the sandboxes run.
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

#include "internal/cloudsetup/cloudsetup.h"
#include "internal/cloudsetup/row/cloud_row.h"
#include "lib/shell/quote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cloudsetup {

namespace {

namespace catalog = runtimes::catalog;

// The runtime Modal sandboxes run: the first in list order whose cloud row
// renders sandbox hooks. The table always holds one, so none is a build
// fault.
catalog::Runtime ModalRuntime() {
  for (size_t i = 0; i < catalog::kRuntimeCount; ++i) {
    const auto r = static_cast<catalog::Runtime>(i);
    const CloudRow* row = CloudRowOf(r);
    if (row != nullptr && row->render_sandbox_hooks != nullptr) return r;
  }
  std::fputs("internal error: no runtime has Modal sandbox hooks\n", stderr);
  std::abort();
}

constexpr std::string_view kModalScript = R"SH(#!/usr/bin/env bash
# Wispen for Modal sandboxes. Run this while the image builds:
#   image.add_local_file("wispen-modal-setup.sh", "/opt/wispen-modal-setup.sh", copy=True)
#   .run_commands("bash /opt/wispen-modal-setup.sh")
# Run one {display} session at a time in each container: no @modal.concurrent
# on the Function, and no overlapping {program} processes from parallel
# Sandbox.exec calls. Sessions in one container share one log and run id, so a
# session that starts while another runs loses the earlier one's events;
# sessions one after another are each uploaded.
set -euo pipefail
# The agent may run as another account, which must read the executable and the
# hooks drop-in whatever umask the base image builds under.
umask 022
if ! command -v curl >/dev/null 2>&1; then
  echo 'Wispen needs curl: add .apt_install("curl", "ca-certificates") before this step' >&2
  exit 1
fi
{download}
{tar_comment}the binary every hook runs.
tar -xzf "/tmp/wispen/${{ARCHIVE}}" -C /tmp/wispen/bin --no-same-owner wispen-hooks
rm -f "/tmp/wispen/${{ARCHIVE}}"
chmod 0755 /tmp/wispen/bin /tmp/wispen/bin/wispen-hooks
# The agent may run as any account and the hooks write the log and the upload
# state here, so anyone may create files; the sticky bit keeps them, and the
# root-owned bin directory, from being replaced.
chmod 1777 /tmp/wispen
echo "Wispen installed /tmp/wispen/bin/wispen-hooks"

mkdir -p "$(dirname {settings})"
cat > {settings} <<'{delimiter}'
{hooks}{delimiter}
echo "Wispen wrote {settings}"
)SH";

constexpr std::string_view kModalRunID =
    R"(WISPEN_RUN_ID="${WISPEN_RUN_ID:-${MODAL_SANDBOX_ID:-$MODAL_TASK_ID}}")";

}  // namespace

std::string renderModalHooks(std::string_view hooks_path, std::string_view log_path) {
  return CloudRowOf(ModalRuntime())
      ->render_sandbox_hooks(
          fmt::format("WISPEN_ENDPOINT_MODE=1 WISPEN_ORIGIN=cloud WISPEN_RUN_PROVIDER=modal "
                      "WISPEN_RUN_EPHEMERAL=true {} WISPEN_ENDPOINT_LOG={}",
                      kModalRunID, shell::shellQuote(log_path)),
          hooks_path);
}

Result<std::string> renderModalSetup(std::string_view tag) {
  if (auto st = checkCloudReleaseTag(tag); !st) return st.error();
  const std::string hooks = renderModalHooks(kCloudHooksPath, kCloudDefaultLogPath);
  if (auto st = checkHereDocBody(hooks, kCloudHereDocDelimiter); !st) return st.error();
  auto download = cloudDownloadBlock(tag, true);
  if (!download) return download.error();
  const catalog::Runtime runtime = ModalRuntime();
  return fmt::format(kModalScript, fmt::arg("display", catalog::DisplayName(runtime)),
                     fmt::arg("program", catalog::Describe(runtime).launch_command),
                     fmt::arg("download", *download),
                     fmt::arg("tar_comment", kCloudTarOwnerComment),
                     fmt::arg("settings", CloudRowOf(runtime)->modal_settings_path),
                     fmt::arg("hooks", hooks), fmt::arg("delimiter", kCloudHereDocDelimiter));
}

}  // namespace wispen::cloudsetup
