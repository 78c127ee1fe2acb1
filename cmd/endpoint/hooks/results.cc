// What `endpoint hooks install` prints for each target: its result line and
// the advice that goes with it.
#include <string>
#include <string_view>

#include "cmd/endpoint/hooks/hooks.h"
#include "cmd/endpoint/hooks/hooks_detail.h"
#include "internal/endpoint/hooks/targets/targets.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::cmd {

namespace {

namespace catalog = runtimes::catalog;
namespace hooks = endpoint::hooks;

void Line(cli::Writer& w, std::string_view text) {
  w.Write(text);
  if (text.empty() || text.back() != '\n') w.Write("\n");
}

// The result line, the target's own lines, then the advice its descriptor
// gives whatever the installer reports.
void PrintInstallResult(cli::Writer& out, cli::Writer& notes, catalog::Runtime runtime,
                        const HookInstallRecord& r, const std::string& level) {
  const catalog::Descriptor& d = catalog::Describe(runtime);
  if (d.hook_installed_line.empty()) {
    out.Write(std::string(d.hook_label) + " installed: " + r.Path + "\n");
  } else {
    out.Write(std::string(d.hook_installed_line) + r.Path + "\n");
  }
  if (const hooks::TargetOps* ops = hooks::Ops(runtime); ops != nullptr && ops->report) {
    hooks::InstallReport report;
    ops->report(r, level == "project", report);
    for (const std::string& line : report.out) Line(out, line);
    for (const std::string& line : report.notes) Line(notes, line);
  }
  if (!d.hook_advice.empty()) Line(notes, d.hook_advice);
}

}  // namespace

Result<std::string> namedHookTarget(const std::string& target) {
  std::string name(sys::TrimSpace(target));
  if (!name.empty() && !hooks::TargetRuntime(name)) {
    return errors::Errorf("unsupported hook harness {}", textquote::Quote(target));
  }
  return name;
}

Status installEndpointHookTargetTo(cli::Writer& out, cli::Writer& notes, const std::string& target,
                                   const runtimelog::config::Config& cfg,
                                   const std::string& level) {
  auto name = namedHookTarget(target);
  if (!name) return name.error();
  if (name->empty()) return {};
  auto record = installHookTarget(*name, level, cfg.log_path, cfg.user_mode);
  if (!record) return record.error();
  PrintInstallResult(out, notes, *hooks::TargetRuntime(*name), *record, level);
  return {};
}

}  // namespace wispen::cmd
