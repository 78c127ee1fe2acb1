// The systemd backend: the collector as a system or per-user unit, driven by
// systemctl, and user lingering through loginctl.
#include <algorithm>

#include "internal/endpoint/service/service.h"
#include "internal/endpoint/service/service_detail.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::service::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCollectorUnit = "wispen-collector.service";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

using detail::Contains;

std::string Unit() { return std::string(kCollectorUnit); }

class SystemdBackend : public backend {
 public:
  bool available() const override { return SystemdIsInit(); }
  service::Kind kind() const override { return service::Kind(kKindSystemd); }
  std::string label(bool) const override { return Unit(); }
  std::string unsupportedReason() const override {
    if (onWindows() || onDarwin()) return "systemd service management is available only on Linux";
    return "systemd is not PID 1 on this host, so the collector cannot run as a systemd service";
  }

  Result<std::string> unitPath(bool user) const override {
    if (!user) return (fs::path(SystemdSystemDir) / kCollectorUnit).string();
    auto dir = systemdUserUnitDir();
    if (!dir) return dir.error();
    return (fs::path(*dir) / kCollectorUnit).string();
  }

  Result<std::string> writeUnit(bool user, const std::string& program,
                                const std::string& config_path) const override {
    auto path = unitPath(user);
    if (!path) return path.error();
    if (auto ok = ensureDir(*path); !ok) return ok.error();
    if (auto ok = writeFileMode(*path, collectorUnitFile(program, config_path, user), 0644); !ok) {
      return ok.error();
    }
    auto run = runSystemctl(systemctlArgs(user, {"daemon-reload"}));
    if (run.error) return systemctlError(run.output, *run.error, "daemon-reload");
    return *path;
  }

  errors::Status load(bool user) const override {
    auto run = runSystemctl(systemctlArgs(user, {"enable", "--now", Unit()}));
    if (run.error) return systemctlError(run.output, *run.error, "enable --now " + Unit());
    return {};
  }

  errors::Status unload(bool user) const override {
    for (const char* verb : {"stop", "disable"}) {
      auto run = runSystemctl(systemctlArgs(user, {verb, Unit()}));
      if (run.error && !systemdUnitMissing(run.output)) {
        return systemctlError(run.output, *run.error, std::string(verb) + " " + Unit());
      }
    }
    return {};
  }

  errors::Status restart(bool user) const override {
    auto run = runSystemctl(systemctlArgs(user, {"restart", Unit()}));
    if (!run.error) return {};
    if (systemdUnitMissing(run.output)) return load(user);
    return systemctlError(run.output, *run.error, "restart " + Unit());
  }

  service::Status status(bool user) const override {
    service::Status st;
    st.Label = Unit();
    std::string enabled(sys::TrimSpace(runSystemctl(systemctlArgs(user, {"is-enabled", Unit()})).output));
    static const std::string_view kLoaded[] = {"enabled", "enabled-runtime", "linked",
                                                "linked-runtime", "static", "indirect"};
    st.Loaded = std::find(std::begin(kLoaded), std::end(kLoaded), enabled) != std::end(kLoaded);
    std::string active(sys::TrimSpace(runSystemctl(systemctlArgs(user, {"is-active", Unit()})).output));
    if (active == "active") {
      st.Running = true;
      st.Loaded = true;
    }
    if (!st.Loaded) {
      st.Message = std::string(sys::TrimSpace(enabled + " " + active));
      if (st.Message.empty()) st.Message = "unit not installed";
    }
    return st;
  }
};

}  // namespace

const backend& systemdBackend() {
  static const SystemdBackend b;
  return b;
}

Result<std::string> systemdUserUnitDir() {
  auto home = homeDir();
  if (!home) return home.error();
  return (fs::path(*home) / ".config" / "systemd" / "user").string();
}

std::string systemdArg(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string systemdExecArg(std::string_view text) {
  std::string quoted = systemdArg(text);
  std::string out;
  for (char c : quoted) {
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> systemctlArgs(bool user, std::vector<std::string> args) {
  if (user) args.insert(args.begin(), "--user");
  return args;
}

bool systemdUnitMissing(std::string_view output) {
  std::string lower = Lower(output);
  if (Contains(lower, "not loaded") || Contains(lower, "could not be found") ||
      Contains(lower, "no such file or directory") || Contains(lower, "does not exist")) {
    return true;
  }
  // systemctl's own answer to restart of an unknown unit: "Unit NAME not found."
  size_t at = lower.find("unit ");
  return at != std::string::npos && Contains(lower.substr(at), " not found");
}

Error systemctlError(std::string_view output, const Error& cause, std::string_view action) {
  std::string_view trimmed = sys::TrimSpace(output);
  Error base = trimmed.empty() ? errors::Wrap(cause, "systemctl {} failed", action)
                               : errors::Wrap(cause, "systemctl {} failed: {}", action, trimmed);
  if (Contains(Lower(trimmed), "interactive authentication required")) {
    return errors::Join({base, errors::New("systemd requires privileges for system units; rerun "
                                           "with sudo, or use --user for a per-user service.")});
  }
  return base;
}

std::string collectorUnitFile(const std::string& program, const std::string& config_path,
                              bool user) {
  std::string out;
  out += "[Unit]\n";
  out += "Description=Wispen endpoint collector\n";
  out += "Documentation=" + DocumentationURL("/cli/endpoint") + "\n";
  out += "After=network.target\n";
  out += "\n[Service]\n";
  out += "Type=simple\n";
  out += "ExecStart=" + systemdArg(program) + " --config " + systemdExecArg(config_path) + "\n";
  out += "Restart=always\n";
  out += "RestartSec=5\n";
  out += "StandardOutput=journal\n";
  out += "StandardError=journal\n";
  if (!user) out += "User=root\n";
  out += "\n[Install]\n";
  out += user ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return out;
}

bool LingerEnabled(const std::string& user) {
  if (!SystemdIsInit() || user.empty()) return false;
  auto run = runLoginctl({"show-user", user, "--property=Linger", "--value"});
  if (run.error) return false;
  return sys::EqualFold(sys::TrimSpace(run.output), "yes");
}

std::string withoutAuthAgentChatter(std::string_view output) {
  std::string out;
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line =
        sys::TrimSpace(output.substr(start, nl == std::string_view::npos ? output.npos : nl - start));
    if (!line.empty() && !Contains(line, "pkttyagent") && !Contains(line, "polkit-agent")) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

LingerResult EnableLinger(const std::string& user) {
  if (!SystemdIsInit()) return {false, "systemd is not PID 1; linger does not apply"};
  if (user.empty()) return {false, "no username provided"};
  auto run = runLoginctl({"--no-ask-password", "enable-linger", user});
  if (LingerEnabled(user)) return {true, "linger enabled for " + user};
  std::string base = "linger is disabled for " + user;
  std::string cleaned = withoutAuthAgentChatter(run.output);
  if (!cleaned.empty()) return {false, base + ": " + cleaned};
  if (run.error) return {false, base + "; enabling it needs administrator approval"};
  return {false, base + " even though loginctl reported no error"};
}

}  // namespace wispen::endpoint::service::detail
