#include "internal/endpoint/hooks/target_row.h"
#include "lib/sys/sys.h"
#include "runtimes/claude/install/claude.h"
#include "runtimes/claude/store/locations.h"

namespace wispen::runtimes::claude::install {

namespace hooks = endpoint::hooks;

namespace {

Result<hooks::TargetInstallRecord> Install(const hooks::Level& level, const std::string& log,
                                           bool user) {
  auto s = hooks::InstallClaude(level, log, user);
  if (!s) return s.error();
  hooks::TargetInstallRecord r;
  r.Path = s->settings_path;
  r.Message = s->message;
  return r;
}

Result<std::string> Uninstall(const hooks::Level& level, const std::string& log, bool user) {
  auto s = hooks::UninstallClaude(level, log, user);
  if (!s) return s.error();
  return s->message;
}

std::string Status(const hooks::Level& level, const std::string& log, bool user) {
  return hooks::EncodeClaudeStatus(hooks::ClaudeHookStatus(level, log, user));
}

bool Installed(const hooks::Level& level, const std::string& log, bool user) {
  return hooks::ClaudeHookStatus(level, log, user).installed;
}

void Report(const hooks::TargetInstallRecord&, bool project, hooks::InstallReport& report) {
  if (!project && claudesession::InstallConfigDir(sys::GetenvOr("HOME")).injected) {
    report.notes.push_back(
        "CLAUDE_CONFIG_DIR here is the profile Orca rebuilds from your own Claude Code config "
        "for the account it manages, so Wispen configured your own instead.");
  }
}

}  // namespace

constexpr hooks::TargetOps kClaudeCodeTarget = [] {
  hooks::TargetOps o;
  o.install = Install;
  o.uninstall = Uninstall;
  o.status = Status;
  o.installed = Installed;
  o.report = Report;
  o.status_fields = hooks::NeedsReinstallFields;
  o.status_word = hooks::NeedsReinstallWord;
  return o;
}();

}  // namespace wispen::runtimes::claude::install

namespace wispen::endpoint::hooks {

constinit const TargetOps target_rows::kClaudeCode = runtimes::claude::install::kClaudeCodeTarget;

}  // namespace wispen::endpoint::hooks
