// The collector service manager: picks a backend from the kind and the mode.
#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"

namespace wispen::endpoint::service {

namespace detail {

const backend& backendFor(bool user_mode, std::string_view kind) {
  if (kind == kKindLaunchd) return launchdBackend();
  if (kind == kKindSystemd) return systemdBackend();
  if (kind == kKindWindows && !user_mode) return windowsBackend();
  return supervisedBackend();
}

}  // namespace detail

namespace {

const detail::backend& backendOf(const Manager& m) {
  return detail::backendFor(m.UserMode, m.ResolvedKind());
}

}  // namespace

Kind Manager::ResolvedKind() const { return Kind.empty() ? detail::defaultKind() : Kind; }

bool Manager::Available() const { return backendOf(*this).available(); }

std::string Manager::UnsupportedReason() const { return backendOf(*this).unsupportedReason(); }

std::string Manager::Label() const { return backendOf(*this).label(UserMode); }

Result<std::string> Manager::UnitPath() const { return backendOf(*this).unitPath(UserMode); }

Result<std::string> Manager::WriteUnit(const std::string& program,
                                       const std::string& config_path) const {
  const auto& b = backendOf(*this);
  if (!b.available()) return errors::New(b.unsupportedReason());
  // A unit or plist line cannot hold a control character: a newline would
  // add lines to a definition that may run as root.
  if (b.kind() == kKindSystemd || b.kind() == kKindLaunchd) {
    if (auto ok = detail::checkUnitValue("program path", program); !ok) return ok.error();
    if (auto ok = detail::checkUnitValue("configuration path", config_path); !ok) {
      return ok.error();
    }
  }
  return b.writeUnit(UserMode, program, config_path);
}

errors::Status Manager::Load() const {
  const auto& b = backendOf(*this);
  if (!b.available()) return errors::New(b.unsupportedReason());
  return b.load(UserMode);
}

errors::Status Manager::Unload() const {
  const auto& b = backendOf(*this);
  if (!b.available()) return {};
  return b.unload(UserMode);
}

errors::Status Manager::Restart() const {
  const auto& b = backendOf(*this);
  if (!b.available()) return errors::New(b.unsupportedReason());
  return b.restart(UserMode);
}

Status Manager::Status() const {
  const auto& b = backendOf(*this);
  service::Status st;
  if (!b.available()) {
    st.Label = b.label(UserMode);
    st.Message = b.unsupportedReason();
    st.Kind = b.kind();
    return st;
  }
  st = b.status(UserMode);
  st.Kind = b.kind();
  return st;
}

CollectorLog Manager::CollectorLog() const {
  const auto& b = backendOf(*this);
  service::CollectorLog log;
  std::string kind = b.kind();
  if (kind == kKindWindows) {
    log.Hint = "the Windows Application event log, source WispenCollector";
  } else if (kind == kKindSystemd) {
    log.Hint = fmt::format("journalctl {}-u {} -n 50 --no-pager", UserMode ? "--user " : "",
                           "wispen-collector.service");
  } else if (kind == kKindLaunchd) {
    auto paths = detail::launchdLogPaths(UserMode, detail::collectorLaunchdLabel(UserMode));
    if (paths) log.Path = paths->err;
  } else {
    log.Path = supervisedLogPath(UserMode).string();
  }
  return log;
}

LingerOutcome Manager::EnableLingerIfNeeded() const {
  LingerOutcome out;
  if (!UserMode || ResolvedKind() != kKindSystemd) return out;
  out.Applicable = true;
  auto user = CurrentUserName();
  if (!user || user->empty()) {
    out.Detail = "could not determine the current user, so logout persistence is unverified";
    return out;
  }
  if (detail::LingerEnabled(*user)) {
    out.Enabled = true;
    out.Detail = "linger already enabled for " + *user;
    return out;
  }
  auto got = detail::EnableLinger(*user);
  out.Enabled = got.enabled;
  out.Detail = got.detail;
  if (!got.enabled) out.Remediation = LingerRemediation(*user);
  return out;
}

}  // namespace wispen::endpoint::service
